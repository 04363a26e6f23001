#include "mpx3/Mpx3Tdi.h"

namespace HwBrastel {

namespace {
// Bit i of a byte moved to bit 8i of a 64-bit word.
struct SpreadTable {
    u64 v[256];
    SpreadTable()
    {
        for (unsigned b = 0; b < 256; b++) {
            v[b] = 0;
            for (unsigned i = 0; i < 8; i++)
                if (b & (1u << i))
                    v[b] |= u64(1) << (8 * i);
        }
    }
    u64 operator[](u8 b) const { return v[b]; }
};
const SpreadTable SPREAD;
} // namespace

void deserializeMpx3Tdi(const u8* stream, u32* out, size_t depth, u8 columnBlockSelect, u8 columnBlock,
                        u8 widthCode, int counter, bool lowHalf, int channels, size_t rowBytes)
{
    const size_t n = static_cast<size_t>(channels);
    const size_t planeBytes = widthCode == 0 ? 32 : size_t(16) >> (widthCode - 1);
    unsigned m = 0;
    if (columnBlockSelect) {
        const unsigned cb = 32u * columnBlock;
        m = widthCode == 1 ? (~cb) & 0x80 : widthCode == 2 ? (~cb) & 0xC0 : widthCode == 3 ? 224 - cb : 0;
    }
    unsigned planes, passes, shift;
    if (depth == 24) {
        planes = 12, passes = 512, shift = 12;
    } else if (counter == 2) {
        // both counters at the depth's planes (1, 6 or 12): a row holds no more
        planes = static_cast<unsigned>(depth < 12 ? depth : 12), passes = 512, shift = 16;
    } else {
        planes = static_cast<unsigned>(depth), passes = 256, shift = lowHalf ? 0 : 16;
    }
    const size_t half = (rowBytes + 9) / 2; // a double row: the second pass starts after R bytes
    for (unsigned i = 0; i < passes; i++) {
        const bool two = passes == 512;
        const unsigned row = two ? i / 2 : i;
        const unsigned s = two && (i & 1) ? 0 : shift;
        size_t pos = size_t(row) * rowBytes + 3 * n + 9;
        if (two && (i & 1))
            pos = size_t(row) * rowBytes + half + 3 * n;
        // The planes of one byte position hold the bits of the same eight
        // pixels: gather them (each byte spread to one bit per pixel lane),
        // then write each pixel once.
        const size_t planeStride = planeBytes * n;
        for (size_t j = 0; j < planeBytes; j++) {
            // bit 0x80 >> l of a byte is column 255 - l - 8j - m: the byte's
            // bit i lands on column 248 - 8j - m + i
            u32* base = out + size_t(row) * 256 + 248 - 8 * j - m;
            for (size_t k = 0; k < n; k++, base += 65536) {
                const u8* src = stream + pos + j * n + k;
                u64 low = 0, high = 0; // lanes of planes 0-7 and 8-11
                for (unsigned q = 0; q < planes; q++) {
                    const unsigned p = planes - 1 - q;
                    const u64 spread = SPREAD[src[q * planeStride]];
                    if (p < 8)
                        low |= spread << p;
                    else
                        high |= spread << (p - 8);
                }
                for (unsigned c = 0; c < 8; c++) {
                    const u32 v = static_cast<u32>((low >> (8 * c)) & 0xFF) |
                                  static_cast<u32>((high >> (8 * c)) & 0xFF) << 8;
                    base[c] |= v << s;
                }
            }
        }
    }
}

} // namespace HwBrastel
