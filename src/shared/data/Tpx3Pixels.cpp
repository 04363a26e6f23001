/*
 * Holds Timepix3 hits in two buffers: records gather in waiting, and handOverHits moves them to
 * hits, from where rawPixels and pixels copy them out. reinitWithRaw sizes both buffers and the
 * raw stream and clears the counters, so it comes before a measurement. mDataLock covers the
 * reference count and the hand-over, and a host can keep it across calls with lock and unlock.
 * mMetaLock covers fetching and changing metadata items, which the map owns. Failures are logged
 * to the host and returned as negative codes.
 */
#include "data/Tpx3Pixels.h"
#include "data/Tpx3RawStream.h"

#include "data/MetaData.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "codecs/Tpx3Luts.h"

#include <cstring>
#include <stdexcept>

Tpx3Pixels::Tpx3Pixels(ITarvo* host) : mHost(host), mDataMgr(host ? host->dataMgr() : nullptr) {}

Tpx3Pixels::~Tpx3Pixels() { deleteMetaData(); }

// Takes no lock itself: removeAllMetaData calls it under mMetaLock, and the destructor when nobody
// else may use the object.
void Tpx3Pixels::deleteMetaData()
{
    for (auto& item : mMetaData)
        delete item.second;
    mMetaData.clear();
}

// ---------------------------------------------------------------------------
// Identity and life

u32 Tpx3Pixels::dataFormat() const { return TPX3_PIXELS_DATA_FORMAT; }
u32 Tpx3Pixels::dataFormatUID() const { return TPX3_PIXELS_DATA_FORMAT; }
bool Tpx3Pixels::canCastToDataFormat(u32 format) const { return format == TPX3_PIXELS_DATA_FORMAT; }

int Tpx3Pixels::load(const char*, u64) { return 0; }

u32 Tpx3Pixels::dataID() const { return mDataId; }

int Tpx3Pixels::setDataID(u32 id)
{
    mDataId = id;
    return 0;
}

rv::IDev* Tpx3Pixels::device() const { return mDev; }

void Tpx3Pixels::setDevice(rv::IDev* dev)
{
    mDev = dev;
    // Stays null for a device without the Timepix3 interface; devicePixelCount then falls back to
    // 65536.
    mDevTpx3 = dev ? dynamic_cast<rv::IDevTpx3*>(dev) : nullptr;
}

void Tpx3Pixels::incRefCount()
{
    ThreadLock lk(&mDataLock);
    ++mRefCount;
}

int Tpx3Pixels::decRefCount()
{
    // A local copy, because after destroy no member may be read, yet the count is still returned.
    u64 count;
    {
        ThreadLock lk(&mDataLock);
        if (mRefCount)
            --mRefCount;
        count = mRefCount;
    }
    // Called after the lock scope has ended, since the lock is a member and would be deleted while
    // held.
    if (count == 0)
        destroy(); // the object is gone now
    return static_cast<int>(count);
}

int Tpx3Pixels::refCount() const
{
    ThreadLock lk(&mDataLock);
    return static_cast<int>(mRefCount);
}

int Tpx3Pixels::destroy()
{
    if (mRefCount < 2) {
        delete this;
        return 0;
    }
    decRefCount();
    return -1;
}

// ---------------------------------------------------------------------------
// Locking

int Tpx3Pixels::lock(u32 timeoutMs)
{
    if (mDataLock.lock(timeoutMs))
        return 0;
    return logError(-1019, "Cannot lock the data, it's allready locked.");
}

int Tpx3Pixels::unlock()
{
    if (!mDataLock.isLocked())
        return logError(-1018, "Cannot unlock frame, it is not locked.");
    // Tested after isLocked, so a free lock and one held by another thread give different
    // messages.
    if (mDataLock.owner() != getCurThreadId())
        return logError(-1018, "Cannot unlock, thread is not owner of the lock.");
    mDataLock.unlock();
    return 0;
}

bool Tpx3Pixels::isLocked() const { return mDataLock.isLocked(); }

// ---------------------------------------------------------------------------
// Metadata

u32 Tpx3Pixels::metaDataCount() const { return static_cast<u32>(mMetaData.size()); }

bool Tpx3Pixels::hasMetaData(const char* name) const { return name && mMetaData.count(name) != 0; }

int Tpx3Pixels::metaDataNamesList(rv::IStrList* names) const
{
    if (!names)
        return logError(-1005, "metaDataNames cannot be NULL");
    for (const auto& item : mMetaData)
        names->add(item.first.c_str());
    return 0;
}

rv::IMetaData* Tpx3Pixels::metaData(const char* name) const
{
    ThreadLock lk(&mMetaLock);
    // A null name is treated as an unknown one, because a std::string cannot be made from a null
    // pointer.
    auto it = name ? mMetaData.find(name) : mMetaData.end();
    if (it == mMetaData.end()) {
        logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
        return nullptr;
    }
    return it->second;
}

int Tpx3Pixels::addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size)
{
    ThreadLock lk(&mMetaLock);
    if (static_cast<unsigned>(type) >= DT_LAST)
        return logError(-1005, "Invalid data type (%u)", static_cast<unsigned>(type));
    if (!name)
        return logError(-1005, "metaData name cannot be NULL");
    if (mMetaData.count(name))
        return logError(-1028, "Frame metaData with name %s already exists.", name);
    // The map takes ownership of the new item; deleteMetaData or removeMetaData frees it.
    mMetaData[name] = new MetaData(name, desc ? desc : "", type, data, size, false);
    return 0;
}

int Tpx3Pixels::removeMetaData(const char* name)
{
    ThreadLock lk(&mMetaLock);
    auto it = name ? mMetaData.find(name) : mMetaData.end();
    if (it == mMetaData.end())
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    // Erasing by iterator does not read name again, so the item can be deleted first.
    delete it->second;
    mMetaData.erase(it);
    return 0;
}

int Tpx3Pixels::removeAllMetaData()
{
    ThreadLock lk(&mMetaLock);
    deleteMetaData();
    return 0;
}

int Tpx3Pixels::metaDataRaw(const char* name, void* buffer, size_t size) const
{
    ThreadLock lk(&mMetaLock);
    if (!buffer)
        return logError(-1005, "data cannot be NULL");
    auto it = name ? mMetaData.find(name) : mMetaData.end();
    if (it == mMetaData.end())
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    const u64 itemSize = it->second->size();
    if (size < itemSize)
        return logError(-1004, "Buffer size is small %u < %u", static_cast<unsigned>(size),
                        static_cast<unsigned>(itemSize));
    if (itemSize)
        std::memcpy(buffer, it->second->data(), itemSize);
    return 0;
}

int Tpx3Pixels::setMetaDataRaw(const char* name, const void* data, size_t size)
{
    ThreadLock lk(&mMetaLock);
    if (!data)
        return logError(-1005, "data cannot be NULL");
    auto it = name ? mMetaData.find(name) : mMetaData.end();
    if (it == mMetaData.end())
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    it->second->replaceData(data, size);
    return 0;
}

// ---------------------------------------------------------------------------
// Hits

u64 Tpx3Pixels::pixelCount() const { return hitCount; }
u64 Tpx3Pixels::totalPixelCount() const { return totalHitCount; }

int Tpx3Pixels::rawPixels(rv::_RawTpx3Pixel* out, u64 count)
{
    if (!out)
        return logError(-1004, "Pixels buffer cannot be NULL");
    // Asking for more than is held is an error here and copies nothing, whereas pixels cuts the
    // count down.
    if (count > hitCount)
        return logError(-1004, "Pixel count too big (%llu > %llu)", static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(hitCount));
    if (count)
        std::memcpy(static_cast<void*>(out), hits.data(), count * sizeof(rv::_RawTpx3Pixel));
    // Tells onEvent that the host has taken the hits, so event 4 may drop them. This is set even
    // for a count of 0.
    hitsRead = true;
    return 0;
}

// Converts at most hitCount records. The number converted is not returned, so a caller that passes
// a larger count must compare it with pixelCount; later entries of out stay untouched.
int Tpx3Pixels::pixels(rv::_Tpx3Pixel* out, u64 count)
{
    if (!out)
        return logError(-1004, "Pixels buffer cannot be NULL");
    const u64 n = count < hitCount ? count : hitCount;
    const rv::_RawTpx3Pixel* rec = hits.data();
    for (u64 i = 0; i < n; ++i) {
        const Tpx3RecordFields h = tpx3LoadRecord(rec[i]);
        // Fine ToA counts back from the coarse tick: toa 100 and ftoa 8 give 2500 - 12.5 = 2487.5
        // ns. With toa 0 and ftoa above 0 the result is negative and is set to 0 below.
        const double ns = static_cast<double>(h.toa) * 25.0 - h.ftoa * 1.5625;
        out[i].toa = ns < 0.0 ? 0.0 : ns;
        out[i].tot = static_cast<float>(h.tot);
        out[i].index = h.index;
    }
    hitsRead = true;
    return 0;
}

// Appends until the capacity is reached. On -1035 the records before the one that did not fit stay
// stored and counted.
int Tpx3Pixels::addPixels(const rv::_RawTpx3Pixel* records, u64 count)
{
    for (u64 i = 0; i < count; ++i) {
        if (hitCount >= hits.size())
            return logError(-1035, "Buffer for pixels full.");
        std::memcpy(static_cast<void*>(hits.data() + hitCount), records + i, sizeof(rv::_RawTpx3Pixel));
        ++hitCount;
    }
    return 0;
}

// hits must have its final size before this call, since waiting takes the same capacity;
// moveWaitingToHeld needs equal sizes to exchange the buffers.
void Tpx3Pixels::reinitWaiting()
{
    waitingCount = 0;
    heldBound = hitCount;
    waiting.reinit(hits.size());
}

// Moves as many waiting hits as fit behind the held ones and returns that number. With capacity
// 100, 90 held and 15 waiting, 10 are moved and the other 5 slide to the front of waiting for the
// next call.
u64 Tpx3Pixels::moveWaitingToHeld(bool swap)
{
    // The comparison keeps the unsigned subtraction from wrapping when the count is above the
    // capacity.
    const u64 room = hitCount < hits.size() ? hits.size() - hitCount : 0;
    const u64 n = waitingCount < room ? waitingCount : room;
    if (n == 0)
        return 0;
    // Exchanging the buffers saves the copy, but is right only if no held hits would be lost, all
    // waiting ones move, and both buffers have the same capacity.
    if (swap && hitCount == 0 && n == waitingCount && waiting.size() == hits.size()) {
        hits.exchangeBuffers(waiting);
    } else {
        std::memcpy(static_cast<void*>(hits.data() + hitCount), waiting.data(),
                    static_cast<size_t>(n) * sizeof(rv::_RawTpx3Pixel));
        // Source and target can overlap here, hence memmove.
        if (n < waitingCount) // only when the capacity changed under the decoder
            std::memmove(static_cast<void*>(waiting.data()), waiting.data() + n,
                         static_cast<size_t>(waitingCount - n) * sizeof(rv::_RawTpx3Pixel));
    }
    hitCount += n;
    waitingCount -= n;
    return n;
}

// The move, the notice to hitsHandedOver and the new heldBound happen under one lock, so a thread
// that holds the data lock sees them as one step. Returns the held total, not the number just
// moved.
u64 Tpx3Pixels::handOverHits()
{
    ThreadLock lk(&mDataLock);
    hitsHandedOver(moveWaitingToHeld(true));
    heldBound = hitCount;
    return hitCount;
}

// Changes only the held buffer and its counters. waiting keeps its old size until reinitWaiting
// runs, and the allocation may throw, which reinitWithRaw catches.
int Tpx3Pixels::setPixDataSize(u64 capacity)
{
    hits.reinit(static_cast<size_t>(capacity));
    heldBound = 0;
    resetPreviews();
    hitCount = 0;
    savedCount = 0;
    return 0;
}

// The overflow setting is stored even when the shift index is refused. An index out of range also
// leaves a usable state, as the default replaces it before -1005 is returned.
int Tpx3Pixels::setMeasParameters(u32 colShift, bool overflow)
{
    overflowFlag = overflow;
    if (colShift >= TPX3_COLSHIFT_COUNT) {
        colShiftIndex = TPX3_COLSHIFT_DEFAULT;
        return logError(-1005, "Invalid column shift index %u (0-4), using %u", colShift, TPX3_COLSHIFT_DEFAULT);
    }
    colShiftIndex = colShift;
    return 0;
}

void Tpx3Pixels::setFadeWindowSize(double seconds) { mFadeWindow = seconds; }
double Tpx3Pixels::fadeWindowSize() const { return mFadeWindow; }
void Tpx3Pixels::setFrameType(u32 kind) { mFrameType = kind; }
u32 Tpx3Pixels::frameType() const { return mFrameType; }

u64 Tpx3Pixels::devicePixelCount() const { return mDevTpx3 ? mDevTpx3->pixelCount() : 65536; }

// ---------------------------------------------------------------------------
// Events

void Tpx3Pixels::onEvent(int event)
{
    if (event == 1) {
        saveMode = 0;
        hitsRead = false;
    } else if (event == 4) {
        if (saveMode != 0 || hitsRead) {
            hitCount = 0;
            savedCount = 0; // the next hits start at 0 again and are all new to the writer
            heldBound = 0;  // the decoder has the whole capacity beside its waiting hits
        }
    }
}

// ---------------------------------------------------------------------------
// Errors

int Tpx3Pixels::logErrorV(int code, const char* source, const char* format, va_list args) const
{
    const std::string text = str::formatv(format ? format : "", args);
    // The finished text goes through "%s", so a percent sign in it, for instance from an item
    // name, is not taken as a format. Without a host the error is only returned.
    if (mHost)
        mHost->logMsg(source ? source : "", 0, "%s", text.c_str());
    return code;
}

int Tpx3Pixels::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    const int rc = logErrorV(code, "", format, args);
    va_end(args);
    return rc;
}

// Takes mDataLock before mPreviewLock; code that needs both must keep this order to avoid a
// deadlock. On success the object is empty, with no hits and no metadata.
int Tpx3Pixels::reinitWithRaw(Tpx3RawStream& raw, u64 hitCapacity, u64 rawBytes)
{
    ThreadLock lk(&mDataLock);
    ThreadLock pv(&mPreviewLock);
    waitingCount = 0;
    heldBound = 0;
    // A zero size frees waiting but leaves raw and hits as they are.
    if (hitCapacity == 0 || rawBytes == 0) {
        waiting.reinit(0);
        return logError(-1005, "Invalid buffer size for Timepix3 data (%llu hits, %llu bytes)",
                        static_cast<unsigned long long>(hitCapacity), static_cast<unsigned long long>(rawBytes));
    }
    try {
        // The order matters: setPixDataSize gives hits its capacity and sets hitCount to 0, and
        // reinitWaiting then derives its size and heldBound from them.
        raw.reinit(static_cast<size_t>(rawBytes));
        setPixDataSize(hitCapacity);
        reinitWaiting();
    } catch (const std::exception&) { // bad_alloc, or length_error for absurd sizes
        // Any of the three allocations may have failed, so all three buffers are given up together
        // rather than left with sizes that do not match.
        raw.release();
        hits.reinit(0);
        waiting.reinit(0);
        return logError(-1004, "Cannot allocate memory for %llu Timepix3 pixels",
                        static_cast<unsigned long long>(hitCapacity));
    }
    // Reached only when the buffers are ready, so after a failed call the metadata items are still
    // there.
    hitCount = totalHitCount = lineIndex = savedCount = 0;
    lastToa = 0;
    removeAllMetaData();
    return 0;
}
