// BqxMpx3MultiFrame: the frames of one burst or TDI series of the tiled
// Medipix3 detector in one byte buffer, exactly as the board delivers them
// (the device reads batches straight into it), a thread announcing each
// newly complete frame in order, host frames decoded on demand, and the
// host's raw-data files ("M3KYZF RAW DATA", file type 13) to save the frames
// to and load them from.
//
// Frame model (the one the stream decoder reads): five chip places per chip
// row; a frame is an 8-byte header and, for every chip row, the 256 pixel
// rows of five places of 256 words per counter read, with another header
// before each row's second counter; a TDI frame is 256 records, one per
// pixel row and counter, each a single header and that pixel row's words of
// every chip row (one header per record, not per chip row, as the board
// sends them). Every size derives from frameBytes.
//
// Threads: the device writes (dataToWrite, dataWritten), the event thread
// announces, host threads read frames and save. The byte and frame counters
// change under the write lock; frame bytes are read only once announced.
#ifndef KYZ_BQXMPX3MULTIFRAME_H
#define KYZ_BQXMPX3MULTIFRAME_H

#include "codecs/ChipLayout.h"
#include "data/MultiFrameBase.h"
#include "runtime/Buffer.h"
#include "runtime/Event.h"
#include "runtime/FileLog.h"
#include "rv/IFileType.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace rv {
class ITarvoRawDataFile;
}

namespace HwKyz {

class BqxMpx3MultiFrame : public MultiFrameBase<rv::IMultiMpxFrame> {
public:
    static constexpr u32 DataFormatId = 5;
    static constexpr u32 FORMAT_UID = 0x5DD6B480;
    static constexpr u32 FRAME_TYPE = 5;
    static constexpr u32 RAW_FILE_TYPE = 13;
    // Limits of the frame parameters a file may give.
    static constexpr u32 MAX_ROWS = 2;
    static constexpr u32 MAX_CHIPS = 10;
    static constexpr u32 MAX_TILES = 100;

    // Bytes of one frame; 8 for no chip row, 0 for parameters outside the
    // model (more than two rows or two counters, chips per row above five).
    static u64 frameBytes(u32 rowCount, u32 chipsPerRow, u32 counter, bool tdi);

    // log may be null and callback empty (objects the host loads files into).
    // threadHook, when given, runs on the event thread as it starts (true)
    // and as it ends (false): the device counts the thread as one of its
    // run's own.
    BqxMpx3MultiFrame(ITarvo* host, FileLog* log, std::function<void(int)> callback,
                      std::function<void(bool)> threadHook = nullptr);
    ~BqxMpx3MultiFrame() override;

    // ---- acquiring device --------------------------------------------------------
    // Sizes the buffer (contents not kept), stores the frame parameters,
    // clears the counts and metadata and rewrites the file parameters. 0, or
    // -1004 when the memory cannot be had (the buffer is empty then).
    virtual int reinit(u64 bufferBytes, u32 rowCount, u32 chipCount, u32 channelMask, u32 counter, u32 bitDepth,
                       bool tdi);
    virtual double startTime() const;
    virtual double acqTime() const;
    virtual void setStartTime(double t);
    virtual void setAcqTime(double t);
    // Where the next n bytes go, or null when they do not fit.
    u8* dataToWrite(u64 n);
    // n bytes written: counts the whole frames among them and wakes the event thread.
    void dataWritten(u64 n);
    // The device log the event thread writes to (the device's log of its
    // current open); only while the event thread is stopped.
    void setLog(FileLog* log) { mLog = log; }
    void startProcessing();
    // Stops the event thread once it has announced every frame received
    // (with drop, one frame per pass); returns when it has ended.
    void stopProcessing(bool drop);

    u64 frameSize() const { return mFrameSize; }
    u64 bufferSize() const { return mBuffer.size(); }
    u64 bytesWritten() const;

    // ---- rv::IData -----------------------------------------------------------------
    u32 dataFormat() const override { return DataFormatId; }
    u32 dataFormatUID() const override { return FORMAT_UID; }
    bool canCastToDataFormat(u32 id) const override { return id == DataFormatId || id == FORMAT_UID; }
    int load(const char* path, u64 index) override;
    int save(const char* path, u32 fileType, u32 flags) override;
    u64 frameCount() const override;
    rv::IMpxFrame* asIMpxFrame(u64 index) override;
    void setDevice(rv::IDev* dev) override;

    // ---- rv::IMultiMpxFrame ----------------------------------------------------------
    u32 multiFrameFormat() const override { return FORMAT_UID; }
    u32 width() const override { return mChipsPerRow * 256; }
    u32 height() const override { return mRowCount * 256; }
    u32 frameType() const override { return FRAME_TYPE; }
    // Frame index of live data while the buffer holds it, or the loaded
    // frame (loading another index first); null otherwise.
    u8* frameData(u64 index) override;
    int clear() override;
    u64 getCountInFile(const char* path) override;
    u64 savedFrameCount() const override;
    void setSavedFrameCount(u64 count) override;

    // Test access.
    const ChipLayout& chipLayout() const { return mLayout; }
    u32 chipsPerRow() const { return mChipsPerRow; }
    u32 rowCount() const { return mRowCount; }
    u32 counter() const { return mCounter; }
    u32 bitDepth() const { return mBitDepth; }
    u32 channelMask() const { return mChannelMask; }
    bool tdi() const { return mTdi; }

protected:
    // Every message of logError, the shared metadata operations' included,
    // goes to the host's log (source "kyz", level 0).
    void reportError(int code, const std::string& text) const override;

private:
    struct FileParams;
    void initFileParameters();
    void eventLoop();
    void logDbg(const char* format, ...) const RV_PRINTF_FMT(2, 3);
    // The frame of the buffer decoded chip by chip, then placed; false when it does not fit.
    bool decodeInto(const u8* raw, u32* out, u64 pixels);
    void addCounterSubFrames(rv::IMpxFrame* frame);

    FileLog* mLog;
    std::function<void(int)> mCallback;
    std::function<void(bool)> mThreadHook;
    rv::ITarvoRawDataFile* mRawFile = nullptr;
    ThreadSyncObject mWriteLock;
    Event mDataEvent{false, false};
    ChipLayout mLayout;
    Buffer<u8> mBuffer;
    std::thread mThread;
    std::string mPath;      // the file loaded from ("" for live data)
    std::string mSavedPath; // the file bytesSaved belongs to
    u64 mSavedFrames = 0;
    u64 mFramesReceived = 0;
    u64 mFramesDelivered = 0;
    u64 mFrameSize = 0;
    u64 mBytesWritten = 0;
    u64 mBytesSaved = 0;
    u64 mLoadedIndex = 0;
    u32 mChipsPerRow = 0;
    u32 mChannelMask = 0;
    u32 mCounter = 0;
    u32 mBitDepth = 0;
    u32 mRowCount = 0;
    bool mTdi = false;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mThreadEnded{false};
    std::atomic<bool> mDrop{false};
    double mStartTime = 0.0;
    double mAcqTime = 0.0;
};

} // namespace HwKyz

#endif // KYZ_BQXMPX3MULTIFRAME_H
