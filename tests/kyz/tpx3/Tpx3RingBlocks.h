// Writing a raw stream into the kyz Timepix3 ring, block by block, as the
// acquisition thread does: each block filled from the stream, the last one
// padded with filler words.
#ifndef TESTS_KYZ_TPX3RINGBLOCKS_H
#define TESTS_KYZ_TPX3RINGBLOCKS_H

#include "data/Tpx3PixelsRing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Writes block `index` of stream s into dst, a block of the ring, and marks
// it written; false (nothing written) when the stream has no such block.
inline bool writeRingBlock(Tpx3PixelsRing& px, const std::vector<uint8_t>& s, size_t index, unsigned char* dst)
{
    const size_t bs = px.blockSize();
    const size_t pos = index * bs;
    if (pos >= s.size())
        return false;
    const size_t n = std::min(bs, s.size() - pos);
    std::memcpy(dst, s.data() + pos, n);
    for (size_t i = n; i < bs; i += 4) {
        const uint8_t f[4] = {0xFF, 0xFF, 0x00, 0xFF};
        std::memcpy(dst + i, f, 4);
    }
    px.blockWritten();
    return true;
}

// How many blocks of the ring stream s fills.
inline size_t ringBlocksOf(const Tpx3PixelsRing& px, const std::vector<uint8_t>& s)
{
    return (s.size() + px.blockSize() - 1) / px.blockSize();
}

#endif // TESTS_KYZ_TPX3RINGBLOCKS_H
