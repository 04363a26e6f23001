// The simulated Ovarin Timepix3 board takes only the packets its firmware
// defines, with each command's flags and data: anything else is refused,
// which means not done and not answered.
#include "ovarin/tpx3/SimOvarinTpx3Board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Tpx3Bytes = std::vector<uint8_t>;

Tpx3Bytes tpx3Packet(uint8_t flags, uint8_t perif, uint8_t cmd, uint32_t w, const Tpx3Bytes& block = {})
{
    Tpx3Bytes p = {0x55, flags, perif, cmd, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 0xAA};
    for (uint8_t v : block) // (insert of the range draws a false -Warray-bounds from GCC 12 at -O2)
        p.push_back(v);
    return p;
}
Tpx3Bytes tpx3Block(uint8_t flags, uint8_t perif, uint8_t cmd, const Tpx3Bytes& block)
{
    return tpx3Packet(flags, perif, cmd, static_cast<uint32_t>(block.size()), block);
}
// A chip packet: 00 AA, header 0, GENCFG READ (0x31), data 0 0, 00.
const Tpx3Bytes CHIP_PACKET = {0x00, 0xAA, 0, 0, 0, 0, 0x31, 0, 0, 0x00};

struct Tpx3RefusalCase {
    const char* what;
    Tpx3Bytes sent;
    int answered; // bytes answered, -1: not looked at
    bool refused;
};

class SimOvarinTpx3BoardRefusal : public ::testing::TestWithParam<Tpx3RefusalCase> {};

TEST_P(SimOvarinTpx3BoardRefusal, TakesOnlyItsOwnCommands)
{
    const Tpx3RefusalCase& c = GetParam();
    SimOvarinTpx3Board board;
    board.setBitMode(0xFF, SimFtdiBoard::MODE_SYNC_FIFO);
    board.hostWrite(c.sent.data(), static_cast<int>(c.sent.size()));
    std::vector<unsigned char> buf(4096);
    int n = board.hostRead(buf.data(), static_cast<int>(buf.size()));
    if (c.answered >= 0) {
        EXPECT_EQ(c.answered, n);
    }
    EXPECT_EQ(c.refused ? 1u : 0u, board.refusedPackets().size());
    EXPECT_EQ(c.refused ? 0u : 1u, board.packets().size());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, SimOvarinTpx3BoardRefusal,
    ::testing::Values(
        Tpx3RefusalCase{"info", tpx3Packet(2, 5, 1, 0), 25, false},
        Tpx3RefusalCase{"info_flags_0", tpx3Packet(0, 5, 1, 0), 0, true},
        Tpx3RefusalCase{"flag_bit_3", tpx3Packet(0x0A, 5, 1, 0), 0, true},
        Tpx3RefusalCase{"periphery_6", tpx3Packet(0, 6, 1, 0), 0, true},
        Tpx3RefusalCase{"chip_packet", tpx3Block(3, 1, 0, CHIP_PACKET), -1, false},
        Tpx3RefusalCase{"chip_packet_flags_1", tpx3Block(1, 1, 0, CHIP_PACKET), 0, true},
        Tpx3RefusalCase{"chip_packet_without_00_AA", tpx3Block(3, 1, 0, {0x55, 0xAA, 0, 0, 0, 0, 0x31, 0, 0, 0}), 0,
                        true},
        Tpx3RefusalCase{"chip_packet_without_its_last_00", tpx3Block(3, 1, 0, {0, 0xAA, 0, 0, 0, 0, 0x31, 0, 0, 1}), 0,
                        true},
        Tpx3RefusalCase{"chip_block_of_7_bytes", tpx3Block(3, 1, 0, {0, 0xAA, 0, 0, 0, 0, 0}), 0, true},
        Tpx3RefusalCase{"setpins_bit_12", tpx3Packet(0, 1, 1, 0x1000), 0, true},
        Tpx3RefusalCase{"setpins_flags_2", tpx3Packet(2, 1, 1, 0x100), 0, true},
        Tpx3RefusalCase{"setpins_clock_out", tpx3Packet(4, 1, 1, 0x400), 0, false},
        Tpx3RefusalCase{"temperature_unit_d3_2", tpx3Packet(0, 1, 4, 2), 0, true},
        Tpx3RefusalCase{"tpx_ff_flags_0", tpx3Packet(0, 1, 0xFF, 0), 0, true},
        Tpx3RefusalCase{"acq_start_flags_2", tpx3Packet(2, 2, 3, 1), 0, true},
        Tpx3RefusalCase{"acq_start_d3_8", tpx3Packet(6, 2, 3, 9), 0, true},
        Tpx3RefusalCase{"acq_cnthigh_17_bits", tpx3Packet(0, 2, 2, 0x10000), 0, true},
        Tpx3RefusalCase{"acq_stop_flags_2", tpx3Packet(2, 2, 4, 0), 0, true},
        Tpx3RefusalCase{"acq_command_6", tpx3Packet(0, 2, 6, 0), 0, true},
        Tpx3RefusalCase{"spi_data_flags_7", tpx3Block(7, 3, 0, {0x19, 0x80}), 0, true},
        Tpx3RefusalCase{"spi_cs_6", tpx3Packet(0, 3, 2, 6), 0, true},
        Tpx3RefusalCase{"rst_3", tpx3Packet(0, 4, 3, 0), 0, true}),
    [](const ::testing::TestParamInfo<Tpx3RefusalCase>& info) { return std::string(info.param.what); });

// The board's SPI slaves take the bytes a SEND shifts only at their word's
// exact length: the ADC 2 bytes [0x18 | channel >> 1, channel << 7], whose
// answer is the 12-bit code ((byte 0 & 0x0F) << 8 | byte 1, code / 4095 x
// 2.5 V), the bias DAC 1 byte (the code). Any other length is not taken: no
// code answered or kept, the bias unchanged.
class SimOvarinTpx3BoardSpi : public ::testing::Test {
protected:
    void SetUp() override { board.setBitMode(0xFF, SimFtdiBoard::MODE_SYNC_FIFO); }
    Tpx3Bytes send(const std::vector<Tpx3Bytes>& packets)
    {
        for (const Tpx3Bytes& p : packets)
            board.hostWrite(p.data(), static_cast<int>(p.size()));
        std::vector<unsigned char> buf(4096);
        int n = board.hostRead(buf.data(), static_cast<int>(buf.size()));
        return Tpx3Bytes(buf.begin(), buf.begin() + std::max(n, 0));
    }
    // SPI CS 1 (flags 2 when the answer goes to the host), DATA, SEND, CS 0.
    Tpx3Bytes adc(const Tpx3Bytes& frame, bool answered)
    {
        return send({tpx3Packet(answered ? 2 : 0, 3, 2, 1), tpx3Block(1, 3, 0, frame), tpx3Packet(0, 3, 3, 0),
                     tpx3Packet(0, 3, 2, 0)});
    }
    void bias(const Tpx3Bytes& frame)
    {
        EXPECT_TRUE(send({tpx3Packet(0, 3, 1, 0x10000005), tpx3Block(1, 3, 0, frame), tpx3Packet(0, 3, 2, 4),
                          tpx3Packet(0, 3, 3, 0), tpx3Packet(0, 3, 2, 0)})
                        .empty());
    }

    SimOvarinTpx3Board board;
};

TEST_F(SimOvarinTpx3BoardSpi, SlavesTakeOnlyFramesOfTheirExactLength)
{
    board.setAdcVoltage(5, 0.5); // code 819
    board.setAdcVoltage(4, 2.0); // code 3276
    EXPECT_EQ((Tpx3Bytes{0x03, 0x33}), adc({0x1A, 0x80}, true)); // channel 5
    EXPECT_EQ(Tpx3Bytes{}, adc({0x1A, 0x80, 0x00}, true));
    EXPECT_EQ(Tpx3Bytes{}, adc({0x1A}, true));

    // kept codes: the temperature unit (TPX 4, d3 1) carries the last two
    EXPECT_TRUE(adc({0x1A, 0x00}, false).empty()); // channel 4
    EXPECT_TRUE(adc({0x1A, 0x80}, false).empty()); // channel 5
    EXPECT_TRUE(adc({0x1A, 0x00, 0x00}, false).empty());
    EXPECT_TRUE(adc({0x1A}, false).empty());
    EXPECT_EQ((Tpx3Bytes{0x00, 0x00, 0x0C, 0x55, 0x04, 0xAA, 0xCC, 0x03, 0x33}), send({tpx3Packet(0, 1, 4, 1)}));

    bias({0x8B});
    EXPECT_EQ(0x8B, board.biasCode());
    bias({0x40, 0x41});
    EXPECT_EQ(0x8B, board.biasCode());
    EXPECT_TRUE(board.refusedPackets().empty());
}

} // namespace
