// The simulated newer-firmware Timepix boards take only the packets their
// firmware defines, with the flags, data and counts each command carries:
// anything else is refused, which means not done and not answered.
#include "FtdiLink.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/newfw/SimKl4Board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using PacketBytes = std::vector<uint8_t>;

// {0x55, flags, periphery, command, d0..d3, 0xAA} and the data block.
PacketBytes pkt(uint8_t flags, uint8_t perif, uint8_t cmd, uint32_t word, const PacketBytes& data = {})
{
    PacketBytes b = {0x55, flags, perif, cmd, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8),
                     uint8_t(word), 0xAA};
    for (uint8_t v : data) // (insert of the range draws a false -Warray-bounds from GCC 12 at -O2)
        b.push_back(v);
    return b;
}
PacketBytes block(uint8_t flags, uint8_t perif, uint8_t cmd, const PacketBytes& data)
{
    return pkt(flags, perif, cmd, static_cast<uint32_t>(data.size()), data);
}
PacketBytes matrix(size_t len, uint8_t lead)
{
    PacketBytes m(len, 0);
    m[0] = lead;
    return m;
}

// Pin words: powered and out of reset, then the mode.
constexpr uint32_t PINS_DAC = 0x001 | 0x002 | 0x008 | 0x100;  // M0 1, ENIN 0, OUTEN 1
constexpr uint32_t PINS_MATRIX = 0x001 | 0x002 | 0x010;       // M1 1, ENIN 0
constexpr size_t KH2_MATRIX = 114721;

struct Kh2Case {
    const char* what;
    bool parallel;        // the KL4 board
    uint32_t pins;        // set first
    PacketBytes sent;
    size_t answered;      // bytes answered
    bool refused;
};

class SimKh2BoardPackets : public ::testing::TestWithParam<Kh2Case> {};

TEST_P(SimKh2BoardPackets, TakesOnlyItsOwnCommands)
{
    const Kh2Case& c = GetParam();
    SimFtdiBoardSet boards;
    SimKh2Board& board = c.parallel ? boards.add<SimKl4Board>("Brastel Kolvex KL4 sim")
                                    : boards.add<SimKh2Board>("Brastel Ovarin KH2 sim");
    FtdiLink link;
    ASSERT_EQ(0, link.open(c.parallel ? "Brastel Kolvex KL4 sim" : "Brastel Ovarin KH2 sim", 0x40));
    ASSERT_TRUE(link.exchange(pkt(0, 1, 1, c.pins)).empty());

    EXPECT_EQ(c.answered, link.exchange(c.sent).size());
    ASSERT_EQ(c.refused ? 1u : 0u, board.refusedPackets().size());
    EXPECT_EQ(c.refused ? 1u : 2u, board.packets().size());
    EXPECT_EQ(0u, board.chain().matrixWrites());
    if (c.refused) {
        EXPECT_EQ(0u, board.starts());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SimKh2BoardPackets,
    ::testing::Values(
        Kh2Case{"info", false, 0, pkt(2, 2, 1, 0), 29, false},
        Kh2Case{"info_without_flag_O", false, 0, pkt(0, 2, 1, 0), 0, true},
        Kh2Case{"flag_bit_3", false, 0, pkt(0x08 | 2, 2, 1, 0), 0, true},
        Kh2Case{"periphery_7", false, 0, pkt(0, 7, 1, 0), 0, true},
        Kh2Case{"acq_command_8", false, 0, pkt(0, 5, 8, 0), 0, true},
        Kh2Case{"info_command_2", false, 0, pkt(2, 2, 2, 0), 0, true},
        Kh2Case{"dac_pass", false, PINS_DAC, block(7, 1, 0, PacketBytes(33, 0)), 33, false},
        Kh2Case{"probe", false, PINS_DAC, block(7, 1, 0, PacketBytes(14, 0xFF)), 14, false},
        Kh2Case{"dac_pass_one_byte_more", false, PINS_DAC, block(7, 1, 0, PacketBytes(34, 0)), 0, true},
        Kh2Case{"dac_pass_of_two_chips", false, PINS_DAC, block(7, 1, 0, PacketBytes(66, 0)), 0, true},
        Kh2Case{"dac_pass_flags_1", false, PINS_DAC, block(1, 1, 0, PacketBytes(33, 0)), 0, true},
        Kh2Case{"matrix_1000_more_lead_00", false, PINS_MATRIX, block(7, 1, 0, matrix(KH2_MATRIX + 1000, 0)), 0,
                true},
        Kh2Case{"matrix_one_byte_short", false, PINS_MATRIX, block(7, 1, 0, matrix(KH2_MATRIX - 1, 0xFF)), 0, true},
        Kh2Case{"matrix_in_dac_mode", false, PINS_DAC, block(7, 1, 0, matrix(KH2_MATRIX, 0xFF)), 0, true},
        Kh2Case{"one_byte_not_zero", false, 0, block(1, 1, 0, {0x01}), 0, true},
        Kh2Case{"tpx_data_no_block_flags_0", false, 0, pkt(0, 1, 0, 0), 0, true},
        Kh2Case{"pins_with_a_block", false, 0, block(1, 1, 1, {0, 0, 1, 3}), 0, true},
        Kh2Case{"pins_bit_14", false, 0, pkt(0, 1, 1, 0x4003), 0, true},
        Kh2Case{"clk_count_of_two_chips", false, 0, pkt(0, 3, 1, 2 * 917768), 0, true},
        Kh2Case{"spi_cs_6", false, 0, pkt(0, 4, 2, 6), 0, true},
        Kh2Case{"spi_data_flags_5", false, 0, block(5, 4, 0, {0x01}), 0, true},
        Kh2Case{"acq_start_flags_0", false, PINS_DAC, pkt(0, 5, 1, 1), 0, true},
        Kh2Case{"acq_start_d3_0", false, PINS_DAC, pkt(2, 5, 1, 0), 0, true},
        Kh2Case{"acq_start_d0_bit_4", false, PINS_DAC, pkt(2, 5, 1, 0x10000001), 0, true},
        Kh2Case{"acq_stop_with_a_word", false, 0, pkt(2, 5, 2, 1), 0, true},
        Kh2Case{"acq_cnthigh_above_16_bits", false, 0, pkt(0, 5, 4, 0x10000), 0, true},
        Kh2Case{"acq_trgstg_flags_2", false, 0, pkt(2, 5, 5, 1), 0, true},
        Kh2Case{"parallel_clk_start", true, 0x001 | 0x002 | 0x100, pkt(0, 3, 3, 0), 0, true},
        Kh2Case{"parallel_mux", true, 0x001 | 0x002 | 0x100 | 0x800, pkt(2, 1, 2, 0), 131072 + 8, false},
        Kh2Case{"parallel_mux_flags_0", true, 0x001 | 0x002 | 0x100 | 0x800, pkt(0, 1, 2, 0), 0, true},
        Kh2Case{"parallel_acq_start_with_count", true, 0, pkt(2, 5, 1, 0x00000005), 0, false}),
    [](const ::testing::TestParamInfo<Kh2Case>& info) { return std::string(info.param.what); });

} // namespace
