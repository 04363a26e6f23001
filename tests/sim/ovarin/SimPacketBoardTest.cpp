// The simulated packet board as a host sees it through the libftdi1
// stand-in's C calls: nothing answered outside synchronous FIFO mode, stray
// bytes skipped, SPI shifting at once or on SEND with MISO returned only when
// routed back, and the parameter flash on chip select 3.
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"

#include <ftdi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

class SimPacketBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimPacketBoard>("Brastel Ovarin KH2 sim", "Firmware 3.0");
        ctx = ftdi_new();
        ASSERT_EQ(0, ftdi_usb_open_desc(ctx, 0x0403, 0x6010, "Brastel Ovarin KH2 sim", nullptr));
        ASSERT_EQ(0, ftdi_set_bitmode(ctx, 0xFF, 0x40));
    }
    void TearDown() override { ftdi_free(ctx); }

    void write(std::vector<uint8_t> bytes)
    {
        ASSERT_EQ(static_cast<int>(bytes.size()), ftdi_write_data(ctx, bytes.data(), static_cast<int>(bytes.size())));
    }
    std::vector<uint8_t> readAll()
    {
        std::vector<uint8_t> out;
        unsigned char buf[4096];
        int n;
        while ((n = ftdi_read_data(ctx, buf, sizeof(buf))) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    static std::vector<uint8_t> packet(uint8_t flags, uint8_t perif, uint8_t cmd, uint32_t word)
    {
        return {0x55, flags, perif, cmd, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word),
                0xAA};
    }

    SimFtdiBoardSet boards;
    SimPacketBoard* board = nullptr;
    ftdi_context* ctx = nullptr;
};

TEST_F(SimPacketBoardTest, AnswersInfoOnlyInSyncFifoMode)
{
    ASSERT_EQ(0, ftdi_set_bitmode(ctx, 0xFF, 0x01));
    write(packet(0, 2, 1, 0));
    EXPECT_TRUE(readAll().empty());
    EXPECT_TRUE(board->packets().empty());
    EXPECT_EQ(9u, board->received().size()); // recorded all the same

    ASSERT_EQ(0, ftdi_set_bitmode(ctx, 0xFF, 0x40));
    std::vector<uint8_t> noisy = {0x00, 0x55, 0x13}; // stray bytes, a start byte without its packet
    std::vector<uint8_t> p = packet(0, 2, 1, 0);
    noisy.insert(noisy.end(), p.begin(), p.end());
    write(noisy);
    std::vector<uint8_t> info = readAll();
    ASSERT_EQ(29u, info.size());
    EXPECT_EQ("Firmware 3.0", std::string(info.begin(), info.begin() + 12));
    EXPECT_EQ(0, info[12]);
    EXPECT_EQ(3u, board->strayBytes());
    ASSERT_EQ(1u, board->packets().size());
}

TEST_F(SimPacketBoardTest, ShiftsSpiDataToTheSelectedSlave)
{
    // flash read of 4 bytes at address 0: command, address, data
    std::vector<uint8_t> mosi = {0x03, 0, 0, 0, 0, 0, 0, 0};
    auto data = packet(1, 4, 0, uint32_t(mosi.size()));
    data.insert(data.end(), mosi.begin(), mosi.end());

    write(packet(2, 4, 2, 3)); // CS 3, MISO back
    write(data);               // no "at once" flag: kept for SEND
    EXPECT_TRUE(readAll().empty());
    write(packet(0, 4, 3, 0)); // SEND
    std::vector<uint8_t> miso = readAll();
    ASSERT_EQ(8u, miso.size());
    EXPECT_EQ((std::vector<uint8_t>{'I', 'B', 'M', 'D'}), std::vector<uint8_t>(miso.begin() + 4, miso.end()));
    write(packet(0, 4, 2, 0));  // CS none: the transaction ends

    // shifted at once, but the MISO bytes are not routed back
    write(packet(0, 4, 2, 3));
    data[1] = 5;
    write(data);
    EXPECT_TRUE(readAll().empty());
    EXPECT_EQ(3, board->chipSelect());
    write(packet(0, 4, 2, 0));
    EXPECT_EQ(2u, board->flash().reads());

    // silent: nothing comes back at all
    board->setSilent(true);
    write(packet(0, 2, 1, 0));
    EXPECT_TRUE(readAll().empty());
}

} // namespace
