#include "TestMultiFrame.h"

#include "TestFrame.h"

#include <cstring>
#include <new>

TestMultiFrame::TestMultiFrame(std::shared_ptr<TestDataStats> stats)
    : TestDataBase<rv::IHostMultiFrame>(TEST_MULTIFRAME_DATA_FORMAT, std::move(stats))
{
    if (this->stats())
        ++this->stats()->multiFramesCreated;
}

TestMultiFrame::~TestMultiFrame()
{
    if (stats())
        ++stats()->multiFramesDeleted;
}

int TestMultiFrame::clear()
{
    ++mClearCount;
    mFrameCount = 0;
    return 0;
}

int TestMultiFrame::allocate(u32 width, u32 height, u8 frameType, u64 totalBytes, u32 extraBytes)
{
    if (mLimit && totalBytes > mLimit)
        throw std::bad_alloc();
    mStorage.assign(static_cast<size_t>(totalBytes), 0);
    mWidth = width;
    mHeight = height;
    mType = frameType;
    mExtra = extraBytes;
    mFrameCount = 0;
    return 0;
}

u64 TestMultiFrame::capacity() const
{
    return mStorage.size();
}

u8* TestMultiFrame::rawData()
{
    return mStorage.empty() ? nullptr : mStorage.data();
}

int TestMultiFrame::setFrameCount(u64 count)
{
    mFrameCount = count;
    return 0;
}

rv::IMpxFrame* TestMultiFrame::asIMpxFrame(u64 index)
{
    const size_t pixel = TestFrame::pixelSize(mType);
    const u64 frameBytes = static_cast<u64>(mWidth) * mHeight * pixel;
    if (!pixel || index >= mFrameCount)
        return nullptr;
    const u64 offset = TEST_MULTIFRAME_HEADER_BYTES + index * (frameBytes + mExtra) + mExtra / 2;
    if (offset + frameBytes > mStorage.size())
        return nullptr;
    TestFrame* frame = new TestFrame(mWidth, mHeight, mType, stats());
    if (frameBytes)
        std::memcpy(frame->bytes(), mStorage.data() + offset, static_cast<size_t>(frameBytes));
    return frame;
}
