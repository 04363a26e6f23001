// HugePageBuffer: a large byte array laid on 2-MiB boundaries, which the
// kernel is advised to back with huge pages. Filling a fresh one touches a
// few hundred pages rather than tens of thousands: a start-up that fills a
// buffer of hundreds of megabytes takes a fraction of the time, and a fast
// run over it misses the address cache less. Where the kernel gives no huge
// pages the buffer works the same on ordinary ones.
#ifndef RV_HUGEPAGEBUFFER_H
#define RV_HUGEPAGEBUFFER_H

#include <cstddef>
#include <cstdint>

class HugePageBuffer {
public:
    static constexpr size_t ALIGNMENT = size_t(2) << 20;

    HugePageBuffer() = default;
    ~HugePageBuffer() { clear(); }
    HugePageBuffer(const HugePageBuffer&) = delete;
    HugePageBuffer& operator=(const HugePageBuffer&) = delete;

    // Sets the size to bytes. The storage, and what it holds, stay when the
    // size does not change; otherwise the old storage is let go and fresh
    // storage, of unspecified contents, is taken (none for 0, or when none
    // can be had: data() is then null and the size 0).
    void reinit(size_t bytes);
    void clear();

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }

private:
    uint8_t* mData = nullptr;
    size_t mSize = 0;
};

#endif // RV_HUGEPAGEBUFFER_H
