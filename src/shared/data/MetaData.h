// One named, described, typed metadata item of a data object (frames,
// Timepix3 hit containers, multi-frames). The value buffer always belongs to
// the item and is released with free().
#ifndef RV_METADATA_ITEM_H
#define RV_METADATA_ITEM_H

#include <cstddef>
#include <string>

#include "rv/IData.h"
#include "rv/rvtypes.h"

class MetaData : public rv::IMetaData {
public:
    // keepPointer false: the item allocates `size` bytes and copies them from
    // `data` (zero-filled when data is null). keepPointer true: the item takes
    // over `data`, which must come from malloc.
    MetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size,
             bool keepPointer = false);
    MetaData(const MetaData& other);
    MetaData& operator=(const MetaData& other);
    virtual ~MetaData();

    const char* name() const override { return mName.c_str(); }
    const char* desc() const override { return mDesc.c_str(); }
    u8 type() const override { return static_cast<u8>(mType); }
    u64 size() const override { return mSize; }
    void* data() const override { return mData; }
    // Takes name, description, type, size and a fresh copy of the value of
    // any item; copying an item onto itself changes nothing.
    void copy(const rv::IMetaData* other) override;

    // Replaces the value with a copy of `size` bytes of `data` (zero-filled
    // when data is null). `data` may point into the current value.
    void replaceData(const void* data, size_t size);

    // Number of elements of the value (size / element size of the type; 0 for
    // an invalid type).
    size_t count() const;
    // The value as text (see getStringFromData).
    std::string toString(bool fixedFormat = false) const;

private:
    // Sets the value to a fresh copy; on allocation failure the value is empty.
    void assign(const void* data, size_t size);

    std::string mName;
    std::string mDesc;
    u32 mType;
    u64 mSize;
    unsigned char* mData;
};

#endif // RV_METADATA_ITEM_H
