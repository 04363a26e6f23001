// The host's frame (rv::IMpxFrame): width x height pixels of one frame
// type, in a buffer the frame owns: type 2 16-bit, 5 32-bit, 7 64-bit,
// 9 double values. Sub-frames are frames of their own, made by name and
// owned by their parent. The frame counts the host operations called on it.
#ifndef RV_TESTHOST_TESTFRAME_H
#define RV_TESTHOST_TESTFRAME_H

#include "TestData.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Host frame type codes.
enum TestFrameType : u8 {
    FRAME_TYPE_U16 = 2,
    FRAME_TYPE_U32 = 5,
    FRAME_TYPE_U64 = 7,
    FRAME_TYPE_DOUBLE = 9,
};

// The data format of host frames.
constexpr u32 TEST_FRAME_DATA_FORMAT = 1;

class TestFrame : public TestDataBase<rv::IMpxFrame> {
public:
    // Bytes per pixel of a frame type; 0 for a type the host does not know.
    static size_t pixelSize(u8 frameType);

    // stats: the counters of the data manager (null for sub-frames).
    TestFrame(u32 width, u32 height, u8 frameType, std::shared_ptr<TestDataStats> stats,
              const std::string& name = std::string());
    virtual ~TestFrame();

    // rv::IData: one frame; asIMpxFrame(0) is a copy the caller owns.
    u64 frameCount() const override { return 1; }
    rv::IMpxFrame* asIMpxFrame(u64 index) override;

    // Resizes (pixels zeroed); ERR_INVALID_ARG for an unknown frame type.
    int setSize(u32 width, u32 height, u8 frameType) override;
    // Points out at the pixel buffer (all of it, in bytes).
    int pixelBuffer(rv::IRefByteBuff* out, double arg) override;
    // Typed arrays: null unless the frame is of that type.
    const u16* dataU16() const override;
    u32* pixelsU32() override;
    u16* pixelsU16() override;
    u64 pixelCount() const override { return static_cast<u64>(mWidth) * mHeight; }
    u32 width() const override { return mWidth; }
    u32 height() const override { return mHeight; }
    u8 frameType() const override { return mType; }
    int reset() override;            // counted; pixels unchanged
    int arrangeLargeFrame() override; // counted
    int setValueScale(double scale) override;
    double realValue() const override { return mRealValue; }
    int setRealValue(double value) override;
    u32 subFrameCount() const override;
    // The sub-frames in the order they were made.
    int subFrameList(rv::IPtrList<rv::IMpxFrame*>* list) const override;
    // The sub-frame of that name, made (same size and type as this frame) when absent.
    rv::IMpxFrame* subFrame(const char* name) override;
    int removeAllSubFrames() override;
    // A sub-frame belongs to its parent: its destroy() deletes nothing.
    int destroy() override;

    // Test access.
    const std::string& name() const { return mName; }
    u8* bytes() { return mPixels.empty() ? nullptr : mPixels.data(); }
    size_t byteCount() const { return mPixels.size(); }
    u64* pixelsU64();
    double* pixelsDouble();
    // Pixel i widened to 64 bits (doubles truncated); 0 beyond the frame.
    u64 pixel(size_t index) const;
    // The existing sub-frame of that name, or null (nothing is made).
    TestFrame* findSubFrame(const std::string& name) const;
    int resetCount() const { return mResetCount; }
    int arrangeCount() const { return mArrangeCount; }
    double valueScale() const { return mValueScale; }

private:
    std::string mName;
    bool mIsSubFrame = false;
    u32 mWidth = 0;
    u32 mHeight = 0;
    u8 mType = 0;
    std::vector<u8> mPixels;
    int mResetCount = 0;
    int mArrangeCount = 0;
    double mValueScale = 1.0;
    double mRealValue = 0.0;
    std::vector<std::unique_ptr<TestFrame>> mSubFrames;
};

#endif // RV_TESTHOST_TESTFRAME_H
