// The Timepix3 board's packet layer on a board that only records: chip
// packets and data blocks on the wire and in the log, short and missing
// replies, and the optional logs that change nothing on the wire.
#include "tpx3/Tpx3CmdMgr.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using HwOvarin::Tpx3CmdMgr;
// Shared by the simulated board and the FTDI device, which finds its board by this name.
const char* const NAME = "Brastel Ovarin KX7 cmd";

// The manager is not part of the fixture: each test builds its own on the opened FTDI device, with
// the logs it needs. The board only records what is written, so replies exist only where a test
// queues them with toHost().
class Tpx3CmdMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimFtdiBoard>(NAME);
        // The board has to be in the set before the device is opened; a failed open ends the test
        // before its body runs.
        ASSERT_EQ(0, ftdi.openDevice(false));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("tpx3cmd.log"), true, false, false, true));
        // The tests compare the text logged for single packets, so the log is opened down to the
        // debug level.
        log->setLogLevel(DBG);
    }
    void TearDown() override { ftdi.closeDevice(); }
    std::vector<std::string> logTexts() const { return TestTarvo::readLogTexts(host.logPath("tpx3cmd.log")); }

    SimFtdiBoardSet boards;
    SimFtdiBoard* board = nullptr;
    FtdiDev ftdi{NAME};
    TestTarvo host{"tpx3cmd"};
    std::unique_ptr<FileLog> log;
};

TEST_F(Tpx3CmdMgrTest, ChipPacketAndBlockOnTheWireAndInTheLog)
{
    Tpx3CmdMgr mgr(&ftdi, log.get(), nullptr, false);
    ASSERT_EQ(0, mgr.sendTpx3Packet(0x12345678, 0x00, 2, 0x12, 0x34));
    // The eighth byte is one less than the number of bytes after it: 0x0A = 10 for 11 bytes here,
    // 0x0B for the 12 of the block below. The first argument, 0x12345678, does not appear: the
    // chip packet carries four zero bytes.
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0A, 0xAA, 0x00, 0xAA, 0x00, 0x00,
                                    0x00, 0x00, 0x02, 0x12, 0x34, 0x00}),
              board->received());
    std::vector<std::string> t = logTexts();
    // Two entries are read from the end, and with fewer the index size() - 2 would wrap around.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ("CMD [02|01|00|00_00_00_0A]    (_O_|TPX|TPX3|10)", t[t.size() - 2]);
    // The same two data bytes are logged in hexadecimal and then in decimal: 0x12 = 18 and 0x34 =
    // 52.
    EXPECT_EQ("    [AA|00_00_00_00|02|12_34] (ANALOG SET_DAC | 18_52)", t.back());

    board->clearReceived();
    const u8 payload[3] = {1, 2, 3};
    // The low four bits of 0xB5 are dropped, so the block goes out under 0xB0, followed by its
    // three bytes.
    ASSERT_EQ(0, mgr.sendTpx3Data(0, 0xB5, payload, 3));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xAA, 0x00, 0xAA, 0x00, 0x00,
                                    0x00, 0x00, 0xB0, 1, 2, 3, 0x00}),
              board->received());

    // The last argument is logged first, as the flags: 4 shows as __C, and 0 in the next call as
    // ___.
    ASSERT_EQ(0, mgr.send(1, 1, 0, 0x01, 0x07, 0x03, 4));
    EXPECT_EQ("CMD [04|01|01|00_01_07_03]    (__C|TPX|SETPINS|RESET ENIN PWRON DSER_EN CLKOUT )", logTexts().back());
    // The four data bytes form one number, high byte first: 0x04C4B400 = 80000000, which the log
    // prints in decimal.
    ASSERT_EQ(0, mgr.send(2, 1, 0x04, 0xC4, 0xB4, 0x00, 0));
    EXPECT_EQ("CMD [00|02|01|04_C4_b4_00]    (___|ACQ|CNTLOW|80000000)", logTexts().back());
}

TEST_F(Tpx3CmdMgrTest, ShortAndMissingReplies)
{
    Tpx3CmdMgr mgr(&ftdi, log.get(), nullptr, false);
    board->toHost({0x71, 0x02, 0x00});
    u8 buf[8] = {};
    // The length goes in as the number of bytes wanted and comes back as the number received.
    // Three of six bytes within the time limit is still a success, so a caller must check the
    // length.
    size_t n = 6;
    EXPECT_EQ(0, mgr.receiveRaw(buf, &n, 0.05));
    EXPECT_EQ(3u, n);
    // The queue is empty by now. Here the full count is required, so silence is an error, although
    // the error number in the text is 0.
    EXPECT_EQ(-1, mgr.receivePackets(buf, 6, 0.05));
    EXPECT_EQ(0u, std::string(mgr.getLastError()).find("No response to command received, error: 0 ("))
        << mgr.getLastError();
    // Set again because the earlier call left 3 in it. Taking whatever has arrived accepts
    // silence: the result is 0 with a length of 0.
    n = sizeof buf;
    EXPECT_EQ(0, mgr.receiveAllPackets(buf, &n, 0.05));
    EXPECT_EQ(0u, n);
}

TEST_F(Tpx3CmdMgrTest, OptionalLogsChangeNothingOnTheWire)
{
    FileLog chip(host.logPath("tpx3cmd.log.tpx3.log"), true, false, false, true);
    chip.setLogLevel(DBG);
    std::vector<uint8_t> plain, logged;
    {
        Tpx3CmdMgr mgr(&ftdi, log.get(), nullptr, false);
        mgr.sendTpx3Packet(0, 0x30, 0, 0x01, 0x02);
        EXPECT_EQ(nullptr, mgr.ftdiLog());
        plain = board->received();
    }
    // Without this the second recording would also hold the first packet, and the two could not be
    // equal.
    board->clearReceived();
    {
        Tpx3CmdMgr mgr(&ftdi, log.get(), &chip, true);
        mgr.sendTpx3Packet(0, 0x30, 0, 0x01, 0x02);
        ASSERT_NE(nullptr, mgr.ftdiLog());
        // The manager makes this log itself when its last argument is true, and names it after the
        // main log with .ftdi.log added.
        EXPECT_EQ(host.logPath("tpx3cmd.log.ftdi.log"), mgr.ftdiLog()->getLogFileName());
        logged = board->received();
    }
    EXPECT_EQ(plain, logged);
    // Equal bytes alone would also pass if the logs stayed empty, so both files must show an
    // outgoing entry.
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("tpx3cmd.log.ftdi.log")).find(">>>"));
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("tpx3cmd.log.tpx3.log")).find(">>>"));
}

} // namespace
