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
// A host that saves the hits, or the raw stream, and passes event 3 on
// after its save releases the hits saved: the capacity bounds only the
// hits a host has not taken yet.
//
// Filled and decoded by the acquisition thread only; the host reads through
// the base's locked operations. The stream is decoded outside the data
// lock, into a second hit buffer and the previews (under a preview lock of
// their own), so that the host may read and empty the held hits meanwhile;
// the data lock is taken only to hand the decoded hits over behind the held
// ones (the two buffers swap when the host has emptied the held ones). The
// host's side (hit counts, reading, emptying on event 4, saving) works
// under the data lock too, so a save writes each hit once whatever is
// handed over meanwhile. The raw buffer's receiving and the raw-file writer
// share a third lock; while the host saves the raw stream, and until it has
// shown whether it does (the first event it passes on, or its first save),
// received bytes stay in the raw buffer until they are in the file.
//
// Released through destroy() alone, by the host and by the device alike:
// the last reference notifies the host's data manager and deletes the
// object.
#ifndef TANDREL_TPX3_TPX3PIXELSTDQX_H
#define TANDREL_TPX3_TPX3PIXELSTDQX_H

#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawStream.h"

#include <atomic>

namespace HwTandrel {

class Tpx3PixelsTdqx : public Tpx3Pixels {
public:
    static constexpr size_t UNIT = 6;
    static constexpr size_t RAW_HEADER_BYTES = 16;
    static constexpr u64 DEFAULT_RAW_BYTES = 10485760;
    static constexpr u64 STAMP_PERIOD_TICKS = 8192;
    static constexpr u64 NO_STAMP = ~u64(0);

    explicit Tpx3PixelsTdqx(ITarvo* host);

    // Raw buffer of rawBytes and two hit buffers of hits records (the held
    // hits and the decoder's), everything emptied. 0, or -1005 for a size of
    // 0, -1004 when the memory cannot be had.
    virtual int reinit(u64 hits, u64 rawBytes);

    void setResolutionDecrease(u32 r) { resolutionDecrease = r; }
    void enableSendingToaPixels(bool on) { toaPixels = on; }
    void setSendDataOverflowFlags(bool on) { overflowRecords = on; }
    void setApplyColShift(bool on) { applyColShift = on; }

    size_t dataToWriteSize() const { return raw.freeSize(); }
    u8* dataToWrite();
    void dataWritten(size_t n);
    // Decodes the received bytes (all whole units, as far as the hit buffer
    // has room) and hands the hits over: 0, or -1035 when the hit buffer is
    // full. finished: an end-of-readout unit came; hitFlag:
    // the flag bit the hits carry (cleared at every call); overflow: an
    // overflow unit came.
    int processRawData(bool& finished, bool& hitFlag, bool& overflow);
    // processRawData without the hand-over: the hits wait in the decoder's
    // buffer, behind those decoded before, until handOverHits (or until the
    // room runs out: then they are handed over, and -1035 comes when the
    // hit buffer is full).
    int decodeRawData(bool& finished, bool& hitFlag, bool& overflow);
    // The host saves the raw stream and received bytes are not in its file
    // yet: the acquisition should raise an event 3 for them, and wait for the
    // host's save rather than fill the raw buffer.
    bool rawAwaitingSave() const;
    // Hits decoded since reinit, handed over or waiting. Acquisition thread
    // only (no lock: it is the only writer).
    u64 hitsDecoded() const { return totalHitCount + waitingCount; }
    u64 rawLength() const { return raw.length(); }
    u64 timeExtension() const { return timeExt; }
    // Time-stamp periods (8192 ToA ticks of 25 ns each) the stream has gone
    // through since its first time-stamp unit after reinit, by the camera's
    // own clock; 0 before one came. Acquisition thread only.
    u64 stampedPeriods() const { return firstStamp == NO_STAMP ? 0 : timeExt - firstStamp; }

    // Under the data lock: each hit and each raw byte reaches the file once.
    int save(const char* path, u32 fileType, u32 flags) override;
    // The host's view of the hits, under the data lock (the acquisition
    // thread hands hits over meanwhile).
    u64 pixelCount() const override;
    u64 totalPixelCount() const override;
    int rawPixels(rv::_RawTpx3Pixel* out, u64 count) override;
    int pixels(rv::_Tpx3Pixel* out, u64 count) override;
    // The acquisition thread holds the data lock only while it hands a block
    // over: a timed lock that finds it taken tries again at short intervals.
    int lock(u32 timeoutMs) override;
    void onEvent(int event) override;
    int destroy() override;
    int saveRawDataToFile(FILE* file, bool filter) override;
    int saveRawDataHeader(FILE* file) override;
    int logError(int code, const char* format, ...) const override __attribute__((format(printf, 3, 4)));

protected:
    ~Tpx3PixelsTdqx() override;
    // The hits handed over count into the total; the overflow flag of the
    // hits decoded last becomes the container's.
    void hitsHandedOver(u64 count) override;

private:
    // Event 3 passed on by a host that saves (under the data lock): the
    // held hits in its hit file, or with a raw file every held hit (its
    // bytes are in the file or kept until they are), are dropped.
    void releaseSavedHits();

    Tpx3RawStream raw;
    bool waitingOverflow = false;
    mutable ThreadSyncObject mRawLock;     // the raw buffer's receiving and raw-file writing
    // The host has passed an event 3 or 4 on, or saved, since reinit:
    // received bytes are kept for its raw file only while it saves one.
    std::atomic<bool> hostAnswered{false};
    u64 timeExt = 0;
    u64 firstStamp = NO_STAMP;
    u32 resolutionDecrease = 1;
    bool applyColShift = true;
    bool toaPixels = false;
    bool overflowRecords = false;
};

} // namespace HwTandrel

#endif // TANDREL_TPX3_TPX3PIXELSTDQX_H
