// The TDI decoder against streams built from the row layout: rows of every
// channel count lie a whole row length apart, both counters of a row
// follow each other.
#include "mpx3/Mpx3Tdi.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

u32 valueOf(size_t chip, size_t row, size_t col, unsigned planes)
{
    return static_cast<u32>((chip * 977 + row * 31 + col * 7) & ((1u << planes) - 1));
}

// Puts the planes of a row of each chip at `at` (the highest plane first):
// the header 3n (+ 9) is the caller's, bytes of the channels interleaved,
// column 255 first.
void putRow(std::vector<u8>& s, size_t at, size_t n, size_t row, u32 xorMask, unsigned planes)
{
    for (size_t k = 0; k < n; k++)
        for (size_t col = 0; col < 256; col++) {
            const u32 v = valueOf(k, row, col, planes) ^ (xorMask & ((1u << planes) - 1));
            const size_t j = (255 - col) / 8, bit = (255 - col) % 8;
            for (unsigned p = 0; p < planes; p++)
                if (v >> p & 1)
                    s.at(at + ((planes - 1 - p) * 32 + j) * n + k) |= static_cast<u8>(0x80 >> bit);
        }
}

TEST(BrastelMpx3Tdi, RowsFollowTheRowLength)
{
    // the stream is exactly 256 rows long: a decoder reading more planes
    // than the depth has runs past each row and past the stream's end
    for (unsigned depth : {1u, 6u, 12u}) {
        const size_t readBits = 256 * depth + 34;
        for (size_t n : {1u, 2u, 3u, 5u}) {
            for (bool both : {false, true}) {
                SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(n) + (both ? " both counters" : ""));
                const size_t r = (readBits / 8) * n + 18;
                const size_t rowBytes = HwBrastel::mpx3TdiRowBytes(readBits, static_cast<int>(n), both);
                EXPECT_EQ(both ? 2 * r - 9 : r, rowBytes);
                std::vector<u8> stream(256 * rowBytes, 0);
                for (size_t row = 0; row < 256; row++) {
                    putRow(stream, row * rowBytes + 3 * n + 9, n, row, both ? 0xABC : 0, depth);
                    if (both)
                        putRow(stream, row * rowBytes + r + 3 * n, n, row, 0, depth);
                }
                std::vector<u32> out(n * 65536, 0);
                HwBrastel::deserializeMpx3Tdi(stream.data(), out.data(), depth, 0, 0, 0, both ? 2 : 0, true,
                                              static_cast<int>(n), rowBytes);
                const u32 mask = (1u << depth) - 1;
                size_t wrong = 0;
                for (size_t k = 0; k < n; k++)
                    for (size_t row = 0; row < 256; row++)
                        for (size_t col = 0; col < 256; col++) {
                            u32 v = valueOf(k, row, col, depth);
                            u32 expect = both ? (((v ^ 0xABC) & mask) << 16 | v) : v;
                            wrong += out[k * 65536 + row * 256 + col] != expect;
                        }
                EXPECT_EQ(0u, wrong);
            }
        }
    }
}

} // namespace
