// The simulated ovarin Medipix3 board as a host sees it through the
// libftdi1 stand-in's calls: the chip answers only when powered and out of
// reset, SPI replies wait for the chip port's DATA, a counter read's size,
// and the end packet of an exposure that is stopped.
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class SimOvqMpx3BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimOvqMpx3Board>("Brastel Ovarin KR6B 01 sn: 0001 A");
        board->setFuses({0x21, 0x34, 0x12, 0x00});
        ctx = ftdi_new();
        ASSERT_EQ(0, ftdi_usb_open_desc(ctx, 0x0403, 0x6010, "Brastel Ovarin KR6B 01 sn: 0001 A", nullptr));
        ASSERT_EQ(0, ftdi_set_bitmode(ctx, 0xFF, 0x40));
    }
    void TearDown() override { ftdi_free(ctx); }

    void write(const Bytes& bytes)
    {
        ASSERT_EQ(static_cast<int>(bytes.size()), ftdi_write_data(ctx, const_cast<uint8_t*>(bytes.data()),
                                                                  static_cast<int>(bytes.size())));
    }
    Bytes readAll()
    {
        Bytes out;
        unsigned char buf[4096];
        int n;
        while ((n = ftdi_read_data(ctx, buf, sizeof(buf))) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    static Bytes packet(uint8_t flags, uint8_t perif, uint8_t cmd, uint32_t word)
    {
        return {0x55, flags, perif, cmd, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word),
                0xAA};
    }
    static Bytes data(uint8_t flags, uint8_t perif, uint8_t cmd, const Bytes& block)
    {
        Bytes p = packet(flags | 1, perif, cmd, static_cast<uint32_t>(block.size()));
        p.insert(p.end(), block.begin(), block.end());
        return p;
    }
    // Register image with the given mode and no other field set.
    static Bytes omr(uint8_t mode)
    {
        Bytes b(10, 0);
        b[0] = 0x30;
        for (int bit = 0; bit < 3; bit++) // fields least significant bit first from bit 7 of byte 2
            if (mode >> bit & 1)
                b[2] |= static_cast<uint8_t>(0x80 >> bit);
        return b;
    }

    SimFtdiBoardSet boards;
    SimOvqMpx3Board* board = nullptr;
    ftdi_context* ctx = nullptr;
};

TEST_F(SimOvqMpx3BoardTest, ChipAnswersOnlyPoweredAndOutOfReset)
{
    Bytes fuseRead(38, 0);
    fuseRead[0] = 0xA0;
    for (uint32_t pins : {0x0u, 0x1u, 0x2u, 0x3u}) {
        SCOPED_TRACE(pins);
        write(packet(0, 1, 1, pins));
        write(data(5, 1, 0xFF, omr(7)));
        write(data(7, 1, 0xFF, fuseRead));
        Bytes reply = readAll();
        if (pins != 3) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        ASSERT_EQ(39u, reply.size());
        EXPECT_EQ((Bytes{0x84, 0x2C, 0x48, 0x00}), Bytes(reply.begin() + 24, reply.begin() + 28)); // bit-reversed
    }
    EXPECT_EQ(7u, board->omrFields()[SimMpx3Chip::OMR_MODE]);
}

TEST_F(SimOvqMpx3BoardTest, SpiRepliesWaitForTheChipPortAndAdcAnswersTheNamedChannel)
{
    board->setAdcCode(9, 0x5A5);
    write(packet(0, 4, 1, 0x20000005));
    for (int pass = 0; pass < 3; pass++) {
        write(packet(2, 4, 2, 1));                                   // CS 1, MISO collected
        write(data(0, 4, 0, {uint8_t((9 >> 1) | (pass ? 0x10 : 0x18)), uint8_t(9 << 7)}));
        write(packet(0, 4, 3, 0));                                   // SEND
        write(packet(0, 4, 2, 0));
    }
    EXPECT_TRUE(readAll().empty());
    write(packet(2, 1, 0, 0)); // the chip port's DATA without payload
    Bytes r = readAll();
    ASSERT_EQ(6u, r.size());
    EXPECT_EQ(0x05, r[4]);
    EXPECT_EQ(0xA5, r[5]);
}

// The board's SPI slaves take a frame of exactly their word's length: the
// interface DAC 3 bytes [0x10 | channel << 1, code >> 4, code << 4], the
// bias DAC 1 byte (the code, given before its chip select), the ADC 2 bytes
// [channel >> 1 & 7 | 0x10, channel << 7]. A frame one byte shorter or
// longer changes nothing.
TEST_F(SimOvqMpx3BoardTest, SpiSlavesTakeOnlyFramesOfTheirExactLength)
{
    auto ifDac = [&](const Bytes& frame) {
        write(packet(0, 4, 1, 0x3100000F)); // SPI SET
        write(packet(0, 4, 2, 2));          // CS 2
        write(data(0, 4, 0, frame));
        write(packet(0, 4, 3, 0)); // SEND
        write(packet(0, 4, 2, 0)); // CS 0
    };
    ifDac({0x10 | 2 << 1, 0x66, 0x60}); // channel 2, code 0x666
    EXPECT_EQ(0x666u, board->interfaceDac(2));
    for (const Bytes& frame : {Bytes{0x14, 0x12}, Bytes{0x14, 0x12, 0x30, 0x00}, Bytes{0x14}}) {
        SCOPED_TRACE(frame.size());
        ifDac(frame);
        EXPECT_EQ(0x666u, board->interfaceDac(2));
    }

    auto bias = [&](const Bytes& frame) {
        write(packet(0, 4, 1, 0x10000005)); // SPI SET
        write(data(0, 4, 0, frame));
        write(packet(0, 4, 2, 4)); // CS 4
        write(packet(0, 4, 3, 0)); // SEND
        write(packet(0, 4, 2, 0)); // CS 0
        write(packet(2, 1, 0, 0)); // MPX DATA
    };
    bias({0x8B});
    EXPECT_EQ(0x8B, board->biasCode());
    bias({0x40, 0x41});
    EXPECT_EQ(0x8B, board->biasCode());
    readAll();

    // the ADC answers the channel the last whole frame named
    board->setAdcCode(9, 0x5A5);
    board->setAdcCode(3, 0x123);
    auto adc = [&](const Bytes& frame) {
        write(packet(0, 4, 1, 0x20000005));
        write(packet(2, 4, 2, 1)); // CS 1, MISO collected
        write(data(0, 4, 0, frame));
        write(packet(0, 4, 3, 0));
        write(packet(0, 4, 2, 0));
    };
    adc({uint8_t((9 >> 1) | 0x10), uint8_t(9 << 7)}); // names channel 9
    adc({uint8_t((3 >> 1) | 0x10), uint8_t(3 << 7), 0x00}); // 3 bytes: names nothing
    adc({uint8_t((3 >> 1) | 0x10)});                          // 1 byte: names nothing
    adc({uint8_t((9 >> 1) | 0x10), uint8_t(9 << 7)});
    write(packet(2, 1, 0, 0));
    Bytes r = readAll();
    ASSERT_EQ(2u + 3u + 1u + 2u, r.size());
    // after the first frame every frame clocks out channel 9's code; the byte
    // past the ADC's word is 0
    EXPECT_EQ((Bytes{0x05, 0xA5, 0x00, 0x05, 0x05, 0xA5}), Bytes(r.begin() + 2, r.end()));
}

TEST_F(SimOvqMpx3BoardTest, CounterReadSizeAndStoppedExposure)
{
    write(packet(0, 1, 1, 3));
    write(data(5, 1, 0xFF, omr(0)));
    const uint32_t bits = 256 * 256 * 12 + 32;
    write(packet(2, 1, 2, 0x01000000 | bits));
    EXPECT_EQ(bits / 8 + 9, readAll().size());

    // ten board seconds, stopped at once: the end packet comes now with the ticks measured
    write(packet(0, 5, 3, 500000000u));
    write(packet(0, 5, 4, 0));
    write(packet(2, 5, 1, 0x00000001));
    EXPECT_TRUE(board->running());
    write(packet(2, 5, 2, 0));
    Bytes end = readAll();
    ASSERT_EQ(9u, end.size());
    uint64_t ticks = 0;
    for (int i = 2; i < 8; i++)
        ticks = ticks << 8 | end[i];
    EXPECT_LT(ticks, 500000000u);
    EXPECT_FALSE(board->running());
    EXPECT_EQ(1u, board->exposures());
}

// ---- commands the board's firmware refuses: not done, not answered ----

struct Mpx3RefusalCase {
    const char* what;
    int mode; // OMR mode loaded first (-1: none)
    Bytes sent;
    size_t answered;
    bool refused;
};

Bytes mpx3Packet(uint8_t flags, uint8_t perif, uint8_t cmd, uint32_t word)
{
    return {0x55, flags, perif, cmd, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word), 0xAA};
}
// A chip transfer (1, 0xFF) of A0 00 and n - 2 bytes of 0x5A.
Bytes mpx3Transfer(uint8_t flags, size_t n, uint8_t first = 0xA0)
{
    Bytes block(n, 0x5A);
    block[0] = first;
    block[1] = 0x00;
    Bytes p = mpx3Packet(flags | 1, 1, 0xFF, static_cast<uint32_t>(n));
    p.insert(p.end(), block.begin(), block.end());
    return p;
}
Bytes mpx3Omr(uint8_t flags, size_t n)
{
    Bytes block(n, 0);
    block[0] = 0x30;
    Bytes p = mpx3Packet(flags | 1, 1, 0xFF, static_cast<uint32_t>(n));
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

class SimOvqMpx3BoardRefusal : public SimOvqMpx3BoardTest, public ::testing::WithParamInterface<Mpx3RefusalCase> {};

TEST_P(SimOvqMpx3BoardRefusal, TakesOnlyItsOwnCommands)
{
    const Mpx3RefusalCase& c = GetParam();
    write(packet(0, 1, 1, 0x3)); // powered, out of reset
    if (c.mode >= 0)
        write(data(5, 1, 0xFF, omr(static_cast<uint8_t>(c.mode))));
    ASSERT_TRUE(readAll().empty());
    const auto dacs = board->dacs();
    const auto ctpr = board->ctpr();
    const auto counts = board->counterCodes(0);

    write(c.sent);
    EXPECT_EQ(c.answered, readAll().size());
    EXPECT_EQ(c.refused ? 1u : 0u, board->refusedPackets().size());
    if (c.refused) {
        EXPECT_EQ(dacs, board->dacs());
        EXPECT_EQ(ctpr, board->ctpr());
        EXPECT_EQ(counts, board->counterCodes(0));
        EXPECT_FALSE(board->running());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimOvqMpx3BoardRefusal,
    ::testing::Values(
        Mpx3RefusalCase{"info", -1, mpx3Packet(2, 2, 1, 0), 29, false},
        Mpx3RefusalCase{"info_flags_0", -1, mpx3Packet(0, 2, 1, 0), 0, true},
        Mpx3RefusalCase{"flag_bit_3", -1, mpx3Packet(0x0A, 2, 1, 0), 0, true},
        Mpx3RefusalCase{"periphery_7", -1, mpx3Packet(0, 7, 1, 0), 0, true},
        Mpx3RefusalCase{"dac_read", 3, mpx3Transfer(7, 38), 39, false},
        Mpx3RefusalCase{"dac_read_one_byte_more", 3, mpx3Transfer(7, 39), 0, true},
        Mpx3RefusalCase{"dac_read_flags_5", 3, mpx3Transfer(5, 38), 0, true},
        Mpx3RefusalCase{"dacs_one_byte_more", 1, mpx3Transfer(5, 37), 0, true},
        Mpx3RefusalCase{"dacs_flags_7", 1, mpx3Transfer(7, 36), 0, true},
        Mpx3RefusalCase{"dacs_without_A0", 1, mpx3Transfer(5, 36, 0xA1), 0, true},
        Mpx3RefusalCase{"ctpr_one_byte_short", 5, mpx3Transfer(5, 35), 0, true},
        Mpx3RefusalCase{"counter_load_without_its_36_bytes", 2, mpx3Transfer(5, 2 + 49152), 0, true},
        Mpx3RefusalCase{"counter_load_one_byte_more", 2, mpx3Transfer(5, 49191), 0, true},
        Mpx3RefusalCase{"omr_11_bytes", -1, mpx3Omr(5, 11), 0, true},
        Mpx3RefusalCase{"omr_flags_7", -1, mpx3Omr(7, 10), 0, true},
        Mpx3RefusalCase{"read_without_d0", 0, mpx3Packet(2, 1, 2, 786464), 0, true},
        Mpx3RefusalCase{"read_flags_0", 0, mpx3Packet(0, 1, 2, 0x01000000 | 786464), 0, true},
        Mpx3RefusalCase{"read", 0, mpx3Packet(2, 1, 2, 0x01000000 | 786464), 98308 + 9, false},
        Mpx3RefusalCase{"mpx_data_three_bytes", -1, [] {
                            Bytes p = mpx3Packet(5, 1, 0, 3);
                            p.insert(p.end(), {0, 0, 0});
                            return p;
                        }(), 0, true},
        Mpx3RefusalCase{"acq_start_d3_0", -1, mpx3Packet(2, 5, 1, 0), 0, true},
        Mpx3RefusalCase{"acq_start_burst_bit", -1, mpx3Packet(2, 5, 1, 0x01000001), 0, true},
        Mpx3RefusalCase{"acq_start_flags_0", -1, mpx3Packet(0, 5, 1, 1), 0, true},
        Mpx3RefusalCase{"acq_stop_flags_0", -1, mpx3Packet(0, 5, 2, 0), 0, true},
        Mpx3RefusalCase{"acq_cnthigh_17_bits", -1, mpx3Packet(0, 5, 4, 0x10000), 0, true},
        Mpx3RefusalCase{"acq_command_12", -1, mpx3Packet(0, 5, 12, 0), 0, true},
        Mpx3RefusalCase{"spi_cs_flags_4", -1, mpx3Packet(4, 4, 2, 1), 0, true}),
    [](const ::testing::TestParamInfo<Mpx3RefusalCase>& info) { return std::string(info.param.what); });

} // namespace
