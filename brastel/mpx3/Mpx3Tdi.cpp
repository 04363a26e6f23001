#include "mpx3/Mpx3Tdi.h"

namespace HwBrastel {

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
        planes = 12, passes = 512, shift = 16;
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
        for (unsigned p = planes; p-- > 0;) {
            const u32 bit = 1u << (p + s);
            for (size_t j = 0; j < planeBytes; j++) {
                for (size_t k = 0; k < n; k++) {
                    u8 byte = stream[pos++];
                    if (!byte)
                        continue;
                    u32* dst = out + k * 65536 + size_t(row) * 256 + 255 - 8 * j - m;
                    for (unsigned l = 0; l < 8; l++)
                        if (byte & (0x80u >> l))
                            *(dst - l) |= bit;
                }
            }
        }
    }
}

} // namespace HwBrastel
