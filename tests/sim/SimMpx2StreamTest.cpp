// The simulated Medipix2/Timepix chip's matrix stream and counter against
// the chip's description: bit positions of pixels in the serial and the
// parallel forms, and known counter states.
#include "SimMpx2Stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint16_t>;

// The positions of the non-zero bytes of a block, with their values.
std::vector<std::pair<size_t, uint8_t>> setBytes(const Bytes& block)
{
    std::vector<std::pair<size_t, uint8_t>> out;
    for (size_t i = 0; i < block.size(); i++)
        if (block[i])
            out.emplace_back(i, block[i]);
    return out;
}

struct PixelCase {
    const char* what;
    bool serial;
    size_t pixel;
    uint16_t value;
    std::vector<std::pair<size_t, uint8_t>> bytes;
};

TEST(SimMpx2Stream, PixelBitPositions)
{
    const std::vector<PixelCase> cases = {
        // serial: plane q carries bit 13 - q; byte j, bit 7 - m: column 255 - (8j + m)
        {"serial (0, 0) bit 0: last bit of plane 13", true, 0, 0x0001, {{447, 0x01}}},
        {"serial (0, 255) bit 13: first bit of the row", true, 255, 0x2000, {{0, 0x80}}},
        // row 2 at byte 896; column 100 = 255 - (8 x 19 + 3); bit 5 in plane 8
        {"serial (2, 100) bit 5", true, 2 * 256 + 100, 0x0020, {{896 + 8 * 32 + 19, 0x10}}},
        {"serial (0, 7) bit 14: not sent", true, 7, 0x4000, {}},
        // parallel: column 64a + 8b + c is bit b of plane byte 4 (7 - c) + a
        {"parallel column 1 bit 13 (a 0, b 0, c 1)", false, 1, 0x2000, {{24, 0x01}}},
        {"parallel column 8 bit 0 (a 0, b 1, c 0)", false, 8, 0x0001, {{13 * 32 + 28, 0x02}}},
        {"parallel column 255 bit 1 (a 3, b 7, c 7)", false, 255, 0x0002, {{12 * 32 + 3, 0x80}}},
        {"parallel (1, 64) bit 7 (a 1, b 0, c 0)", false, 256 + 64, 0x0080, {{448 + 6 * 32 + 29, 0x01}}},
    };
    for (const PixelCase& c : cases) {
        Pixels px(SimMpx2Stream::PIXELS, 0);
        px[c.pixel] = c.value;
        Bytes block(c.serial ? SimMpx2Stream::SERIAL_BLOCK : SimMpx2Stream::PARALLEL_BLOCK, 0xEE);
        if (c.serial)
            SimMpx2Stream::writeSerial(px.data(), block.data());
        else
            SimMpx2Stream::writeParallel(px.data(), block.data());
        EXPECT_EQ(c.bytes, setBytes(block)) << c.what;
        if (c.serial) {
            // and back: the pixel's 14 bits, zero elsewhere
            Pixels back(SimMpx2Stream::PIXELS, 0x5555);
            SimMpx2Stream::readSerial(block.data(), back.data());
            px[c.pixel] &= 0x3FFF;
            EXPECT_EQ(px, back) << c.what;
        }
    }
}

TEST(SimMpx2Stream, SerialChainAndRoundTrip)
{
    std::mt19937 rng(7);
    Pixels px(2 * SimMpx2Stream::PIXELS);
    for (uint16_t& v : px)
        v = static_cast<uint16_t>(rng() & 0x3FFF);
    Bytes out(1 + 2 * SimMpx2Stream::SERIAL_BLOCK, 0xEE);
    SimMpx2Stream::writeSerialChain(px.data(), 2, out.data());
    EXPECT_EQ(0xFF, out[0]);
    for (size_t chip = 0; chip < 2; chip++) {
        const uint8_t* block = out.data() + 1 + chip * SimMpx2Stream::SERIAL_BLOCK;
        // the last 32 bytes of a serial block are zero
        EXPECT_EQ(Bytes(32, 0), Bytes(block + 256 * 448, block + SimMpx2Stream::SERIAL_BLOCK)) << chip;
        Pixels back(SimMpx2Stream::PIXELS);
        SimMpx2Stream::readSerial(block, back.data());
        EXPECT_EQ(Pixels(px.begin() + long(chip * SimMpx2Stream::PIXELS),
                         px.begin() + long((chip + 1) * SimMpx2Stream::PIXELS)),
                  back)
            << chip;
    }
}

TEST(SimMpx2Stream, CounterStates)
{
    // state 0x3FFF is count 0; one step gives 0x3FFE; 0x1FFF is the last
    // state (count 11810) before 0x3FFF comes back
    Pixels states = {0x3FFF, 0x3FFE, 0x1FFF, 0, 0x4000, 0xFFFF};
    EXPECT_EQ(2u, SimMpx2Stream::toCounts(states.data(), states.size()));
    EXPECT_EQ((Pixels{0, 1, 11810, 11811, 11811, 11811}), states);

    Pixels counts = {0, 1, 2, 11810, 11811, 12000, 16382, 16383, 16384};
    EXPECT_EQ(1u, SimMpx2Stream::toStates(counts.data(), counts.size()));
    // 2 steps: 0x3FFE -> 0x3FFC | (0 ^ 1) = 0x3FFD
    EXPECT_EQ((Pixels{0x3FFF, 0x3FFE, 0x3FFD, 0x1FFF, 11811, 11811, 11811, 0, 11811}), counts);

    // every count of the cycle has a state of its own and comes back
    Pixels all(11811);
    for (uint16_t k = 0; k < all.size(); k++)
        all[k] = k;
    Pixels cycle = all;
    SimMpx2Stream::toStates(cycle.data(), cycle.size());
    std::vector<bool> seen(0x4000, false);
    for (uint16_t s : cycle) {
        ASSERT_LT(s, 0x4000);
        EXPECT_FALSE(seen[s]) << s;
        seen[s] = true;
    }
    SimMpx2Stream::toCounts(cycle.data(), cycle.size());
    EXPECT_EQ(all, cycle);
}

TEST(SimMpx2Stream, ReversedFuseBytes)
{
    EXPECT_EQ(0x80, SimMpx2Stream::reversed(0x01));
    EXPECT_EQ(0xAC, SimMpx2Stream::reversed(0x35));
    EXPECT_EQ(0x10, SimMpx2Stream::reversed(0x08));
}

} // namespace
