// Value-type interfaces through which the host and the libraries exchange
// strings, string lists, pointer lists and views of data buffers, and the
// concrete classes the libraries use for them.
//
// Whichever side asks for data creates a concrete object, passes its
// interface to the other side, which fills it through the virtual
// operations, and then reads it. Both sides rely only on the order of the
// virtual operations. The interfaces have no virtual destructor: objects that
// cross the boundary are never deleted by the other side.
#ifndef RV_VALUES_H
#define RV_VALUES_H

#include "rv/rvtypes.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace rv {

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

class IString
{
public:
    virtual void set(const char* text) = 0;
    virtual const char* get() const = 0;

    // A copy of the text (empty for a null text).
    operator std::string() const
    {
        const char* t = get();
        return t ? std::string(t) : std::string();
    }
};

class IStrList
{
public:
    virtual u32 size() const = 0;
    virtual const char* get(unsigned int index) const = 0;
    virtual void add(const char* text) = 0;
    virtual void insert(int index, const char* text) = 0;
    virtual int erase(unsigned int index) = 0;
    virtual void clear() = 0;

    // All items as string copies (a null item gives the empty string).
    std::vector<std::string> vect() const
    {
        std::vector<std::string> out;
        u32 n = size();
        out.reserve(n);
        for (u32 i = 0; i < n; i++) {
            const char* t = get(i);
            out.push_back(t ? std::string(t) : std::string());
        }
        return out;
    }
};

template <typename T>
class IPtrList
{
public:
    virtual u32 size() const = 0;
    virtual T get(unsigned int index) const = 0;
    virtual void add(T item) = 0;
    virtual void insert(int index, T item) = 0;
    virtual int erase(unsigned int index) = 0;
    virtual void clear() = 0;

    // All items in list order; an empty list calls no get.
    std::vector<T> vect() const
    {
        std::vector<T> out;
        u32 n = size();
        out.reserve(n);
        for (u32 i = 0; i < n; i++)
            out.push_back(get(i));
        return out;
    }
    operator std::vector<T>() const { return vect(); }
};

// Non-owning view of a byte buffer.
class IRefByteBuff
{
public:
    virtual size_t size() const = 0;     // element count
    virtual size_t byteSize() const = 0; // bytes
    virtual unsigned char* dataByte() = 0;
    virtual void setByte(const unsigned char* data, size_t bytes) = 0;
};

// Non-owning typed view of a data buffer.
template <typename T>
class IRefDataBuff : public IRefByteBuff
{
public:
    virtual T* data() = 0;
    virtual const T* data() const = 0;
    virtual void set(T* data, size_t count) = 0;

    operator T*() { return data(); }
};

// Owning byte buffer (the host's, or rv::ByteBuff below).
class IByteBuff
{
public:
    virtual size_t size() const = 0;           // bytes held
    virtual void clear() = 0;                  // frees the bytes
    virtual unsigned char* data() = 0;         // address of the bytes
    virtual int resize(size_t bytes) = 0;      // 0 on success
};

// ---------------------------------------------------------------------------
// Concrete classes
// ---------------------------------------------------------------------------

namespace detail {

// Inserts item before index, an index outside 0..size() taken as the nearest end.
template <typename V, typename T>
void insertClamped(V& items, int index, T&& item)
{
    size_t pos = index < 0 ? 0 : static_cast<size_t>(index);
    if (pos > items.size())
        pos = items.size();
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos), std::forward<T>(item));
}

// Removes item index; -1 when there is none.
template <typename V>
int eraseChecked(V& items, unsigned int index)
{
    if (index >= items.size())
        return -1;
    items.erase(items.begin() + index);
    return 0;
}

} // namespace detail

class String : public IString
{
public:
    String() {}
    explicit String(const char* text) : mText(text ? text : "") {}
    void set(const char* text) override { mText = text ? text : ""; }
    const char* get() const override { return mText.c_str(); }
    const std::string& str() const { return mText; }

private:
    std::string mText;
};

class StrList : public IStrList
{
public:
    StrList() {}
    virtual ~StrList() {}
    u32 size() const override { return static_cast<u32>(mItems.size()); }
    // An index at or beyond the size gives the empty text.
    const char* get(unsigned int index) const override
    {
        return index < mItems.size() ? mItems[index].c_str() : "";
    }
    void add(const char* text) override { mItems.push_back(text ? text : ""); }
    // An index outside 0..size() is taken as the nearest end.
    void insert(int index, const char* text) override
    {
        detail::insertClamped(mItems, index, std::string(text ? text : ""));
    }
    int erase(unsigned int index) override { return detail::eraseChecked(mItems, index); }
    void clear() override { mItems.clear(); }
    const std::vector<std::string>& items() const { return mItems; }

private:
    std::vector<std::string> mItems;
};

template <typename T>
class PtrList : public IPtrList<T>
{
public:
    PtrList() {}
    virtual ~PtrList() {}
    u32 size() const override { return static_cast<u32>(mItems.size()); }
    // An index at or beyond the size gives a null item.
    T get(unsigned int index) const override { return index < mItems.size() ? mItems[index] : T(); }
    void add(T item) override { mItems.push_back(item); }
    // An index outside 0..size() is taken as the nearest end.
    void insert(int index, T item) override { detail::insertClamped(mItems, index, item); }
    int erase(unsigned int index) override { return detail::eraseChecked(mItems, index); }
    void clear() override { mItems.clear(); }
    const std::vector<T>& items() const { return mItems; }

private:
    std::vector<T> mItems;
};

// Non-owning view: points into memory that belongs to whoever filled it.
template <typename T>
class RefDataBuff : public IRefDataBuff<T>
{
public:
    RefDataBuff() {}
    virtual ~RefDataBuff() {}
    size_t size() const override { return mCount; }
    size_t byteSize() const override { return mCount * sizeof(T); }
    unsigned char* dataByte() override { return reinterpret_cast<unsigned char*>(mData); }
    // The element count is bytes / sizeof(T), rounded down.
    void setByte(const unsigned char* data, size_t bytes) override
    {
        mData = reinterpret_cast<T*>(const_cast<unsigned char*>(data));
        mCount = bytes / sizeof(T);
    }
    T* data() override { return mData; }
    const T* data() const override { return mData; }
    void set(T* data, size_t count) override
    {
        mData = data;
        mCount = count;
    }

private:
    size_t mCount = 0;
    T* mData = nullptr;
};

// Owning byte buffer.
class ByteBuff : public IByteBuff
{
public:
    ByteBuff() {}
    virtual ~ByteBuff() {}
    size_t size() const override { return mBytes.size(); }
    void clear() override { std::vector<unsigned char>().swap(mBytes); }
    unsigned char* data() override { return mBytes.empty() ? nullptr : mBytes.data(); }
    int resize(size_t bytes) override
    {
        mBytes.resize(bytes);
        return 0;
    }

private:
    std::vector<unsigned char> mBytes;
};

// Scope owner of a host object that is released through its own release()
// operation (in this system a host raw-data file). The owner count lives on
// the heap; when the last owner lets go the object is released.
template <typename T>
class SharedPtr
{
public:
    explicit SharedPtr(T* object = nullptr) : mObject(object), mCount(object ? new u32(1) : nullptr) {}
    SharedPtr(const SharedPtr& other) : mObject(other.mObject), mCount(other.mCount)
    {
        if (mCount)
            ++*mCount;
    }
    SharedPtr& operator=(const SharedPtr& other)
    {
        if (this != &other) {
            clear();
            mObject = other.mObject;
            mCount = other.mCount;
            if (mCount)
                ++*mCount;
        }
        return *this;
    }
    ~SharedPtr() { clear(); }

    T* get() const { return mCount ? mObject : nullptr; }
    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

    void clear()
    {
        if (mCount) {
            if (*mCount == 1 && mObject)
                mObject->release();
            if (--*mCount == 0)
                delete mCount;
        }
        mObject = nullptr;
        mCount = nullptr;
    }

private:
    T* mObject;
    u32* mCount;
};

} // namespace rv

#endif // RV_VALUES_H
