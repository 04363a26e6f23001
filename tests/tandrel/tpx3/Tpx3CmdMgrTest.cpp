// The Timepix3 chip side of the Tandrel Timepix3 camera's command manager:
// frames on the wire, replies and acknowledgements from the simulated chip,
// timer and chip-ID arithmetic, stream synchronisation, read-out ends, and
// the enable-in pin after failures.
#include "../TandrelLinkRig.h"
#include "tandrel/tpx3/SimTandrelTpx3Board.h"
#include "tpx3/Tpx3CmdMgr.h"

#include <algorithm>

using HwTandrel::Tpx3CmdMgr;

namespace {

using Bytes = std::vector<uint8_t>;
using PlainRig = TandrelLinkRig<SimTandrelBoard, Tpx3CmdMgr>;

// A camera whose chip is powered, out of reset, and whose output is on.
struct ChipRig : TandrelLinkRig<SimTandrelTpx3Board, Tpx3CmdMgr> {
    ChipRig()
    {
        mgr->pins().power = 1;
        mgr->pins().reset = 0;
        EXPECT_EQ(0, mgr->setPins(mgr->pins()));
        EXPECT_EQ(0, mgr->enableChannels(1, false));
        EXPECT_EQ(0, mgr->enableTpx3Output(true));
    }
    std::vector<SimTpx3Command> commands()
    {
        std::lock_guard<std::recursive_mutex> l(board.mutex());
        return board.chip().commands();
    }
};

Bytes unit(std::initializer_list<uint8_t> b) { return Bytes(b); }

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

} // namespace

TEST(TandrelTpx3Cmd, DacFrameBannerAndReadBack)
{
    ChipRig rig;
    ASSERT_EQ(0, rig.mgr->setDac(5, 300));
    EXPECT_EQ((Bytes{0x00, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x02, 0x25, 0x85, 0x00}), rig.board.chipBlocks().back());
    auto t = rig.logTexts();
    EXPECT_NE(std::string::npos, rig.logFile().find("\nSet Dac 4=300\n"));
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "TPX3  [AA|00_00_00_00|02|25_85] (ANALOG SET_DAC | 37_133)"));
    uint16_t v = 0;
    ASSERT_EQ(0, rig.mgr->readDac(5, &v));
    EXPECT_EQ(300, v);
    EXPECT_EQ(0u, rig.board.pendingToHost());
    // enable-in back to 1 after each command
    EXPECT_EQ(4, rig.board.reg(1, 1) & 4);
}

TEST(TandrelTpx3Cmd, TimerWordsAndReadings)
{
    ChipRig rig;
    ASSERT_EQ(0, rig.mgr->setTimer(1.0));
    auto c = rig.commands();
    ASSERT_LE(3u, c.size());
    struct W {
        uint8_t code, d1, d2;
    } want[] = {{0x41, 0x5A, 0x00}, {0x42, 0x02, 0x62}, {0x43, 0x00, 0x00}};
    for (size_t i = 0; i < 3; i++) {
        const SimTpx3Command& got = c[c.size() - 3 + i];
        EXPECT_EQ(want[i].code, got.code);
        EXPECT_EQ(want[i].d1, got.d1);
        EXPECT_EQ(want[i].d2, got.d2);
    }
    double s = 0;
    ASSERT_EQ(0, rig.mgr->getTimer(&s));
    // the chip's timer runs while its words are written one after the
    // other: when the low word wraps before the middle word is written (a
    // slow host), the value read lacks up to one wrap of 2^16 ticks of 25 ns
    EXPECT_GE(s, 1.0 - 65536 * 25e-9);
    EXPECT_LT(s, 30.0);

    // high word 1, low word 0: 2^32 ticks of 25 ns
    PlainRig plain("Tandrel KX7: 0002");
    Bytes answer;
    append(answer, unit({0x44, 0, 0, 0, 0, 0}));
    append(answer, unit({0x71, 0x44, 0, 0, 0, 0}));
    append(answer, unit({0x45, 0, 0, 0, 0, 1}));
    append(answer, unit({0x71, 0x45, 0, 0, 0, 0}));
    plain.board.toHost(answer);
    s = 0;
    ASSERT_EQ(0, plain.mgr->getTimer(&s));
    EXPECT_DOUBLE_EQ(107.3741824, s);
    // no answer: the code, the output untouched
    s = 5;
    EXPECT_EQ(-100, plain.mgr->getTimer(&s));
    EXPECT_EQ(5, s);
}

// The shutter time: the four words, one request each, the start's raw low
// word from its own read.
TEST(TandrelTpx3Cmd, ShutterTimeReadsEachWordOnce)
{
    ChipRig rig;
    const size_t before = rig.commands().size();
    double d = -1;
    u32 low = 1;
    ASSERT_EQ(0, rig.mgr->getShutterTime(&d, &low));
    auto c = rig.commands();
    std::vector<uint8_t> codes;
    for (size_t i = before; i < c.size(); i++)
        codes.push_back(c[i].code);
    EXPECT_EQ((std::vector<uint8_t>{0x46, 0x47, 0x48, 0x49}), codes);

    // start 0x10 ticks, end 2^32 + 0x50 ticks: 107.3741824 s + 64 x 25 ns
    PlainRig plain("Tandrel KX7: 0002");
    Bytes answer;
    for (auto w : {std::pair<uint8_t, uint8_t>{0x46, 0x10}, {0x47, 0x00}, {0x48, 0x50}, {0x49, 0x01}}) {
        append(answer, unit({w.first, 0, 0, 0, 0, w.second}));
        append(answer, unit({0x71, w.first, 0, 0, 0, 0}));
    }
    plain.board.toHost(answer);
    ASSERT_EQ(0, plain.mgr->getShutterTime(&d, &low));
    EXPECT_NEAR(107.3741824 + 64 * 25e-9, d, 1e-9);
    EXPECT_EQ(0x10u, low);
    // no answer: the first failure's code, the outputs untouched
    EXPECT_EQ(-100, plain.mgr->getShutterTime(&d, &low));
    EXPECT_EQ(0x10u, low);
}

TEST(TandrelTpx3Cmd, ChipIdentifier)
{
    struct Case {
        uint32_t id;
        const char* text;
    } cases[] = {{0x12345678, "H07-W0072"}, {0x00045678, "H07-W1110"}, {0x00045365, "E06-W1107"}};
    for (const Case& c : cases) {
        ChipRig rig;
        {
            std::lock_guard<std::recursive_mutex> l(rig.board.mutex());
            rig.board.chip().setChipId(c.id);
        }
        EXPECT_EQ(c.text, rig.mgr->readChipID());
    }
    PlainRig silent("Tandrel KX7: 0002");
    EXPECT_EQ("", silent.mgr->readChipID());
    size_t tries = 0;
    for (const Bytes& b : silent.board.chipBlocks())
        tries += b.size() == 10 && b[6] == 0x09;
    EXPECT_EQ(2u, tries);
}

TEST(TandrelTpx3Cmd, StreamSynchronisation)
{
    Bytes good;
    for (int i = 0; i < 20; i++) {
        append(good, unit({0x44, 0x00, 1, 2, 3, 4}));
        append(good, i % 2 ? unit({0x71, 0x44, 0, 0, 0, 0}) : unit({0x71, 0x33, 0x00, 9, 9, 9}));
    }
    Bytes wrongUnit = good;
    wrongUnit[6 * 7] = 0x45;
    struct Case {
        Bytes board;
        int rc;
    } cases[] = {{good, 0}, {Bytes(good.begin(), good.end() - 1), -1}, {wrongUnit, -1}};
    for (const Case& c : cases) {
        PlainRig rig;
        rig.board.toHost(c.board);
        EXPECT_EQ(c.rc, rig.mgr->synchronizeStream());
        size_t requests = 0;
        for (const Bytes& b : rig.board.chipBlocks())
            requests += b.size() == 10 && b[6] == 0x44;
        EXPECT_EQ(20u, requests);
        EXPECT_EQ(DBG, rig.log->logLevel());
    }
    // the simulated chip answers the 20 requests in full
    ChipRig rig;
    EXPECT_EQ(0, rig.mgr->synchronizeStream());
}

TEST(TandrelTpx3Cmd, OutputAndPllStartUp)
{
    ChipRig rig;
    ASSERT_EQ(0, rig.mgr->resetTpx3Power());
    ASSERT_EQ(0, rig.mgr->resetTpx3());
    ASSERT_EQ(0, rig.mgr->setupTpx3OutputAndPll(1));
    EXPECT_EQ(0, rig.mgr->readSyncStatus() & 7);
    EXPECT_EQ(0, rig.board.reg(1, 1) & 0x8) << "power pulse on";
    EXPECT_EQ(1u, rig.mgr->channelMask());
    EXPECT_EQ(0, rig.mgr->pllCfg().Bypass);
    EXPECT_EQ(4, rig.mgr->pllCfg().PhShiftNum);

    rig.board.setSyncErrors(0x0500);
    EXPECT_EQ(0x0500, rig.mgr->readSyncErrorStatus() & 0x0700);
    EXPECT_EQ("Sync errors channels: 0=Yes, 1=No, 2=Yes", rig.logTexts().back());

    // a chip that never synchronises: the stream is drained, the start-up still ends
    rig.board.setSyncNever(true);
    EXPECT_EQ(0, rig.mgr->setupTpx3OutputAndPll(1));
    EXPECT_EQ(1, rig.mgr->readSyncStatus() & 7);
}

TEST(TandrelTpx3Cmd, ReadoutEndsAndAcknowledgements)
{
    struct Case {
        SimTandrelTpx3Board::ReadoutEnd end;
        int rc;
    } cases[] = {{SimTandrelTpx3Board::END_MARK, 0}, {SimTandrelTpx3Board::END_FF, -450},
                 {SimTandrelTpx3Board::END_NONE, -100}};
    for (const Case& c : cases) {
        ChipRig rig;
        rig.board.setReadoutEnd(c.end);
        Bytes out(65536 * 6 + 64);
        size_t len = out.size();
        const uint8_t data[32] = {0};
        EXPECT_EQ(c.rc, rig.mgr->sendTpx3PixCmdRecvData(0, 0xA0, data, 32, out.data(), &len, true, 0.5));
        EXPECT_EQ(0u, len % 6);
        if (c.rc == 0) {
            EXPECT_EQ(65536u * 6 + 6, len);
            EXPECT_EQ(0x71, out[len - 6]);
            EXPECT_EQ(0xA0, out[len - 5]);
        }
        if (c.rc == -450) {
            EXPECT_EQ("Tpx3 Stream Reading Error (-450).", rig.mgr->lastError());
        }
        EXPECT_EQ(4, rig.board.reg(1, 1) & 4);
    }
    // acknowledgement only
    ChipRig rig;
    ASSERT_EQ(0, rig.mgr->setDataDriven());
    Bytes b = rig.board.chipBlocks().back();
    EXPECT_EQ(40u, b.size());
    EXPECT_EQ(0xB0, b[6]);
    EXPECT_EQ(0u, rig.board.pendingToHost());
    ASSERT_EQ(0, rig.mgr->resetMatrix());
    EXPECT_EQ(0u, rig.board.pendingToHost()); // the unit after the acknowledgement is taken too

    // a buffer too small ends the read with what came
    Bytes small(60);
    size_t len = small.size();
    const uint8_t data[32] = {0};
    EXPECT_EQ(0, rig.mgr->sendTpx3PixCmdRecvData(0, 0xA0, data, 32, small.data(), &len, true, 0.5));
    EXPECT_EQ(60u, len);
    EXPECT_EQ("Buffer small !!", rig.mgr->lastError());
}

TEST(TandrelTpx3Cmd, ColumnTestPulseRegisterIsReversed)
{
    ChipRig rig;
    uint8_t bits[32] = {0};
    bits[0] = 0x01;
    bits[31] = 0xC0;
    ASSERT_EQ(0, rig.mgr->setCTPR(bits));
    Bytes b = rig.board.chipBlocks().back();
    ASSERT_EQ(40u, b.size());
    EXPECT_EQ(0xC0, b[6]);
    EXPECT_EQ(0x03, b[7]);       // byte 31 reversed
    EXPECT_EQ(0x80, b[7 + 31]);  // byte 0 reversed
}

TEST(TandrelTpx3Cmd, EnableInIsSetAgainAfterFailures)
{
    ChipRig rig;
    rig.mgr->pins().power = 0;
    ASSERT_EQ(0, rig.mgr->setPins(rig.mgr->pins())); // the chip no longer answers
    EXPECT_EQ(-100, rig.mgr->senseDac(0x1C));
    EXPECT_EQ(4, rig.board.reg(1, 1) & 4);
    EXPECT_EQ("Failed receiving data (Timeout)", rig.mgr->lastError());
    EXPECT_EQ(-100, rig.mgr->setDataDriven());
    EXPECT_EQ(4, rig.board.reg(1, 1) & 4);
    uint8_t out[60];
    size_t len = sizeof out;
    EXPECT_EQ(-100, rig.mgr->sendTpx3PixCmdRecvData(0, 0xA0, out, 4, out, &len, true, 0.05));
    EXPECT_EQ(4, rig.board.reg(1, 1) & 4);

}

TEST(TandrelTpx3Cmd, BandGapOnTheAdc)
{
    ChipRig rig;
    ASSERT_EQ(0, rig.mgr->senseDac(0x1C));
    uint16_t code = 0;
    ASSERT_EQ(0, rig.mgr->getADC(0, &code, false, 4, false));
    EXPECT_NEAR(0.65, code * 2.048 / 4096, 0.001);
}
