/*
 * Turns the bit-plane rows of Medipix3 chips into pixel values and back, converts between counter
 * states and counts, and packs DAC settings into a bit stream. Sizing and deserializing both take
 * the shape of a readout from readWindow, so they agree on rows, planes and width. Deserializing
 * leaves raw counter states in the pixels; convertCountsMpx3 is a separate step on the same
 * buffer, in either direction. Its lookup tables come from stepping a 6-bit and a 12-bit shift
 * register through their full cycles.
 */
#include "Mpx3Stream.h"

#include <algorithm>
#include <cstring>

#include "BitPlanes.h"

// Width in bits of each DAC, which fillMpx3DacStream sends exactly; the 27 widths add up to 8 * 9
// + 17 * 8 + 2 * 9 = 226 bits.
const u8 MPX3RX_DACS_DEPTH[27] = {9, 9, 9, 9, 9, 9, 9, 9,                          // Threshold0-7
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, // Preamp .. TPRef
                                  9, 9};                                            // TPRefA, TPRefB

// A permutation of 0 to 31: entries 0 to 15 map to themselves, 16 and 17 to 30 and 31, and the
// later ones to their index less 2.
const u8 MPX3RX_DACS_SENSE[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  30, 31, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

namespace {

const size_t CHIP_PIXELS = 65536;

struct ReadWindow {
    unsigned planes;   // planes per row
    unsigned shift;    // bit of the pixel that plane 0 sets
    unsigned rows;     // rows read
    unsigned width;    // columns read per row
    unsigned highest;  // first column of every plane (columns go down from it)
};

// False for a depth that does not fit the pixels.
bool readWindow(size_t bits, u8 rowBlockSelect, u8 rowBlock, u8 columnBlockSelect, u8 columnBlock, u8 columnWidth,
                bool low, ReadWindow& w)
{
    // A 24-bit value is read in two passes of 12 planes, which meet at bit 12. At other depths the
    // high counter starts at bit 16, so at most 16 planes fit.
    if (bits == 24) {
        w.planes = 12;
        w.shift = low ? 0 : 12;
    } else {
        if (bits > 16)
            return false;
        w.planes = static_cast<unsigned>(bits);
        w.shift = low ? 0 : 16;
    }
    w.rows = rowBlockSelect ? 1u << (rowBlock & 7) : 256u;
    w.width = 256u >> (columnWidth & 3);
    // Without a block select the window is the rightmost one. A block counts in 32 columns and is
    // rounded down to a multiple of the width: width 64 and block 5 give 160 / 64 * 64 = 128, so
    // highest becomes 191.
    unsigned first = 256 - w.width;
    if (columnBlockSelect)
        first = (32u * (columnBlock & 7)) / w.width * w.width;
    w.highest = first + w.width - 1;
    return true;
}

} // namespace

size_t mpx3StreamSize(size_t bits, u8 rowBlockSelect, u8 rowBlock, u8 columnWidth, int channels)
{
    ReadWindow w;
    // The column block is passed as 0 because it moves the window without changing its size. A
    // full 12-bit frame of one chip takes 256 * 12 * 32 = 98304 bytes.
    if (channels <= 0 || !readWindow(bits, rowBlockSelect, rowBlock, 0, 0, columnWidth, true, w))
        return 0;
    return static_cast<size_t>(w.rows) * w.planes * (w.width / 8) * static_cast<size_t>(channels);
}

size_t mpx3StreamSize(const OMR& omr, int channels)
{
    return mpx3StreamSize(omr.bitsCount(), omr.rowBlockSelect, omr.rowBlock, omr.columnWidth, channels);
}

// Values are ORed into pixels and nothing is cleared, so the bits being read must start at 0; this
// lets a low and a high pass share one buffer. Chip k lands in block k * stride + offset of 65536
// pixels: stride 2 and offset 1 put chips 0 and 1 in blocks 1 and 3. A bad depth or channel count
// gives -1005 before any pixel is touched.
int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                                u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low, int channels,
                                u32 stride, u32 offset)
{
    ReadWindow w;
    if (!readWindow(bits, rowBlockSelect, rowBlock, columnBlockSelect, columnBlock, columnWidth, low, w) ||
        channels <= 0)
        return -1005;
    if (w.planes == 0)
        return 0;
    const size_t planeBytes = w.width / 8;
    const size_t rowBytes = planeBytes * w.planes;
    const size_t chans = static_cast<size_t>(channels);
    const unsigned shift = w.shift;
    const unsigned highest = w.highest;
    u8 gathered[bitplanes::MAX_PLANES * 32];
    for (size_t k = 0; k < chans; ++k) {
        u32* chip = pixels + (static_cast<size_t>(k) * stride + offset) * CHIP_PIXELS;
        for (unsigned r = 0; r < w.rows; ++r) {
            const u8* row;
            if (chans == 1) {
                row = stream + r * rowBytes;
            } else {
                // Channels are interleaved byte by byte: with 4 of them, channel 1 owns bytes 1,
                // 5, 9 and so on. The splitter needs contiguous planes, so the row is collected
                // first.
                const u8* src = stream + k + r * rowBytes * chans;
                for (size_t i = 0; i < rowBytes; ++i)
                    gathered[i] = src[i * chans];
                row = gathered;
            }
            const u8* planes[bitplanes::MAX_PLANES];
            // The most significant plane comes first in the stream, but planes[p] has to carry
            // value bit p, hence the reversed index.
            for (unsigned p = 0; p < w.planes; ++p)
                planes[p] = row + (w.planes - 1 - p) * planeBytes;
            u32* out = chip + r * 256;
            bitplanes::splitAny(planes, w.planes, planeBytes,
                                [out, shift, highest](size_t s, unsigned v) { out[highest - s] |= v << shift; });
        }
    }
    return 0;
}

int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, OMR omr, bool low, int channels, int stride,
                                int offset)
{
    return deserializeMpx3MultiChannel(stream, pixels, omr.bitsCount(), omr.rowBlockSelect, omr.rowBlock,
                                       omr.columnBlockSelect, omr.columnBlock, omr.columnWidth, low, channels,
                                       static_cast<u32>(stride), static_cast<u32>(offset));
}

int deserializeMpx3(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                    u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low)
{
    return deserializeMpx3MultiChannel(stream, pixels, bits, rowBlockSelect, rowBlock, columnBlockSelect,
                                       columnBlock, columnWidth, low, 1, 1, 0);
}

// Writes 12 planes per row, most significant first, whatever the depth. With swapHalves output row
// 0 comes from pixel row 128 and output row 128 from row 0. Output stops at the last whole plane
// that fits outSize.
void serializeMpx3(const u32* pixels, size_t, u8* out, size_t outSize, bool low, bool swapHalves)
{
    const unsigned PLANES = 12;
    const size_t PLANE_BYTES = 32;
    const unsigned shift = low ? 0 : 16;
    size_t written = 0;
    u8 partial[PLANES * PLANE_BYTES];
    for (unsigned r = 0; r < 256; ++r) {
        if (written + PLANE_BYTES > outSize)
            return;
        unsigned src = swapHalves ? (r < 128 ? r + 128 : r - 128) : r;
        const u32* row = pixels + static_cast<size_t>(src) * 256;
        size_t room = (outSize - written) / PLANE_BYTES;  // whole planes that fit
        u8* target = room >= PLANES ? out + written : partial;
        u8* planes[PLANES];
        for (unsigned p = 0; p < PLANES; ++p)
            planes[p] = target + (PLANES - 1 - p) * PLANE_BYTES;
        bitplanes::join(planes, PLANES, PLANE_BYTES, [row, shift](size_t s) { return (row[255 - s] >> shift) & 0xFFF; });
        // The row was joined in partial because join writes all 12 planes. With outSize 500, row 0
        // takes 384 bytes and 116 remain, so 3 planes (bits 11 to 9) of row 1 are copied.
        if (room < PLANES) {
            std::memcpy(out + written, partial, room * PLANE_BYTES);
            return;
        }
        written += PLANES * PLANE_BYTES;
    }
}

namespace {

// Shifts left and feeds the XOR of bits 0 and 5 into bit 0. The term for five low zero bits
// inserts state 0 into the cycle (32 goes to 0, 0 to 1), so all 64 states occur once. The run
// starts 0, 1, 3, 7, 15, 31, 63, 62.
unsigned next6(unsigned s)
{
    unsigned f = ((s & 0x1F) == 0 ? 1u : 0u) ^ (s & 1) ^ ((s >> 5) & 1);
    return ((s * 2) & 63) | f;
}

// Same scheme with bits 0, 3, 5 and 11: 2048 steps to 0 and 0 to 1, giving a cycle of 4096 states.
unsigned next12(unsigned s)
{
    unsigned f = ((s & 0x7FF) == 0 ? 1u : 0u) ^ (s & 1) ^ ((s >> 3) & 1) ^ ((s >> 5) & 1) ^ ((s >> 11) & 1);
    return (s * 2 + f) & 0xFFF;
}

template <unsigned N>
struct CounterTables {
    u16 countToState[N];
    u16 stateToCount[N];
};

struct Mpx3Tables {
    CounterTables<64> t6;
    CounterTables<4096> t12;
    Mpx3Tables()
    {
        generate6BitMpx3RxTable(t6.countToState, t6.stateToCount);
        generate12BitMpx3RxTable(t12.countToState, t12.stateToCount);
    }
};

const Mpx3Tables& mpx3Tables()
{
    // Built on the first call; the language guarantees a single initialisation even when threads
    // arrive together.
    static const Mpx3Tables tables;
    return tables;
}

} // namespace

// Both arrays need 64 entries. A count is the number of steps from state 0, so state 3 is count 2;
// as no state repeats, the tables are inverses and have no gaps.
void generate6BitMpx3RxTable(u16* countToState, u16* stateToCount)
{
    unsigned s = 0;
    for (unsigned i = 0; i < 64; ++i) {
        countToState[i] = static_cast<u16>(s);
        stateToCount[s] = static_cast<u16>(i);
        s = next6(s);
    }
}

void generate12BitMpx3RxTable(u16* countToState, u16* stateToCount)
{
    unsigned s = 0;
    for (unsigned i = 0; i < 4096; ++i) {
        countToState[i] = static_cast<u16>(s);
        stateToCount[s] = static_cast<u16>(i);
        s = next12(s);
    }
}

// Converts in place and returns how many values were out of range; those become 0xFFFFFFFF as a
// whole, including the half that was not being converted.
int convertCountsMpx3(u32* values, size_t count, u8 bits, bool lowCounter, bool toCount)
{
    const Mpx3Tables& t = mpx3Tables();
    const u16* table;
    u32 limit;
    if (bits == 6) {
        table = toCount ? t.t6.stateToCount : t.t6.countToState;
        limit = 64;
    } else {
        table = toCount ? t.t12.stateToCount : t.t12.countToState;
        // other widths go through the 12-bit table and never index past it
        limit = bits < 12 ? (1u << bits) : 4096u;
    }
    const u32 INVALID = 0xFFFFFFFFu;
    int invalid = 0;
    if (bits == 24) {
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            // Small values need one lookup: state 0 and count 0 map to each other, so the upper
            // half would add nothing.
            if (v > 4095) {
                if (v >= (1u << 24)) {
                    values[i] = INVALID;
                    ++invalid;
                } else {
                    values[i] = table[v & 0xFFF] + (static_cast<u32>(table[v >> 12]) << 12);
                }
            } else {
                values[i] = table[v];
            }
        }
    } else if (!lowCounter) {
        // Only the upper 16 bits are converted. With 6 bits and toCount, 0x00030005 becomes
        // 0x00020005.
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            u32 h = v >> 16;
            if (h >= limit) {
                values[i] = INVALID;
                ++invalid;
            } else {
                values[i] = (v & 0xFFFF) + (static_cast<u32>(table[h]) << 16);
            }
        }
    } else {
        // The low counter is converted for 6 and 12 bits only; other widths leave the values as
        // they are and report no error.
        if (bits != 6 && bits != 12)
            return 0;
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            u32 l = v & 0xFFF;
            if (l >= limit) {
                values[i] = INVALID;
                ++invalid;
            } else {
                values[i] = (v & ~0xFFFu) + table[l];
            }
        }
    }
    return invalid;
}

void fillMpx3DacStream(const u16* dacs, size_t count, u8* out)
{
    // Only whole chips are packed; leftover DAC values are ignored.
    size_t chips = count / MPX3_DAC_COUNT;
    if (chips == 0)
        return;
    std::memset(out, 0, chips * MPX3_DAC_STREAM_CHIP);
    for (size_t c = 0; c < chips; ++c) {
        u8* o = out + c * MPX3_DAC_STREAM_CHIP;
        const u16* d = dacs + c * MPX3_DAC_COUNT;
        o[0] = 0x00;
        o[1] = 0xA0;
        o[2] = 0x00;
        unsigned pos = 0;  // bit position from bit 7 of byte 3
        // The last DAC goes first, each from its top bit down with no padding: the 9 bits of entry
        // 26 fill byte 3 and bit 7 of byte 4. Only set bits are written, which relies on the
        // memset above.
        for (int k = static_cast<int>(MPX3_DAC_COUNT) - 1; k >= 0; --k) {
            unsigned width = MPX3RX_DACS_DEPTH[k];
            for (unsigned b = width; b-- > 0; ++pos)
                if ((d[k] >> b) & 1)
                    o[3 + pos / 8] = static_cast<u8>(o[3 + pos / 8] | (0x80 >> (pos % 8)));
        }
    }
}
