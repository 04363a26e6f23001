// The brastel Medipix3 command manager: its command names in the trace, the
// CPU exchange through the board-CPU manager (also with a short reply), and
// a drain that takes one bounded chunk.
#include "mpx3/CmdMgrMpx3.h"
#include "mpx3/IBCpuMgrMpx3.h"
#include "brastel/SimIbCpu.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using HwBrastel::CmdMgrMpx3;

// A board with the CPU on chip select 7, whose replies can be cut short.
class CpuBoard : public SimPacketBoard {
public:
    SimIbCpu cpu;
    size_t cut = 0; // bytes the CPU's reply loses

    // Queues n filler bytes towards the host with no command behind them, so a test can set
    // exactly how much data lies waiting.
    void send(size_t n) { toHost(std::vector<uint8_t>(n, 0x5A)); }

protected:
    bool onPacket(const SimPacket& p) override
    {
        // The base class handles the packet last, so chipSelect() here still gives the previous
        // selection. Comparing it with the new one in d[3] calls select() or deselect() only on a
        // change to or from 7, not when 7 is selected again.
        if (p.perif == 4 && p.cmd == 2) {
            if (p.d[3] == 7 && chipSelect() != 7)
                cpu.select();
            else if (p.d[3] != 7 && chipSelect() == 7)
                cpu.deselect();
        }
        return SimPacketBoard::onPacket(p);
    }
    uint8_t spiTransfer(uint8_t cs, uint8_t mosi) override
    {
        return cs == 7 ? cpu.transfer(mosi) : SimPacketBoard::spiTransfer(cs, mosi);
    }
    void spiOut(const std::vector<uint8_t>& miso, bool atOnce) override
    {
        // The comparison keeps the unsigned subtraction from wrapping: a reply no longer than the
        // cut becomes empty. With cut at 3, 8 bytes go out as 5.
        size_t keep = miso.size() > cut ? miso.size() - cut : 0;
        SimPacketBoard::spiOut(std::vector<uint8_t>(miso.begin(), miso.begin() + keep), atOnce);
    }
};

class BrastelCmdMgrMpx3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<CpuBoard>("Brastel Brastel KR6A x y z");
        board->cpu.setVersion("MPX3 CPU 2.0");
        ASSERT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("cmd.log"), true, false, false, true));
        log->setLogLevel(DBG);
        mgr.reset(new CmdMgrMpx3(&ftdi, log.get()));
    }
    void TearDown() override { ftdi.closeDevice(); }

    // Members are destroyed in reverse order, so the manager goes before the log and the link it
    // holds raw pointers to. The board pointer owns nothing; it refers to the board added to this
    // set.
    SimFtdiBoardSet boards;
    CpuBoard* board = nullptr;
    FtdiDev ftdi{"Brastel Brastel KR6A x y z"};
    TestTarvo host{"brastelmpx3cmd"};
    std::unique_ptr<FileLog> log;
    std::unique_ptr<CmdMgrMpx3> mgr;
};

TEST_F(BrastelCmdMgrMpx3, TraceNamesOfThisBoard)
{
    struct Case {
        u8 perif, cmd;
        const char* names;
    } cases[] = {
        {1, 3, "(___|MPX|CHAN|)"},   {1, 9, "(___|MPX||)"}, {4, 4, "(___|SPI||)"},
        {5, 5, "(___|ACQ|TRGSTG|)"}, {6, 1, "(___||???|)"}, {2, 1, "(___|INF|INFO|)"},
    };
    for (const Case& c : cases)
        ASSERT_EQ(0, mgr->send(c.perif, c.cmd, 0, 0, 0, 0, 0));
    std::string text = TestTarvo::readFile(host.logPath("cmd.log"));
    for (const Case& c : cases)
        EXPECT_NE(std::string::npos, text.find(c.names)) << c.names;
    mgr->send(1, 1, 0, 0, 0, 0x03, 0);
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("cmd.log")).find("PWR RST"));
}

TEST_F(BrastelCmdMgrMpx3, CpuExchangeThroughTheCpuManager)
{
    IBCpuMgrMpx3 cpu(mgr.get());
    EXPECT_EQ("MPX3 CPU 2.0", cpu.getVersion());
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("cmd.log")).find("\n\nCPU Get Version\n"));

    // a reply that comes short is no failure: the count tells
    board->cut = 3;
    u8 out[8] = {5}, in[8] = {};
    size_t got = 0;
    // Eight bytes are asked for and the cut takes 3, so the call returns 0 with a count of 5.
    EXPECT_EQ(0, mgr->sendReceiveSpiCpu(out, in, sizeof out, &got));
    EXPECT_EQ(5u, got);
}

TEST_F(BrastelCmdMgrMpx3, DrainTakesOneBoundedChunk)
{
    board->send(25000);
    EXPECT_EQ(0, mgr->getAllRemainingData(false));
    // Larger than all 25000 bytes sent, so the buffer cannot limit the count: the 15000 left show
    // that the drain took 10000.
    u8 rest[30000];
    size_t len = sizeof rest;
    EXPECT_EQ(0, mgr->receiveRaw(rest, &len, 0.3));
    EXPECT_EQ(15000u, len);
}

} // namespace
