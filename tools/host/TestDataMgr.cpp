#include "TestDataMgr.h"

TestDataMgr::TestDataMgr() : mStats(std::make_shared<TestDataStats>()) {}
TestDataMgr::~TestDataMgr() {}

int TestDataMgr::registerFileType(const char* name, rv::IFileType* fileType)
{
    if (!name || !fileType)
        return rv::ERR_INVALID_ARG;
    u32 id;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFileTypes.emplace_back(name, fileType);
        id = mNextFileTypeId++;
    }
    fileType->setID(id);
    return 0;
}

int TestDataMgr::registerDataFormat(u32 formatUID, rv::IDataFormat* format)
{
    if (!format)
        return rv::ERR_INVALID_ARG;
    std::lock_guard<std::mutex> lock(mMutex);
    mDataFormats.emplace_back(formatUID, format);
    return 0;
}

rv::IHostMultiFrame* TestDataMgr::createMultiFrame(rv::IDev* device)
{
    TestMultiFrame* mf = new TestMultiFrame(mStats);
    mf->setDevice(device);
    mf->setAllocateLimit(mMultiLimit);
    return mf;
}

void TestDataMgr::releaseData(rv::IData* data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased.push_back(data);
}

rv::IMpxFrame* TestDataMgr::createMpxFrame(u32 width, u32 height, u8 frameType)
{
    if (!mFramesOn || !TestFrame::pixelSize(frameType))
        return nullptr;
    TestFrame* frame = new TestFrame(width, height, frameType, mStats);
    mLastFrame = frame;
    return frame;
}

rv::ITarvoRawDataFile* TestDataMgr::createRawDataFile(rv::IData* data)
{
    return new TestRawDataFile(data, mStats);
}

std::vector<std::pair<std::string, rv::IFileType*>> TestDataMgr::fileTypes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFileTypes;
}

rv::IFileType* TestDataMgr::fileType(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& ft : mFileTypes)
        if (ft.first == name)
            return ft.second;
    return nullptr;
}

std::vector<std::pair<u32, rv::IDataFormat*>> TestDataMgr::dataFormats() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDataFormats;
}

rv::IDataFormat* TestDataMgr::dataFormat(u32 uid) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& df : mDataFormats)
        if (df.first == uid)
            return df.second;
    return nullptr;
}

std::vector<rv::IData*> TestDataMgr::releaseNotices() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReleased;
}
