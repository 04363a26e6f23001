// ctest-labels: threaded
// The packet command manager on a simulated interface board: packet bytes
// and their log lines, short and failed receives, waiting for a packet
// (abort, a reply split across waits), and the interface-board flash read
// through it.
#include "CmdMgr.h"
#include "IBFlashOvq.h"
#include "mpx3/Mpx3CmdMgr.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

namespace {

using HwOvarin::CmdMgr;

class CmdMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimPacketBoard>("Brastel Ovarin KH2 test");
        ASSERT_EQ(0, ftdi.openDevice(true));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("cmd.log"), true, false, false, true));
        log->setLogLevel(DBG);
        mgr.reset(new CmdMgr(&ftdi, log.get()));
    }
    void TearDown() override { ftdi.closeDevice(); }

    std::vector<std::string> logTexts() const { return TestTarvo::readLogTexts(host.logPath("cmd.log")); }
    std::string lastLog() const
    {
        std::vector<std::string> t = logTexts();
        return t.empty() ? "" : t.back();
    }

    SimFtdiBoardSet boards;
    SimPacketBoard* board = nullptr;
    FtdiDev ftdi{"Brastel Ovarin KH2 test"};
    TestTarvo host{"cmdmgr"};
    std::unique_ptr<FileLog> log;
    std::unique_ptr<CmdMgr> mgr;
};

TEST_F(CmdMgrTest, PacketsAndTheirLogLines)
{
    ASSERT_EQ(0, mgr->send(1, 1, 0, 0, 0x01, 0x25, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x25, 0xAA}), board->received());
    EXPECT_EQ("CMD [00|01|01|00_00_01_25]    (___|TPX|PINS|PWR ENIN SHTR OUTEN )", lastLog());

    board->clearReceived();
    const u8 data[3] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(0, mgr->send(4, 0, data, 3, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xA1, 0xB2, 0xC3}),
              board->received());
    std::vector<std::string> t = logTexts();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ("CMD [00|04|00|00_00_00_03]    (___|SPI|DATA|3)", t[t.size() - 2]);
    EXPECT_EQ("Sent data:", t.back());
    std::vector<SimPacket> p = board->packets();
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xB2, 0xC3}), p[1].data);

    // names: flag letters, "???" for unknown peripheries and commands
    struct Case {
        u8 perif, cmd, d2, flags;
        const char* line;
    } cases[] = {
        {0, 0, 0xAB, 7, "CMD [07|00|00|00_00_ab_00]    (DOA|???|???|)"},
        {7, 1, 0, 2, "CMD [02|07|01|00_00_00_00]    (_O_|???|???|)"},
        {5, 16, 0, 0, "CMD [00|05|10|00_00_00_00]    (___|ACQ|CNT1|)"},
        {5, 22, 0, 0, "CMD [00|05|16|00_00_00_00]    (___|ACQ|???|)"},
        {6, 2, 0, 4, "CMD [04|06|02|00_00_00_00]    (__A|RST|RESET_FIFO|)"},
        {9, 0, 0, 0, "CMD [00|09|00|00_00_00_00]    (___|???|???|)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, mgr->send(c.perif, c.cmd, 0, 0, c.d2, 0, c.flags));
        EXPECT_EQ(c.line, lastLog());
    }

    // the Medipix3 board names its chip periphery MPX
    HwOvarin::Mpx3CmdMgr mpx3(&ftdi, log.get());
    ASSERT_EQ(0, mpx3.send(1, 0, 0, 0, 0, 0, 2));
    EXPECT_EQ("CMD [02|01|00|00_00_00_00]    (_O_|MPX|DATA|)", lastLog());
}

TEST_F(CmdMgrTest, ReceivesShortRepliesAndReportsFailures)
{
    // the firmware text comes back whole, a short reply is no error
    u8 info[29];
    ASSERT_EQ(0, mgr->sendRecv(2, 1, 0, 0, 0, 0, info, sizeof(info), 0, 1.0, true));
    EXPECT_EQ(std::string("Firmware 2.1 (simulated)"), std::string(reinterpret_cast<char*>(info)));

    board->toHost(std::vector<uint8_t>{1, 2, 3, 4, 5});
    u8 buf[14];
    size_t len = sizeof(buf);
    EXPECT_EQ(0, mgr->receiveRaw(buf, &len, 0.05));
    EXPECT_EQ(5u, len);

    // a board that is gone: logged, kept as the last error, code returned
    boards.setPlugged(*board, false);
    EXPECT_EQ(-1, mgr->send(1, 0, 0, 0, 0, 0, 0));
    EXPECT_STREQ("Sending of command failed. Error: -1 (usb bulk write failed).", mgr->getLastError());
    EXPECT_EQ(mgr->getLastError(), lastLog());
    const u8 data[2] = {1, 2};
    EXPECT_EQ(-1, mgr->send(4, 0, data, 2, 0));
    len = sizeof(buf);
    EXPECT_EQ(-1, mgr->receiveRaw(buf, &len, 0.05));
    EXPECT_STREQ("Could not receive command, error: -1 (usb bulk read failed)", mgr->getLastError());
    EXPECT_EQ(-1, mgr->sendRaw("ab", 2));
    EXPECT_STREQ("Sending data failed. Error: -1 (usb bulk write failed).", mgr->getLastError());
    char all[16];
    len = sizeof(all);
    EXPECT_EQ(-1, mgr->receiveRawAll(all, &len));
    EXPECT_EQ(0u, len);
}

TEST_F(CmdMgrTest, WaitForPacketAbortsAndCompletesSplitReplies)
{
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort = true;
    });
    char packet[9];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-2, mgr->waitForPacket(1e100, &abort, packet, 9, true, true));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_LT(waited, 3.0);

    // five bytes of a reply, the wait ends, the rest comes with the next reply
    const std::vector<uint8_t> first = {0x55, 0x02, 0x05, 0x01, 0x11, 0x22, 0x33, 0x44, 0xAA};
    const std::vector<uint8_t> second = {0x55, 0x00, 0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
    board->toHost(first.data(), 5);
    EXPECT_EQ(-1, mgr->waitForPacket(0.01, nullptr, packet, 9, true, false));
    EXPECT_STREQ("Timeout. Not received packet", mgr->getLastError());
    board->toHost(first.data() + 5, 4);
    board->toHost(second);
    ASSERT_EQ(0, mgr->waitForPacket(2.0, nullptr, packet, 9, false, false));
    EXPECT_EQ(0, std::memcmp(packet, first.data(), 9));
    ASSERT_EQ(0, mgr->waitForPacket(2.0, nullptr, packet, 9, false, false));
    EXPECT_EQ(0, std::memcmp(packet, second.data(), 9)); // still aligned

    // draining the input drops a partial reply as well
    board->toHost(first.data(), 4);
    EXPECT_EQ(-1, mgr->waitForPacket(0.01, nullptr, packet, 9, false, false));
    EXPECT_EQ(0, mgr->getAllRemainingData(true));
    board->toHost(second);
    ASSERT_EQ(0, mgr->waitForPacket(2.0, nullptr, packet, 9, false, false));
    EXPECT_EQ(0, std::memcmp(packet, second.data(), 9));

    // reading a data block that ends with a given packet
    u8 block[64];
    board->toHost(std::vector<uint8_t>{1, 2, 3});
    board->toHost(second);
    EXPECT_EQ(12, mgr->receiveAllDataUntil(block, sizeof(block), second.data(), 1.0));
}

// A board that never stops sending.
class ChattyBoard : public SimFtdiBoard {
public:
    int hostRead(unsigned char* buf, int len) override
    {
        std::memset(buf, 0x5A, static_cast<size_t>(len));
        return len;
    }
};

TEST_F(CmdMgrTest, DrainingEndsOnABoardThatNeverStops)
{
    boards.add<ChattyBoard>("Chatty board");
    FtdiDev chatty("Chatty board");
    ASSERT_EQ(0, chatty.openDevice(true));
    CmdMgr m(&chatty, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, m.getAllRemainingData(true));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
    chatty.closeDevice();
}

TEST_F(CmdMgrTest, FlashTransferAndParameterBlock)
{
    IBFlashOvq<CmdMgr> flash(mgr.get());
    std::vector<u8> out(1028, 0), in(1028, 0xEE);
    out[0] = 0x03; // read from address 0
    size_t received = 0;
    ASSERT_EQ(0, flash.flashReadWrite(out.data(), in.data(), out.size(), &received));
    EXPECT_EQ(1028u, received);
    EXPECT_EQ(0, std::memcmp(in.data() + 4, "IBMD", 4));

    std::vector<SimPacket> p = board->packets();
    ASSERT_EQ(5u, p.size());
    struct Expected {
        u8 perif, cmd, flags;
        u32 word;
    } expected[] = {{4, 1, 0, 0x04000002}, {4, 2, 2, 3}, {4, 0, 7, 1028}, {4, 2, 0, 0}, {1, 0, 2, 0}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(expected[i].perif, p[i].perif) << i;
        EXPECT_EQ(expected[i].cmd, p[i].cmd) << i;
        EXPECT_EQ(expected[i].flags, p[i].flags) << i;
        EXPECT_EQ(expected[i].word, p[i].word()) << i;
    }

    // the parameter block becomes host parameters
    rv::IParamMgr* params = host.createParamMgr();
    ASSERT_EQ(0, flash.loadParameters(params, true));
    ASSERT_TRUE(params->hasParam("BiasMax"));
    EXPECT_FLOAT_EQ(100.0f, params->get("BiasMax")->getFloat());
    EXPECT_TRUE(params->hasParam("BiasVoltChannel"));
    EXPECT_TRUE(params->hasParam("BoardInfo"));
    params->destroy();

    // the Medipix3 manager reads the same block
    HwOvarin::Mpx3CmdMgr mpx3(&ftdi, log.get());
    IBFlashOvq<HwOvarin::Mpx3CmdMgr> flash3(&mpx3);
    EXPECT_DOUBLE_EQ(2.0, IBFlashOvq<HwOvarin::Mpx3CmdMgr>::RECEIVE_TIMEOUT);
    std::fill(in.begin(), in.end(), 0);
    ASSERT_EQ(0, flash3.flashReadWrite(out.data(), in.data(), out.size(), &received));
    EXPECT_EQ(0, std::memcmp(in.data() + 4, "IBMD", 4));

    // a board that does not answer: nothing to parse, and the reader says so
    board->setSilent(true);
    received = 99;
    EXPECT_EQ(-1, flash.flashReadWrite(out.data(), in.data(), out.size(), &received));
    EXPECT_EQ(0u, received);
}

} // namespace
