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

// The board's SPI slaves take a frame (the bytes shifted under one chip
// select) only at their word's exact length: the bias DAC 1 byte, sent before
// its chip select [code]; the interface DAC 3 bytes [0x10 | channel << 1,
// code >> 4, code << 4]; an ADC 2-byte passes [(first ? 0x18 : 0x10) |
// channel >> 1, channel << 7], three to a reading, whose 6 answer bytes hold
// the code in bytes 4 and 5 ((byte 4 & 0x0F) << 8 | byte 5). A frame one byte
// shorter or longer changes nothing and counts no pass.
class SimKh2BoardSpi : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimKh2Board>("Brastel Ovarin KH2 spi");
        ASSERT_EQ(0, link.open("Brastel Ovarin KH2 spi", 0x40));
    }
    PacketBytes send(const std::vector<PacketBytes>& packets)
    {
        PacketBytes all;
        for (const PacketBytes& p : packets)
            all.insert(all.end(), p.begin(), p.end());
        return link.exchange(all);
    }
    void interfaceDac(const PacketBytes& frame)
    {
        EXPECT_TRUE(send({pkt(0, 4, 1, 0x3100000F), pkt(0, 4, 2, 2), block(1, 4, 0, frame), pkt(0, 4, 3, 0),
                          pkt(0, 4, 2, 0)})
                        .empty());
    }
    void bias(const PacketBytes& frame)
    {
        EXPECT_TRUE(send({pkt(0, 4, 1, 0x10000005), pkt(2, 1, 0, 0), block(1, 4, 0, frame), pkt(0, 4, 2, 4),
                          pkt(0, 4, 3, 0), pkt(0, 4, 2, 0)})
                        .empty());
    }

    SimFtdiBoardSet boards;
    SimKh2Board* board = nullptr;
    FtdiLink link;
};

TEST_F(SimKh2BoardSpi, DacsTakeOnlyFramesOfTheirExactLength)
{
    interfaceDac({0x10 | 2 << 1, 0x66, 0x60}); // channel 2, code 0x666
    EXPECT_EQ(0x666, board->interfaceDac(2));
    for (const PacketBytes& frame : {PacketBytes{0x14, 0x12}, PacketBytes{0x14, 0x12, 0x30, 0x00}, PacketBytes{0x14}}) {
        SCOPED_TRACE(frame.size());
        interfaceDac(frame);
        EXPECT_EQ(0x666, board->interfaceDac(2));
    }

    bias({0x8B});
    EXPECT_EQ(0x8B, board->biasCode());
    bias({0x40, 0x41});
    EXPECT_EQ(0x8B, board->biasCode());
    EXPECT_TRUE(board->refusedPackets().empty());
}

struct Kh2AdcFrame {
    uint8_t cs;
    PacketBytes bytes;
};
struct Kh2AdcCase {
    const char* what;
    std::vector<Kh2AdcFrame> passes;
    PacketBytes answer; // every MISO byte of the passes
};

class SimKh2BoardAdc : public SimKh2BoardSpi, public ::testing::WithParamInterface<Kh2AdcCase> {};

TEST_P(SimKh2BoardAdc, PassesOfAnotherLengthAreNotTaken)
{
    const Kh2AdcCase& c = GetParam();
    board->setAdcCode(false, 9, 0x5A5);
    board->setAdcCode(true, 9, 0x3C3);
    std::vector<PacketBytes> packets = {pkt(0, 4, 1, 0x20000005)};
    for (const Kh2AdcFrame& f : c.passes)
        for (const PacketBytes& p : {pkt(2, 4, 2, f.cs), block(1, 4, 0, f.bytes), pkt(0, 4, 3, 0), pkt(0, 4, 2, 0)})
            packets.push_back(p);
    packets.push_back(pkt(2, 1, 0, 0));
    EXPECT_EQ(c.answer, send(packets));
    EXPECT_TRUE(board->refusedPackets().empty());
}

// channel 9: the first pass [0x1C, 0x80], the others [0x14, 0x80]
INSTANTIATE_TEST_SUITE_P(
    Passes, SimKh2BoardAdc,
    ::testing::Values(
        Kh2AdcCase{"three_passes", {{1, {0x1C, 0x80}}, {1, {0x14, 0x80}}, {1, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x05, 0xA5}},
        Kh2AdcCase{"second_adc", {{5, {0x1C, 0x80}}, {5, {0x14, 0x80}}, {5, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x03, 0xC3}},
        Kh2AdcCase{"second_pass_one_byte_longer",
                   {{1, {0x1C, 0x80}}, {1, {0x14, 0x80, 0x00}}, {1, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        Kh2AdcCase{"second_pass_one_byte_shorter", {{1, {0x1C, 0x80}}, {1, {0x14}}, {1, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x00}},
        Kh2AdcCase{"a_whole_pass_after_the_longer_one",
                   {{1, {0x1C, 0x80}}, {1, {0x14, 0x80, 0x00}}, {1, {0x14, 0x80}}, {1, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA5}},
        // the word comes out whatever the third frame's length; past it, 0
        Kh2AdcCase{"third_pass_one_byte_longer", {{1, {0x1C, 0x80}}, {1, {0x14, 0x80}}, {1, {0x14, 0x80, 0x00}}},
                   {0x00, 0x00, 0x00, 0x00, 0x05, 0xA5, 0x00}},
        Kh2AdcCase{"third_pass_one_byte_shorter", {{1, {0x1C, 0x80}}, {1, {0x14, 0x80}}, {1, {0x14}}},
                   {0x00, 0x00, 0x00, 0x00, 0x05}},
        // the two ADCs count their passes apart
        Kh2AdcCase{"a_pass_of_the_other_adc_between",
                   {{1, {0x1C, 0x80}}, {1, {0x14, 0x80}}, {5, {0x1C, 0x80}}, {1, {0x14, 0x80}}},
                   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0xA5}}),
    [](const ::testing::TestParamInfo<Kh2AdcCase>& info) { return std::string(info.param.what); });

} // namespace
