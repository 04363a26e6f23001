// Tpx3Pixels: the Timepix3 pixel-hit container handed to the host (data
// format 3). It holds decoded hit records (rv::_RawTpx3Pixel), hands them
// out raw or converted to physical units, keeps an integral and a fading
// per-pixel preview, saves the hits to "t3pa", "t3p" and "t3r" files with a
// ".info" metadata file, and carries metadata items.
//
// Every library derives its own container from it; the subclass fills the
// hit buffer from its raw data path and supplies the raw-file header and
// content.
#ifndef RV_TPX3PIXELS_H
#define RV_TPX3PIXELS_H

#include "runtime/Buffer.h"
#include "runtime/ThreadSyncObject.h"
#include "rv/IPixels.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

class MetaData;
class Tpx3RawStream;

// Preview accumulator of one matrix pixel. Integral preview: sums of the
// pixel's hits and their number; fading preview: the latest hit's values and
// the number of hits since the pixel was last cleared.
struct PixFrame {
    u64 toa;
    u64 tot;
    u32 ftoa;
    u32 count;
};

// One hit into the integral and the fading preview entries of its pixel.
inline void tpx3AddToPreviews(PixFrame& in, PixFrame& fa, u64 toa, u32 tot, u32 ftoa)
{
    in.toa += toa;
    in.tot += tot;
    in.ftoa += ftoa;
    in.count += 1;
    fa.toa = toa;
    fa.tot = tot;
    fa.ftoa = ftoa;
    fa.count += 1;
}

// The fields of a 13-byte hit record.
struct Tpx3RecordFields {
    u32 index;
    u64 toa;
    u32 tot;
    u32 ftoa;
    u32 overflow;
};

inline Tpx3RecordFields tpx3LoadRecord(const rv::_RawTpx3Pixel& record)
{
    const unsigned char* r = reinterpret_cast<const unsigned char*>(&record);
    u64 lo; // one 8-byte load: a 3-byte copy into a zeroed word stalls the load after it
    u64 toa;
    std::memcpy(&lo, r, 8);
    std::memcpy(&toa, r + 3, 8);
    const u32 index = static_cast<u32>(lo & 0xFFFFFF);
    return Tpx3RecordFields{index, toa, static_cast<u32>(r[11] >> 6) | (static_cast<u32>(r[12]) << 2),
                            static_cast<u32>(r[11] >> 1) & 0x1F, r[11] & 1u};
}

// Data format id of the Timepix3 hit containers.
constexpr u32 TPX3_PIXELS_DATA_FORMAT = 3;

class Tpx3Pixels : public rv::ITpx3Pixels {
public:
    explicit Tpx3Pixels(ITarvo* host);

    // rv::IData
    u32 dataFormat() const override;
    u32 dataFormatUID() const override;
    bool canCastToDataFormat(u32 format) const override;
    int lock(u32 timeoutMs) override;
    int unlock() override;
    bool isLocked() const override;
    void incRefCount() override;
    int decRefCount() override;
    int refCount() const override;
    u32 dataID() const override;
    int setDataID(u32 id) override;
    // Hit files are not read back into a container: does nothing, 0.
    int load(const char* path, u64 index) override;
    // Saves by the file name's ending: "t3r" raw stream, "t3pa" hit text,
    // "t3p" hit records; appends to an existing file. Bit 0 of flags selects
    // the filtered raw writer. 0, or -1010 when the file cannot be opened or
    // written.
    int save(const char* path, u32 fileType, u32 flags) override;
    // The kind of file save() writes for a path, by its ending: 1 raw
    // ("t3r"), 2 hit text ("t3pa"), 3 hit records ("t3p"), 0 none.
    static int hitFileKind(const char* path);
    u32 metaDataCount() const override;
    int metaDataNamesList(rv::IStrList* names) const override;
    bool hasMetaData(const char* name) const override;
    rv::IMetaData* metaData(const char* name) const override;
    int addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* buffer, size_t size) const override;
    int setMetaDataRaw(const char* name, const void* data, size_t size) override;
    u64 frameCount() const override;
    rv::IMpxFrame* asIMpxFrame(u64 index) override;
    rv::IDev* device() const override;
    void setDevice(rv::IDev* dev) override;
    void onEvent(int event) override;
    int destroy() override;

    // rv::ITpx3Pixels
    int rawPixels(rv::_RawTpx3Pixel* out, u64 count) override;
    int pixels(rv::_Tpx3Pixel* out, u64 count) override;
    u64 pixelCount() const override;
    u64 totalPixelCount() const override;
    rv::IMpxFrame* previewMpxFrame() override;
    void setFadeWindowSize(double seconds) override;
    double fadeWindowSize() const override;
    void setFrameType(u32 kind) override;
    u32 frameType() const override;

    virtual ~Tpx3Pixels();
    // Sizes the hit buffer to capacity records (contents dropped, no hits
    // held) and both previews to the device's pixel count, zeroed. Hits
    // decoded and waiting for the hand-over stay.
    virtual int setPixDataSize(u64 capacity);
    // A new preview frame (type 7) of the fading (kind != 0) or integral
    // (kind 0) preview; the caller owns it. Null when the host gives no frame.
    virtual rv::IMpxFrame* createMpxFrame(u32 kind);
    // Writes the metadata file path + ".info".
    virtual int createInfoFile(const char* path);
    // Hit writer of save(): the hits from savedCount to hitCount. Emptying
    // the hit buffer (event 4, setPixDataSize) starts savedCount at 0 again,
    // so hits that refill the buffer are not taken as already saved.
    virtual int saveRawDataToPixelFile(FILE* file, bool text);
    // Raw-stream writer and header of "t3r" files; the base writes nothing.
    virtual int saveRawDataToFile(FILE* file, bool filter);
    virtual int saveRawDataHeader(FILE* file);
    // Writes every hit held (from 0 to hitCount); savedCount is not used.
    virtual int savePixelDataToPixelFile(FILE* file, bool text);
    // Formats the message, passes it to the host's log and returns code.
    virtual int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Appends records; -1035 "Buffer for pixels full." when the buffer fills
    // (the records appended before stay).
    int addPixels(const rv::_RawTpx3Pixel* records, u64 count);
    // Puts the hits waiting in the decoder's buffer behind the held ones,
    // under the data lock (the two buffers swap when none is held), and
    // returns how many hits are held then.
    u64 handOverHits();
    // Hits decoded and not yet handed over.
    u64 hitsWaiting() const { return waitingCount; }
    // Column-shift table index (0-4) and overflow flag value used by
    // decoding. An index above 4 is refused with -1005 and the 16-phase
    // table (4) is used.
    int setMeasParameters(u32 colShiftIndex, bool overflow);
    void setProcessDataEnabled(bool on) { processData = on; }
    // Adds the hits of the hit buffer to both previews.
    void updatePreviewFromHits();

    // The device's pixel count (65536 without a device).
    u64 devicePixelCount() const;
    // Capacity of the hit buffer in records.
    u64 pixelCapacity() const { return hits.size(); }
    // Direct view of the hits held (for tests and subclasses).
    const rv::_RawTpx3Pixel* hitData() const { return hits.data(); }
    u64 lastToaTicks() const { return lastToa; }
    u32 columnShiftIndex() const { return colShiftIndex; }
    const PixFrame* integralPreviewData() const { return integralPreview.data(); }
    const PixFrame* fadePreviewData() const { return fadePreview.data(); }
    size_t previewSize() const { return integralPreview.size(); }

protected:
    // logError's body: source is the library name passed to the host's log.
    int logErrorV(int code, const char* source, const char* format, va_list args) const;
    // Sizes both previews to the device's pixel count and zeroes them.
    void resetPreviews();
    // The reinit of the containers with a raw receive buffer: the raw buffer
    // sized rawBytes, the hit buffer and the decoder's hit buffer hits
    // records, hits (held and waiting), counters, last ToA and metadata
    // emptied. 0, or -1005 for a size of 0, -1004 when the
    // memory cannot be had (both buffers then empty; nothing is thrown).
    int reinitWithRaw(Tpx3RawStream& raw, u64 hitCapacity, u64 rawBytes);
    // Fading-preview end of a pass: clears everything when the stream's time
    // went back, else every entry older than the fade window; lastToa = latest.
    // Returns the oldest ToA left in the fading preview (~0 when it is empty,
    // 0 when the pass had nothing to clear and looked at no entry), and keeps
    // it as fadeBound.
    u64 fadePreviewPass(u64 latest);
    // The same, scanning the fading preview only when an entry may have aged
    // out: oldestAdded is the oldest ToA added to it since the last call (~0
    // for none), fadeBound a lower bound of the ToAs it holds.
    void fadePreviewPassIfDue(u64 latest, u64 oldestAdded);
    // The ToA below which fading-preview entries are cleared (0: none).
    u64 fadeThreshold(u64 latest) const
    {
        const double th = static_cast<double>(latest) - mFadeWindow / 25.0 * 1e9;
        return th > 0.0 ? static_cast<u64>(th) : 0;
    }
    // Accumulates one hit into both previews (index checked by the caller).
    void addToPreviews(u32 index, u64 toa, u32 tot, u32 ftoa)
    {
        tpx3AddToPreviews(integralPreview.data()[index], fadePreview.data()[index], toa, tot, ftoa);
    }
    // Writes the hits [from, to) of the buffer.
    int writeHits(FILE* file, bool text, u64 from, u64 to);

    // The decoder's side of the hand-over. A container that decodes outside
    // the data lock, while the host reads and empties the held hits, decodes
    // into a second hit buffer (waiting) and hands its hits over in a short
    // locked step (handOverHits). Held and waiting hits share the capacity.
    //
    // Sizes the decoder's buffer like the hit buffer, nothing waiting;
    // throws like Buffer::reinit.
    void reinitWaiting();
    // The decoder may fill its buffer up to this record: what the held hits
    // leave of the hit buffer by the count of the last hand-over (the host
    // only lowers the held count meanwhile), at most the decoder's buffer
    // (smaller than the hit buffer once the host has resized that with
    // setPixDataSize: the hits then go over in several steps).
    u64 waitingLimit() const
    {
        const u64 held = heldBound.load();
        const u64 room = held < hits.size() ? hits.size() - held : 0;
        return room < waiting.size() ? room : waiting.size();
    }
    // Decodes behind the waiting hits: decode(limit) decodes up to record
    // limit of the decoder's buffer and leaves the count in waitingCount;
    // inputLeft() tells whether anything is left to decode. When the room by
    // the last hand-over's count runs out, the hits are handed over, which
    // tells the room there really is, and decoding goes on while there is
    // some. False when the hit buffer is full (held and waiting hits fill the
    // capacity; what is not decoded stays for a later call).
    template <class Decode, class InputLeft>
    bool decodeBehindHeld(Decode&& decode, InputLeft&& inputLeft)
    {
        for (;;) {
            const u64 limit = waitingLimit();
            if (waitingCount < limit) {
                decode(limit);
                if (waitingCount < limit)
                    return true; // everything decoded
            }
            if (handOverHits() >= hits.size())
                return false;
            if (!inputLeft())
                return true;
        }
    }
    // The hand-over's body, the caller holding what keeps the host's reads
    // apart: the waiting hits that fit go behind the held ones (with swap,
    // by exchanging the buffers when none is held). How many went over.
    u64 moveWaitingToHeld(bool swap);
    // Called under the data lock at every hand-over with the count handed
    // over, for what a family keeps beside the hits.
    virtual void hitsHandedOver(u64 count) { (void)count; }
    // Deletes every metadata item.
    void deleteMetaData();

    ITarvo* mHost;
    rv::IDataMgr* mDataMgr;
    rv::IDevTpx3* mDevTpx3 = nullptr;
    rv::IDev* mDev = nullptr;
    u32 mDataId = 0;
    Buffer<rv::_RawTpx3Pixel> hits;
    Buffer<rv::_RawTpx3Pixel> waiting; // the decoder's hit buffer: hits not yet handed over
    u64 waitingCount = 0;
    // hitCount at the last hand-over, or lower once the host emptied the held
    // hits: read by a decoder on another thread.
    std::atomic<u64> heldBound{0};
    Buffer<PixFrame> integralPreview;
    Buffer<PixFrame> fadePreview;
    // Set by the host's save and read calls, tested on the event thread.
    std::atomic<u32> saveMode{0}; // 0 not saving, 1 raw ("t3r"), 2 hits ("t3pa", "t3p")
    u64 mRefCount = 1;
    u64 hitCount = 0;
    u64 totalHitCount = 0;
    u64 lineIndex = 0;
    u64 lastToa = 0;
    u64 fadeBound = ~u64(0); // no fading-preview entry is older
    double mFadeWindow = 1.0;
    u32 mFrameType = 1;
    // Set by the acquisition thread (also on a data overflow) while the event
    // thread may be decoding with them.
    std::atomic<u32> colShiftIndex{4};
    std::atomic<bool> overflowFlag{false};
    std::atomic<bool> processData{true};
    std::atomic<bool> hitsRead{false};
    mutable ThreadSyncObject mDataLock;
    mutable ThreadSyncObject mMetaLock;
    // Previews and the decoder's state, for a container that decodes
    // outside the data lock (taken after the data lock).
    mutable ThreadSyncObject mPreviewLock;
    std::map<std::string, MetaData*> mMetaData;
    u64 savedCount = 0;
    // Hit files get the chip position (index / 65536) in the last column
    // instead of the overflow flag (four-chip containers).
    bool chipInLastColumn = false;
    std::string mSavePath; // path of the file being saved (for messages)
};

#endif // RV_TPX3PIXELS_H
