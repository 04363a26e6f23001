// Decoding of the TDI stream of the brastel Medipix3 board: one chip row per
// row exposure, the rows of n channels read at once. A row is 3n + 9 header
// bytes, the row's bit planes (bytes of the n channels interleaved) and
// trailing bytes up to the row length R = (readBits / 8) x n + 18; with
// both counters a row holds counter 1's row, then 3n bytes and counter 0's
// row, 2R - 9 bytes in all.
#ifndef BRASTEL_MPX3_MPX3TDI_H
#define BRASTEL_MPX3_MPX3TDI_H

#include "rv/rvtypes.h"

#include <cstddef>

namespace HwBrastel {

// Bytes of one TDI row: readBits of one chip's one-row read-out, n channels.
inline size_t mpx3TdiRowBytes(size_t readBits, int channels, bool bothCounters)
{
    size_t r = (readBits / 8) * static_cast<size_t>(channels) + 18;
    return bothCounters ? 2 * r - 9 : r;
}

// Decodes 256 rows of rowBytes each (mpx3TdiRowBytes) into the n chips'
// pixels at out (65536 each, ORed in). depth: counter bits (24 reads 12
// planes twice, the second into bits 12 and up); counter 2: both counters
// at the depth's planes, counter 1 into bits 16 and up; else lowHalf chooses bit 0 or bit 16.
void deserializeMpx3Tdi(const u8* stream, u32* out, size_t depth, u8 columnBlockSelect, u8 columnBlock,
                        u8 widthCode, int counter, bool lowHalf, int channels, size_t rowBytes);

} // namespace HwBrastel

#endif // BRASTEL_MPX3_MPX3TDI_H
