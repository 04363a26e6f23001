// Mpx2MultiFrame: a series of frames recorded by several Timepix boards at
// once, one channel per board. A channel is a byte buffer of frame records
// as the boards deliver them: pre-header, 65536 16-bit pixels, post-header.
// The host reads single frames as host frames laid out as the detector is
// built (asIMpxFrame), saves the series to "qmf" files and loads it back.
//
// qmf file (little-endian): a 1000-byte header ("QMF", version 2, channel
// count, pre-header and post-header sizes, layout width and height, 256
// bytes of chip order, 256 of chip angles, 0xFF filling), then frame after
// frame, each one record per channel in channel order. Version 1 files (pre-
// plus post-header size in one field) are read too. The metadata go to a text
// file named after the data file with ".info" added.
#ifndef KYZ_MPX2MULTIFRAME_H
#define KYZ_MPX2MULTIFRAME_H

#include "multicam/MultiChanBuff.h"
#include "multicam/MultiChanMultiFrame.h"

#include "codecs/ChipLayout.h"
#include "data/MultiFrameBase.h"
#include "runtime/Buffer.h"

#include <cstdio>
#include <string>

namespace HwKyz {

class Mpx2MultiFrame : public MultiFrameBase<rv::IData> {
public:
    static constexpr u32 DataFormatId = 0x58EACB00;
    static constexpr u64 PIXEL_BYTES = 0x20000;
    static constexpr u32 HEADER_SIZE = 1000;
    // Largest pre-header or post-header a file may declare.
    static constexpr u64 MAX_RECORD_HEADER = 4096;
    static constexpr u32 MAX_CHANNELS = 256;
    // The file type of the library, registered with the host as "qmf".
    static MultiChanMultiFrame FILE_TYPE;

    explicit Mpx2MultiFrame(ITarvo* host);
    virtual ~Mpx2MultiFrame();

    // Sizes the object for `channels` channels of bufferBytes each, records
    // of preHeader + 65536 pixels + postHeader bytes, saving `combine` frames
    // per file write. Throws std::bad_alloc when the memory cannot be had.
    virtual int init(u64 bufferBytes, u64 combine, u32 channels, u64 preHeader, u64 postHeader);
    // Frames in a qmf file (0 when it cannot be read).
    virtual u64 getCountInFile(const char* path);
    virtual u64 bufferSize() const { return mBuffers.size(); }
    virtual u8* rawData(u32 channel) { return mBuffers.data(channel); }
    // Forgets the frames (counts and paths); the channel contents stay.
    virtual int clear();
    virtual int setFrameCount(u64 count);
    virtual void setLogMsgFunc(rv::HwLogMsgFunc func, void* user) { MultiFrameBase::setLogMsgFunc(func, user); }
    virtual double startTime() const { return metaDouble("Start time"); }
    virtual double acqTime() const { return metaDouble("Acq time"); }

    void setIgnoreSavingCall(bool ignore) { mIgnoreSaving = ignore; }

    u32 dataFormat() const override { return DataFormatId; }
    u32 dataFormatUID() const override { return DataFormatId; }
    int load(const char* path, u64 index) override;
    int save(const char* path, u32 fileType, u32 flags) override;
    u64 frameCount() const override;
    rv::IMpxFrame* asIMpxFrame(u64 index) override;
    void setDevice(rv::IDev* dev) override;

    // Stores one host frame (16-bit pixels) as one frame of records; a
    // new file gets a header and the frame's metadata.
    int saveMpxFrame(rv::IMpxFrame* frame, const char* path, u32 flags);

    u32 channels() const { return mChannels; }
    u64 recordSize() const { return mRecord; }
    u32 layoutWidth() const { return mLayoutW; }
    u32 layoutHeight() const { return mLayoutH; }
    const ChipLayout& chipLayout() const { return mLayout; }

private:
    int saveHeader(FILE* file) const;
    int loadHeader(FILE* file);
    // Asks the host device for its layout; falls back to channels x 1 when
    // it gives none or one that does not fit the channels.
    void queryDeviceLayout();
    void setDefaultLayout();
    void applyLayout();
    // Copies the records of `frames` frames from `first` on, as the file
    // stores them (channel after channel), into out.
    int gatherFrames(u64 first, u64 frames, u8* out);

    MultiChanBuff<u8> mBuffers;
    Buffer<u8> mSaveBuffer;
    Buffer<u8> mReadBuffer;
    Buffer<u32> mChipOrder;
    Buffer<u32> mChipAngles;
    ChipLayout mLayout;
    u32 mChannels = 1;
    u32 mLayoutW = 1;
    u32 mLayoutH = 1;
    u64 mFrameCount = 0;
    u64 mSavedCount = 0;
    u64 mPreHeader = 8;
    u64 mPostHeader = 8;
    u64 mRecord = 8 + PIXEL_BYTES + 8;
    u64 mCombine = 0;
    std::string mSourcePath;
    std::string mSavePath;
    // The file the saved frames went to (the saved count belongs to it).
    std::string mSavedTo;
    bool mIgnoreSaving = false;
    u8 mVersion = 0;
};

} // namespace HwKyz

#endif
