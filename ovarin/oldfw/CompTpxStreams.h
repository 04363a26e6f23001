// The raw output of a fast acquisition of the parallel older-firmware board:
// one byte buffer the acquisition thread fills straight from USB, the list
// of complete frames found in it, and the operations that hand single
// frames to the host as their compressed bytes or decoded into a frame.
// Saved as a data file (a version byte 1, then the frame blocks back to
// back) with an index file (path + ".idx", one u64 LE offset per frame).
//
// A frame block: u32 LE length - 4, 0x55 0x54, the run-length records
// (u32 LE r, a 4-byte group: r + 1 copies), CounterH, CounterL and the
// closing "Read Matrix" frame (6 bytes each).
//
// One writer thread appends (dataToWrite, then processNewData); any thread
// may read complete frames meanwhile: they are never moved or changed.
#ifndef OVARIN_OLDFW_COMPTPXSTREAMS_H
#define OVARIN_OLDFW_COMPTPXSTREAMS_H

#include "rv/IFileType.h"
#include "rv/ITarvo.h"

#include "runtime/HugePageBuffer.h"
#include "runtime/Event.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <string>
#include <vector>

namespace HwOvarin {

class CompTpxStreams : public rv::ICompressedTpxStreams {
public:
    static constexpr u32 DATA_FORMAT = 2;
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t FRAME_OVERHEAD = 24; // header and three trailing frames
    static constexpr u32 MAX_RUN = 400000;
    static constexpr u8 FILE_VERSION = 1;

    CompTpxStreams(rv::IDataMgr* dataMgr, unsigned chipCount);
    virtual ~CompTpxStreams();
    CompTpxStreams(const CompTpxStreams&) = delete;
    CompTpxStreams& operator=(const CompTpxStreams&) = delete;

    // Sizes the buffer (every byte 1); true when it has no storage afterwards.
    bool reinit(size_t bytes);
    void clear();
    // Where the next bytes go, and how many fit.
    u8* dataToWrite(size_t* free);
    // n more bytes were written; true when at least one frame completed.
    bool processNewData(size_t n);
    bool waitForNewFrame(double seconds);
    // Ends a waitForNewFrame at once (the writer has stopped).
    void wakeWaiter() { mNewFrame.set(); }

    // Decodes one compressed chip stream into a new host frame (owned by the caller).
    rv::IMpxFrame* bufferAsMpxFrame(const u8* compressed, size_t length);
    static int decompress(const u8* src, size_t srcLen, char* dst, size_t dstLen);
    // Bytes the records decode to (up to a record that ends the decoding).
    static u64 decodedBytes(const u8* src, size_t srcLen);

    // --- rv::ICompressedTpxStreams ---
    int stream(u64 index, rv::IRefByteBuff* out) override;
    rv::IMpxFrame* streamAsMpxFrame(u64 index) override;
    rv::IMpxFrame* loadedMpxFrame() override { return mLoadedFrame; }
    u64 count() const override;
    u64 getCountInFile(const char* path) override;
    int lastErrorString(rv::IString* out) const override;

    // --- rv::IData ---
    u32 dataFormat() const override { return DATA_FORMAT; }
    u32 dataFormatUID() const override { return DATA_FORMAT; }
    bool canCastToDataFormat(u32 format) const override { return format == DATA_FORMAT; }
    int lock(u32) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() const override { return false; }
    void incRefCount() override {}
    int decRefCount() override { return 0; }
    int refCount() const override { return 0; }
    u32 dataID() const override { return 0; }
    int setDataID(u32) override { return 0; }
    int load(const char* path, u64 index) override;
    int save(const char* path, u32 fileType, u32 flags) override;
    u32 metaDataCount() const override { return 0; }
    int metaDataNamesList(rv::IStrList*) const override { return 0; }
    bool hasMetaData(const char*) const override { return false; }
    rv::IMetaData* metaData(const char*) const override { return nullptr; }
    int addMetaData(const char*, const char*, _DataType, const void*, size_t) override { return 0; }
    int removeMetaData(const char*) override { return 0; }
    int removeAllMetaData() override { return 0; }
    int metaDataRaw(const char*, void*, size_t) const override { return 0; }
    int setMetaDataRaw(const char*, const void*, size_t) override { return 0; }
    u64 frameCount() const override { return count(); }
    rv::IMpxFrame* asIMpxFrame(u64 index) override { return streamAsMpxFrame(index); }
    rv::IDev* device() const override { return mDevice; }
    void setDevice(rv::IDev* dev) override { mDevice = dev; }
    void onEvent(int) override {}
    // The device that made the object deletes it.
    int destroy() override { return 0; }

    int logError(int code, const char* format, ...) const RV_PRINTF_FMT(3, 4);
    const std::string& lastError() const { return mLastError; }

private:
    bool findFrames();
    // The frame's bytes [begin, end) in the buffer; false past the list.
    bool frameRange(u64 index, u64* begin, u64* end) const;

    mutable ThreadSyncObject mSync;
    rv::IDataMgr* mDataMgr;
    rv::IMpxFrame* mLoadedFrame = nullptr;
    rv::IDev* mDevice = nullptr;
    mutable std::string mLastError;
    HugePageBuffer mData;
    std::vector<u64> mFrames;
    Event mNewFrame;
    u64 mWritten = 0;
    u64 mSaved = 0;
    u64 mParsedEnd = 0;
    // The furthest byte written since the buffer was last filled.
    u64 mDirtyEnd = 0;
    unsigned mChips;
};

} // namespace HwOvarin

#endif // OVARIN_OLDFW_COMPTPXSTREAMS_H
