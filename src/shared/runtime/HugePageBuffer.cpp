#include "runtime/HugePageBuffer.h"

#include <cstdlib>
#include <sys/mman.h>

void HugePageBuffer::reinit(size_t bytes)
{
    if (bytes == mSize && mData)
        return;
    clear();
    if (bytes == 0)
        return;
    // whole huge pages: the allocation is a multiple of its alignment
    const size_t whole = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    if (whole < bytes)
        return; // past the address space
    void* p = std::aligned_alloc(ALIGNMENT, whole);
    if (!p)
        return;
    // advice only: without huge pages the buffer is the same, only slower to fill
    madvise(p, whole, MADV_HUGEPAGE);
    mData = static_cast<uint8_t*>(p);
    mSize = bytes;
}

void HugePageBuffer::clear()
{
    std::free(mData);
    mData = nullptr;
    mSize = 0;
}
