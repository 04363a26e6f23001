// The TDI decoder against streams built from the row layout: rows of every
// channel count lie a whole row length apart, both counters of a row
// follow each other.
#include "mpx3/Mpx3Tdi.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

u32 valueOf(size_t chip, size_t row, size_t col) { return static_cast<u32>((chip * 977 + row * 31 + col * 7) & 0xFFF); }

// Puts 12 planes of a row of each chip at `at`: the header 3n (+ 9) is the
// caller's, bytes of the channels interleaved, column 255 first.
void putRow(std::vector<u8>& s, size_t at, size_t n, size_t row, u32 xorMask)
{
    for (size_t k = 0; k < n; k++)
        for (size_t col = 0; col < 256; col++) {
            const u32 v = valueOf(k, row, col) ^ xorMask;
            const size_t j = (255 - col) / 8, bit = (255 - col) % 8;
            for (unsigned p = 0; p < 12; p++)
                if (v >> p & 1)
                    s[at + ((11 - p) * 32 + j) * n + k] |= static_cast<u8>(0x80 >> bit);
        }
}

TEST(BrastelMpx3Tdi, RowsFollowTheRowLength)
{
    const size_t readBits = 256 * 12 + 34;
    for (size_t n : {1u, 2u, 3u, 5u}) {
        for (bool both : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (both ? " both counters" : ""));
            const size_t r = (readBits / 8) * n + 18;
            const size_t rowBytes = HwBrastel::mpx3TdiRowBytes(readBits, static_cast<int>(n), both);
            EXPECT_EQ(both ? 2 * r - 9 : r, rowBytes);
            std::vector<u8> stream(256 * rowBytes, 0);
            for (size_t row = 0; row < 256; row++) {
                putRow(stream, row * rowBytes + 3 * n + 9, n, row, both ? 0xABC : 0);
                if (both)
                    putRow(stream, row * rowBytes + r + 3 * n, n, row, 0);
            }
            std::vector<u32> out(n * 65536, 0);
            HwBrastel::deserializeMpx3Tdi(stream.data(), out.data(), 12, 0, 0, 0, both ? 2 : 0, true,
                                          static_cast<int>(n), rowBytes);
            size_t wrong = 0;
            for (size_t k = 0; k < n; k++)
                for (size_t row = 0; row < 256; row++)
                    for (size_t col = 0; col < 256; col++) {
                        u32 v = valueOf(k, row, col);
                        u32 expect = both ? ((v ^ 0xABC) << 16 | v) : v;
                        wrong += out[k * 65536 + row * 256 + col] != expect;
                    }
            EXPECT_EQ(0u, wrong);
        }
    }
}

} // namespace
