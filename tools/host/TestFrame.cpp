#include "TestFrame.h"

#include <cstring>

size_t TestFrame::pixelSize(u8 frameType)
{
    switch (frameType) {
    case FRAME_TYPE_U16: return 2;
    case FRAME_TYPE_U32: return 4;
    case FRAME_TYPE_U64: return 8;
    case FRAME_TYPE_DOUBLE: return 8;
    default: return 0;
    }
}

TestFrame::TestFrame(u32 width, u32 height, u8 frameType, std::shared_ptr<TestDataStats> stats,
                     const std::string& name)
    : TestDataBase<rv::IMpxFrame>(TEST_FRAME_DATA_FORMAT, std::move(stats)), mName(name)
{
    if (this->stats())
        ++this->stats()->framesCreated;
    setSize(width, height, frameType);
}

TestFrame::~TestFrame()
{
    if (stats())
        ++stats()->framesDeleted;
}

rv::IMpxFrame* TestFrame::asIMpxFrame(u64 index)
{
    if (index != 0)
        return nullptr;
    TestFrame* copy = new TestFrame(mWidth, mHeight, mType, stats(), mName);
    copy->mPixels = mPixels;
    return copy;
}

int TestFrame::setSize(u32 width, u32 height, u8 frameType)
{
    size_t size = pixelSize(frameType);
    if (!size)
        return rv::ERR_INVALID_ARG;
    mWidth = width;
    mHeight = height;
    mType = frameType;
    mPixels.assign(static_cast<size_t>(width) * height * size, 0);
    return 0;
}

int TestFrame::pixelBuffer(rv::IRefByteBuff* out, double)
{
    if (!out)
        return rv::ERR_INVALID_ARG;
    out->setByte(bytes(), mPixels.size());
    return 0;
}

const u16* TestFrame::dataU16() const
{
    return mType == FRAME_TYPE_U16 && !mPixels.empty() ? reinterpret_cast<const u16*>(mPixels.data()) : nullptr;
}

u16* TestFrame::pixelsU16()
{
    return mType == FRAME_TYPE_U16 ? reinterpret_cast<u16*>(bytes()) : nullptr;
}

u32* TestFrame::pixelsU32()
{
    return mType == FRAME_TYPE_U32 ? reinterpret_cast<u32*>(bytes()) : nullptr;
}

u64* TestFrame::pixelsU64()
{
    return mType == FRAME_TYPE_U64 ? reinterpret_cast<u64*>(bytes()) : nullptr;
}

double* TestFrame::pixelsDouble()
{
    return mType == FRAME_TYPE_DOUBLE ? reinterpret_cast<double*>(bytes()) : nullptr;
}

u64 TestFrame::pixel(size_t index) const
{
    if (index >= pixelCount())
        return 0;
    const u8* p = mPixels.data() + index * pixelSize(mType);
    switch (mType) {
    case FRAME_TYPE_U16: { u16 v; std::memcpy(&v, p, 2); return v; }
    case FRAME_TYPE_U32: { u32 v; std::memcpy(&v, p, 4); return v; }
    case FRAME_TYPE_U64: { u64 v; std::memcpy(&v, p, 8); return v; }
    case FRAME_TYPE_DOUBLE: { double v; std::memcpy(&v, p, 8); return static_cast<u64>(v); }
    default: return 0;
    }
}

int TestFrame::reset()
{
    ++mResetCount;
    return 0;
}

int TestFrame::arrangeLargeFrame()
{
    ++mArrangeCount;
    return 0;
}

int TestFrame::setValueScale(double scale)
{
    mValueScale = scale;
    return 0;
}

int TestFrame::setRealValue(double value)
{
    mRealValue = value;
    return 0;
}

u32 TestFrame::subFrameCount() const
{
    return static_cast<u32>(mSubFrames.size());
}

int TestFrame::subFrameList(rv::IPtrList<rv::IMpxFrame*>* list) const
{
    if (!list)
        return rv::ERR_INVALID_ARG;
    for (const auto& f : mSubFrames)
        list->add(f.get());
    return 0;
}

TestFrame* TestFrame::findSubFrame(const std::string& name) const
{
    for (const auto& f : mSubFrames)
        if (f->name() == name)
            return f.get();
    return nullptr;
}

rv::IMpxFrame* TestFrame::subFrame(const char* name)
{
    if (!name)
        return nullptr;
    if (TestFrame* f = findSubFrame(name))
        return f;
    mSubFrames.emplace_back(new TestFrame(mWidth, mHeight, mType, nullptr, name));
    mSubFrames.back()->mIsSubFrame = true;
    return mSubFrames.back().get();
}

int TestFrame::removeAllSubFrames()
{
    mSubFrames.clear();
    return 0;
}

int TestFrame::destroy()
{
    if (mIsSubFrame)
        return refCount();
    return TestDataBase<rv::IMpxFrame>::destroy();
}
