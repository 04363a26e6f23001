// Buffer<T>: an owned, resizable array of one element type.
#ifndef RV_BUFFER_H
#define RV_BUFFER_H

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

template <typename T>
class Buffer {
public:
    // count elements (none for 0). alwaysRealloc: every change of the size
    // frees the array and allocates exactly the new size; otherwise shrinking
    // and growing back within the capacity keep the storage.
    explicit Buffer(size_t count = 0, bool alwaysRealloc = false)
        : mData(count > 0 ? new T[count] : nullptr), mSize(count), mCapacity(count),
          mAlwaysRealloc(alwaysRealloc) {}

    ~Buffer() { delete[] mData; }

    Buffer(const Buffer& other) : Buffer(0, other.mAlwaysRealloc) { assignData(other.mData, other.mSize); }
    Buffer& operator=(const Buffer& other) {
        if (this != &other) {
            mAlwaysRealloc = other.mAlwaysRealloc;
            assignData(other.mData, other.mSize);
        }
        return *this;
    }
    Buffer(Buffer&& other) noexcept : Buffer(0, other.mAlwaysRealloc) { exchangeBuffers(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            clear();
            exchangeBuffers(other);
        }
        return *this;
    }

    // Sets the size to n. The contents stay only when no reallocation happens;
    // new plain elements are not initialised.
    void reinit(size_t n) {
        if (n == mSize)
            return;
        if (n <= mCapacity && !mAlwaysRealloc) {
            mSize = n;
            return;
        }
        T* fresh = new T[n];  // may throw; the old array is kept until this succeeds
        delete[] mData;
        mData = fresh;
        mSize = mCapacity = n;
    }
    void reinit(size_t n, T value) {
        reinit(n);
        setVal(value);
    }

    void setVal(T value) {
        if (mData)
            std::fill(mData, mData + mSize, value);
    }
    void zero() {
        if (mData && mSize)
            std::memset(static_cast<void*>(mData), 0, mSize * sizeof(T));
    }
    void clear() {
        delete[] mData;
        mData = nullptr;
        mSize = mCapacity = 0;
    }

    // Resizes to n (as reinit) when n differs from the size, then copies n
    // elements from src. src may point into this buffer's own storage.
    template <typename U>
    void assignData(const U* src, size_t n) {
        if (!src) {
            reinit(n);
            return;
        }
        if (overlapsOwn(src, n)) {
            if (n == mSize || (n <= mCapacity && !mAlwaysRealloc)) {
                // storage stays: copy within it (source and target may overlap)
                if (std::is_same<T, U>::value && std::is_trivially_copyable<T>::value) {
                    if (static_cast<const void*>(src) != static_cast<const void*>(mData))
                        std::memmove(static_cast<void*>(mData), static_cast<const void*>(src), n * sizeof(T));
                    mSize = n;
                    return;
                }
            }
            std::vector<T> copy(n);
            for (size_t i = 0; i < n; ++i)
                copy[i] = static_cast<T>(src[i]);
            reinit(n);
            std::copy(copy.begin(), copy.end(), mData);
            return;
        }
        reinit(n);
        if (n == 0)
            return;
        // src lies outside the storage reinit may have freed (checked above);
        // GCC cannot see that once the caller is inlined.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
        if (std::is_same<T, U>::value && std::is_trivially_copyable<T>::value)
            std::memcpy(static_cast<void*>(mData), static_cast<const void*>(src), n * sizeof(T));
        else
            for (size_t i = 0; i < n; ++i)
                mData[i] = static_cast<T>(src[i]);
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    }

    // Swaps array, size, capacity and flag with the other buffer; nothing is copied.
    void exchangeBuffers(Buffer& other) noexcept {
        std::swap(mData, other.mData);
        std::swap(mSize, other.mSize);
        std::swap(mCapacity, other.mCapacity);
        std::swap(mAlwaysRealloc, other.mAlwaysRealloc);
    }

    void set(size_t i, T value) {
        assert(i < mSize);
        mData[i] = value;
    }
    T get(size_t i) const {
        assert(i < mSize);
        return mData[i];
    }

    T* data() { return mData; }
    const T* data() const { return mData; }
    operator T*() { return mData; }
    operator const T*() const { return mData; }

    size_t size() const { return mSize; }
    size_t byteSize() const { return mSize * sizeof(T); }
    size_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }
    bool alwaysRealloc() const { return mAlwaysRealloc; }

private:
    template <typename U>
    bool overlapsOwn(const U* src, size_t n) const {
        if (!mData || mCapacity == 0 || n == 0)
            return false;
        std::less<const void*> lt;
        const void* s0 = static_cast<const void*>(src);
        const void* s1 = static_cast<const void*>(src + n);
        const void* d0 = static_cast<const void*>(mData);
        const void* d1 = static_cast<const void*>(mData + mCapacity);
        return lt(s0, d1) && lt(d0, s1);
    }

    T* mData;
    size_t mSize;
    size_t mCapacity;
    bool mAlwaysRealloc;
};

#endif
