/*
 * Keeps the reference count, the named metadata items and the error reporting of a multi-frame
 * object. The count and the device's hold share mSync; decRefCount and releaseHold change them and
 * leave the end of the object to destroy, which tells the data manager and deletes it. Lookups by
 * name go through findMeta into one map that owns the items. Failures go through logError, which
 * formats the text, hands it to reportError and returns the code, so a method can log and return
 * in one statement.
 */
#include "data/MultiFrameBase.h"

#include "data/MetaData.h"
#include "data/MetaText.h"
#include "runtime/StrUtils.h"
#include "rv/IFileType.h"
#include "rv/ITarvo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// unique_ptr calls its deleter for a non-null pointer only, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

template <class I>
MultiFrameBase<I>::MultiFrameBase(ITarvo* host) : mHost(host), mDataMgr(host ? host->dataMgr() : nullptr)
{
}

template <class I>
MultiFrameBase<I>::~MultiFrameBase()
{
    removeAllMetaData();
}

template <class I>
void MultiFrameBase<I>::incRefCount()
{
    ThreadLock lock(&mSync);
    ++mRefCount;
}

// Gives up one reference. With a hold and a count of 1 the count stays and 1 is returned; without
// a hold the last release takes it from 1 to 0 and goes on to destroy.
template <class I>
int MultiFrameBase<I>::decRefCount()
{
    {
        ThreadLock lock(&mSync);
        if (mHeld && mRefCount <= 1)
            return mRefCount; // the device's: only its releaseHold lets it go
        --mRefCount;
        if (mRefCount > 0)
            return mRefCount;
    }
    // The inner scope has released mSync by now. destroy locks it again and may delete the object
    // together with the mutex, so no lock may be alive here.
    return destroy();
}

template <class I>
int MultiFrameBase<I>::refCount() const
{
    ThreadLock lock(&mSync);
    return mRefCount;
}

// Sets a flag but adds no reference: the device relies on the last one, which decRefCount and
// destroy then refuse to take.
template <class I>
void MultiFrameBase<I>::hold()
{
    ThreadLock lock(&mSync);
    mHeld = true;
}

// The flag must be cleared first, or destroy would return -1 at the last reference. With a count
// of 2 destroy lowers it to 1; with 1 the object is deleted and the caller must not touch it
// again.
template <class I>
void MultiFrameBase<I>::releaseHold()
{
    {
        ThreadLock lock(&mSync);
        mHeld = false;
    }
    destroy();
}

template <class I>
int MultiFrameBase<I>::destroy()
{
    {
        ThreadLock lock(&mSync);
        if (mRefCount >= 2) {
            --mRefCount;
            return -1;
        }
        if (mHeld)
            return -1;
    }
    // Comes after mSync is released and before the delete, so the manager is still given a pointer
    // to a live object.
    if (mDataMgr)
        mDataMgr->releaseData(this);
    delete this;
    return 0;
}

template <class I>
void MultiFrameBase<I>::addFrameMetas(rv::IMpxFrame* frame, double acqTime, double startTime) const
{
    frame->addMetaData("Acq time", "Acquisition time [s]", DT_DOUBLE, &acqTime, sizeof acqTime);
    frame->addMetaData("Start time", "Acquisition start time", DT_DOUBLE, &startTime, sizeof startTime);
    for (const auto& item : mMetaData) {
        // The frame already has these two from the arguments; own items of the same name must not
        // compete with them.
        if (item.first == "Acq time" || item.first == "Start time")
            continue;
        const MetaData* m = item.second;
        frame->addMetaData(m->name(), m->desc(), static_cast<_DataType>(m->type()), m->data(),
                           static_cast<size_t>(m->size()));
    }
}

template <class I>
MetaData* MultiFrameBase<I>::findMeta(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = mMetaData.find(name);
    return it == mMetaData.end() ? nullptr : it->second;
}

template <class I>
u32 MultiFrameBase<I>::metaDataCount() const
{
    return static_cast<u32>(mMetaData.size());
}

template <class I>
int MultiFrameBase<I>::metaDataNamesList(rv::IStrList* names) const
{
    if (!names)
        return logError(-1005, "metaDataNames cannot be NULL");
    for (const auto& item : mMetaData)
        names->add(item.first.c_str());
    return 0;
}

template <class I>
bool MultiFrameBase<I>::hasMetaData(const char* name) const
{
    return findMeta(name) != nullptr;
}

// The returned item still belongs to the map and is gone after removeMetaData, removeAllMetaData
// or the destructor.
template <class I>
rv::IMetaData* MultiFrameBase<I>::metaData(const char* name) const
{
    MetaData* m = findMeta(name);
    if (!m)
        logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    return m;
}

template <class I>
int MultiFrameBase<I>::addMetaData(const char* name, const char* desc, _DataType type, const void* data,
                                   size_t size)
{
    // The cast to unsigned turns a negative type code into a large number, so one comparison
    // rejects both ends of the range.
    if (static_cast<unsigned>(type) >= DT_LAST)
        return logError(-1005, "Invalid data type (%u)", static_cast<unsigned>(type));
    if (!name)
        return logError(-1005, "metaData name cannot be NULL");
    if (findMeta(name))
        return logError(-1028, "Frame metaData with name %s already exists.", name);
    mMetaData[name] = new MetaData(name, desc ? desc : "", type, data, size);
    return 0;
}

template <class I>
int MultiFrameBase<I>::removeMetaData(const char* name)
{
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    // erase still reads name, so it comes before the delete in case the caller passed the item's
    // own name string.
    mMetaData.erase(name);
    delete m;
    return 0;
}

template <class I>
int MultiFrameBase<I>::removeAllMetaData()
{
    for (auto& item : mMetaData)
        delete item.second;
    mMetaData.clear();
    return 0;
}

template <class I>
int MultiFrameBase<I>::metaDataRaw(const char* name, void* buffer, size_t size) const
{
    if (!buffer)
        return logError(-1005, "data cannot be NULL");
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    // A larger buffer is accepted; bytes behind the item's size are left as they were.
    if (size < m->size())
        return logError(-1004, "Buffer size is small %u < %u", static_cast<unsigned>(size),
                        static_cast<unsigned>(m->size()));
    if (m->size())
        std::memcpy(buffer, m->data(), static_cast<size_t>(m->size()));
    return 0;
}

template <class I>
int MultiFrameBase<I>::setMetaDataRaw(const char* name, const void* data, size_t size)
{
    if (!data)
        return logError(-1005, "data cannot be NULL");
    MetaData* m = findMeta(name);
    if (!m)
        return logError(-1016, "Frame metaData with name %s not found.", name ? name : "");
    m->replaceData(data, size);
    return 0;
}

// The type code is not checked: an item of 8 bytes or more gives its first 8 bytes as a double.
// memcpy avoids any demand on the alignment of the stored bytes.
template <class I>
double MultiFrameBase<I>::metaDouble(const char* name) const
{
    MetaData* m = findMeta(name);
    double v = 0.0;
    if (m && m->data() && m->size() >= sizeof(double))
        std::memcpy(&v, m->data(), sizeof(v));
    return v;
}

template <class I>
int MultiFrameBase<I>::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    reportError(code, text);
    return code;
}

template <class I>
void MultiFrameBase<I>::reportError(int code, const std::string& text) const
{
    if (code <= 0)
        mHostLog.deliver(code < 0 ? 1 : 2, text);
}

template <class I>
int MultiFrameBase<I>::saveMetas(const std::string& path, const std::map<std::string, MetaData*>& items) const
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
    if (!f)
        return logError(-1010, "Cannot open filei %s.", path.c_str());
    std::fputs("[File Meta Data]\n", f.get());
    for (const auto& item : items) {
        // The limit is inclusive: an item of 999 bytes is written, one of 1000 is skipped without
        // an error.
        if (!item.second || item.second->size() > INFO_ITEM_LIMIT)
            continue;
        std::fprintf(f.get(), "%s:%s\n", item.first.c_str(), metaDataText(item.second).c_str());
    }
    std::fputs("\n", f.get());
    return 0;
}

template <class I>
int MultiFrameBase<I>::saveDataMetas(const std::string& path, const rv::IData* data) const
{
    std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "w"));
    if (!f)
        return logError(-1010, "Cannot open filei %s.", path.c_str());
    std::fputs("[File Meta Data]\n", f.get());
    // Without a data object the file still gets its section line and the closing empty line.
    if (data) {
        for (const std::string& name : data->metaDataNames()) {
            const rv::IMetaData* m = data->metaData(name.c_str());
            if (!m || m->size() > INFO_ITEM_LIMIT)
                continue;
            std::fprintf(f.get(), "%s:%s\n", name.c_str(), metaDataText(m).c_str());
        }
    }
    std::fputs("\n", f.get());
    return 0;
}

template class MultiFrameBase<rv::IData>;
template class MultiFrameBase<rv::IMultiMpxFrame>;
