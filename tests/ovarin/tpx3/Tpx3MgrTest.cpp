// The Ovarin Timepix3 chip manager's tools for bring-up and diagnosis on the
// simulated board: raw chip traffic, extra data, the chip reset pulse, the
// raw ADC code, the timer words, the board listing and the console dumps.
#include "Tpx3Rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<SimPacket> tpxPackets(const SimOvarinTpx3Board& board, uint8_t cmd)
{
    std::vector<SimPacket> out;
    for (const SimPacket& p : board.packets())
        if (p.perif == 1 && p.cmd == cmd)
            out.push_back(p);
    return out;
}

TEST(OvarinTpx3Mgr, RawChipTrafficBothWays)
{
    Tpx3Rig rig;
    ASSERT_EQ(0, rig.init());
    HwOvarin::Tpx3Mgr& mgr = rig.mgr();
    rig.board.clearPackets();
    // a general-configuration read written out by hand: AA, header 0, 0x31, 0, 0
    const Bytes raw = {0xAA, 0, 0, 0, 0, 0x31, 0, 0};
    ASSERT_EQ(0, mgr.sendTpx3RawData(raw.data(), raw.size(), 1.0));
    std::vector<SimPacket> sent = tpxPackets(rig.board, 0);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x03, sent[0].flags);
    EXPECT_EQ(10u, sent[0].word());
    EXPECT_EQ((Bytes{0x00, 0xAA, 0, 0, 0, 0, 0x31, 0, 0, 0x00}), sent[0].data);
    EXPECT_EQ(0u, rig.board.pins() & 2); // ENIN down again

    // the chip's answer: the register reply and the command end
    u8 reply[64] = {};
    size_t n = sizeof reply;
    ASSERT_EQ(0, mgr.receiveTpx3RawData(reply, &n, 1.0));
    ASSERT_EQ(12u, n);
    EXPECT_EQ(0x31, reply[0]);
    EXPECT_EQ(mgr.genCfg().image(), reply[4] << 8 | reply[5]);
    EXPECT_EQ(0x71, reply[6]);
    EXPECT_EQ(0x30, reply[7] & 0xF0);

    // without a buffer the answer goes to a scratch
    ASSERT_EQ(0, mgr.sendTpx3RawData(raw.data(), raw.size(), 1.0));
    n = 0;
    ASSERT_EQ(0, mgr.receiveTpx3RawData(nullptr, &n, 1.0));
    EXPECT_EQ(12u, n);

    // what nobody asked for is read once and logged
    ASSERT_EQ(0, mgr.sendTpx3RawData(raw.data(), raw.size(), 1.0));
    ASSERT_EQ(0, mgr.receiveExtraData());
    EXPECT_NE(std::string::npos, rig.devLogText().find("EXTRA DATA <<<"));
    n = sizeof reply;
    ASSERT_EQ(0, mgr.receiveTpx3RawData(reply, &n, 0.2));
    EXPECT_EQ(0u, n);

    EXPECT_EQ(rv::ERR_INVALID_ARG, mgr.sendTpx3RawData(nullptr, 4, 1.0));
    EXPECT_EQ(rv::ERR_INVALID_ARG, mgr.receiveTpx3RawData(reply, nullptr, 1.0));
}

TEST(OvarinTpx3Mgr, ResetPulseAndRawAdcCode)
{
    Tpx3Rig rig;
    ASSERT_EQ(0, rig.init());
    HwOvarin::Tpx3Mgr& mgr = rig.mgr();
    rig.board.clearPackets();
    ASSERT_EQ(0, mgr.resetTpx3());
    std::vector<SimPacket> pins = tpxPackets(rig.board, 1);
    ASSERT_EQ(2u, pins.size());
    EXPECT_EQ(1u, pins[0].word() & 1);
    EXPECT_EQ(0u, pins[1].word() & 1);
    EXPECT_EQ(pins[0].word() & ~1u, pins[1].word());

    rig.board.setAdcVoltage(5, 1.25);
    int code = mgr.readADCRaw(1, 5);
    EXPECT_NEAR(2047, code, 1);
    rig.board.setSilent(true);
    EXPECT_LT(mgr.readADCRaw(1, 5), 0);
    rig.board.setSilent(false);
}

TEST(OvarinTpx3Mgr, TimerWords)
{
    Tpx3Rig rig("", 1.0);
    ASSERT_EQ(0, rig.init());
    HwOvarin::Tpx3Mgr& mgr = rig.mgr();
    // 1000 s = 4e10 ticks of 25 ns: high word 9
    ASSERT_EQ(0, mgr.setTimer(1000.0));
    double seconds = 0;
    testing::internal::CaptureStdout();
    int rc = mgr.getTimer(&seconds);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, rc);
    // the timer runs while its three words are written one by one: a carry
    // out of the low word in between is overwritten by the next word, so the
    // time read can be short by one low-word period (65536 ticks)
    EXPECT_GE(seconds, 1000.0 - 65536 * 2.5e-8);
    EXPECT_LT(seconds, 1100.0);
    EXPECT_EQ(0u, out.find("Time Low: ")) << out;
    EXPECT_NE(std::string::npos, out.find("\nTime High: 00 00 00 09 \n")) << out;

    // the end of a shutter: its raw low word is the low half of its time
    ASSERT_EQ(0, mgr.openShutterForTime(0.01, true, false, false));
    double end = 0;
    u32 low = 0;
    ASSERT_EQ(0, mgr.getShutterEndTime(&end));
    ASSERT_EQ(0, mgr.getShutterEndLowRawTime(&low));
    EXPECT_NEAR(std::fmod(std::round(end / 2.5e-8), 4294967296.0), double(low), 1.0);
}

TEST(OvarinTpx3Mgr, ListingAndConsoleDumps)
{
    Tpx3Rig rig;
    rig.boards.add<SimFtdiBoard>("Another board: 77");
    std::vector<std::string> all = HwOvarin::Tpx3Mgr::listConnectedDevices();
    EXPECT_EQ((std::vector<std::string>{Tpx3Rig::NAME, "Another board: 77"}), all);
    EXPECT_EQ(Tpx3Rig::NAME, HwOvarin::Tpx3Mgr::getFirstConnectedDevice());

    const std::string dashes = "-------------------------\n";
    testing::internal::CaptureStdout();
    HwOvarin::Tpx3Mgr::printPllConfig(HwOvarin::Tpx3PllCfg());
    EXPECT_EQ(dashes + "PLL Config:\nBypass: 1, PhShiftDiv: 1, PhShiftNum: 0, DualEdge: 1, PllOut: 0, Reset: 0, "
                       "SelVcntrl: 1\n" + dashes,
              testing::internal::GetCapturedStdout());
    HwOvarin::Tpx3GenCfg gen;
    gen.opMode = 2;
    gen.timeroverflw = 1;
    testing::internal::CaptureStdout();
    HwOvarin::Tpx3Mgr::printGenConfig(gen);
    EXPECT_EQ(dashes + "GenConfig Config:\nacqCmd: 0, fastIo: 0, grayCnt: 0, opMode: 2, polarity: 1, seltoaclk: 0, "
                       "seltpdig: 0, seltpext: 0, timeroverflw:1, tpend: 0\n" + dashes,
              testing::internal::GetCapturedStdout());
}

} // namespace
