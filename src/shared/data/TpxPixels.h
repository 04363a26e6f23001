// TpxPixels: the frames of a sparse (data-compression) Timepix acquisition
// (data format 4). The board sends, per frame, only the pixels that counted,
// as 4-byte entries (u16 value, then u16 pixel index = row x width + column,
// little-endian); the device appends them block by block with addPixels,
// together with one TpxPixelFrameInfo per frame. Any frame can be handed to
// the host as an ordinary host frame, and frames are stored in and loaded
// from the pixel log: a text file "*.plog" with a binary frame index
// "*.plog.idx" (one u64 byte position per frame header).
#ifndef RV_TPXPIXELS_H
#define RV_TPXPIXELS_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/Buffer.h"
#include "runtime/ThreadSyncObject.h"
#include "data/TpxPixelFrameInfo.h"
#include "rv/IPixels.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

class MetaData;

// Data format id of the Timepix sparse-frame containers.
constexpr u32 TPX_PIXELS_DATA_FORMAT = 4;

class TpxPixels : public rv::ITpxPixels {
public:
    TpxPixels(u32 dataID, ITarvo* host);

    // rv::IData
    u32 dataFormat() const override { return TPX_PIXELS_DATA_FORMAT; }
    u32 dataFormatUID() const override { return TPX_PIXELS_DATA_FORMAT; }
    bool canCastToDataFormat(u32 format) const override { return format == TPX_PIXELS_DATA_FORMAT; }
    // The object has no data lock: 0, no effect.
    int lock(u32) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() const override { return false; }
    void incRefCount() override;
    int decRefCount() override;
    int refCount() const override;
    u32 dataID() const override { return mDataID; }
    int setDataID(u32) override { return 0; }
    // Replaces the frame content with frame `index` (from 0) of a pixel log:
    // afterwards record 0 holds it.
    int load(const char* path, u64 index) override;
    // Appends the frames not saved yet to the pixel log at path.
    int save(const char* path, u32 fileType, u32 flags) override;
    u32 metaDataCount() const override;
    int metaDataNamesList(rv::IStrList* names) const override;
    bool hasMetaData(const char* name) const override;
    rv::IMetaData* metaData(const char* name) const override;
    int addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* data, size_t size) const override;
    int setMetaDataRaw(const char* name, const void* data, size_t size) override;
    u64 frameCount() const override;
    // Null without data manager; -1031 without record storage; else frame(index).
    rv::IMpxFrame* asIMpxFrame(u64 index) override;
    rv::IDev* device() const override { return mDev; }
    // Keeps dev; a Medipix device also gives its matrix width and height.
    void setDevice(rv::IDev* dev) override;
    void onEvent(int) override {}
    // Deletes the object when the reference count is below 2 (0), else
    // drops one reference (-1).
    int destroy() override;

    // rv::ITpxPixels
    // A new host frame (type 2, width x height) of frame `index`: a frame
    // below the frame count, or record 0 after load. Null (-1011) for an
    // index that names no frame held.
    rv::IMpxFrame* frame(size_t index) override;
    // Forgets all frames (storage, size and metadata stay).
    void clear() override;
    // Frames in a pixel log: from its index file, else the last frame
    // number in its last 900,000 bytes; -1 without file or frames.
    i64 getCountInFile(const char* path) override;

    virtual ~TpxPixels();

    // Sizes the pixel buffer to `bytes` (40,000,000 for 0) and the frame
    // table to bytes / 10 zeroed records; counters and metadata stay. 0.
    // Nothing of either is touched here: memory is taken as data arrive.
    int init(size_t bytes);
    // Appends pixel entries and their frame records (offsets counted from
    // `data`). -1035 when the bytes do not fit the pixel buffer; -1005 for a
    // record outside the bytes given. Nothing is added on failure.
    int addPixels(const u8* data, size_t bytes, const TpxPixelFrameInfo* frames, size_t count);
    // Only 2 is accepted (-1005 otherwise).
    int setMatrixIndexSize(size_t n);
    size_t matrixIndexSize() const { return mMatrixIndexSize; }
    // Capacity of the pixel buffer in bytes.
    size_t pixelsSize() const { return mPixels.size(); }
    u64 width() const { return mWidth; }
    u64 height() const { return mHeight; }
    u64 usedPixelBytes() const { return mUsedBytes; }
    u64 savedFrameCount() const { return mSavedCount; }
    // The frame record `index`, when the table holds one (within its
    // capacity; a record never written reads as zero).
    bool frameInfo(size_t index, TpxPixelFrameInfo* info) const;

    // Appends one full matrix (width x height elements of `type`) as one
    // frame, with `metas` as the file's metadata when the file is new.
    int saveFrameToPixelLog(const char* path, void* data, _DataType type, u32 width, u32 height,
                            std::map<std::string, MetaData*>& metas);

    // Formats the message, hands it to the host's log and returns code.
    int logError(int code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Pixel-log internals.
    int loadMetaData(const char* path);
    int saveMetas(FILE* file);
    int saveMetas(FILE* file, std::map<std::string, MetaData*> items);
    i64 findFrame(FILE* file, int number, i64 fileSize);
    i64 findFramePosition(FILE* file, int number);
    i64 findNextFramePosition(FILE* file, int* number);
    template <typename T>
    void saveFrameBufferAscii(FILE* file, T* data, size_t count, const char* format);
    std::string doubleToString(double* values, size_t count);

    // Largest frame (width x height pixels) a pixel log may name.
    static constexpr u64 MAX_LOG_FRAME_PIXELS = 16777216;

private:
    TpxPixels(const TpxPixels&) = delete;
    TpxPixels& operator=(const TpxPixels&) = delete;

    MetaData* findMeta(const char* name) const;
    void deleteMetaData();
    // Opens a log and its index for appending (steps shared by save and
    // saveFrameToPixelLog); writes the metadata block of a new log through
    // writeMetas. On success *log, *index and *number are set.
    template <typename WriteMetas>
    int openLogForAppend(const char* path, FILE** log, FILE** index, u64* number, WriteMetas writeMetas);
    // Record `index` of the table (below its capacity): the stored one, or a
    // zero record for one never written. Under the frame-list lock.
    TpxPixelFrameInfo record(u64 index) const;
    // The frame header line and index entry of a new frame.
    int writeFrameHeader(FILE* log, FILE* index, u64 number, double startTime, double acqTime);

    mutable ThreadSyncObject mRefLock;
    mutable ThreadSyncObject mFrameLock;
    ITarvo* mHost;
    rv::IDevMpx* mDevMpx = nullptr;
    rv::IDev* mDev = nullptr;
    rv::IDataMgr* mDataMgr;
    u32 mDataID;
    // The frame-record table: mFrameCapacity records, of which the first
    // mFrames.size() are stored and the rest read as zero. Only what was
    // written takes memory, so a table sized for millions of frames costs
    // nothing until frames arrive.
    std::vector<TpxPixelFrameInfo> mFrames;
    u64 mFrameCapacity = 0;
    Buffer<u8> mPixels;
    std::map<std::string, MetaData*> mMetaData;
    u64 mMatrixIndexSize = 2;
    u64 mFrameCount = 0;
    u64 mUsedBytes = 0;
    u64 mSavedCount = 0;
    u64 mWidth = 256;
    u64 mHeight = 256;
    u32 mRefCount = 1;
    bool mLoaded = false;  // record 0 holds a frame loaded from a pixel log
};

#endif
