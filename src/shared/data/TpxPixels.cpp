/*
 * Holds the sparse frames of an acquisition in one pixel buffer plus a table of byte ranges, and
 * turns a range back into a full matrix on request. init sizes both, addPixels appends a block
 * with its records, and frame copies one record out and expands its entries into a new host frame.
 * mFrameLock covers buffer, table and counters in these steps, while mRefLock covers the reference
 * count alone. The metadata map owns its items, and their contents are copied onto the frames
 * handed out.
 */
#include "data/TpxPixels.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "data/MetaData.h"
#include "runtime/StrUtils.h"

namespace {

const size_t DEFAULT_PIXEL_BYTES = 40000000;
const size_t ENTRY_BYTES = 4;

} // namespace

TpxPixels::TpxPixels(u32 dataID, ITarvo* host)
    : mHost(host), mDataMgr(host ? host->dataMgr() : nullptr), mDataID(dataID), mPixels(0)
{
}

TpxPixels::~TpxPixels() { deleteMetaData(); }

int TpxPixels::init(size_t bytes)
{
    if (bytes == 0)
        bytes = DEFAULT_PIXEL_BYTES;
    ThreadLock lock(&mFrameLock);
    mPixels.reinit(bytes);  // not initialised: its pages come in as pixels are added
    // Swapping with an empty vector gives the old records' memory back; clear() on the vector
    // would keep it allocated.
    std::vector<TpxPixelFrameInfo>().swap(mFrames);
    mFrameCapacity = bytes / 10;
    mLoaded = false;
    return 0;
}

int TpxPixels::addPixels(const u8* data, size_t bytes, const TpxPixelFrameInfo* frames, size_t count)
{
    if ((bytes && !data) || (count && !frames))
        return logError(-1005, "Pixel data and frame records cannot be NULL");
    // The records are checked before anything is changed, so a bad one leaves the container as it
    // was. An empty range (first equal to end) passes.
    for (size_t i = 0; i < count; ++i)
        if (frames[i].first > frames[i].end || frames[i].end > bytes)
            return logError(-1005, "Invalid frame record %u (%llu - %llu of %llu bytes)", static_cast<unsigned>(i),
                            static_cast<unsigned long long>(frames[i].first),
                            static_cast<unsigned long long>(frames[i].end), static_cast<unsigned long long>(bytes));
    ThreadLock lock(&mFrameLock);
    if (mUsedBytes + bytes >= mPixels.size())
        return logError(-1035, "Memory for data from Timepix full.");
    // The table limit grows instead of refusing records: at 10 with 8 held, 2 more raise it to 20;
    // at 1 with none held, as load can leave it, 3 more raise it to 3.
    if (mFrameCount + count >= mFrameCapacity)
        mFrameCapacity = std::max(mFrameCapacity * 2, mFrameCount + count);  // every record held is kept
    // the new records follow the frames held; records past them are stale
    mFrames.resize(static_cast<size_t>(mFrameCount));
    for (size_t i = 0; i < count; ++i) {
        TpxPixelFrameInfo rec = frames[i];
        // Offsets arrive relative to the block and are stored relative to the buffer: with 400
        // bytes used, 0 - 40 becomes 400 - 440.
        rec.first += mUsedBytes;
        rec.end += mUsedBytes;
        mFrames.push_back(rec);
    }
    // memcpy must not get a null pointer even for zero bytes, and data may be null for a block of
    // empty frames.
    if (bytes)
        std::memcpy(mPixels.data() + mUsedBytes, data, bytes);
    mUsedBytes += bytes;
    mFrameCount += count;
    mLoaded = false;
    return 0;
}

int TpxPixels::setMatrixIndexSize(size_t n)
{
    if (n != 2)
        return logError(-1005, "Matrix index size must be 2");
    mMatrixIndexSize = n;
    return 0;
}

u64 TpxPixels::frameCount() const
{
    ThreadLock lock(&mFrameLock);
    return mFrameCount;
}

void TpxPixels::clear()
{
    ThreadLock lock(&mFrameLock);
    mFrameCount = 0;
    mUsedBytes = 0;
    // Without this reset, save would start at the old saved count and pass over the new frames
    // below it.
    mSavedCount = 0;
    mLoaded = false;
}

bool TpxPixels::frameInfo(size_t index, TpxPixelFrameInfo* info) const
{
    ThreadLock lock(&mFrameLock);
    if (index >= mFrameCapacity)
        return false;
    if (info)
        *info = record(index);
    return true;
}

TpxPixelFrameInfo TpxPixels::record(u64 index) const
{
    return index < mFrames.size() ? mFrames[static_cast<size_t>(index)] : TpxPixelFrameInfo();
}

void TpxPixels::setDevice(rv::IDev* dev)
{
    mDev = dev;
    mDevMpx = dev ? dynamic_cast<rv::IDevMpx*>(dev) : nullptr;
    if (mDevMpx) {
        mWidth = mDevMpx->matrixWidth();
        mHeight = mDevMpx->matrixHeight();
    }
}

rv::IMpxFrame* TpxPixels::asIMpxFrame(u64 index)
{
    if (!mDataMgr)
        return nullptr;
    {
        ThreadLock lock(&mFrameLock);
        if (mFrameCapacity == 0) {
            logError(-1031, "No pixels to convert to frame");
            return nullptr;
        }
    }
    return frame(static_cast<size_t>(index));
}

rv::IMpxFrame* TpxPixels::frame(size_t index)
{
    if (!mDataMgr)
        return nullptr;
    TpxPixelFrameInfo rec;
    {
        ThreadLock lock(&mFrameLock);
        // only records that hold a frame: a frame added, or the one loaded
        bool held = index < mFrameCapacity && (index < mFrameCount || (mLoaded && index == 0));
        // load may leave the frame count at 0; mLoaded is what makes record 0 reachable then.
        if (!held) {
            logError(-1011, "Frame %llu not found (%llu frames held).", static_cast<unsigned long long>(index),
                     static_cast<unsigned long long>(mLoaded ? std::max<u64>(mFrameCount, 1) : mFrameCount));
            return nullptr;
        }
        rec = record(index);
    }
    const u32 width = static_cast<u32>(mWidth);
    const u32 height = static_cast<u32>(mHeight);
    rv::IMpxFrame* frame = mDataMgr->createMpxFrame(width, height, 2);
    if (!frame)
        return nullptr;
    frame->reset();
    rv::RefDataBuff<u16> pixels;
    frame->pixelBuffer(&pixels, 0.0);

    frame->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &rec.acqTime, sizeof(double));
    frame->addMetaData("Start time", "Acquisition start time", DT_DOUBLE, &rec.startTime, sizeof(double));
    // Container items named like the two times are left out, so that the frame shows the times of
    // its own record.
    for (const auto& item : mMetaData) {
        if (item.first == "Acq time" || item.first == "Start time")
            continue;
        const MetaData* m = item.second;
        frame->addMetaData(m->name(), m->desc(), static_cast<_DataType>(m->type()), m->data(),
                           static_cast<size_t>(m->size()));
    }

    ThreadLock lock(&mFrameLock);
    const u64 matrix = static_cast<u64>(width) * height;
    // The record was copied under an earlier lock and the buffer may have shrunk since; the clamp
    // keeps the loop inside it.
    const u64 end = std::min<u64>(rec.end, mPixels.size());
    u16* out = pixels.data();
    const size_t outCount = pixels.size();
    const u8* bytes = mPixels.data();
    // Bytes 2C 01 03 01 give value 300 and pixel 259, which is row 1, column 3 in a matrix 256
    // wide. A trailing part of an entry is ignored, and of two entries for one pixel the later
    // wins.
    for (u64 p = rec.first; p + ENTRY_BYTES <= end; p += ENTRY_BYTES) {
        const u16 value = static_cast<u16>(bytes[p] | (bytes[p + 1] << 8));
        const u16 pixel = static_cast<u16>(bytes[p + 2] | (bytes[p + 3] << 8));
        if (pixel < matrix && pixel < outCount)
            out[pixel] = value;
    }
    return frame;
}

void TpxPixels::incRefCount()
{
    ThreadLock lock(&mRefLock);
    ++mRefCount;
}

// Drops one reference and deletes the object with the last one: 2 becomes 1, and 1 becomes 0 and
// goes on to destroy. A count of 0 is not lowered, as it is unsigned and would wrap.
int TpxPixels::decRefCount()
{
    u32 count;
    {
        // The lock ends with this block, because destroy takes it again and may delete the object
        // that holds it.
        ThreadLock lock(&mRefLock);
        if (mRefCount > 0)
            --mRefCount;
        count = mRefCount;
    }
    if (count > 0)
        return static_cast<int>(count);
    return destroy();
}

int TpxPixels::refCount() const
{
    ThreadLock lock(&mRefLock);
    return static_cast<int>(mRefCount);
}

int TpxPixels::destroy()
{
    bool last;
    {
        ThreadLock lock(&mRefLock);
        // Below 2 covers both ways in: 0 when decRefCount calls, 1 when the sole holder calls
        // destroy directly.
        last = mRefCount < 2;
    }
    if (!last) {
        decRefCount();
        return -1;
    }
    if (mDataMgr)
        mDataMgr->releaseData(this);
    delete this;
    return 0;
}

MetaData* TpxPixels::findMeta(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = mMetaData.find(name);
    return it == mMetaData.end() ? nullptr : it->second;
}

void TpxPixels::deleteMetaData()
{
    for (auto& item : mMetaData)
        delete item.second;
    mMetaData.clear();
}

u32 TpxPixels::metaDataCount() const { return static_cast<u32>(mMetaData.size()); }

int TpxPixels::metaDataNamesList(rv::IStrList* names) const
{
    if (!names)
        return logError(-1005, "metaDataNames cannot be NULL");
    for (const auto& item : mMetaData)
        names->add(item.first.c_str());
    return 0;
}

bool TpxPixels::hasMetaData(const char* name) const { return findMeta(name) != nullptr; }

rv::IMetaData* TpxPixels::metaData(const char* name) const
{
    MetaData* m = findMeta(name);
    if (!m)
        logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    return m;
}

int TpxPixels::addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size)
{
    // The cast turns a negative type into a large number, so one comparison rejects both ends.
    if (static_cast<unsigned>(type) >= DT_LAST)
        return logError(-1005, "Invalid data type (%u)", static_cast<unsigned>(type));
    if (!name)
        return logError(-1005, "metaData name cannot be NULL");
    if (findMeta(name))
        return logError(-1028, "Frame metaData with name %s already exists.", name);
    mMetaData[name] = new MetaData(name, desc ? desc : "", type, data, size);
    return 0;
}

int TpxPixels::removeMetaData(const char* name)
{
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    mMetaData.erase(name);
    delete m;
    return 0;
}

int TpxPixels::removeAllMetaData()
{
    deleteMetaData();
    return 0;
}

int TpxPixels::metaDataRaw(const char* name, void* data, size_t size) const
{
    if (!data)
        return logError(-1005, "data cannot be NULL");
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    if (size < m->size())
        return logError(-1004, "Buffer size is small %u < %u", static_cast<unsigned>(size),
                        static_cast<unsigned>(m->size()));
    if (m->size())
        std::memcpy(data, m->data(), static_cast<size_t>(m->size()));
    return 0;
}

int TpxPixels::setMetaDataRaw(const char* name, const void* data, size_t size)
{
    if (!data)
        return logError(-1005, "data cannot be NULL");
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    m->replaceData(data, size);
    return 0;
}

int TpxPixels::logError(int code, const char* format, ...) const
{
    // Without a host the message is lost, but the code still reaches the caller.
    if (!mHost)
        return code;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in it, from a path say, is not
    // read as a format.
    mHost->logMsg("", 0, "%s", text.c_str());
    return code;
}
