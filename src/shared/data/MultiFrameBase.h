// MultiFrameBase: what the multi-frame data objects (series of multi-chip
// frames held in one object) share: the reference count and destruction
// through the data manager, the data id, the host device, the metadata items
// and their text file, and error reporting through the log callback.
//
// I is the host interface the object implements: rv::IData or
// rv::IMultiMpxFrame (both are instantiated in MultiFrameBase.cpp).
#ifndef RV_MULTIFRAMEBASE_H
#define RV_MULTIFRAMEBASE_H

#include "devices/HostLog.h"
#include "runtime/ThreadSyncObject.h"
#include "rv/IData.h"
#include "rv/rvtypes.h"

#include <map>
#include <string>

class ITarvo;
class MetaData;
namespace rv {
class IDataMgr;
class IMpxFrame;
}

template <class I>
class MultiFrameBase : public I {
public:
    // Items whose value takes more bytes than this stay out of the info file.
    static constexpr size_t INFO_ITEM_LIMIT = 999;

    explicit MultiFrameBase(ITarvo* host);
    virtual ~MultiFrameBase();
    MultiFrameBase(const MultiFrameBase&) = delete;
    MultiFrameBase& operator=(const MultiFrameBase&) = delete;

    bool canCastToDataFormat(u32) const override { return false; }
    int lock(u32) override { return 0; }
    int unlock() override { return 0; }
    bool isLocked() const override { return false; }
    void incRefCount() override;
    // One reference less; the object is destroyed when none is left.
    int decRefCount() override;
    int refCount() const override;
    u32 dataID() const override { return mDataID; }
    int setDataID(u32 id) override
    {
        mDataID = id;
        return 0;
    }
    rv::IDev* device() const override { return mDevice; }
    void onEvent(int) override {}
    // Below two references: tells the data manager and deletes the object
    // (0); otherwise drops one reference (-1). While the device holds the
    // object, a release at the last reference only returns -1: a host that
    // releases once too often cannot delete what the device still uses.
    int destroy() override;
    // The device that fills the object holds it until releaseHold.
    void hold();
    // The device lets go: deletes the object when no other reference is
    // left (a destroy).
    void releaseHold();

    u32 metaDataCount() const override;
    int metaDataNamesList(rv::IStrList* names) const override;
    bool hasMetaData(const char* name) const override;
    rv::IMetaData* metaData(const char* name) const override;
    int addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size) override;
    int removeMetaData(const char* name) override;
    int removeAllMetaData() override;
    int metaDataRaw(const char* name, void* buffer, size_t size) const override;
    int setMetaDataRaw(const char* name, const void* data, size_t size) override;

    void setLogMsgFunc(rv::HwLogMsgFunc func, void* user) { mHostLog.set(func, user); }

    // Writes the metadata file ("[File Meta Data]", one "name:value" line per
    // item of at most INFO_ITEM_LIMIT bytes, an empty line); -1010 when it
    // cannot be opened.
    int saveMetas(const std::string& path, const std::map<std::string, MetaData*>& items) const;
    // The same for the items of any data object, in the order of its names.
    int saveDataMetas(const std::string& path, const rv::IData* data) const;

protected:
    // Formats the message and hands it to reportError; returns code.
    int logError(int code, const char* format, ...) const;
    // Where the messages of logError, the metadata operations' included, go:
    // here the log callback (type 1 for a negative code, 2 for 0; positive
    // codes are not passed on). A multi-frame that reports elsewhere
    // overrides it.
    virtual void reportError(int code, const std::string& text) const;
    // Adds "Acq time" and "Start time" (doubles) to a frame made from the
    // object, then a copy of every own item named otherwise.
    void addFrameMetas(rv::IMpxFrame* frame, double acqTime, double startTime) const;
    // The double at the start of an item's value; 0.0 when absent or short.
    double metaDouble(const char* name) const;
    MetaData* findMeta(const char* name) const;
    const std::map<std::string, MetaData*>& metas() const { return mMetaData; }

    ITarvo* mHost;
    rv::IDataMgr* mDataMgr;
    rv::IDev* mDevice = nullptr;
    mutable ThreadSyncObject mSync; // reference count and the frame counts

private:
    std::map<std::string, MetaData*> mMetaData;
    HostLog mHostLog; // the host's log callback
    u32 mDataID = 0;
    int mRefCount = 1;
    bool mHeld = false; // under mSync
};

#endif // RV_MULTIFRAMEBASE_H
