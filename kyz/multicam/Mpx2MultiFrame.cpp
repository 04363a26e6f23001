/*
 * Holds a series of multi-chip frames and converts it to single frames and qmf files. A record is
 * one chip's pixels with a header before and a trailer after them; memory keeps one buffer of
 * consecutive records per channel, while a file keeps the records of all channels together, frame
 * by frame. init sizes the buffers and setFrameCount says how many frames count as present. load
 * only notes the path, after which asIMpxFrame and save fetch pixels from that file instead of the
 * buffers. The frame and saved counts change under mSync, and layout changes reach the pixel
 * conversion through applyLayout.
 */
#include "multicam/Mpx2MultiFrame.h"

#include "data/MetaData.h"
#include "runtime/FileUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace HwKyz {

// save compares its fileType with this object's id and refuses any other type.
MultiChanMultiFrame Mpx2MultiFrame::FILE_TYPE;

namespace {

// Closes the file on every early return. The result of fclose is dropped here, which is why the
// writers check fflush themselves before reporting success.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Position of a tile that shows no chip (ends the chip map there).
constexpr u32 NO_CHIP = 0xFFFFFFFFu;

// Puts the value together byte by byte, lowest first, so neither the host's byte order nor the
// alignment of p matters: bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513.
u32 readU32(const u8* p)
{
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The inverse of readU32, lowest byte first; p needs room for 4 bytes.
void writeU32(u8* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<u8>(v >> (8 * i));
}

// The fields of a qmf header, checked.
struct QmfHeader {
    u8 version = 0;
    u32 channels = 0;
    // Header and trailer sizes in bytes, held in 64 bits so that the sum in record() cannot wrap
    // for values read from 32-bit fields.
    u64 pre = 0;
    u64 post = 0;
    u32 width = 0;
    u32 height = 0;
    // Indexed by tile, not only by channel: the entries from channels up to width * height are
    // filled as empty tiles.
    u32 order[Mpx2MultiFrame::MAX_CHANNELS] = {};
    u32 angles[Mpx2MultiFrame::MAX_CHANNELS] = {};
    u64 frames = 0;

    // Bytes one channel takes for one frame; a whole frame in the file takes this times the
    // channel count.
    u64 record() const { return pre + Mpx2MultiFrame::PIXEL_BYTES + post; }
};

// Reads and checks the header of an open file; false for a file that is
// not a qmf file or whose header describes no usable layout.
bool readHeader(FILE* file, QmfHeader* h)
{
    // The file size is needed for the frame count, since the header stores none. The position goes
    // back to the start before the header is read.
    if (fseek64(file, 0, SEEK_END) != 0)
        return false;
    const long long size = ftell64(file);
    if (size < 0 || fseek64(file, 0, SEEK_SET) != 0)
        return false;
    u8 raw[Mpx2MultiFrame::HEADER_SIZE];
    const size_t got = std::fread(raw, 1, sizeof(raw), file);
    // 536 bytes is the end of the version 2 tables: 24 bytes of fields, 256 of chip order and 256
    // of angles. A file that ends between there and HEADER_SIZE still passes and counts 0 frames.
    if (got < 536 || std::memcmp(raw, "QMF", 3) != 0)
        return false;
    h->version = raw[3];
    h->channels = readU32(raw + 4);
    size_t tables;
    if (h->version == 1) {
        // Version 1 stores one total for header and trailer, split here into halves: a total of
        // 512 gives 256 before and 256 after the pixels. Its tables therefore start 4 bytes
        // earlier than in version 2.
        const u32 total = readU32(raw + 8);
        h->pre = total >> 1;
        h->post = total >> 1;
        h->width = readU32(raw + 12);
        h->height = readU32(raw + 16);
        tables = 20;
    } else if (h->version == 2) {
        h->pre = readU32(raw + 8);
        h->post = readU32(raw + 12);
        h->width = readU32(raw + 16);
        h->height = readU32(raw + 20);
        tables = 24;
    } else {
        return false;
    }
    if (h->channels < 1 || h->channels > Mpx2MultiFrame::MAX_CHANNELS)
        return false;
    // Multiplied in 64 bits so that a huge width and height cannot wrap to a small product. The
    // upper limit keeps the loop below inside order and angles, which have MAX_CHANNELS entries.
    const u64 tiles = static_cast<u64>(h->width) * h->height;
    if (tiles < h->channels || tiles > Mpx2MultiFrame::MAX_CHANNELS)
        return false;
    if (h->pre > Mpx2MultiFrame::MAX_RECORD_HEADER || h->post > Mpx2MultiFrame::MAX_RECORD_HEADER)
        return false;
    for (u32 i = 0; i < tiles; ++i) {
        // The file's tables count only for real channels. Further tiles get NO_CHIP whatever bytes
        // are stored there, so 3 channels on a 2 x 2 layout leave tile 3 empty.
        h->order[i] = i < h->channels ? raw[tables + i] : NO_CHIP;
        h->angles[i] = i < h->channels ? raw[tables + 256 + i] : 0;
        if (i < h->channels && h->order[i] >= h->channels)
            return false;
    }
    const u64 body = size > Mpx2MultiFrame::HEADER_SIZE ? static_cast<u64>(size) - Mpx2MultiFrame::HEADER_SIZE : 0;
    // Both divisions round down, so an incomplete frame at the end is not counted: 10 records of 4
    // channels make 2 frames. The divisors cannot be 0, as channels was checked and a record
    // includes the pixels.
    h->frames = body / h->record() / h->channels;
    return true;
}

} // namespace

Mpx2MultiFrame::Mpx2MultiFrame(ITarvo* host) : MultiFrameBase(host)
{
    setDefaultLayout();
    applyLayout();
}

Mpx2MultiFrame::~Mpx2MultiFrame() = default;

// One row with chip i on tile i and no rotation: 4 channels give a 4 x 1 layout. Works from
// mChannels, which must be set before.
void Mpx2MultiFrame::setDefaultLayout()
{
    mLayoutW = mChannels;
    mLayoutH = 1;
    mChipOrder.reinit(mChannels);
    mChipAngles.reinit(mChannels, 0);
    for (u32 i = 0; i < mChannels; ++i)
        mChipOrder[i] = i;
}

// Conversions go through mLayout, so new sizes, orders or angles take effect only with this call.
// setDefaultLayout and queryDeviceLayout leave it to their callers.
void Mpx2MultiFrame::applyLayout() { mLayout.setLayout(mLayoutW, mLayoutH, mChipOrder.data(), mChipAngles.data()); }

// Sets the default row first and replaces it only when the device's answer passes every check, so
// each early return leaves a complete layout for mChannels.
void Mpx2MultiFrame::queryDeviceLayout()
{
    setDefaultLayout();
    if (!mDevice)
        return;
    u32 w = 0, h = 0;
    u32 order[MAX_CHANNELS] = {};
    u32 angles[MAX_CHANNELS] = {};
    if (mDevice->chipsLayout(&w, &h, order, angles) != 0)
        return;
    // There must be a tile for each channel, and no more tiles than the local arrays hold.
    const u64 tiles = static_cast<u64>(w) * h;
    if (tiles < mChannels || tiles > MAX_CHANNELS)
        return;
    // tiles beyond the channels show empty chips
    for (u32 i = 0; i < tiles; ++i)
        if (order[i] >= tiles || angles[i] > 3)
            return;
    mLayoutW = w;
    mLayoutH = h;
    mChipOrder.reinit(tiles);
    mChipAngles.reinit(tiles);
    std::copy(order, order + tiles, mChipOrder.data());
    std::copy(angles, angles + tiles, mChipAngles.data());
}

// bufferBytes is the size of one channel's buffer, not of all together. A refused channel count
// returns before anything changes.
int Mpx2MultiFrame::init(u64 bufferBytes, u64 combine, u32 channels, u64 preHeader, u64 postHeader)
{
    if (channels < 1 || channels > MAX_CHANNELS)
        return logError(-1005, "Invalid channel count (%u).", channels);
    mPreHeader = preHeader;
    mPostHeader = postHeader;
    mRecord = preHeader + PIXEL_BYTES + postHeader;
    mChannels = channels;
    // Needs the new mChannels, both for the default row and for judging the device's layout.
    queryDeviceLayout();
    // The old buffers are emptied before new sizes are requested, so that old and new contents
    // need not be held together.
    mSaveBuffer.reinit(0);
    mBuffers.clear();
    // Room for one block of save: 8 combined frames of 4 channels take 32 records. A combine of 0
    // counts as 1.
    mSaveBuffer.reinit(static_cast<size_t>(mRecord * std::max<u64>(combine, 1) * channels));
    mBuffers.reinit(channels, static_cast<size_t>(bufferBytes));
    mCombine = combine;
    {
        ThreadLock lock(&mSync);
        mFrameCount = 0;
        mSavedCount = 0;
    }
    // With no saved target, the next save starts a file from frame 0; with no source path, reads
    // go to the buffers again. mSavePath is kept, unlike in clear.
    mSavedTo.clear();
    mSourcePath.clear();
    applyLayout();
    return 0;
}

void Mpx2MultiFrame::setDevice(rv::IDev* dev)
{
    mDevice = dev;
    if (!dev)
        return; // keeps the layout it has
    queryDeviceLayout();
    applyLayout();
}

// Forgets the frames and all paths but keeps buffers, channels and layout, so new frames can
// follow without another init.
int Mpx2MultiFrame::clear()
{
    ThreadLock lock(&mSync);
    mFrameCount = 0;
    mSavedCount = 0;
    mSavedTo.clear();
    mSourcePath.clear();
    mSavePath.clear();
    return 0;
}

// Takes mSync itself. load therefore takes the lock only after loadHeader, which comes through
// here.
int Mpx2MultiFrame::setFrameCount(u64 count)
{
    ThreadLock lock(&mSync);
    mFrameCount = count;
    return 0;
}

u64 Mpx2MultiFrame::frameCount() const
{
    ThreadLock lock(&mSync);
    return mFrameCount;
}

// Fills out in file order, frame by frame with all channels of each; out needs room for frames *
// mRecord * mChannels bytes.
int Mpx2MultiFrame::gatherFrames(u64 first, u64 frames, u8* out)
{
    const u64 group = mRecord * mChannels;
    if (!mSourcePath.empty()) {
        FilePtr f(std::fopen(mSourcePath.c_str(), "rb"));
        if (!f)
            return logError(-1010, "Cannot open file %s", mSourcePath.c_str());
        // The file already has the wanted order, so one read fetches the whole run of frames. A
        // short read is an error, never a partial result.
        if (fseek64(f.get(), static_cast<long long>(HEADER_SIZE + first * group), SEEK_SET) != 0 ||
            std::fread(out, 1, static_cast<size_t>(frames * group), f.get()) != frames * group)
            return logError(-1010, "Cannot read file %s", mSourcePath.c_str());
        return 0;
    }
    // mBuffers.size() is compared per channel: with room for 100 records, first 90 and 10 frames
    // still fit, 11 do not.
    if (mBuffers.channels() < mChannels || (first + frames) * mRecord > mBuffers.size())
        return logError(-1005, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(first + frames),
                        static_cast<unsigned long long>(mRecord ? mBuffers.size() / mRecord : 0));
    // Turns per-channel storage into per-frame order: with 3 channels, frame k = 1 of channel 2
    // goes to slot 1 * 3 + 2 = 5. Headers and trailers travel with the pixels.
    for (u64 k = 0; k < frames; ++k)
        for (u32 c = 0; c < mChannels; ++c)
            std::memcpy(out + (k * mChannels + c) * mRecord, mBuffers.data(c) + (first + k) * mRecord,
                        static_cast<size_t>(mRecord));
    return 0;
}

// Builds one frame with the chips placed by the layout. index counts from 0 and must be below the
// frame count. On failure the result is null and a frame already created is destroyed.
rv::IMpxFrame* Mpx2MultiFrame::asIMpxFrame(u64 index)
{
    if (!mDataMgr)
        return nullptr;
    const u64 frames = frameCount();
    if (index >= frames) {
        logError(-1005, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(frames));
        return nullptr;
    }
    const u64 tiles = static_cast<u64>(mLayoutW) * mLayoutH;
    const u64 pixels = tiles * 65536;
    // chip by chip; tiles beyond the channels stay 0
    std::vector<u16> chips(static_cast<size_t>(std::max<u64>(tiles, mChannels) * 65536), 0);
    if (!mSourcePath.empty()) {
        FilePtr f(std::fopen(mSourcePath.c_str(), "rb"));
        if (!f) {
            logError(-1010, "Cannot open file %s", mSourcePath.c_str());
            return nullptr;
        }
        // Start of the frame's group of records: with 4 channels, frame 2 begins 8 records after
        // the file header. Each channel then skips its own mPreHeader bytes to reach the pixels.
        const u64 base = HEADER_SIZE + mRecord * mChannels * index;
        for (u32 c = 0; c < mChannels; ++c) {
            if (fseek64(f.get(), static_cast<long long>(base + mRecord * c + mPreHeader), SEEK_SET) != 0 ||
                std::fread(chips.data() + static_cast<size_t>(c) * 65536, 1, PIXEL_BYTES, f.get()) != PIXEL_BYTES) {
                logError(-1010, "Cannot read file %s", mSourcePath.c_str());
                return nullptr;
            }
        }
    } else {
        // The frame count is set from outside and does not prove that the buffers are that large,
        // so their size is checked as well.
        if (mBuffers.channels() < mChannels || (index + 1) * mRecord > mBuffers.size()) {
            logError(-1005, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(index),
                     static_cast<unsigned long long>(mRecord ? mBuffers.size() / mRecord : 0));
            return nullptr;
        }
        for (u32 c = 0; c < mChannels; ++c)
            std::memcpy(chips.data() + static_cast<size_t>(c) * 65536, mBuffers.data(c) + index * mRecord + mPreHeader,
                        PIXEL_BYTES);
    }

    rv::IMpxFrame* frame = mDataMgr->createMpxFrame(mLayoutW * 256, mLayoutH * 256, 2);
    if (!frame)
        return nullptr;
    frame->reset();
    frame->lock(500);
    u16* out = frame->pixelsU16();
    // convertFromChipByChip is told to handle pixels values, so the frame must hold at least that
    // many.
    if (!out || frame->pixelCount() < pixels) {
        frame->unlock();
        frame->destroy();
        logError(-1004, "Frame buffer missing or too small");
        return nullptr;
    }
    mLayout.convertFromChipByChip(chips.data(), out, static_cast<u32>(pixels), DT_U16);

    addFrameMetas(frame, acqTime(), startTime());
    frame->unlock();
    return frame;
}

// Writes version 2 whatever version was loaded, from the members; callers set channels, record
// sizes and layout first. The file must stand at its start.
int Mpx2MultiFrame::saveHeader(FILE* file) const
{
    u8 raw[HEADER_SIZE];
    std::memset(raw, 0, 536);
    std::memset(raw + 536, 0xFF, HEADER_SIZE - 536);
    std::memcpy(raw, "QMF", 3);
    raw[3] = 2;
    writeU32(raw + 4, mChannels);
    writeU32(raw + 8, static_cast<u32>(mPreHeader));
    writeU32(raw + 12, static_cast<u32>(mPostHeader));
    writeU32(raw + 16, mLayoutW);
    writeU32(raw + 20, mLayoutH);
    const size_t tiles = std::min<size_t>(mChipOrder.size(), MAX_CHANNELS);
    // Order at 24 and angles at 24 + 256 = 280, where readHeader looks for them. Entries past the
    // channels stay 0, which readHeader replaces by empty tiles.
    for (size_t i = 0; i < tiles && i < mChannels; ++i) {
        raw[24 + i] = static_cast<u8>(mChipOrder[i]);
        raw[280 + i] = static_cast<u8>(mChipAngles[i]);
    }
    return std::fwrite(raw, 1, sizeof(raw), file) == sizeof(raw) ? 0 : -1;
}

// Reads into a local header first, so a rejected file leaves the object as it was.
int Mpx2MultiFrame::loadHeader(FILE* file)
{
    QmfHeader h;
    if (!readHeader(file, &h))
        return -1;
    const u64 tiles = static_cast<u64>(h.width) * h.height;
    mVersion = h.version;
    mChannels = h.channels;
    mPreHeader = h.pre;
    mPostHeader = h.post;
    mRecord = h.record();
    mLayoutW = h.width;
    mLayoutH = h.height;
    mChipOrder.reinit(tiles);
    mChipAngles.reinit(tiles);
    std::copy(h.order, h.order + tiles, mChipOrder.data());
    std::copy(h.angles, h.angles + tiles, mChipAngles.data());
    applyLayout();
    setFrameCount(h.frames);
    return 0;
}

// Reads the header only. Pixels are fetched from the path on each later access, so the file has to
// stay in place while the frames are used.
int Mpx2MultiFrame::load(const char* path, u64)
{
    if (!path)
        return logError(-1005, "Filename cannot be NULL");
    FilePtr f(std::fopen(path, "rb"));
    if (!f)
        return logError(-1010, "Cannot open file.");
    if (loadHeader(f.get()) != 0)
        return logError(-1010, "Invalid file content.");
    ThreadLock lock(&mSync);
    mSourcePath = path;
    mSavedCount = 0;
    mSavedTo.clear();
    return 0;
}

// Answers 0 for a missing path, an unreadable file and an invalid header alike, as for a file with
// no complete frame.
u64 Mpx2MultiFrame::getCountInFile(const char* path)
{
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        logError(0, "Cannot open file.");
        return 0;
    }
    // The header is only read: the object keeps its own frames and layout.
    QmfHeader h;
    return readHeader(f.get(), &h) ? h.frames : 0;
}

// Writes the frames not yet in the target, so repeated calls during a series extend the same file.
// A null path means the last one used; with none known there is nothing to do and the result is 0.
int Mpx2MultiFrame::save(const char* path, u32 fileType, u32)
{
    if (!path && mSavePath.empty())
        return 0;
    const std::string target = path ? std::string(path) : mSavePath;
    mSavePath = target;
    if (mIgnoreSaving)
        return 0;
    if (fileType != FILE_TYPE.id())
        return logError(-1005, "Unsupported file type (%d).", static_cast<int>(fileType));
    // Opening the target would empty or extend the very file the frames are read from.
    if (!mSourcePath.empty() && target == mSourcePath)
        return logError(-1010, "Cannot open file.");

    u64 frames, saved;
    {
        // Only the counts are taken under the lock, so others can update the frame count during
        // the disk work. Frames added after this point wait for the next save.
        ThreadLock lock(&mSync);
        frames = mFrameCount;
        saved = mSavedCount;
        // the saved count belongs to the file it was written to: another
        // file starts from frame 0 with its own header
        if (target != mSavedTo || saved > frames)
            saved = 0;
    }
    // With nothing saved, an existing file is emptied and gets a new header; otherwise frames are
    // appended behind the old ones.
    FilePtr f(std::fopen(target.c_str(), saved ? "ab" : "wb"));
    if (!f)
        return logError(-1010, "Cannot open file.");
    if (saved == 0) {
        if (saveHeader(f.get()) != 0)
            return logError(-1010, "Cannot write file.");
        saveMetas(target + ".info", metas());
    }

    const u64 combine = std::max<u64>(mCombine, 1);
    const u64 group = mRecord * mChannels;
    // load can change the channels and record size without init, so the buffer may be too small
    // for a block by now.
    if (mSaveBuffer.size() < combine * group)
        mSaveBuffer.reinit(static_cast<size_t>(combine * group));
    // Blocks of up to combine frames: with 100 saved, 250 present and combine 64, it writes 64
    // from 100, 64 from 164 and the last 22 from 228.
    for (u64 k = saved; k < frames; k += combine) {
        const u64 n = std::min(combine, frames - k);
        int rc = gatherFrames(k, n, mSaveBuffer.data());
        if (rc)
            return rc;
        const size_t bytes = static_cast<size_t>(n * group);
        if (std::fwrite(mSaveBuffer.data(), 1, bytes, f.get()) != bytes)
            return logError(-1010, "Cannot write file.");
        ThreadLock lock(&mSync);
        mSavedCount = k + n;
        mSavedTo = target;
    }
    // fwrite may only have filled the stream's buffer; flushing brings out a write error while it
    // can still be reported.
    if (std::fflush(f.get()) != 0)
        return logError(-1010, "Cannot write file.");
    ThreadLock lock(&mSync);
    mSavedCount = frames;
    mSavedTo = target;
    return 0;
}

// Adds a single frame to a qmf file, creating it if needed. It does not touch the saved count,
// which belongs to save.
int Mpx2MultiFrame::saveMpxFrame(rv::IMpxFrame* frame, const char* path, u32)
{
    if (!path)
        return logError(-1005, "File name cannot be NULL");
    if (!frame)
        return logError(-1005, "Frame cannot be NULL");
    if (frame->frameType() != 2)
        return logError(-1005, "Unsupported frame type (%d).", static_cast<int>(frame->frameType()));
    const u32 w = frame->width() / 256;
    const u32 h = frame->height() / 256;
    const u64 channels = frame->pixelCount() / 65536;
    const u64 tiles = static_cast<u64>(w) * h;
    const u16* pixels = frame->dataU16();
    // Enough pixels for all tiles and no fewer tiles than channels together mean one chip per
    // tile: a 512 x 256 frame has 2 tiles and 2 channels.
    if (!pixels || channels < 1 || channels > MAX_CHANNELS || tiles < channels || tiles > MAX_CHANNELS ||
        frame->pixelCount() < tiles * 65536)
        return logError(-1005, "Unsupported frame size (%u x %u).", frame->width(), frame->height());

    std::vector<u32> order(tiles, NO_CHIP), angles(tiles, 0);
    for (u32 i = 0; i < channels; ++i)
        order[i] = i;
    if (frame->hasMetaData("Chips layout") && frame->hasMetaData("Chips angles layout")) {
        const rv::IMetaData* mo = frame->metaData("Chips layout");
        const rv::IMetaData* ma = frame->metaData("Chips angles layout");
        // Sizes are in bytes, 4 per entry. If either table is missing, short or out of range, both
        // are ignored and the chips count as unrotated in tile order.
        if (mo && ma && mo->data() && ma->data() && mo->size() >= channels * 4 && ma->size() >= channels * 4) {
            std::vector<u32> o(channels), a(channels);
            std::memcpy(o.data(), mo->data(), channels * 4);
            std::memcpy(a.data(), ma->data(), channels * 4);
            bool valid = true;
            for (u32 i = 0; i < channels; ++i)
                valid = valid && o[i] < channels && a[i] <= 3;
            if (valid) {
                std::copy(o.begin(), o.end(), order.begin());
                std::copy(a.begin(), a.end(), angles.begin());
            }
        }
    }
    const u64 record = mPreHeader + PIXEL_BYTES + mPostHeader;
    // saveHeader and mLayout work from the members, so the frame's layout replaces the object's
    // own here, before the conversion and the header.
    mChannels = static_cast<u32>(channels);
    mLayoutW = w;
    mLayoutH = h;
    mRecord = record;
    mChipOrder.reinit(tiles);
    mChipAngles.reinit(tiles);
    std::copy(order.begin(), order.end(), mChipOrder.data());
    std::copy(angles.begin(), angles.end(), mChipAngles.data());
    applyLayout();

    std::vector<u16> chips(static_cast<size_t>(tiles * 65536), 0);
    mLayout.convertToChipByChip(pixels, chips.data(), static_cast<u32>(tiles * 65536), DT_U16);

    // An empty file counts as new, so it still gets its header.
    const bool exists = fileExists(path) && getFileSize(path) > 0;
    if (exists) {
        // frames are only added to a file of the same channels and records
        FilePtr in(std::fopen(path, "rb"));
        QmfHeader old;
        // Readers find a frame by multiplying record size and channels, so one group of another
        // size would shift everything after it.
        if (!in || !readHeader(in.get(), &old) || old.channels != channels || old.record() != record)
            return logError(-1010, "File %s holds frames of another layout.", path);
    }
    FilePtr f(std::fopen(path, exists ? "ab" : "wb"));
    if (!f)
        return logError(-1010, "Cannot open file.");
    if (!exists) {
        if (saveHeader(f.get()) != 0)
            return logError(-1010, "Cannot write file.");
        saveDataMetas(std::string(path) + ".info", frame);
    }
    // One frame's group of records. Header and trailer bytes keep the 0xAA fill, since a single
    // frame brings none; only the pixels are copied in, each after its mPreHeader bytes.
    std::vector<u8> group(static_cast<size_t>(record * channels), 0xAA);
    for (u64 c = 0; c < channels; ++c)
        std::memcpy(group.data() + c * record + mPreHeader, chips.data() + c * 65536, PIXEL_BYTES);
    if (std::fwrite(group.data(), 1, group.size(), f.get()) != group.size() || std::fflush(f.get()) != 0)
        return logError(-1010, "Cannot write file.");
    return 0;
}

} // namespace HwKyz
