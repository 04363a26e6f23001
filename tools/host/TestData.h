// The data-object part (rv::IData) shared by the test host's frames and
// multi-frames: reference count, lock, data id, metadata items, device, the
// events passed on to the object, and destroy counting.
#ifndef RV_TESTHOST_TESTDATA_H
#define RV_TESTHOST_TESTDATA_H

#include "runtime/ThreadSyncObject.h"
#include "rv/IData.h"
#include "rv/IHwDev.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Counters of the data objects one data manager made.
struct TestDataStats {
    std::atomic<u64> framesCreated{0};
    std::atomic<u64> framesDeleted{0};
    std::atomic<u64> multiFramesCreated{0};
    std::atomic<u64> multiFramesDeleted{0};
    std::atomic<u64> destroyCalls{0}; // every destroy() of a frame or multi-frame
    std::atomic<u64> rawFilesCreated{0};
    std::atomic<u64> rawFilesReleased{0};
};

// One metadata item; the value is an owned copy.
class TestMetaData : public rv::IMetaData {
public:
    TestMetaData(const char* name, const char* desc, u8 type, const void* data, size_t size)
        : mName(name ? name : ""), mDesc(desc ? desc : ""), mType(type)
    {
        setValue(data, size);
    }
    const char* name() const override { return mName.c_str(); }
    const char* desc() const override { return mDesc.c_str(); }
    u8 type() const override { return mType; }
    u64 size() const override { return mValue.size(); }
    void* data() const override { return mValue.empty() ? nullptr : const_cast<u8*>(mValue.data()); }
    void copy(const rv::IMetaData* other) override
    {
        if (!other || other == this)
            return;
        mName = other->name() ? other->name() : "";
        mDesc = other->desc() ? other->desc() : "";
        mType = other->type();
        setValue(other->data(), static_cast<size_t>(other->size()));
    }
    void setValue(const void* data, size_t size)
    {
        const u8* p = static_cast<const u8*>(data);
        if (p && size)
            mValue.assign(p, p + size);
        else
            mValue.clear();
    }

private:
    std::string mName;
    std::string mDesc;
    u8 mType;
    std::vector<u8> mValue;
};

template <class I>
class TestDataBase : public I {
public:
    TestDataBase(u32 format, std::shared_ptr<TestDataStats> stats) : mFormat(format), mStats(std::move(stats)) {}
    virtual ~TestDataBase() {}

    u32 dataFormat() const override { return mFormat; }
    u32 dataFormatUID() const override { return mFormat; }
    bool canCastToDataFormat(u32 format) const override { return format == mFormat; }
    int lock(u32 timeoutMs) override { return mSync.lock(timeoutMs) ? 0 : rv::ERR_LOCK; }
    int unlock() override { return mSync.unlock() ? 0 : rv::ERR_UNLOCK; }
    bool isLocked() const override { return mSync.isLocked(); }
    void incRefCount() override { ++mRefCount; }
    int decRefCount() override { return --mRefCount; }
    int refCount() const override { return mRefCount.load(); }
    u32 dataID() const override { return mDataID; }
    int setDataID(u32 id) override
    {
        mDataID = id;
        return 0;
    }
    int load(const char*, u64) override { return rv::ERR_NOT_SUPPORTED; }
    int save(const char*, u32, u32) override { return rv::ERR_NOT_SUPPORTED; }

    u32 metaDataCount() const override
    {
        std::lock_guard<std::mutex> lock(mMetaMutex);
        return static_cast<u32>(mMeta.size());
    }
    int metaDataNamesList(rv::IStrList* names) const override
    {
        if (!names)
            return rv::ERR_INVALID_ARG;
        std::lock_guard<std::mutex> lock(mMetaMutex);
        for (const auto& m : mMeta)
            names->add(m.first.c_str());
        return 0;
    }
    bool hasMetaData(const char* name) const override { return metaData(name) != nullptr; }
    rv::IMetaData* metaData(const char* name) const override
    {
        if (!name)
            return nullptr;
        std::lock_guard<std::mutex> lock(mMetaMutex);
        auto it = mMeta.find(name);
        return it == mMeta.end() ? nullptr : it->second.get();
    }
    // An item of the same name is replaced.
    int addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size) override
    {
        if (!name || !*name || (!data && size))
            return rv::ERR_INVALID_ARG;
        std::lock_guard<std::mutex> lock(mMetaMutex);
        mMeta[name].reset(new TestMetaData(name, desc, type, data, size));
        return 0;
    }
    int removeMetaData(const char* name) override
    {
        std::lock_guard<std::mutex> lock(mMetaMutex);
        return name && mMeta.erase(name) ? 0 : rv::ERR_METADATA_NOT_FOUND;
    }
    int removeAllMetaData() override
    {
        std::lock_guard<std::mutex> lock(mMetaMutex);
        mMeta.clear();
        return 0;
    }
    // Copies the item's value; the buffer must hold all of it.
    int metaDataRaw(const char* name, void* buffer, size_t size) const override
    {
        rv::IMetaData* m = metaData(name);
        if (!m)
            return rv::ERR_METADATA_NOT_FOUND;
        if (m->size() && (!buffer || size < m->size()))
            return rv::ERR_BUFFER;
        if (m->size())
            std::memcpy(buffer, m->data(), static_cast<size_t>(m->size()));
        return 0;
    }
    int setMetaDataRaw(const char* name, const void* data, size_t size) override
    {
        if (!data && size)
            return rv::ERR_INVALID_ARG;
        std::lock_guard<std::mutex> lock(mMetaMutex);
        auto it = name ? mMeta.find(name) : mMeta.end();
        if (it == mMeta.end())
            return rv::ERR_METADATA_NOT_FOUND;
        it->second->setValue(data, size);
        return 0;
    }

    rv::IDev* device() const override { return mDevice; }
    void setDevice(rv::IDev* dev) override { mDevice = dev; }
    void onEvent(int event) override
    {
        std::lock_guard<std::mutex> lock(mMetaMutex);
        mEvents.push_back(event);
    }
    // Lowers the reference count; the last reference deletes the object (0).
    int destroy() override
    {
        if (mStats)
            ++mStats->destroyCalls;
        int left = --mRefCount;
        if (left > 0)
            return left;
        delete this;
        return 0;
    }

    // The events passed on with onEvent.
    std::vector<int> events() const
    {
        std::lock_guard<std::mutex> lock(mMetaMutex);
        return mEvents;
    }
    // A metadata value read as T (T() when absent or too small).
    template <typename T>
    T metaValue(const char* name) const
    {
        T v = T();
        rv::IMetaData* m = metaData(name);
        if (m && m->size() >= sizeof(T))
            std::memcpy(&v, m->data(), sizeof(T));
        return v;
    }

protected:
    const std::shared_ptr<TestDataStats>& stats() const { return mStats; }

private:
    u32 mFormat;
    std::shared_ptr<TestDataStats> mStats;
    ThreadSyncObject mSync;
    std::atomic<int> mRefCount{1};
    u32 mDataID = 0;
    rv::IDev* mDevice = nullptr;
    mutable std::mutex mMetaMutex;
    std::map<std::string, std::unique_ptr<TestMetaData>> mMeta;
    std::vector<int> mEvents;
};

#endif // RV_TESTHOST_TESTDATA_H
