/*
 * Models one pixel chip whose operation-mode register steers the rest: its mode picks the counter
 * a read-out sends, and its depth sets how many bit planes that counter has. Counters hold
 * shift-register codes rather than counts, so expose() decodes, adds and encodes again, while
 * readout() sends the codes as they are and then resets them. The codes carry no note of their
 * depth, so after a change of depth the old contents are read by the new one until the counters
 * are cleared or reloaded.
 */
#include "SimMpx3Chip.h"

#include "SimMpx3Counter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace {
// Field widths of the operation-mode register, in register order.
const unsigned OMR_WIDTHS[SimMpx3Chip::OMR_FIELDS] = {3, 1, 1, 2, 1, 1, 2, 3, 1, 3, 1,
                                                      1, 1, 1, 1, 5, 7, 2, 5, 5, 1};
const size_t ROW_BYTES = 12 * 32;

// The counter shift registers: codes of the counts and back (0xFFFF: a
// state that no count reaches).
struct CounterTables {
    uint16_t c2s6[64], s2c6[64], c2s12[4096], s2c12[4096];
    CounterTables()
    {
        // The marker has to go in before the tables are built; 0xFFFF cannot be mistaken for a
        // count, as those end at 4095.
        std::fill(std::begin(s2c6), std::end(s2c6), 0xFFFF);
        std::fill(std::begin(s2c12), std::end(s2c12), 0xFFFF);
        SimMpx3Counter::tables(6, c2s6, s2c6);
        SimMpx3Counter::tables(12, c2s12, s2c12);
    }
};
const CounterTables& chipTables()
{
    static const CounterTables t;
    return t;
}

// Planes of a counter at a depth code (24 bits: 12 per counter).
unsigned planesOf(unsigned depth) { return depth == 0 ? 1 : depth == 1 ? 6 : 12; }
} // namespace

SimMpx3Chip::SimMpx3Chip()
{
    // Mode 7 makes readout() refuse until loadOmr() sets mode 0 or 4. Depth 2 matches the 12-bit
    // zero codes put into the counters below.
    mOmr[OMR_MODE] = 7;
    mOmr[OMR_DEPTH] = 2;
    for (unsigned c = 0; c < 2; c++) {
        mCounter[c].assign(PIXELS, encode(2, 0));
        mExposure[c].assign(PIXELS, 0);
    }
}

uint8_t SimMpx3Chip::reversed(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

namespace {

// A whole counter at the code of 0 for each counter depth: a read-out or a
// reset copies it in one go (a TDI series clears the counters once per row).
const std::vector<uint16_t>& zeroCounter(unsigned depth)
{
    static const std::array<std::vector<uint16_t>, 4> zero = [] {
        std::array<std::vector<uint16_t>, 4> z;
        for (unsigned d = 0; d < z.size(); d++)
            z[d].assign(SimMpx3Chip::PIXELS, SimMpx3Chip::encode(d, 0));
        return z;
    }();
    return zero[depth & 3];
}

void clearCounter(std::vector<uint16_t>& counter, unsigned depth)
{
    const std::vector<uint16_t>& zero = zeroCounter(depth);
    counter.resize(zero.size());
    std::memcpy(counter.data(), zero.data(), zero.size() * sizeof zero[0]);
}

} // namespace

uint16_t SimMpx3Chip::encode(unsigned depth, unsigned count)
{
    // Counts saturate at the depth's limit, which also keeps the table index in range: at depth 1
    // a count of 70 gives the code of 63.
    const CounterTables& t = chipTables();
    switch (planesOf(depth)) {
    case 1: return static_cast<uint16_t>(std::min(count, 1u));
    case 6: return t.c2s6[std::min(count, 63u)];
    default: return t.c2s12[std::min(count, 4095u)];
    }
}

unsigned SimMpx3Chip::decode(unsigned depth, uint16_t code)
{
    const CounterTables& t = chipTables();
    uint16_t c;
    switch (planesOf(depth)) {
    case 1: return code & 1u;
    case 6: c = t.s2c6[code & 63u]; break;
    default: c = t.s2c12[code & 0xFFFu]; break;
    }
    return c == 0xFFFF ? 0u : c;
}

void SimMpx3Chip::loadOmr(const uint8_t* fields)
{
    // Bits are taken from the top of each byte, but each field arrives lowest bit first: a first
    // byte of 0x80 sets the 3-bit first field to 1, and 0x20 sets it to 4. The widths add up to 48
    // bits, so fields must hold 6 bytes.
    size_t bit = 0;
    for (unsigned f = 0; f < OMR_FIELDS; f++) {
        unsigned v = 0;
        for (unsigned b = 0; b < OMR_WIDTHS[f]; b++, bit++)
            if (fields[bit / 8] & (0x80u >> (bit % 8)))
                v |= 1u << b;
        mOmr[f] = v;
    }
}

void SimMpx3Chip::loadDacs(const uint8_t* bits)
{
    // The highest DAC comes first and each value highest bit first, unlike the fields in
    // loadOmr().
    size_t bit = 0;
    for (int d = DACS - 1; d >= 0; d--) {
        unsigned v = 0;
        for (unsigned b = 0; b < dacWidth(static_cast<unsigned>(d)); b++, bit++)
            v = v << 1 | ((bits[bit / 8] >> (7 - bit % 8)) & 1u);
        mDacs[static_cast<size_t>(d)] = static_cast<uint16_t>(v);
    }
}

void SimMpx3Chip::storeDacs(uint8_t* out) const
{
    // Same order as loadDacs(). Bits are only ever set, so the caller must pass a zeroed buffer.
    size_t bit = 0;
    for (int d = DACS - 1; d >= 0; d--) {
        unsigned w = dacWidth(static_cast<unsigned>(d));
        for (unsigned b = 0; b < w; b++, bit++)
            if (mDacs[static_cast<size_t>(d)] >> (w - 1 - b) & 1u)
                out[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
}

void SimMpx3Chip::loadCounterRows(unsigned counter, unsigned firstRow, const uint8_t* p)
{
    std::vector<uint16_t>& c = mCounter[counter & 1];
    for (unsigned r = 0; r < 128 && firstRow + r < 256; r++)
        for (unsigned col = 0; col < 256; col++) {
            // The rows always carry 12 planes, whatever the depth, highest first: plane 11 lies in
            // bytes 0 to 31 of a row and plane 0 in bytes 352 to 383. The bits are stored as a
            // code, without encode(), and the first bit of a plane belongs to column 255.
            uint16_t code = 0;
            for (unsigned plane = 0; plane < 12; plane++) {
                uint8_t byte = p[r * ROW_BYTES + (11 - plane) * 32 + col / 8];
                if (byte & (0x80u >> (col % 8)))
                    code |= static_cast<uint16_t>(1u << plane);
            }
            c[(firstRow + r) * 256 + (255 - col)] = code;
        }
}

bool SimMpx3Chip::readout(uint8_t* out, size_t size)
{
    unsigned mode = mOmr[OMR_MODE];
    if (mode != 0 && mode != 4)
        return false;
    unsigned depth = mOmr[OMR_DEPTH];
    unsigned planes = planesOf(depth);
    unsigned rows = mOmr[OMR_ROW_BLOCK_ON] ? 1u << mOmr[OMR_ROW_BLOCK] : 256u;
    unsigned shift = mOmr[OMR_COLUMN_SHIFT];
    unsigned cols = 256u >> shift;
    unsigned cb = mOmr[OMR_COLUMN_BLOCK];
    // The offset counts down from column 255, because columns are sent from high to low. With a
    // shift of 3, 32 columns go out, and block 5 gives 224 - 160 = 64, hence columns 191 to 160. A
    // shift of 2 uses only the upper two bits of the block number, and a shift of 1 only the top
    // one.
    unsigned offset = 0;
    if (mOmr[OMR_COLUMN_BLOCK_ON]) {
        if (shift == 1)
            offset = (cb & 4) ? 0 : 128;
        else if (shift == 2)
            offset = 64 * (3 - ((cb >> 1) & 3));
        else if (shift == 3)
            offset = 224 - cb * 32;
    }
    std::vector<uint16_t>& counter = mCounter[mode == 4 ? 1 : 0];
    size_t pos = 0; // bit position in out
    for (unsigned r = 0; r < rows; r++)
        for (int plane = static_cast<int>(planes) - 1; plane >= 0; plane--)
            for (unsigned c = 0; c < cols; c++, pos++) {
                // This leaves only the column loop, but pos no longer moves, so the remaining
                // planes and rows stop here too and nothing is written past size.
                if (pos / 8 >= size)
                    break;
                unsigned col = 255 - offset - c;
                if (counter[r * 256 + col] >> plane & 1u)
                    out[pos / 8] |= static_cast<uint8_t>(0x80u >> (pos % 8));
            }
    // The whole counter is reset, including rows and columns outside the block sent; the other
    // counter keeps its contents.
    clearCounter(counter, depth);
    return true;
}

void SimMpx3Chip::expose()
{
    // The exposure stays set, so each call adds it again, up to the limit in encode(): at 12 bits,
    // 4090 plus 10 ends at 4095.
    unsigned depth = mOmr[OMR_DEPTH];
    for (unsigned c = 0; c < 2; c++)
        for (size_t i = 0; i < PIXELS; i++)
            if (mExposure[c][i])
                mCounter[c][i] = encode(depth, decode(depth, mCounter[c][i]) + mExposure[c][i]);
}

void SimMpx3Chip::clearCounters()
{
    // Uses the depth now in the register, so a new depth must be loaded before this call.
    for (unsigned c = 0; c < 2; c++)
        clearCounter(mCounter[c], mOmr[OMR_DEPTH]);
}
