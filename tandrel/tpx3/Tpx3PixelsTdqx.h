// Tpx3PixelsTdqx: the hit container of one data-driven acquisition of the
// Tandrel Timepix3 camera. The device receives the camera's stream of 6-byte
// units straight into the container's raw buffer (dataToWrite /
// dataWritten); processRawData decodes it: time-stamp units extend the
// chip's 14-bit ToA from a 12-bit counter, board words and overflows may
// become marker records (index 0, 0x74, 0x75; flag bit set), every other
// unit that is no control unit is a chip hit. The pixel coordinates can be
// divided by a resolution divisor. Raw files ("t3r") begin with a 16-byte
// header naming "TDQX" and the column-shift variant, followed by every
// received byte exactly once.
//
// Filled and decoded by the acquisition thread only; the host reads through
// the base's locked operations. Released through destroy() alone, by the
// host and by the device alike: the last reference notifies the host's data
// manager and deletes the object.
#ifndef TANDREL_TPX3_TPX3PIXELSTDQX_H
#define TANDREL_TPX3_TPX3PIXELSTDQX_H

#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawStream.h"

namespace HwTandrel {

class Tpx3PixelsTdqx : public Tpx3Pixels {
public:
    static constexpr size_t UNIT = 6;
    static constexpr size_t RAW_HEADER_BYTES = 16;
    static constexpr u64 DEFAULT_RAW_BYTES = 10485760;

    explicit Tpx3PixelsTdqx(ITarvo* host);

    // Raw buffer of rawBytes and a hit buffer of hits records, everything
    // emptied. 0, or -1005 for a size of 0, -1004 when the memory cannot be
    // had.
    virtual int reinit(u64 hits, u64 rawBytes);

    void setResolutionDecrease(u32 r) { resolutionDecrease = r; }
    void enableSendingToaPixels(bool on) { toaPixels = on; }
    void setSendDataOverflowFlags(bool on) { overflowRecords = on; }
    void setApplyColShift(bool on) { applyColShift = on; }

    size_t dataToWriteSize() const { return raw.freeSize(); }
    u8* dataToWrite();
    void dataWritten(size_t n);
    // Decodes the received bytes: 0, or -1035 when the hit buffer is full.
    // finished: an end-of-readout unit came; hitFlag: the flag bit the hits
    // carry (cleared at every call); overflow: an overflow unit came.
    int processRawData(bool& finished, bool& hitFlag, bool& overflow);
    u64 rawLength() const { return raw.length(); }
    u64 timeExtension() const { return timeExt; }

    int save(const char* path, u32 fileType, u32 flags) override;
    void onEvent(int event) override;
    int destroy() override;
    int saveRawDataToFile(FILE* file, bool filter) override;
    int saveRawDataHeader(FILE* file) override;
    int logError(int code, const char* format, ...) const override __attribute__((format(printf, 3, 4)));

protected:
    ~Tpx3PixelsTdqx() override;

private:
    Tpx3RawStream raw;
    u64 timeExt = 0;
    u32 resolutionDecrease = 1;
    bool applyColShift = true;
    bool toaPixels = false;
    bool overflowRecords = false;
};

} // namespace HwTandrel

#endif // TANDREL_TPX3_TPX3PIXELSTDQX_H
