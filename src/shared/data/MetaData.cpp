/*
 * Keeps one metadata value in a malloc'd byte buffer next to its name, description and type code,
 * and derives an element count and a text form from them. Apart from a buffer taken over by the
 * constructor, a new value goes through assign, which swaps the buffer and sets mSize to match.
 * The destructor frees the buffer, so no two items may share one.
 */
#include "data/MetaData.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "data/DataUtils.h"

MetaData::MetaData(const char* name, const char* desc, _DataType type, const void* data, size_t size,
                   bool keepPointer)
    : mName(name ? name : ""), mDesc(desc ? desc : ""), mType(type), mSize(0), mData(nullptr)
{
    if (keepPointer) {
        mData = static_cast<unsigned char*>(const_cast<void*>(data));
        mSize = data ? size : 0;
    } else {
        assign(data, size);
    }
}

// mData has to be null before copy runs, because assign frees the old value.
MetaData::MetaData(const MetaData& other) : mType(0), mSize(0), mData(nullptr)
{
    copy(&other);
}

MetaData& MetaData::operator=(const MetaData& other)
{
    copy(&other);
    return *this;
}

MetaData::~MetaData()
{
    free(mData);
}

void MetaData::assign(const void* data, size_t size)
{
    // The new value is made before the old one goes: `data` may point into it.
    unsigned char* value = static_cast<unsigned char*>(malloc(size ? size : 1));
    // Even a size of 0 requests one byte, so null here means a failed allocation and not an empty
    // value.
    if (value) {
        if (data)
            memcpy(value, data, size);
        else
            memset(value, 0, size);
    }
    free(mData);
    mData = value;
    mSize = value ? size : 0;
}

void MetaData::copy(const rv::IMetaData* other)
{
    if (!other || other == this)
        return;
    mName = other->name() ? other->name() : "";
    mDesc = other->desc() ? other->desc() : "";
    mType = other->type();
    assign(other->data(), static_cast<size_t>(other->size()));
}

void MetaData::replaceData(const void* data, size_t size)
{
    assign(data, size);
}

size_t MetaData::count() const
{
    size_t elem = rv::dataTypeSize(mType);
    if (elem == 0)
        return 0;
    // Text counts its bytes. For other types the division drops an incomplete last element: 10
    // bytes of 4-byte elements give 2.
    if (mType == DT_CHAR || mType == DT_STRING)
        return static_cast<size_t>(mSize);
    return static_cast<size_t>(mSize) / elem;
}

std::string MetaData::toString(bool fixedFormat) const
{
    if (!mData)
        return std::string();
    // A number takes at most 32 characters with its blank, but a floating
    // value in fixed notation up to 330.
    size_t perElement = fixedFormat && (mType == DT_FLOAT || mType == DT_DOUBLE) ? 330 : 32;
    // getStringFromData cuts what does not fit, so the room must cover the longest text plus the
    // terminator: three i32 values get 3 * 32 + 1 = 97 bytes.
    size_t room = mType == DT_CHAR || mType == DT_STRING ? static_cast<size_t>(mSize) + 1 : count() * perElement + 1;
    std::vector<char> text(room, 0);
    getStringFromData(static_cast<_DataType>(mType), mData, count(), text.data(), text.size(), fixedFormat);
    return std::string(text.data());
}
