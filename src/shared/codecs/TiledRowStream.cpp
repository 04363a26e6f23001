#include "codecs/TiledRowStream.h"

namespace {

const size_t ROW_CHIP_PIXELS = 65536;
const size_t ROW_WORDS = 256;
const size_t HEADER_WORDS = 4;

// Offsets in bytes of the blocks of a burst.
const size_t ROW0_LOW = 8;
const size_t ROW0_HIGH = 655376;
const size_t ROW1_SINGLE = 655368;
const size_t ROW1_LOW = 1310736;
const size_t ROW1_HIGH = 1966104;

inline u32 word(const u8* p) { return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8); }

// The 256 words of a slot as they are.
inline void copySlot(const u8* cur, u32* out)
{
    for (size_t c = 0; c < ROW_WORDS; ++c)
        out[c] = word(cur + 2 * c);
}

inline unsigned counterShift(size_t bits) { return bits == 24 ? 12 : 16; }

// Place (output chip) of each of the five chips, -1 for a disabled one.
inline void places(size_t mask, int place[TILED_ROW_CHIPS])
{
    int next = 0;
    for (size_t k = 0; k < TILED_ROW_CHIPS; ++k)
        place[k] = (mask >> k) & 1 ? next++ : -1;
}

// Bytes of one TDI record of one counter: the header and one pixel row of
// every chip row read.
inline size_t tdiRecordBytes(size_t rows)
{
    return HEADER_WORDS * 2 + (rows == 2 ? 2 : 1) * TILED_ROW_CHIPS * ROW_WORDS * 2;
}

// Calls put(slot, out) for every present chip of one chip row and every
// matrix row r: the chip's 256 words at slot, its pixels of row r at out.
// Matrix row r's slots start at stream + r x step.
template <class Put>
void eachSlot(const u8* stream, u32* pixels, size_t chipMask, size_t step, Put put)
{
    int place[TILED_ROW_CHIPS];
    places(chipMask, place);
    for (size_t r = 0; r < 256; ++r) {
        const u8* cur = stream + r * step;
        for (size_t k = 0; k < TILED_ROW_CHIPS; ++k, cur += ROW_WORDS * 2)
            if (place[k] >= 0)
                put(cur, pixels + static_cast<size_t>(place[k]) * ROW_CHIP_PIXELS + r * 256);
    }
}

// One chip row of a TDI stream: its slots start `at` bytes into each record
// of `record` bytes; with both counters the high counter's record follows
// the low one's.
void tdiChipRow(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool single, size_t at, size_t record)
{
    const unsigned shift = counterShift(bits);
    if (single) {
        eachSlot(stream + at, pixels, chipMask, record, copySlot);
        return;
    }
    eachSlot(stream + at, pixels, chipMask, 2 * record, [record, shift](const u8* cur, u32* out) {
        for (size_t c = 0; c < ROW_WORDS; ++c)
            out[c] = (word(cur + record + 2 * c) << shift) | word(cur + 2 * c);
    });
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
        return 256 * tdiRecordBytes(rows) * (single ? 1 : 2);
    if (single)
        return rows == 2 ? ROW1_SINGLE + TILED_ROW_BYTES : ROW0_LOW + TILED_ROW_BYTES;
    return rows == 2 ? ROW1_HIGH + TILED_ROW_BYTES : ROW0_HIGH + TILED_ROW_BYTES;
}

size_t matrixStreamPixels(size_t chipMasks, size_t rows, bool)
{
    if (rows == 2)
        return (TILED_ROW_CHIPS + enabledChips((chipMasks >> 8) & 0x1F)) * ROW_CHIP_PIXELS;
    return enabledChips(chipMasks & 0x1F) * ROW_CHIP_PIXELS;
}

void deserializeStream(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool low)
{
    const unsigned shift = counterShift(bits);
    const size_t step = TILED_ROW_CHIPS * ROW_WORDS * 2;
    if (low) {
        eachSlot(stream, pixels, chipMask, step, copySlot);
        return;
    }
    eachSlot(stream, pixels, chipMask, step, [shift](const u8* cur, u32* out) {
        for (size_t c = 0; c < ROW_WORDS; ++c)
            out[c] |= word(cur + 2 * c) << shift;
    });
}

void deserializeStreamTDI(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool single, double*)
{
    tdiChipRow(stream, pixels, chipMask, bits, single, HEADER_WORDS * 2, tdiRecordBytes(1));
}

int convertMatrixStream(const u8* stream, u32* pixels, size_t size, size_t chipMasks, size_t bits, size_t rows,
                        bool single, bool tdi, double*)
{
    if (!stream || !pixels || size < matrixStreamPixels(chipMasks, rows, tdi))
        return -1004;
    const size_t mask0 = chipMasks & 0xFF;
    const size_t mask1 = chipMasks >> 8;
    u32* second = pixels + TILED_ROW_CHIPS * ROW_CHIP_PIXELS;
    if (tdi) {
        const size_t record = tdiRecordBytes(rows);
        tdiChipRow(stream, pixels, mask0, bits, single, HEADER_WORDS * 2, record);
        if (rows == 2)
            tdiChipRow(stream, second, mask1, bits, single, HEADER_WORDS * 2 + TILED_ROW_BYTES / 256, record);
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
