// Pixel data objects: the Timepix3 hit container interface with its hit
// records, and the Timepix sparse-frame container interface.
#ifndef RV_IPIXELS_H
#define RV_IPIXELS_H

#include "rv/rvtypes.h"
#include "rv/IData.h"

namespace rv {

class IMpxFrame;

// Packed 13-byte hit record, little-endian, bit 0 the lowest bit of byte 0:
// bits 0-23 matrix index, 24-87 time of arrival (25 ns ticks), 88 overflow,
// 89-93 fine time of arrival (1.5625 ns steps), 94-103 time over threshold.
struct __attribute__((packed)) _RawTpx3Pixel {
    u32 index : 24;
    u64 toa : 64;
    u8 overflow : 1;
    u8 ftoa : 5;
    u16 tot : 10;
};

// Converted hit (16 bytes).
struct _Tpx3Pixel {
    double toa; // ns
    float tot;
    u32 index;
};

// Timepix3 hit container: the 28 IData slots, then 9 slots in this order.
class ITpx3Pixels : public IData
{
public:
    virtual int rawPixels(_RawTpx3Pixel* out, u64 count) = 0;
    virtual int pixels(_Tpx3Pixel* out, u64 count) = 0;
    virtual u64 pixelCount() const = 0;
    virtual u64 totalPixelCount() const = 0;
    virtual IMpxFrame* previewMpxFrame() = 0;
    virtual void setFadeWindowSize(double seconds) = 0;
    virtual double fadeWindowSize() const = 0;
    virtual void setFrameType(u32 kind) = 0;
    virtual u32 frameType() const = 0;
};

// Timepix sparse-frame container: the 28 IData slots, then 3 slots.
class ITpxPixels : public IData
{
public:
    // A new host frame built from frame index; the caller owns it.
    virtual IMpxFrame* frame(size_t index) = 0;
    virtual void clear() = 0;
    // Frames in a pixel log file (negative on failure).
    virtual i64 getCountInFile(const char* path) = 0;
};

} // namespace rv

static_assert(sizeof(rv::_RawTpx3Pixel) == 13, "_RawTpx3Pixel is 13 bytes");
static_assert(sizeof(rv::_Tpx3Pixel) == 16, "_Tpx3Pixel is 16 bytes");

#endif // RV_IPIXELS_H
