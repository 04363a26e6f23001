// The simulated Medipix2/Timepix chip chain takes a matrix write only as the
// chips' shift registers hold it: 114721 bytes per chip (the lead byte 0xFF,
// the chips' serial blocks, a spare byte per further chip). Any other length
// or lead byte loads nothing.
#include "SimMpx2Chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr size_t CHAIN_CHIP_BYTES = 114721;

// A matrix write of `len` bytes whose first byte is `lead`, in which every
// chip's serial block (114720 bytes from byte 1 + 114720 c) holds pixel
// (0, 0) at 1: its last plane's last byte of row 0 is byte 447, value 0x01.
std::vector<uint8_t> chainWrite(size_t len, uint8_t lead, unsigned chips)
{
    std::vector<uint8_t> s(len, 0);
    if (len > 0)
        s[0] = lead;
    for (size_t c = 0; c < chips; c++) {
        size_t at = 1 + c * 114720 + 447;
        if (at < len)
            s[at] = 0x01;
    }
    return s;
}

struct ChainWriteCase {
    const char* what;
    unsigned chips;
    size_t len;
    uint8_t lead;
    bool taken;
};

class SimMpx2ChainWriteTest : public ::testing::TestWithParam<ChainWriteCase> {};

TEST_P(SimMpx2ChainWriteTest, TakesOnlyTheChainsOwnLengthAndLeadByte)
{
    const ChainWriteCase& c = GetParam();
    SimMpx2Chain chain;
    chain.setChips(c.chips, true);
    std::vector<uint8_t> s = chainWrite(c.len, c.lead, c.chips);

    EXPECT_EQ(c.taken, chain.writeMatrix(s.data(), s.size()));
    EXPECT_EQ(c.taken ? 1u : 0u, chain.matrixWrites());
    for (unsigned chip = 0; chip < c.chips; chip++)
        EXPECT_EQ(c.taken ? 1u : 0u, chain.pixelWords(chip)[0]) << "chip " << chip;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SimMpx2ChainWriteTest,
    ::testing::Values(ChainWriteCase{"one chip", 1, CHAIN_CHIP_BYTES, 0xFF, true},
                      ChainWriteCase{"two chips", 2, 2 * CHAIN_CHIP_BYTES, 0xFF, true},
                      ChainWriteCase{"lead byte 00", 1, CHAIN_CHIP_BYTES, 0x00, false},
                      ChainWriteCase{"1000 bytes more, lead 00", 1, CHAIN_CHIP_BYTES + 1000, 0x00, false},
                      ChainWriteCase{"1000 bytes more", 1, CHAIN_CHIP_BYTES + 1000, 0xFF, false},
                      ChainWriteCase{"one byte more", 1, CHAIN_CHIP_BYTES + 1, 0xFF, false},
                      ChainWriteCase{"one byte short", 1, CHAIN_CHIP_BYTES - 1, 0xFF, false},
                      ChainWriteCase{"two chips without the spare byte", 2, 1 + 2 * 114720, 0xFF, false},
                      ChainWriteCase{"one chip's length to two chips", 2, CHAIN_CHIP_BYTES, 0xFF, false},
                      ChainWriteCase{"no chip", 0, CHAIN_CHIP_BYTES, 0xFF, false}),
    [](const ::testing::TestParamInfo<ChainWriteCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; p++)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

} // namespace
