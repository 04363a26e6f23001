// The simulated Ovarin Timepix3 board takes only the packets its firmware
// defines, with each command's flags and data: anything else is refused,
// which means not done and not answered.
#include "ovarin/tpx3/SimOvarinTpx3Board.h"

#include <gtest/gtest.h>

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

} // namespace
