// The Brastel command manager on a simulated interface board with a board
// CPU: log switches, receives, waiting for a packet, and the CPU manager's
// requests and writes through the SPI exchange.
#include "CmdMgr.h"
#include "IBCpuMgrTpx.h"
#include "brastel/SimIbCpu.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"
#include "runtime/ParamMgr.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using HwBrastel::CmdMgr;
using HwBrastel::IBCpuMgrTpx;

// An interface board with the CPU on chip select 7.
class CpuBoard : public SimPacketBoard {
public:
    // The tests script this CPU and read its records while holding the board's mutex.
    SimIbCpu cpu;

protected:
    bool onPacket(const SimPacket& p) override
    {
        // Peripheral 4, command 2 sets the chip select, carried in the fourth data byte. The
        // comparison comes before the base class handles the packet, so chipSelect() still gives
        // the line selected until now: a repeated select of 7 does not reach cpu.select() a second
        // time.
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
};

class BrastelCmdMgr : public ::testing::Test {
protected:
    // The order follows the pointers: the board must be in the set before it is opened by its
    // description, the command manager takes the device and the log, and the CPU manager takes the
    // command manager.
    void SetUp() override
    {
        board = &boards.add<CpuBoard>("Brastel Brastel KJ2A x y z");
        ASSERT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("cmd.log"), true, false, false, true));
        log->setLogLevel(DBG);
        mgr.reset(new CmdMgr(&ftdi, log.get()));
        cpu.reset(new IBCpuMgrTpx(mgr.get()));
    }
    void TearDown() override { ftdi.closeDevice(); }

    std::vector<std::string> logTexts() const { return TestTarvo::readLogTexts(host.logPath("cmd.log")); }
    std::vector<std::vector<uint8_t>> cpuWrites()
    {
        // The copy to return is made before the lock is released.
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        return board->cpu.writes();
    }
    unsigned cpuRequests(uint8_t what)
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        return board->cpu.requests(what);
    }

    // Members are destroyed in reverse order, so the managers go before the log and the device
    // they point to, and the board set goes last.
    SimFtdiBoardSet boards;
    CpuBoard* board = nullptr;
    FtdiDev ftdi{"Brastel Brastel KJ2A x y z"};
    TestTarvo host{"brastelcmd"};
    std::unique_ptr<FileLog> log;
    std::unique_ptr<CmdMgr> mgr;
    std::unique_ptr<IBCpuMgrTpx> cpu;
};

TEST_F(BrastelCmdMgr, LogSwitchesGateCommandLinesAndDumps)
{
    // The log level set in SetUp is DBG, so it is the switches that keep the lines of the two
    // sends out of the file. Both sends must still reach the board.
    mgr->enableLogging(false, false, true);
    const u8 data[2] = {1, 2};
    ASSERT_EQ(0, mgr->send(1, 1, 0, 0, 0, 1, 0));
    ASSERT_EQ(0, mgr->send(4, 0, data, 2, 0));
    EXPECT_TRUE(logTexts().empty());
    EXPECT_EQ(2u, board->packets().size());

    // the error of a failed send is written whatever the switches say
    boards.setPlugged(*board, false);
    EXPECT_EQ(-1, mgr->send(1, 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(1u, logTexts().size());
    EXPECT_EQ(mgr->getLastError(), logTexts().back());
    boards.setPlugged(*board, true);

    mgr->enableLogging(true, true, true);
    mgr->logCommand(std::string("CPU Get Status"));
    // The raw file is searched because the blank line ahead of the banner is part of the check.
    EXPECT_NE(std::string::npos, TestTarvo::readFile(host.logPath("cmd.log")).find("\n\nCPU Get Status\n"));
}

TEST_F(BrastelCmdMgr, ReceivesAndWaitsForPackets)
{
    u8 buf[16];
    // len goes in as the buffer's capacity and comes back as the number of bytes received; silence
    // until the time-out is no error, just a length of 0.
    size_t len = sizeof(buf);
    EXPECT_EQ(0, mgr->receiveRaw(buf, &len, 0.05));
    EXPECT_EQ(0u, len);

    // a cancel flag already set ends the wait after the first short read
    std::atomic<bool> cancel{true};
    char packet[9];
    // With a time-out of 1e100 only the cancel flag can end this wait, and -2 tells that from the
    // -1 of a time-out.
    EXPECT_EQ(-2, mgr->waitForPacket(1e100, &cancel, packet, 9, true, true));

    board->toHost(std::vector<uint8_t>{0x55, 1, 0, 0, 0, 0, 0, 0, 0xAA});
    EXPECT_EQ(0, mgr->waitForPacket(2.0, nullptr, packet, 9, true, false));
    EXPECT_EQ(0x55, static_cast<u8>(packet[0]));

    // a partial packet is dropped: the wait times out
    board->toHost(std::vector<uint8_t>{0x55, 1, 2});
    EXPECT_EQ(-1, mgr->waitForPacket(0.05, nullptr, packet, 9, true, false));
    EXPECT_STREQ("Timeout. Not received packet", mgr->getLastError());

    // a transport error is logged and waiting goes on until the deadline
    boards.setPlugged(*board, false);
    EXPECT_EQ(-1, mgr->waitForPacket(0.05, nullptr, packet, 9, false, true));
    EXPECT_EQ(0, std::string(mgr->getLastError()).find("Error receiving packet: -1"));
}

TEST_F(BrastelCmdMgr, CpuExchangeIsOneSpiTransferOnSelectSeven)
{
    // SPI clocks one byte in for each byte out, so four bytes sent give got = 4.
    u8 out[4] = {2, 0, 0, 0}, in[4] = {};
    size_t got = 0;
    board->clearPackets();
    ASSERT_EQ(0, mgr->sendReceiveSpiCpu(out, in, 4, &got));
    EXPECT_EQ(4u, got);
    std::vector<SimPacket> p = board->packets();
    ASSERT_EQ(5u, p.size());
    EXPECT_EQ(0x04000032u, p[0].word());          // SET: mode 4, divider 50
    // Word 7 has 7 as its last data byte, the one CpuBoard::onPacket compares.
    EXPECT_EQ(7u, p[1].word());                   // CS: the CPU
    EXPECT_EQ(2, p[1].flags);
    EXPECT_EQ(7, p[2].flags);                     // DATA: 4 bytes, flags 7
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 0}), p[2].data);
    EXPECT_EQ(0u, p[3].word());                   // CS: released
    EXPECT_EQ(1, p[4].perif);                     // TPX DATA, flags 2
    EXPECT_EQ(2, p[4].flags);
}

TEST_F(BrastelCmdMgr, CpuRequestsAndWrites)
{
    EXPECT_TRUE(cpu->isSupported());
    EXPECT_EQ("BQX CPU 1.2", cpu->getVersion());
    EXPECT_EQ("OK", cpu->getStatusText());
    EXPECT_EQ(-1, cpu->parameterIndex("*BiasSet"));

    // status bytes: 3 and 5 are 0; 4 is an error of over temperature, kept
    struct { uint8_t byte; int status; u32 errorType; } statuses[] = {
        {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 0, 0}, {5, 0, 0}, {4, 2, 1}, {0, 0, 1}};
    // The rows depend on their order, since one CPU manager goes through them: the last row has
    // status byte 0 again and still expects error type 1, left behind by the row with byte 4.
    for (const auto& s : statuses) {
        {
            std::lock_guard<std::recursive_mutex> lock(board->mutex());
            board->cpu.setStatus(s.byte);
        }
        EXPECT_EQ(s.status, cpu->getStatus()) << int(s.byte);
        EXPECT_EQ(s.errorType, cpu->getErrorType()) << int(s.byte);
    }

    ASSERT_EQ(0, cpu->setValue(2, 1.0f));
    ASSERT_EQ(0, cpu->setPowerOn(false));
    ASSERT_EQ(0, cpu->temperatureReset());
    // Each write is 0x80, a selector byte and four value bytes. setValue(2, 1.0f) gives 02 and
    // then 3F 80 00 00, the IEEE 754 bits of 1.0 with the high byte first.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{0x80, 0x02, 0x3F, 0x80, 0x00, 0x00},
                                                 {0x80, 0x04, 0, 0, 0, 0},
                                                 {0x80, 0, 0, 0, 0, 0}}),
              cpuWrites());
}

TEST_F(BrastelCmdMgr, CpuValuesRetryUntilTheCountsMatch)
{
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        // The empty piece between the two semicolons does not count as a name, so three names
        // remain. The first reply, "1;2;", holds two values and is asked for again; the second
        // holds three and matches.
        board->cpu.setNames("TempDet;;*BiasSet;BiasVolt");
        board->cpu.setValueReplies({"1;2;", "25.5;60;99.1"});
    }
    auto list = cpu->getValues();
    EXPECT_EQ(2u, cpuRequests(4)); // the second try matches
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(std::make_pair(std::string("*BiasSet"), std::string("60")), list[1]);
    EXPECT_EQ(1u, cpuRequests(3)); // names fetched once

    // never matching: five tries, the pairs of the last one
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        board->cpu.setValues("1;2");
    }
    EXPECT_EQ(2u, cpu->getValues().size());
    // The two requests made before and five tries make 7. A mismatch does not fetch the names
    // again.
    EXPECT_EQ(7u, cpuRequests(4));
    EXPECT_EQ(1u, cpuRequests(3));

    // published: "*" names settable (flags 0), others information (flags 1)
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        board->cpu.setValues("25.5;61;99.1");
    }
    rv::ParamMgr params;
    cpu->dumpValuesAndCreateParams(&params, nullptr, 0);
    ASSERT_NE(nullptr, params.get("*BiasSet"));
    EXPECT_EQ(0u, params.get("*BiasSet")->flags());
    EXPECT_EQ(1u, params.get("TempDet")->flags());
    EXPECT_EQ(1, cpu->parameterIndex("*BiasSet"));
    EXPECT_EQ("TempDet = 25.5\n*BiasSet = 61\nBiasVolt = 99.1\n", cpu->dumpValuesToString());
}

TEST_F(BrastelCmdMgr, AbsentCpuIsUnsupportedAndQuiet)
{
    {
        std::lock_guard<std::recursive_mutex> lock(board->mutex());
        board->cpu.setAbsent(true);
    }
    EXPECT_FALSE(cpu->isSupported());
    // Status bytes 0, 3 and 5 give 0 as well, so the status alone does not tell an absent CPU;
    // isSupported does.
    EXPECT_EQ(0, cpu->getStatus());
    EXPECT_TRUE(cpu->getValues().empty());
}

} // namespace
