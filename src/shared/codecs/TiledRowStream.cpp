#include "codecs/TiledRowStream.h"

namespace {

const size_t CHIP_PIXELS = 65536;
const size_t ROW_WORDS = 256;
const size_t HEADER_WORDS = 4;

// Offsets in bytes of the blocks of a burst.
const size_t ROW0_LOW = 8;
const size_t ROW0_HIGH = 655376;
const size_t ROW1_SINGLE = 655368;
const size_t ROW1_LOW = 1310736;
const size_t ROW1_HIGH = 1966104;

inline u32 word(const u8* p) { return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8); }

inline unsigned counterShift(size_t bits) { return bits == 24 ? 12 : 16; }

// Place (output chip) of each of the five chips, -1 for a disabled one.
inline void places(size_t mask, int place[TILED_ROW_CHIPS])
{
    int next = 0;
    for (size_t k = 0; k < TILED_ROW_CHIPS; ++k)
        place[k] = (mask >> k) & 1 ? next++ : -1;
}

inline size_t enabledChips(size_t mask)
{
    size_t n = 0;
    for (size_t k = 0; k < TILED_ROW_CHIPS; ++k)
        n += (mask >> k) & 1;
    return n;
}

} // namespace

size_t matrixStreamSize(size_t rows, bool single, bool tdi)
{
    if (tdi)
        return 256 * TILED_TDI_ROW_WORDS * 2 * (single ? 1 : 2);
    if (single)
        return rows == 2 ? ROW1_SINGLE + TILED_ROW_BYTES : ROW0_LOW + TILED_ROW_BYTES;
    return rows == 2 ? ROW1_HIGH + TILED_ROW_BYTES : ROW0_HIGH + TILED_ROW_BYTES;
}

size_t matrixStreamPixels(size_t chipMasks, size_t rows, bool tdi)
{
    if (!tdi && rows == 2)
        return (TILED_ROW_CHIPS + enabledChips((chipMasks >> 8) & 0x1F)) * CHIP_PIXELS;
    return enabledChips(chipMasks & 0x1F) * CHIP_PIXELS;
}

void deserializeStream(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool low)
{
    int place[TILED_ROW_CHIPS];
    places(chipMask, place);
    const unsigned shift = counterShift(bits);
    const u8* cur = stream;
    for (size_t r = 0; r < 256; ++r) {
        for (size_t k = 0; k < TILED_ROW_CHIPS; ++k, cur += ROW_WORDS * 2) {
            if (place[k] < 0)
                continue;
            u32* out = pixels + static_cast<size_t>(place[k]) * CHIP_PIXELS + r * 256;
            if (low) {
                for (size_t c = 0; c < ROW_WORDS; ++c)
                    out[c] = word(cur + 2 * c);
            } else {
                for (size_t c = 0; c < ROW_WORDS; ++c)
                    out[c] |= word(cur + 2 * c) << shift;
            }
        }
    }
}

void deserializeStreamTDI(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool single, double*)
{
    int place[TILED_ROW_CHIPS];
    places(chipMask, place);
    const unsigned shift = counterShift(bits);
    const size_t highOffset = TILED_TDI_ROW_WORDS * 2;  // bytes from a low word to its high word
    const u8* cur = stream;
    for (size_t r = 0; r < 256; ++r) {
        cur += HEADER_WORDS * 2;
        for (size_t k = 0; k < TILED_ROW_CHIPS; ++k, cur += ROW_WORDS * 2) {
            if (place[k] < 0)
                continue;
            u32* out = pixels + static_cast<size_t>(place[k]) * CHIP_PIXELS + r * 256;
            if (single) {
                for (size_t c = 0; c < ROW_WORDS; ++c)
                    out[c] = word(cur + 2 * c);
            } else {
                for (size_t c = 0; c < ROW_WORDS; ++c)
                    out[c] = (word(cur + highOffset + 2 * c) << shift) | word(cur + 2 * c);
            }
        }
        if (!single)
            cur += highOffset;
    }
}

int convertMatrixStream(const u8* stream, u32* pixels, size_t size, size_t chipMasks, size_t bits, size_t rows,
                        bool single, bool tdi, double* rowTimes)
{
    if (!stream || !pixels || size < matrixStreamPixels(chipMasks, rows, tdi))
        return -1004;
    const size_t mask0 = chipMasks & 0xFF;
    const size_t mask1 = chipMasks >> 8;
    u32* second = pixels + TILED_ROW_CHIPS * CHIP_PIXELS;
    if (tdi) {
        deserializeStreamTDI(stream, pixels, mask0, bits, single, rowTimes);
    } else if (single) {
        deserializeStream(stream + ROW0_LOW, pixels, mask0, bits, true);
        if (rows == 2)
            deserializeStream(stream + ROW1_SINGLE, second, mask1, bits, true);
    } else {
        deserializeStream(stream + ROW0_LOW, pixels, mask0, bits, true);
        deserializeStream(stream + ROW0_HIGH, pixels, mask0, bits, false);
        if (rows == 2) {
            deserializeStream(stream + ROW1_LOW, second, mask1, bits, true);
            deserializeStream(stream + ROW1_HIGH, second, mask1, bits, false);
        }
    }
    return 0;
}
