// The Medipix3 board's command manager: the names its trace lines give the
// peripheries, commands and control lines, an empty data command, and
// replies of a known length.
#include "mpx3/Mpx3CmdMgr.h"
#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A packet board opened through the transport, a debug log and the manager on them.
class Mpx3CmdMgrTest : public ::testing::Test {
protected:
    // The log level has to be DBG before the first command, because the tests read the manager's
    // trace lines back from the log file.
    void SetUp() override
    {
        ASSERT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.setLogLevel(DBG);
    }
    void TearDown() override { ftdi.closeDevice(); }

    // The order of the members matters: the manager holds pointers to the transport and the log,
    // so both are built before it and destroyed after it. The transport finds the board by the
    // same name.
    SimFtdiBoardSet boards;
    SimPacketBoard& board = boards.add<SimPacketBoard>("Brastel Ovarin KR6 trace");
    FtdiDev ftdi{"Brastel Ovarin KR6 trace"};
    TestTarvo host{"mpx3cmd"};
    FileLog log{host.logPath("cmd.log"), true, false, false, true};
    HwOvarin::Mpx3CmdMgr mgr{&ftdi, &log};
};

TEST_F(Mpx3CmdMgrTest, TraceNamesAndEmptyDataCommand)
{
    // Reads the log file anew at each call and gives its last line, or an empty text for an empty
    // log, so that a missing line fails the comparison.
    auto last = [&] {
        std::vector<std::string> t = TestTarvo::readLogTexts(host.logPath("cmd.log"));
        return t.empty() ? std::string() : t.back();
    };

    struct Case {
        u8 perif, cmd, d2, d3, flags;
        const char* line;
    } cases[] = {
        {1, 1, 0x01, 0x05, 0, "CMD [00|01|01|00_00_01_05]    (___|MPX|PINS|PWR ENIN OUTEN )"},
        {1, 1, 0x00, 0x7A, 0, "CMD [00|01|01|00_00_00_7A]    (___|MPX|PINS|RST FCLR CRW SHTR TP )"},
        {1, 2, 0x0a, 0x20, 2, "CMD [02|01|02|00_00_0a_20]    (_O_|MPX|START|)"},
        {1, 0xFF, 0, 0, 5, "CMD [05|01|FF|00_00_00_00]    (D_A|MPX|???|)"},
        {5, 6, 0, 0, 0, "CMD [00|05|06|00_00_00_00]    (___|ACQ|CNT1|)"},
        {5, 11, 0, 0, 0, "CMD [00|05|0B|00_00_00_00]    (___|ACQ|DIV3|)"},
        {5, 12, 0, 0, 0, "CMD [00|05|0C|00_00_00_00]    (___|ACQ|???|)"},
        {6, 0, 0, 0, 0, "CMD [00|06|00|00_00_00_00]    (___|RST|???|)"},
        {3, 9, 0, 0, 0, "CMD [00|03|09|00_00_00_00]    (___|CLK||)"},
        {7, 1, 0, 0, 7, "CMD [07|07|01|00_00_00_00]    (DOA|???|???|)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, mgr.send(c.perif, c.cmd, 0, 0, c.d2, c.d3, c.flags));
        EXPECT_EQ(c.line, last());
    }

    board.clearReceived();
    // Without data the packet still carries four zero bytes, and the trace ends in the length 0.
    ASSERT_EQ(0, mgr.send(1, 0, nullptr, 0, 4));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x05, 0x01, 0x00, 0, 0, 0, 0, 0xAA}), board.received());
    EXPECT_EQ("CMD [04|01|00|00_00_00_00]    (__A|MPX|DATA|0)", last());
}

TEST_F(Mpx3CmdMgrTest, ReceivePacketsWantsTheWholeReply)
{
    board.setFirmware("Firmware 7.1 Mpx3");

    // the firmware text: 29 bytes, zero-padded
    u8 reply[40] = {};
    // The text has 17 characters, so 12 of the 29 bytes are zeros and the string ends at the first
    // of them.
    ASSERT_EQ(0, mgr.send(2, 1, 0, 0, 0, 0, 2));
    ASSERT_EQ(0, mgr.receivePackets(reply, 29, 1.0));
    EXPECT_EQ(std::string("Firmware 7.1 Mpx3"), std::string(reinterpret_cast<const char*>(reply)));
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("cmd.log")).find("Received Tpx3 packets:"));

    // a reply shorter than asked, and none at all, are failures
    ASSERT_EQ(0, mgr.send(2, 1, 0, 0, 0, 0, 2));
    // Asks for one byte more than the board sends. The read gives up after 0.2 s, and the message
    // names the 29 bytes that did arrive.
    EXPECT_EQ(-1, mgr.receivePackets(reply, 30, 0.2));
    // Position 0 means that the message begins with this text.
    EXPECT_EQ(0u, std::string(mgr.getLastError()).find("Could not receive data, error: 29 ")) << mgr.getLastError();
    board.setSilent(true);
    ASSERT_EQ(0, mgr.send(2, 1, 0, 0, 0, 0, 2));
    EXPECT_EQ(-1, mgr.receivePackets(reply, 29, 0.2));
    EXPECT_EQ(0u, std::string(mgr.getLastError()).find("Could not receive data, error: 0 ")) << mgr.getLastError();
    EXPECT_EQ(rv::ERR_INVALID_ARG, mgr.receivePackets(nullptr, 6, 0.2));
}

} // namespace
