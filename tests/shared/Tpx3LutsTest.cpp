// Timepix3 counter decoding tables.
#include "codecs/Tpx3Luts.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// One step of a left-shifting feedback register.
u32 step(u32 state, unsigned bits, std::initializer_list<unsigned> taps)
{
    // The tapped bits of the old state are XORed and enter at bit 0 while the top bit drops out.
    // With 10 bits and taps 9 and 6, 0x3FF feeds 1 ^ 1 = 0 and becomes 0x3FE. State 0 feeds 0 and
    // never leaves itself.
    u32 feed = 0;
    for (unsigned t : taps)
        feed ^= (state >> t) & 1u;
    return ((state << 1) & ((1u << bits) - 1)) | feed;
}

} // namespace

TEST(Tpx3Luts, ExampleRows)
{
    EXPECT_EQ(LUT_TOA[0], 0u);
    EXPECT_EQ(LUT_TOA[1], 1u);
    EXPECT_EQ(LUT_TOA[2], 3u);
    EXPECT_EQ(LUT_TOA[3], 2u);
    EXPECT_EQ(LUT_TOA[4], 7u);
    EXPECT_EQ(LUT_TOA[8192], 16383u);

    EXPECT_EQ(LUT_TOT[0x3FF], 0u);
    EXPECT_EQ(LUT_TOT[0x3FE], 1u);
    EXPECT_EQ(LUT_TOT[0x3FC], 2u);
    EXPECT_EQ(LUT_TOT[0x3F8], 3u);
    EXPECT_EQ(LUT_TOT[1], 77u);
    EXPECT_EQ(LUT_TOT[0], 0u);

    EXPECT_EQ(LUT_ITOT[0x3FFF], 0u);
    EXPECT_EQ(LUT_ITOT[0x3FFE], 1u);
    EXPECT_EQ(LUT_ITOT[0x3FFC], 2u);
    // From 0x3FFC, bits 13, 12 and 11 are set and bit 1 is clear, so a 1 is fed in and the state
    // ends in 9, not 8.
    EXPECT_EQ(LUT_ITOT[0x3FF9], 3u);
    EXPECT_EQ(LUT_ITOT[0], 0u);

    const u32 event[16] = {0, 4, 5, 8, 6, 12, 9, 14, 3, 7, 11, 13, 2, 10, 1, 0};
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(LUT_EVENT[s], event[s]) << "state " << s;
}

TEST(Tpx3Luts, GrayTableInvertsTheGrayCode)
{
    // Gray coding permutes the 14-bit values, so this loop checks each table entry once. For 5 the
    // code is 5 ^ 2 = 7, and entry 7 must give 5.
    for (u32 v = 0; v < 16384; ++v)
        ASSERT_EQ(LUT_TOA[v ^ (v >> 1)], v);
}

TEST(Tpx3Luts, ShiftRegisterTablesCountSteps)
{
    struct Case {
        const u32* table;
        unsigned bits;
        std::initializer_list<unsigned> taps;
    };
    const Case cases[] = {{LUT_TOT, 10, {9, 6}}, {LUT_ITOT, 14, {13, 12, 11, 1}}, {LUT_EVENT, 4, {3, 2}}};
    for (const Case& c : cases) {
        // Counting starts from all ones, which therefore decodes to 0. A state met twice would
        // need two different counts, so passing the loop proves the cycle is full length.
        const u32 states = (1u << c.bits) - 1; // every state but 0 lies on the cycle
        std::set<u32> values;
        u32 s = states;
        for (u32 count = 0; count < states; ++count) {
            ASSERT_EQ(c.table[s], count) << c.bits << "-bit state " << s;
            values.insert(c.table[s]);
            s = step(s, c.bits, c.taps);
        }
        EXPECT_EQ(s, states) << "the cycle returns to the start";
        EXPECT_EQ(values.size(), states);
    }
}

TEST(Tpx3Luts, ColumnShiftTables)
{
    // 16 phases: x 0-1 -> 0, 2-3 -> 15, 4-5 -> 14, ..., 30-31 -> 1, 32-33 -> 0
    for (unsigned x = 0; x < 256; ++x) {
        const unsigned k = x / 2;
        // Both columns of a pair share a shift. The outer modulo turns 16 into 0 for the first
        // pair of each group. Fewer phases take bigger steps of the same 16 units: for x = 2 the
        // tables give 15, 14, 12 and 8.
        EXPECT_EQ(LUT_COLSHIFT16[x], (16 - k % 16) % 16) << x;
        EXPECT_EQ(LUT_COLSHIFT8[x], ((8 - k % 8) % 8) * 2) << x;
        EXPECT_EQ(LUT_COLSHIFT4[x], ((4 - k % 4) % 4) * 4) << x;
        EXPECT_EQ(LUT_COLSHIFT2[x], (k % 2) * 8) << x;
        EXPECT_EQ(LUT_COLSHIFT0[x], 0) << x;
    }
    EXPECT_EQ(LUT_COLSHIFT16[2], 15);
    EXPECT_EQ(LUT_COLSHIFT16[31], 1);
    EXPECT_EQ(LUT_COLSHIFT16[33], 0);

    const u8* order[] = {LUT_COLSHIFT0, LUT_COLSHIFT2, LUT_COLSHIFT4, LUT_COLSHIFT8, LUT_COLSHIFT16};
    for (unsigned i = 0; i < TPX3_COLSHIFT_COUNT; ++i) {
        // Addresses are compared here, not contents: each index must select the very table listed.
        EXPECT_EQ(LUT_COLSHIFTS[i], order[i]);
        EXPECT_EQ(tpx3ColShiftTable(i), order[i]);
    }
    // An index from a settings file beyond the table falls back to 16 phases.
    EXPECT_EQ(tpx3ColShiftTable(5), LUT_COLSHIFT16);
    EXPECT_EQ(tpx3ColShiftTable(0xFFFFFFFFu), LUT_COLSHIFT16);
}
