#include "codecs/Tpx3Luts.h"

namespace {

struct Tpx3LutSet {
    u32 toa[16384];
    u32 tot[1024];
    u32 itot[16384];
    u32 event[16];
    u8 colShift[TPX3_COLSHIFT_COUNT][256];
};

// Step counts of a left-shifting feedback register of `bits` bits that starts
// at all ones (count 0): each step shifts left, keeps `bits` bits and feeds
// the XOR of the tap bits of the old state into bit 0. The entry of a state is
// the number of steps that first reach it; states never reached (0 among
// them) stay 0.
constexpr void fillShiftRegister(u32* table, unsigned bits, const unsigned* taps, unsigned tapCount)
{
    const u32 mask = (1u << bits) - 1;
    for (u32 i = 0; i <= mask; ++i)
        table[i] = 0;
    u32 state = mask;
    for (u32 count = 0; count < mask; ++count) {
        if (count != 0 && state == mask)
            break; // back at the start: the register's cycle is complete
        table[state] = count;
        u32 feed = 0;
        for (unsigned t = 0; t < tapCount; ++t)
            feed ^= (state >> taps[t]) & 1u;
        state = ((state << 1) & mask) | feed;
    }
}

constexpr Tpx3LutSet makeTables()
{
    Tpx3LutSet t{};
    // Reflected Gray code: value = g ^ g>>1 ^ g>>2 ^ ...
    for (u32 g = 0; g < 16384; ++g) {
        u32 v = 0;
        for (u32 s = g; s != 0; s >>= 1)
            v ^= s;
        t.toa[g] = v;
    }
    const unsigned totTaps[] = {9, 6};
    fillShiftRegister(t.tot, 10, totTaps, 2);
    const unsigned itotTaps[] = {13, 12, 11, 1};
    fillShiftRegister(t.itot, 14, itotTaps, 4);
    const unsigned eventTaps[] = {3, 2};
    fillShiftRegister(t.event, 4, eventTaps, 2);
    // Fine-ToA correction for N phases: ((-floor(x / 2)) mod N) * (16 / N).
    const unsigned phases[TPX3_COLSHIFT_COUNT] = {0, 2, 4, 8, 16};
    for (unsigned k = 0; k < TPX3_COLSHIFT_COUNT; ++k)
        for (unsigned x = 0; x < 256; ++x) {
            const unsigned n = phases[k];
            t.colShift[k][x] = n == 0 ? 0 : static_cast<u8>(((n - (x / 2) % n) % n) * (16 / n));
        }
    return t;
}

constexpr Tpx3LutSet TABLES = makeTables();

} // namespace

const u32 (&LUT_TOA)[16384] = TABLES.toa;
const u32 (&LUT_TOT)[1024] = TABLES.tot;
const u32 (&LUT_ITOT)[16384] = TABLES.itot;
const u32 (&LUT_EVENT)[16] = TABLES.event;

const u8 (&LUT_COLSHIFT0)[256] = TABLES.colShift[0];
const u8 (&LUT_COLSHIFT2)[256] = TABLES.colShift[1];
const u8 (&LUT_COLSHIFT4)[256] = TABLES.colShift[2];
const u8 (&LUT_COLSHIFT8)[256] = TABLES.colShift[3];
const u8 (&LUT_COLSHIFT16)[256] = TABLES.colShift[4];

const u8* const LUT_COLSHIFTS[TPX3_COLSHIFT_COUNT] = {TABLES.colShift[0], TABLES.colShift[1], TABLES.colShift[2],
                                                     TABLES.colShift[3], TABLES.colShift[4]};
