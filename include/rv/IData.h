// The data-object interface shared by frames, pixel containers and
// multi-frames, and the metadata item interface.
#ifndef RV_IDATA_H
#define RV_IDATA_H

#include "rv/rvtypes.h"
#include "rv/Values.h"

#include <string>
#include <vector>

namespace rv {

class IDev;
class IMpxFrame;

// One named, described, typed metadata item.
class IMetaData
{
public:
    virtual const char* name() const = 0;
    virtual const char* desc() const = 0;
    virtual u8 type() const = 0;   // _DataType code
    virtual u64 size() const = 0;  // bytes of the value
    virtual void* data() const = 0; // the value (never copied)
    // Takes name, description, type, size and a copy of the value of other.
    virtual void copy(const IMetaData* other) = 0;
};

// Data object: 28 virtual slots, in this order.
class IData
{
public:
    virtual u32 dataFormat() const = 0;
    virtual u32 dataFormatUID() const = 0;
    virtual bool canCastToDataFormat(u32 format) const = 0;
    // timeout in milliseconds (0xFFFFFFFF: no limit); 0 on success
    virtual int lock(u32 timeoutMs) = 0;
    virtual int unlock() = 0;
    virtual bool isLocked() const = 0;
    virtual void incRefCount() = 0;
    virtual int decRefCount() = 0;
    virtual int refCount() const = 0;
    virtual u32 dataID() const = 0;
    virtual int setDataID(u32 id) = 0;
    virtual int load(const char* path, u64 index) = 0;
    virtual int save(const char* path, u32 fileType, u32 flags) = 0;
    virtual u32 metaDataCount() const = 0;
    virtual int metaDataNamesList(IStrList* names) const = 0;
    virtual bool hasMetaData(const char* name) const = 0;
    virtual IMetaData* metaData(const char* name) const = 0;
    virtual int addMetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size) = 0;
    virtual int removeMetaData(const char* name) = 0;
    virtual int removeAllMetaData() = 0;
    virtual int metaDataRaw(const char* name, void* buffer, size_t size) const = 0;
    virtual int setMetaDataRaw(const char* name, const void* data, size_t size) = 0;
    virtual u64 frameCount() const = 0;
    // A new host frame made from frame index; the caller owns it.
    virtual IMpxFrame* asIMpxFrame(u64 index) = 0;
    virtual IDev* device() const = 0;
    virtual void setDevice(IDev* dev) = 0;
    // The host passes the device's events on to the data object.
    virtual void onEvent(int event) = 0;
    // Releases the object (or one reference of it); 0 when it was deleted.
    virtual int destroy() = 0;

    // The names of the metadata items.
    std::vector<std::string> metaDataNames() const
    {
        StrList list;
        metaDataNamesList(&list);
        return list.vect();
    }
};

} // namespace rv

#endif // RV_IDATA_H
