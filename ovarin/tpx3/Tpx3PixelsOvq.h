// Tpx3PixelsOvq: the hit container of one data-driven acquisition of the
// Ovarin Timepix3 board. The device receives the board's stream of 9-byte
// units straight into the container's raw buffer (dataToWrite /
// dataWritten); processRawData decodes it into hit records, extends the
// chip's 14-bit ToA with the board's time stamps, takes chip temperatures
// from the stream and keeps a unit cut by the end of a block for the next
// call. Raw files ("t3r") begin with a 16-byte header naming "OVQX" and the
// column-shift variant, followed by every received byte exactly once.
//
// Filled and decoded by the acquisition thread only; the host reads through
// the base's locked operations. The stream is decoded outside the data
// lock, into the decoder's hit buffer and the previews (under the preview
// lock), and the hits are handed over behind the held ones under the data
// lock at the end of every call, so that a host holding the data lock
// while it reads keeps the decoder waiting only for the hand-over.
#ifndef OVARIN_TPX3_TPX3PIXELSOVQ_H
#define OVARIN_TPX3_TPX3PIXELSOVQ_H

#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawStream.h"

namespace HwOvarin {

class Tpx3PixelsOvq : public Tpx3Pixels {
public:
    static constexpr size_t UNIT = 9;
    static constexpr size_t RAW_HEADER_BYTES = 16;

    explicit Tpx3PixelsOvq(ITarvo* host);

    // Raw buffer of rawBytes and a hit buffer of hits records, everything
    // emptied. 0, or -1005 for a size of 0, -1004 when the memory cannot be
    // had (nothing is thrown).
    virtual int reinit(u64 hits, u64 rawBytes);
    virtual int saveTemperatureIntoInfoFile(const char* path, u64 count);

    // Free room behind the received bytes; where to receive to (after moving
    // the bytes not yet consumed to the start); bytes received there.
    size_t dataToWriteSize() const { return raw.freeSize(); }
    u8* dataToWrite();
    void dataWritten(size_t n);
    // Decodes the received bytes: 0, or -1035 when the hit buffer is full.
    // finished: the end-of-readout unit came; overflow: a board message of
    // this call reported an overflow or the framing was lost (data were
    // lost). Each hit is flagged as the last board message before it says.
    int processRawData(bool& finished, bool& overflow);
    // The same without the log line when the hit buffer is full: the hits
    // not decoded stay for the next call, after the host drained the buffer.
    int decodeRawData(bool& finished, bool& overflow);
    // The host made room since the buffer filled: it emptied the hits held
    // (event 4), or saved every one of them (the next decode drops them).
    bool drained() const;
    double lastTemperature() const { return mLastTemperature; }
    // Whole units decoded so far (hits, board messages, controls): bytes
    // that never frame as units leave it where it was.
    u64 framedUnits() const { return mFramedUnits; }
    u64 rawLength() const { return raw.length(); }
    void setApplyColShift(bool on) { applyColShift = on; }

    int save(const char* path, u32 fileType, u32 flags) override;
    void onEvent(int event) override;
    int saveRawDataToFile(FILE* file, bool filter) override;
    int saveRawDataHeader(FILE* file) override;
    // The hits from the last saved one on, under the data lock: hits handed
    // over while the file is written are neither lost nor taken as saved.
    int saveRawDataToPixelFile(FILE* file, bool text) override;
    int logError(int code, const char* format, ...) const override __attribute__((format(printf, 3, 4)));

protected:
    // The hits handed over count into the total; the overflow state of the
    // hits decoded last becomes the container's.
    void hitsHandedOver(u64 count) override;

private:
    void parseTemperature(const u8* unit);
    // A host that saves drains the container: once the hit buffer is full,
    // hits held that are all in a file (hit file, or the raw stream they
    // came from) give their room to the next hits. True when room was freed.
    bool releaseSavedHits();

    Tpx3RawStream raw;
    double tempHistory[3] = {0, 0, 0};
    double mLastTemperature = 0;
    u64 timeExt = 0;
    bool waitingOverflow = false; // the overflow state after the hits waiting
    bool applyColShift = true;
    u64 mFramedUnits = 0; // decoding thread only
    // Hits held at the last save that wrote them (or their raw stream) to a
    // file; 0 when none since the hits were last emptied. Data lock.
    u64 savedThrough = 0;
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3PIXELSOVQ_H
