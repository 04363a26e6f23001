// The host's multi-frame (rv::IHostMultiFrame), made by the data manager
// for burst readouts: one byte storage of frames. Layout of the storage: an
// 8-byte header, then one slot per frame of its pixels and the extra bytes
// given to allocate, half of them before the pixels and half after (a board
// record: its head, the pixels, its tail). With 256 x 256 pixels of type 2
// and 16 extra bytes, frame i's record starts at 8 + i x 131088 and its
// pixels 8 bytes further.
#ifndef RV_TESTHOST_TESTMULTIFRAME_H
#define RV_TESTHOST_TESTMULTIFRAME_H

#include "TestData.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <memory>
#include <vector>

constexpr u32 TEST_MULTIFRAME_DATA_FORMAT = 2;
constexpr u64 TEST_MULTIFRAME_HEADER_BYTES = 8;

class TestMultiFrame : public TestDataBase<rv::IHostMultiFrame> {
public:
    explicit TestMultiFrame(std::shared_ptr<TestDataStats> stats);
    virtual ~TestMultiFrame();

    // Sets the frame count to 0; the storage stays.
    int clear() override;
    // Sizes the storage to totalBytes (zeroed). Throws std::bad_alloc when
    // memory is short, or when totalBytes exceeds the limit set for the test.
    int allocate(u32 width, u32 height, u8 frameType, u64 totalBytes, u32 extraBytes) override;
    u64 capacity() const override;
    u8* rawData() override;
    int setFrameCount(u64 count) override;

    // rv::IData: the frames received; frame i as a new host frame the caller
    // owns, its pixels taken from between the record's head and tail.
    u64 frameCount() const override { return mFrameCount; }
    rv::IMpxFrame* asIMpxFrame(u64 index) override;

    // Test access.
    u32 width() const { return mWidth; }
    u32 height() const { return mHeight; }
    u8 frameType() const { return mType; }
    u32 extraBytes() const { return mExtra; }
    int clearCount() const { return mClearCount; }
    // Largest storage allocate accepts (0: no limit).
    void setAllocateLimit(u64 bytes) { mLimit = bytes; }

private:
    std::vector<u8> mStorage;
    u32 mWidth = 0;
    u32 mHeight = 0;
    u8 mType = 0;
    u32 mExtra = 0;
    std::atomic<u64> mFrameCount{0}; // set by the device's thread while the host reads frames
    int mClearCount = 0;
    u64 mLimit = 0;
};

#endif // RV_TESTHOST_TESTMULTIFRAME_H
