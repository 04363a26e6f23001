// The FPGA register link and the board-CPU channel of the Tandrel cameras on
// the simulated board: bytes on the wire, short answers, log lines, the
// multiplexer around CPU transactions, the command list and the key.
// ctest-labels: threaded
#include "TandrelLinkRig.h"
#include "tandrel/SimTandrelBoard.h"
#include "tpx3/Tpx3CmdMgr.h"

#include <atomic>
#include <thread>

using HwTandrel::FpgaLink;
using HwTandrel::Tpx3CmdMgr;

namespace {

using Rig = TandrelLinkRig<SimTandrelBoard, Tpx3CmdMgr>;
using Bytes = std::vector<uint8_t>;

// Compares whole lines and ignores their place, for lines logged at a point the test does not fix.
bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l == text)
            return true;
    return false;
}

} // namespace

// The second byte packs the request: bit 7 set for a write, the peripheral in bits 4-6 and the
// address in bits 0-3. A write to peripheral 2, address 1 is 0x80 + 0x20 + 0x01 = 0xA1. Numbers
// too large for their field are cut to its width, not refused.
TEST(TandrelLink, PacketBytesAndFieldTruncation)
{
    Rig rig;
    struct Case {
        int op; // 0 write, 1 read
        uint8_t perif;
        uint16_t addr;
        uint16_t value;
        Bytes wire;
    } cases[] = {
        {0, 2, 1, 0x1234, {0x55, 0xA1, 0x12, 0x34, 0xAA}},
        {1, 1, 11, 0, {0x55, 0x1B, 0x00, 0x00, 0xAA}},
        {0, 9, 0x1F, 0x00FF, {0x55, 0x80 | 0x10 | 0x0F, 0x00, 0xFF, 0xAA}}, // perif 9 -> 1, addr 0x1F -> 15
        {1, 0xFB, 0x12, 0, {0x55, 0x32, 0x00, 0x00, 0xAA}}, // perif 0xFB -> 3, addr 0x12 -> 2
    };
    for (const Case& c : cases) {
        rig.board.clearReceived();
        if (c.op == 0)
            EXPECT_EQ(0, rig.mgr->writeRegister(c.perif, c.addr, c.value, true));
        else
            EXPECT_LE(0, rig.mgr->readRegister(c.perif, c.addr, true, 0.2));
        EXPECT_EQ(c.wire, rig.board.received());
    }
    rig.board.clearReceived();
    Bytes block(1024, 0x5A);
    ASSERT_EQ(0, rig.mgr->sendData(block.data(), block.size(), true));
    Bytes wire = rig.board.received();
    ASSERT_EQ(5u + 1024u, wire.size());
    // The header has the layout of a register write to peripheral 7, address 15. Its value 0x03FE
    // is 1022, two less than the 1024 bytes that follow.
    EXPECT_EQ((Bytes{0x55, 0xFF, 0x03, 0xFE, 0xAA}), Bytes(wire.begin(), wire.begin() + 5));
}

TEST(TandrelLink, ReadsAndShortAnswers)
{
    Rig rig;
    rig.board.setRegister(1, 10, 0xABC1);
    EXPECT_EQ(0xABC1, rig.mgr->readDevStatus());
    rig.board.setRegister(1, 11, 0x0003);
    // 0x0003 comes back as 1: the answer is a yes or no, not the register.
    EXPECT_EQ(1, rig.mgr->readIsMaster());

    // A board that answers one byte or none: no value, never a zero status.
    for (bool silent : {false, true}) {
        rig.board.setShortRegisterAnswer(!silent);
        rig.board.setSilentFpga(silent);
        EXPECT_EQ(-100, rig.mgr->readRegister(1, 9, false, 0.05)) << silent;
        EXPECT_NE(std::string::npos, rig.mgr->lastError().find("Could not receive register")) << silent;
    }
    rig.board.setSilentFpga(false);
    rig.board.setShortRegisterAnswer(false);

    rig.board.toHost(Bytes(10, 0x11));
    uint8_t buf[12] = {0};
    // Ten of the twelve bytes arrive before the time-out. The call fails, yet got is set to the
    // number received; the 99 shows that it was written.
    size_t got = 99;
    EXPECT_EQ(-100, rig.mgr->receiveData(buf, 12, &got, true, 0.05));
    EXPECT_EQ(10u, got);
}

TEST(TandrelLink, LogLinesAndNames)
{
    Rig rig;
    rig.board.setFirmware(9, 9);
    EXPECT_EQ("Firmware 9.9 (03.15.2024)", rig.mgr->getFirmwareVersion());
    ASSERT_EQ(0, rig.mgr->writeRegister(1, 3, 1, true));
    auto lines = rig.logTexts();
    // RGOUT marks a read and RGIN a write. DATA is hex and the last field decimal: 0x1524 is 5412.
    EXPECT_TRUE(hasLine(lines, "RGOUT [PRF=00, ADR=01, DATA=1524]  (TOP|FW1|5412)"));
    EXPECT_TRUE(hasLine(lines, "FPGA Firmware: Firmware 9.9 (03.15.2024)"));
    EXPECT_EQ("RGIN  [PRF=01, ADR=03, DATA=01]  (TPX3|ENOUT|1)", lines.back());

    rig.mgr->pins() = HwTandrel::Tpx3Pins{};
    ASSERT_EQ(0, rig.mgr->setPins(rig.mgr->pins()));
    EXPECT_EQ("PINS  [RAW=000E, PWR=0, RST=1, ENIN=1, PWRPULS=0]", rig.logTexts().back());
    EXPECT_EQ(0x000E, rig.board.reg(1, 1));

    const FpgaLink& l = *rig.mgr;
    EXPECT_STREQ("TOP", l.perifStr(0));
    EXPECT_STREQ("", l.perifStr(4));
    EXPECT_STREQ("???", l.perifStr(7));
    EXPECT_STREQ("???", l.perifStr(8));
    EXPECT_STREQ("STG", l.perifRegAddr(2, 1));
    EXPECT_STREQ("", l.perifRegAddr(1, 12));
    EXPECT_STREQ("???", l.perifRegAddr(1, 20));
    EXPECT_STREQ("???", l.perifRegAddr(3, 1));
}

TEST(TandrelLink, CpuTransactionRestoresTheMultiplexer)
{
    for (bool noChip : {false, true}) {
        Rig rig;
        rig.mgr->setNoChip(noChip);
        rig.board.clearRegWrites();
        EXPECT_EQ("Firmware TDCP 1.9 (21.06.2025)", rig.mgr->getCpuFirmwareVersion());
        auto w = rig.board.regWrites();
        // Without a chip the fourth write, which sets the multiplexer back to 0, is left out, and
        // register 0 of peripheral 0 stays at 1. An ASSERT, because w is indexed next.
        ASSERT_EQ(noChip ? 3u : 4u, w.size());
        EXPECT_EQ(1, w[0].value);                     // multiplexer to the CPU
        EXPECT_EQ(2, w[1].value);                     // link selected
        EXPECT_EQ(3, w[2].value);                     // link released
        EXPECT_EQ(noChip ? 1 : 0, rig.board.reg(0, 0)) << noChip;
        EXPECT_EQ((Bytes{'*', 'v'}), rig.board.cpuCommands().back());
    }
    // The board CPU silent: the transaction fails and still restores.
    Rig rig;
    rig.board.setCpuSilent(true);
    // (its zero bytes end the text)
    EXPECT_EQ("Firmware ", rig.mgr->getCpuFirmwareVersion());
    EXPECT_EQ(0, rig.board.reg(0, 0));
    EXPECT_EQ(3, rig.board.reg(2, 1));
    rig.board.setCpuSilent(false);
    rig.board.setCpuVersionGarbage(true);
    // The reply is formatted as it comes: the first four bytes are passed on raw, and the C in
    // 205C shows that the date digits are printed as hex.
    EXPECT_EQ("Firmware \xF3\x01~\x80 15.15 (99.00.205C)", rig.mgr->getCpuFirmwareVersion());
}

TEST(TandrelLink, CommandListAndKey)
{
    Rig rig;
    // The answer comes from the list that getSupportedCpuCmds() keeps, and that has not been read
    // yet.
    EXPECT_FALSE(rig.mgr->isCpuCallSupported("y"));
    EXPECT_FALSE(rig.mgr->isCpuCallSupported(""));
    rig.board.setCmdList("Vi VC Vc y");
    ASSERT_EQ(0, rig.mgr->getSupportedCpuCmds());
    EXPECT_EQ("Vi VC Vc y", rig.mgr->supportedCpuCmds());
    EXPECT_TRUE(rig.mgr->isCpuCallSupported("y"));
    EXPECT_TRUE(rig.mgr->isCpuCallSupported("VC"));
    EXPECT_FALSE(rig.mgr->isCpuCallSupported("Ti"));
    // The length is asked for first with *hl, then the text with *ht. A last command of *hl, as
    // below, therefore shows that the text was not requested.
    EXPECT_EQ((Bytes{'*', 'h', 't'}), rig.board.cpuCommands().back());

    // A list too long for the board's memory is refused before any read.
    rig.board.setCmdListLength(65537);
    EXPECT_EQ(-101, rig.mgr->getSupportedCpuCmds());
    EXPECT_EQ((Bytes{'*', 'h', 'l'}), rig.board.cpuCommands().back());
    // A refused list leaves the earlier one in force.
    EXPECT_EQ("Vi VC Vc y", rig.mgr->supportedCpuCmds());

    EXPECT_EQ(0, rig.mgr->checkCpuFirmwareKey());
    // The host's key changes first, so the check fails until the board holds the same one. A
    // silent CPU gives the same -1 as a wrong key.
    rig.mgr->setCpuFirmwareKey(0x01020304);
    EXPECT_EQ(-1, rig.mgr->checkCpuFirmwareKey());
    rig.board.setCpuKey(0x01020304);
    EXPECT_EQ(0, rig.mgr->checkCpuFirmwareKey());
    rig.board.setCpuSilent(true);
    EXPECT_EQ(-1, rig.mgr->checkCpuFirmwareKey());
    // Neither the key nor the board's answer is in the log.
    const std::string text = rig.logFile();
    EXPECT_EQ(std::string::npos, text.find("04 03 02 01"));
    EXPECT_EQ(std::string::npos, text.find("E1 96 3C 5A"));
    EXPECT_EQ(std::string::npos, text.find("2A 6B"));
}

TEST(TandrelLink, ListOfTenBytesReadsTwelve)
{
    Rig rig;
    rig.board.setCmdList("0123456789");
    ASSERT_EQ(0, rig.mgr->getSupportedCpuCmds());
    // The two filler bytes do not become part of the list.
    EXPECT_EQ("0123456789", rig.mgr->supportedCpuCmds());
    EXPECT_EQ(0u, rig.board.pendingToHost());
    // 12 bytes were read: two more would be left over if only 10 had been
    rig.board.setCmdList("01234567890");
    ASSERT_EQ(0, rig.mgr->getSupportedCpuCmds());
    EXPECT_EQ("01234567890", rig.mgr->supportedCpuCmds());
}

// Each channel has its own value, so an answer that reaches the wrong thread shows as v != want.
TEST(TandrelLink, CpuTransactionsOfTwoThreadsDoNotInterleave)
{
    Rig rig;
    rig.log->setLogLevel(ERR);
    rig.board.setAdc(1, 0x111);
    rig.board.setAdc(2, 0x222);
    std::atomic<int> bad{0};
    // The workers just count, in an atomic since both add to it, and the check runs after the
    // joins. The joins also keep rig and bad alive for as long as the threads use them by
    // reference.
    auto worker = [&](uint8_t ch, uint16_t want) {
        for (int i = 0; i < 100; i++) {
            uint16_t v = 0;
            if (rig.mgr->getADC(ch, &v, false, 1, false) != 0 || v != want)
                bad++;
        }
    };
    std::thread a(worker, 1, 0x111), b(worker, 2, 0x222);
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, rig.board.reg(0, 0));
}
