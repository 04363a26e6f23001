/*
 * Keeps the frames of an acquisition in one byte buffer, or a single frame of a raw-data file, and
 * decodes them into pixel frames on request. For live data, reinit sizes the buffer and
 * startProcessing starts the event loop; the writer then fills the place dataToWrite gives and
 * reports it with dataWritten. The loop raises the delivered count towards the received count,
 * with a callback for each frame. A non-empty mPath marks file mode, where frameData loads the
 * wanted frame into the buffer. The byte and frame counts are shared between threads under
 * mWriteLock.
 */
#include "tiledmpx3/BqxMpx3MultiFrame.h"

#include "codecs/TiledRowStream.h"
#include "data/MetaData.h"
#include "rv/IHwDev.h"
#include "rv/IParam.h"
#include "rv/ITarvo.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace HwKyz {

namespace {

const u64 BQX_MPX3_MULTI_FRAME_CHIP_PIXELS = 65536;

// A missing parameter or a null manager reads as 0. FileParams relies on this: a file without
// RowCnt, ChipCnt or BitDepth then fails valid, while one without Tdi simply counts as not TDI.
u8 paramByte(rv::IParamMgr* pm, const char* name)
{
    return pm && pm->hasParam(name) ? pm->get(name)->getByte() : 0;
}

u16 paramU16(rv::IParamMgr* pm, const char* name)
{
    return pm && pm->hasParam(name) ? pm->get(name)->getU16() : 0;
}

// Unlike the reading helpers, this one needs a manager that is not null. An existing parameter is
// updated in place, so repeated calls do not create duplicates.
void setByteParam(rv::IParamMgr* pm, const char* name, u8 value)
{
    if (pm->hasParam(name))
        pm->get(name)->setByte(value);
    else
        pm->createByte(name, "", value, nullptr, 0, 0);
}

void setU16Param(rv::IParamMgr* pm, const char* name, u16 value)
{
    if (pm->hasParam(name))
        pm->get(name)->setU16(value);
    else
        pm->createU16(name, "", value, nullptr, 0, 0);
}

// Chips per row of a frame: five places per row on a two-row board, the
// chips themselves on a single row.
u32 chipsPerRowOf(u32 rowCount, u32 chipCount)
{
    // Guards the division below. The zero result goes with the special case for no rows in
    // frameBytes.
    if (rowCount == 0)
        return 0;
    return rowCount == 2 ? static_cast<u32>(TILED_ROW_CHIPS) : chipCount / rowCount;
}

// The raw-data file object, released on every path.
struct RawFile {
    rv::ITarvoRawDataFile* f;
    explicit RawFile(rv::ITarvoRawDataFile* file) : f(file) {}
    ~RawFile()
    {
        // The file is closed even when opening it failed, so callers can return at any point after
        // construction.
        if (f) {
            f->close();
            f->release();
        }
    }
    // A copy would close and release the same file object a second time.
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;
};

} // namespace

// The frame parameters a raw-data file gives, checked against the frame model.
struct BqxMpx3MultiFrame::FileParams {
    u8 rows = 0, chips = 0, counter = 0, bits = 0, tdi = 0;
    u16 mask = 0, tilesX = 0, tilesY = 0;
    std::vector<u32> order, angles;
    bool hasArrays = false;

    explicit FileParams(rv::IParamMgr* pm)
    {
        rows = paramByte(pm, "RowCnt");
        chips = paramByte(pm, "ChipCnt");
        counter = paramByte(pm, "Counter");
        bits = paramByte(pm, "BitDepth");
        tdi = paramByte(pm, "Tdi");
        mask = paramU16(pm, "ChanMask");
        tilesX = paramU16(pm, "ChipsX");
        tilesY = paramU16(pm, "ChipsY");
        rv::IParam* o = pm && pm->hasParam("Chips") ? pm->get("Chips") : nullptr;
        rv::IParam* a = pm && pm->hasParam("Angles") ? pm->get("Angles") : nullptr;
        // Widened before multiplying, since two 16-bit values such as 65535 by 65535 would
        // overflow an int. The limit on tiles also bounds what is copied from the file.
        const u64 tiles = static_cast<u64>(tilesX) * tilesY;
        if (o && a && tiles <= MAX_TILES && o->byteSize() >= tiles && a->byteSize() >= tiles && o->getRaw() &&
            a->getRaw()) {
            hasArrays = true;
            // The file stores one byte per tile, and assign widens each to the 32-bit entries that
            // setLayout takes.
            order.assign(o->getRaw(), o->getRaw() + tiles);
            angles.assign(a->getRaw(), a->getRaw() + tiles);
        }
    }
    // 0 for a file without chip rows: it holds no frames
    u64 frameSize() const { return rows ? frameBytes(rows, chipsPerRowOf(rows, chips), counter, tdi != 0) : 0; }
    // Only what the frame model and the decoder take.
    bool valid() const
    {
        if (rows < 1 || rows > MAX_ROWS || chips < 1 || chips > MAX_CHIPS || counter > 2)
            return false;
        if (bits != 12 && bits != 24)
            return false;
        if (rows == 1 && chips > TILED_ROW_CHIPS)
            return false;
        // Counts the enabled channels in the mask; 0x0007 gives 3 and so fits a single row of
        // three chips.
        u32 enabled = 0;
        for (u32 b = 0; b < 16; b++)
            enabled += (mask >> b) & 1u;
        // Each chip row owns the low five bits of one byte of the mask: bits 0 to 4 for the first
        // row, bits 8 to 12 for the second.
        const u32 rowMaskBits = rows == 2 ? 0x1F1Fu : 0x1Fu;
        // two chip rows are stored as their ten places, whatever chips they carry
        const bool chipsMatch = enabled == chips || (rows == 2 && chips == 2 * TILED_ROW_CHIPS && enabled > 0);
        if (!chipsMatch || (mask & ~rowMaskBits) != 0)
            return false;
        if (static_cast<u64>(tilesX) * tilesY > MAX_TILES)
            return false;
        // A combination without a frame size is refused here, so load never reads frames of zero
        // length.
        return frameSize() > 0;
    }
};

// Gives the raw size of one frame, or 0 for values out of range, which callers must treat as no
// usable size. No rows at all is a case of its own with 8 bytes. Counter values 0 and 1 select one
// counter, and 2 selects both.
u64 BqxMpx3MultiFrame::frameBytes(u32 rowCount, u32 chipsPerRow, u32 counter, bool tdi)
{
    if (rowCount == 0)
        return 8;
    if (rowCount > MAX_ROWS || counter > 2 || chipsPerRow > TILED_ROW_CHIPS)
        return 0;
    return matrixStreamSize(rowCount, counter < 2, tdi);
}

BqxMpx3MultiFrame::BqxMpx3MultiFrame(ITarvo* host, FileLog* log, std::function<void(int)> callback,
                                     std::function<void(bool)> threadHook)
    : MultiFrameBase(host), mLog(log), mCallback(std::move(callback)), mThreadHook(std::move(threadHook))
{
    if (mDataMgr)
        mRawFile = mDataMgr->createRawDataFile(this);
}

BqxMpx3MultiFrame::~BqxMpx3MultiFrame()
{
    // The loop polls the stop flag between waits, so it ends without the data event being set. The
    // thread has to be gone before the raw file is released and the members it uses are destroyed.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mRawFile)
        mRawFile->release();
}

void BqxMpx3MultiFrame::reportError(int, const std::string& text) const
{
    if (mHost)
        mHost->logMsg("kyz", 0, "%s", text.c_str());
}

void BqxMpx3MultiFrame::logDbg(const char* format, ...) const
{
    if (!mLog)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not taken as a format. Texts
    // beyond 511 characters are cut.
    mLog->log(DBG, "%s", text);
}

// Prepares for a new acquisition, and load also uses it to hold one frame of a file. All earlier
// counts, metadata and the file path are dropped. The frame geometry is set even if the allocation
// fails.
int BqxMpx3MultiFrame::reinit(u64 bufferBytes, u32 rowCount, u32 chipCount, u32 channelMask, u32 counter,
                              u32 bitDepth, bool tdi)
{
    int rc = 0;
    {
        ThreadLock lock(&mWriteLock);
        try {
            mBuffer.reinit(static_cast<size_t>(bufferBytes));
        } catch (const std::bad_alloc&) {
            // After a failed allocation the buffer is emptied, so dataToWrite has no room to offer
            // and the caller learns of the failure through ERR_BUFFER.
            mBuffer.reinit(0);
            rc = rv::ERR_BUFFER;
        }
        mTdi = tdi;
        mChannelMask = channelMask;
        mRowCount = rowCount;
        mCounter = counter;
        mBitDepth = bitDepth;
        mChipsPerRow = chipsPerRowOf(rowCount, chipCount);
        // An empty path takes the object out of file mode, so frameData serves frames from the
        // buffer again.
        mPath.clear();
        mStop = false;
        mThreadEnded = false;
        mDrop = false;
        mFrameSize = frameBytes(rowCount, mChipsPerRow, counter, tdi);
    }
    clear();
    initFileParameters();
    return rc;
}

// Resets the counts and forgets what was saved, but keeps the buffer and the frame geometry. The
// next dataToWrite starts at the beginning of the buffer and overwrites the old frames.
int BqxMpx3MultiFrame::clear()
{
    {
        ThreadLock lock(&mWriteLock);
        mBytesWritten = 0;
        mBytesSaved = 0;
        mSavedPath.clear();
        mFramesReceived = 0;
        mFramesDelivered = 0;
    }
    removeAllMetaData();
    return 0;
}

double BqxMpx3MultiFrame::startTime() const { return mStartTime; }
double BqxMpx3MultiFrame::acqTime() const { return mAcqTime; }

void BqxMpx3MultiFrame::setStartTime(double t)
{
    mStartTime = t;
    // The metadata entry, if there is one, is patched in place so that it agrees with the member.
    // The copy goes byte by byte because the entry's data need not be aligned for a double.
    if (MetaData* m = findMeta("Start time"))
        if (m->size() >= sizeof t && m->data())
            std::memcpy(m->data(), &t, sizeof t);
}

void BqxMpx3MultiFrame::setAcqTime(double t)
{
    mAcqTime = t;
    if (MetaData* m = findMeta("Acq time"))
        if (m->size() >= sizeof t && m->data())
            std::memcpy(m->data(), &t, sizeof t);
}

// Gives the place for the next n bytes, or null when they do not fit. Nothing is reserved: a
// second call before dataWritten returns the same place, so there must be one writer that
// alternates the two calls.
u8* BqxMpx3MultiFrame::dataToWrite(u64 n)
{
    ThreadLock lock(&mWriteLock);
    if (mBytesWritten + n > mBuffer.size())
        return nullptr;
    return mBuffer.data() + mBytesWritten;
}

void BqxMpx3MultiFrame::dataWritten(u64 n)
{
    ThreadLock lock(&mWriteLock);
    mBytesWritten += n;
    // Each call is counted on its own, so n should be a whole number of frames. With frames of
    // 1000 bytes, 3000 adds three frames and 2500 adds two.
    if (mFrameSize)
        mFramesReceived += n / mFrameSize;
    mDataEvent.set();
}

u64 BqxMpx3MultiFrame::bytesWritten() const
{
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mWriteLock));
    return mBytesWritten;
}

void BqxMpx3MultiFrame::startProcessing()
{
    // A finished thread stays joinable, and assigning a new one over it would terminate the
    // program, so the old one is joined first.
    if (mThread.joinable())
        mThread.join();
    mStop = false;
    mThreadEnded = false;
    mThread = std::thread(&BqxMpx3MultiFrame::eventLoop, this);
}

void BqxMpx3MultiFrame::stopProcessing(bool drop)
{
    mDrop = drop;
    mStop = true;
    mDataEvent.set();
    if (mThread.joinable()) {
        // A thread that joins itself would deadlock or throw, hence the separate case.
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach(); // asked from a frame callback: the loop ends by itself
        else
            mThread.join();
    }
}

// Runs on its own thread and takes a snapshot of both counts on each pass. The stop flag alone
// does not end it: it leaves only when the delivered count has caught up with the received count.
void BqxMpx3MultiFrame::eventLoop()
{
    if (mThreadHook)
        mThreadHook(true);
    logDbg("Event started.");
    for (;;) {
        logDbg("Event: Before wait");
        while (!mStop && !mDataEvent.wait(10)) { // a set stop flag ends the wait at once
        }
        logDbg("Event: After wait");
        u64 received, delivered;
        {
            ThreadLock lock(&mWriteLock);
            received = mFramesReceived;
            delivered = mFramesDelivered;
        }
        logDbg("Event: FrameCount=%u", static_cast<unsigned>(received));
        if (mStop && received == delivered)
            break;
        logDbg("Event: Event frames %u - %u ...", static_cast<unsigned>(delivered), static_cast<unsigned>(received));
        while (delivered < received) {
            {
                ThreadLock lock(&mWriteLock);
                // The count goes up before the callback runs, because asIMpxFrame refuses an index
                // that is not below it. For the first frame the count becomes 1 and the callback
                // gets index 0.
                delivered = ++mFramesDelivered;
            }
            // Called without the write lock, so the writer can go on adding data while the
            // callback works.
            if (mCallback)
                mCallback(static_cast<int>(delivered - 1));
            if (mStop && mDrop)
                break;
        }
        logDbg("Event: Event frames %u - %u sent.", static_cast<unsigned>(delivered), static_cast<unsigned>(received));
    }
    logDbg("Event stopped.");
    if (mThreadHook)
        mThreadHook(false);
    mThreadEnded = true;
}

u64 BqxMpx3MultiFrame::frameCount() const
{
    ThreadLock lock(const_cast<ThreadSyncObject*>(&mWriteLock));
    return mFramesDelivered;
}

u64 BqxMpx3MultiFrame::savedFrameCount() const { return mSavedFrames; }

void BqxMpx3MultiFrame::setSavedFrameCount(u64 count) { mSavedFrames = count; }

// Returns a pointer into the buffer, not a copy. In file mode, asking for another index overwrites
// the buffer, and earlier pointers must no longer be used; the same goes for reinit.
u8* BqxMpx3MultiFrame::frameData(u64 index)
{
    if (!mPath.empty()) {
        if (index != mLoadedIndex) {
            // A copy is needed because load calls reinit, which clears mPath while its path
            // argument is still in use.
            const std::string path = mPath;
            if (load(path.c_str(), index) != 0)
                return nullptr;
        }
        return mFrameSize && mBuffer.size() >= mFrameSize ? mBuffer.data() : nullptr;
    }
    ThreadLock lock(&mWriteLock);
    // only frames the buffer holds completely
    if (!mFrameSize || index >= mFramesReceived || (index + 1) * mFrameSize > mBuffer.size())
        return nullptr;
    return mBuffer.data() + index * mFrameSize;
}

// Decodes in two steps: the raw stream becomes one block of 65536 pixels per chip place, then the
// layout puts the blocks into the image. The output must have room for the given number of pixels.
bool BqxMpx3MultiFrame::decodeInto(const u8* raw, u32* out, u64 pixels)
{
    const u32 chips = mChipsPerRow * mRowCount;
    // the decoder's places: the second chip row starts at place five
    const u64 places = std::max<u64>(chips, matrixStreamPixels(mChannelMask, mRowCount, mTdi) / BQX_MPX3_MULTI_FRAME_CHIP_PIXELS);
    std::vector<u32> scratch(static_cast<size_t>(places * BQX_MPX3_MULTI_FRAME_CHIP_PIXELS), 0);
    if (convertMatrixStream(raw, scratch.data(), scratch.size(), mChannelMask, mBitDepth, mRowCount, mCounter < 2,
                            mTdi, nullptr) != 0)
        return false;
    ChipLayout fallback;
    const ChipLayout* layout = &mLayout;
    // a layout that does not cover the frame is replaced by the chips side by side
    if (mLayout.width() != mChipsPerRow || mLayout.height() != mRowCount) {
        // Chip i goes to tile i with angle 0. For one row of three chips the order is 0, 1, 2.
        std::vector<u32> order(chips), angles(chips, 0);
        for (u32 i = 0; i < chips; i++)
            order[i] = i;
        fallback.setLayout(mChipsPerRow, mRowCount, order.data(), angles.data());
        layout = &fallback;
    }
    layout->convertFromChipByChip(scratch.data(), out, static_cast<u32>(pixels));
    return true;
}

// Creates a new frame object on each call and fills it with the decoded pixels and metadata. It
// returns null for an index not yet delivered, for missing data or for a failed decode.
rv::IMpxFrame* BqxMpx3MultiFrame::asIMpxFrame(u64 index)
{
    if (!mDataMgr)
        return nullptr;
    const u64 delivered = frameCount();
    if (index >= delivered) {
        logError(-1005, "Invalid frame index (%llu > %llu)", static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(delivered));
        return nullptr;
    }
    const u8* raw = frameData(index);
    if (!raw) {
        logError(-1005, "No data for frame %llu.", static_cast<unsigned long long>(index));
        return nullptr;
    }
    rv::IMpxFrame* frame = mDataMgr->createMpxFrame(width(), height(), FRAME_TYPE);
    if (!frame)
        return nullptr;
    frame->setDevice(mDevice);
    frame->reset();
    frame->lock(500);
    u32* out = frame->pixelsU32();
    const u64 pixels = static_cast<u64>(width()) * height();
    // The frame is checked for enough pixels before decoding, since decodeInto writes without
    // knowing its real size. A frame that fails is unlocked and destroyed here, so the caller
    // never gets a half-filled one.
    if (!out || frame->pixelCount() < pixels || !decodeInto(raw, out, pixels)) {
        frame->unlock();
        frame->destroy();
        logError(-1004, "Cannot decode frame %llu.", static_cast<unsigned long long>(index));
        return nullptr;
    }
    addFrameMetas(frame, acqTime(), startTime());
    frame->unlock();
    if (!mPath.empty())
        addCounterSubFrames(frame);
    return frame;
}

// Splits each 32-bit pixel of a two-counter frame into two 16-bit subframes. The low half goes to
// the first and the high half to the second: 0x00050003 gives 3 and 5.
void BqxMpx3MultiFrame::addCounterSubFrames(rv::IMpxFrame* frame)
{
    if (mCounter != 2)
        return;
    const u32* pixels = frame->pixelsU32();
    if (!pixels)
        return;
    rv::IMpxFrame* thl[2] = {nullptr, nullptr};
    std::vector<rv::IMpxFrame*> subs = frame->subFrames();
    // Two existing subframes are reused in their order; any other number is cleared away and both
    // are made anew by name.
    if (subs.size() == 2) {
        thl[0] = subs[0];
        thl[1] = subs[1];
    } else {
        frame->removeAllSubFrames();
        thl[0] = frame->subFrame("THL0");
        thl[1] = frame->subFrame("THL1");
    }
    const u64 n = static_cast<u64>(frame->width()) * frame->height();
    for (int k = 0; k < 2; k++) {
        if (!thl[k])
            continue;
        thl[k]->setSize(frame->width(), frame->height(), 2);
        u16* out = thl[k]->pixelsU16();
        if (!out || thl[k]->pixelCount() < n)
            continue;
        for (u64 i = 0; i < n; i++)
            out[i] = static_cast<u16>(k ? pixels[i] >> 16 : pixels[i]);
        thl[k]->setRealValue(frame->realValue());
        thl[k]->setValueScale(1.0);
    }
}

// ---- raw-data files ------------------------------------------------------------------------

void BqxMpx3MultiFrame::initFileParameters()
{
    rv::IParamMgr* pm = mRawFile ? mRawFile->parameters() : nullptr;
    if (!pm)
        return;
    setByteParam(pm, "Ver", 1);
    setByteParam(pm, "RowCnt", static_cast<u8>(mRowCount));
    setByteParam(pm, "ChipCnt", static_cast<u8>(mChipsPerRow * mRowCount));
    setByteParam(pm, "BitDepth", static_cast<u8>(mBitDepth));
    setByteParam(pm, "Counter", static_cast<u8>(mCounter));
    setByteParam(pm, "Tdi", mTdi ? 1 : 0);
    setU16Param(pm, "ChanMask", static_cast<u16>(mChannelMask));
}

// Remembers the device and takes over its chip layout, for decoding and for the raw file's
// parameters. If the device gives no usable layout, the previous one stays in force.
void BqxMpx3MultiFrame::setDevice(rv::IDev* dev)
{
    mDevice = dev;
    if (!dev)
        return;
    u32 w = 0, h = 0;
    // the device writes one entry per tile: room for the largest grid a layout takes
    std::vector<u32> order(ChipLayout::MAX_POSITIONS, 0), angles(ChipLayout::MAX_POSITIONS, 0);
    if (dev->chipsLayout(&w, &h, order.data(), angles.data()) != 0)
        return;
    const u64 tiles = static_cast<u64>(w) * h;
    if (tiles == 0 || tiles > MAX_TILES)
        return; // a layout beyond the file's tile arrays is not taken
    mLayout.setLayout(w, h, order.data(), angles.data());
    rv::IParamMgr* pm = mRawFile ? mRawFile->parameters() : nullptr;
    if (!pm)
        return;
    std::vector<u8> o(static_cast<size_t>(tiles)), a(static_cast<size_t>(tiles));
    for (u64 i = 0; i < tiles; i++) {
        o[i] = static_cast<u8>(order[i]);
        a[i] = static_cast<u8>(angles[i]);
    }
    setU16Param(pm, "ChipsX", static_cast<u16>(w));
    setU16Param(pm, "ChipsY", static_cast<u16>(h));
    rv::IParam* po = pm->hasParam("Chips") ? pm->get("Chips") : nullptr;
    rv::IParam* pa = pm->hasParam("Angles") ? pm->get("Angles") : nullptr;
    // Arrays of the right size are overwritten in place. If either is missing or has another size,
    // both are removed and created again, so they always match ChipsX times ChipsY.
    if (po && pa && po->byteSize() == tiles && pa->byteSize() == tiles) {
        std::memcpy(const_cast<u8*>(po->getRaw()), o.data(), o.size());
        std::memcpy(const_cast<u8*>(pa->getRaw()), a.data(), a.size());
        return;
    }
    if (po)
        pm->remove(po);
    if (pa)
        pm->remove(pa);
    pm->create("Chips", "", DT_BYTE, static_cast<u32>(tiles), o.data(), nullptr, 0, 0);
    pm->create("Angles", "", DT_BYTE, static_cast<u32>(tiles), a.data(), nullptr, 0, 0);
}

// Opens the file through an object of its own, so the loaded frame and the current state stay
// untouched. A null path, an unreadable file or parameters without a frame size all give 0, and an
// incomplete last frame is not counted.
u64 BqxMpx3MultiFrame::getCountInFile(const char* path)
{
    if (!path || !mDataMgr)
        return 0;
    RawFile file(mDataMgr->createRawDataFile(nullptr));
    if (!file.f || file.f->open(path, rv::ITarvoRawDataFile::MODE_READ) < 0)
        return 0;
    FileParams p(file.f->parameters());
    const u64 size = p.frameSize();
    return size ? file.f->dataSize() / size : 0;
}

// Switches to file mode and reads one frame. The parameters are validated before any state
// changes, so an unsuitable file leaves the buffer as it was.
int BqxMpx3MultiFrame::load(const char* path, u64 index)
{
    if (!path)
        return logError(-1005, "Filename cannot be NULL");
    if (!mDataMgr)
        return logError(-1010, "Cannot open file (%s)", path);
    RawFile file(mDataMgr->createRawDataFile(nullptr));
    if (!file.f || file.f->open(path, rv::ITarvoRawDataFile::MODE_READ) < 0)
        return logError(-1010, "Cannot open file (%s)", path);
    FileParams p(file.f->parameters());
    if (!p.valid())
        return logError(-1010, "Invalid file parameters (%s)", path);
    if (p.hasArrays && p.tilesX && p.tilesY)
        mLayout.setLayout(p.tilesX, p.tilesY, p.order.data(), p.angles.data());
    const std::string keep(path);
    // the buffer holds exactly one frame of the file
    if (reinit(p.frameSize(), p.rows, p.chips, p.mask, p.counter, p.bits, p.tdi != 0) != 0)
        return logError(-1004, "Cannot allocate memory for a frame of %s", keep.c_str());
    const u64 size = mFrameSize;
    {
        ThreadLock lock(&mWriteLock);
        // Must come after reinit, which resets the count and clears the path. The frames of the
        // file count as delivered at once, so asIMpxFrame accepts their indices without the event
        // loop.
        mFramesDelivered = size ? file.f->dataSize() / size : 0;
        mPath = keep;
    }
    mLoadedIndex = ~0ull; // the buffer holds no frame until the read succeeds
    // a frame past the end of the file cannot be read: nothing is (and no
    // position beyond the file is asked for)
    const i64 rc = index < frameCount() ? file.f->read(mBuffer.data(), size, static_cast<i64>(index * size)) : 0;
    if (rc < 0 || static_cast<u64>(rc) < size) // a frame cut short is not a frame
        return logError(-1010, "Cannot read data from file %s, rc=%d", keep.c_str(), static_cast<int>(rc));
    mLoadedIndex = index;
    return 0;
}

// Writes only the bytes added since the last save to the same path. If 3000 bytes were saved and
// 5000 are now present, the last 2000 are appended. With nothing new it returns 0 before looking
// at the file type or path.
int BqxMpx3MultiFrame::save(const char* path, u32 fileType, u32)
{
    u64 written, saved;
    {
        ThreadLock lock(&mWriteLock);
        written = mBytesWritten;
        // the saved count belongs to one file: another file starts from the beginning
        saved = path && mSavedPath == path ? mBytesSaved : 0;
    }
    if (written == saved)
        return 0;
    if (fileType != RAW_FILE_TYPE)
        return logError(-1005, "Unsupported file type (%d).", static_cast<int>(fileType));
    if (!path)
        return logError(-1005, "Filename cannot be NULL");
    if (!mRawFile)
        return logError(-1010, "Cannot open file (%s)", path);
    int rc = mRawFile->open(path, rv::ITarvoRawDataFile::MODE_WRITE);
    if (rc < 0) {
        mRawFile->close();
        return rc;
    }
    // a host that opens files for writing anew gets every byte again
    if (mRawFile->dataSize() != saved)
        saved = 0;
    // An offset of -1 appends to the file, while 0 writes from its beginning.
    const i64 n = mRawFile->write(mBuffer.data() + saved, written - saved, saved ? -1 : 0);
    if (n < 0) {
        mRawFile->close();
        return static_cast<int>(n);
    }
    rc = mRawFile->close();
    if (rc < 0)
        return rc;
    // The saved count moves on only after write and close have succeeded, so a failed save is
    // tried again from the same point. It takes the total read at the start, leaving bytes that
    // arrived meanwhile for the next save.
    ThreadLock lock(&mWriteLock);
    mBytesSaved = written;
    mSavedPath = path;
    return 0;
}

} // namespace HwKyz
