// Chip configuration records, packet and log names, and the command log
// rules of the Timepix3 command manager (no board needed).
#include "Tpx3CmdFixture.h"
#include "tpx3/Tpx3CmdMgr.h"
#include "tpx3/Tpx3Config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace HwKyz;

// Each record is packed with word() and rebuilt with fromBytes(), which takes the high byte first,
// so the two directions must change together.
TEST(Tpx3Config, PayloadWords)
{
    Tpx3PllCfg pll;
    EXPECT_EQ(0x001D, pll.word());
    pll.phShiftNum = 5;
    pll.pllOut = 0x1F;
    // 5 << 6 (0x0140) and 0x1F << 9 (0x3E00) join the default 0x001D.
    EXPECT_EQ(0x3F5D, pll.word());
    Tpx3PllCfg back = Tpx3PllCfg::fromBytes(0x3F, 0x5D);
    EXPECT_EQ(5, back.phShiftNum);
    EXPECT_EQ(0x1F, back.pllOut);
    EXPECT_EQ(pll.word(), back.word());

    Tpx3GenCfg gen;
    gen.opMode = 2;
    gen.seltoaclk = 1;
    EXPECT_EQ(0x0805, gen.word());
    gen = Tpx3GenCfg();
    gen.grayCnt = gen.acqCmd = gen.tpend = gen.fastIo = gen.timeroverflw = gen.seltpdig = gen.seltpext = 1;
    gen.opMode = 3;
    EXPECT_EQ(gen.word(), Tpx3GenCfg::fromBytes(static_cast<u8>(gen.word() >> 8), static_cast<u8>(gen.word())).word());

    Tpx3OutputCfg out;
    // 5 << 13, 1 << 11 and 5 << 8 make 0xAD00; the link mask is the low byte.
    EXPECT_EQ(0xAD01, out.word()); // link 0, clock selections 5, optA 1
    out.chanMask = 0xFF;
    // The two selections differ here, so swapping them in fromBytes() would show.
    out.clkSelA = 3;
    out.clkSelB = 2;
    out.optB = 1;
    Tpx3OutputCfg outBack = Tpx3OutputCfg::fromBytes(static_cast<u8>(out.word() >> 8), static_cast<u8>(out.word()));
    EXPECT_EQ(out.word(), outBack.word());
    EXPECT_EQ(3, outBack.clkSelA);
    EXPECT_EQ(2, outBack.clkSelB);

    // Fields of the masked records are cut to their widths.
    Tpx3PwrPulsing pp;
    // patA keeps three bits (7) and patFlag one (1). With patC at bit 6 that gives 0x1000 + 0x0140
    // + 7 = 0x1147; uncut, 0xFF would spill into the neighbouring fields.
    pp.patA = 0xFF;
    pp.patC = 5;
    pp.patFlag = 3;
    EXPECT_EQ(0x1147, pp.word());
    Tpx3PwrPulsing ppBack = Tpx3PwrPulsing::fromBytes(0x11, 0x47);
    EXPECT_EQ(7, ppBack.patA);
    EXPECT_EQ(5, ppBack.patC);
    EXPECT_EQ(1, ppBack.patFlag);
}

TEST(Tpx3Config, PinsReverseBitsAndInt48)
{
    Tpx3Pins pins;
    EXPECT_EQ(0x06u, pins.value()); // reset and EnableIn high after construction
    pins.power = 1;
    pins.testPulse = 1;
    // Power is bit 0 and the test pulse bit 6: 0x06 + 0x01 + 0x40.
    EXPECT_EQ(0x47u, pins.value());

    EXPECT_EQ(0x80, reverseBits(0x01));
    EXPECT_EQ(0x1E, reverseBits(0x78));

    u8 b[6];
    doubleToInt48(4e7, b); // 1 s of 40 MHz ticks = 0x2625A00
    // The least significant byte comes first.
    EXPECT_EQ((Bytes{0x00, 0x5A, 0x62, 0x02, 0x00, 0x00}), Bytes(b, b + 6));
    doubleToInt48(std::ldexp(1.0, 48) + 5.7, b); // bits above 48 dropped, fraction floored
    EXPECT_EQ((Bytes{5, 0, 0, 0, 0, 0}), Bytes(b, b + 6));
    // Converting NaN straight to an integer is undefined in C++, so a defined result, zero, is
    // pinned here.
    doubleToInt48(NAN, b);
    EXPECT_EQ(Bytes(6, 0), Bytes(b, b + 6));
}

TEST(Tpx3Config, LogNames)
{
    EXPECT_EQ("PLL SET_CFG", tpx3PacketName(0x20, 0));
    EXPECT_EQ("TIMER RQ_LOW", tpx3PacketName(0x40, 4));
    EXPECT_EQ("TIMER ???", tpx3PacketName(0x40, 15));
    EXPECT_EQ("ANALOG ", tpx3PacketName(0x00, 4));
    EXPECT_EQ("??? ???", tpx3PacketName(0xB0, 0));
    EXPECT_STREQ("TPX3", tpx3PerifStr(4));
    EXPECT_STREQ("???", tpx3PerifStr(9));
    EXPECT_STREQ("INFIFO", tpx3PerifRegAddr(2, 1));
    // Register 12 has an empty name, while 20 is unknown.
    EXPECT_STREQ("", tpx3PerifRegAddr(4, 12));
    EXPECT_STREQ("???", tpx3PerifRegAddr(4, 20));
    EXPECT_STREQ("???", tpx3PerifRegAddr(6, 0));
}

TEST(Tpx3Config, LogKeepsLastErrorAboveFatal)
{
    Tpx3CmdMgr cm(nullptr, nullptr);
    // log() hands back its first argument, so a caller can log and return an error code in one
    // statement.
    EXPECT_EQ(-7, cm.log(-7, ERR, "first %d", 1));
    EXPECT_EQ("first 1", cm.lastError());
    cm.log(0, FATAL, "fatal");
    EXPECT_EQ("first 1", cm.lastError());
    // Severity doesn't protect an earlier error: a debug line replaces it, and only the FATAL one
    // above left it alone.
    cm.log(0, DBG, "debug");
    EXPECT_EQ("debug", cm.lastError());
    // 1501 characters with the "!" must come through untruncated.
    std::string longText(1500, 'x');
    cm.log(0, MSG, "%s!", longText.c_str());
    EXPECT_EQ(longText + "!", cm.lastError());
}

TEST(Tpx3Config, NoTransportFailsCleanly)
{
    Tpx3CmdMgr cm(nullptr, nullptr);
    EXPECT_EQ(-1, cm.readRegister(4, 0, true));
    // The count is unsigned, so a failed read looks like an empty FIFO.
    EXPECT_EQ(0u, cm.inOutputFifo());
    EXPECT_TRUE(cm.isOverflow()); // a failed status read counts as an overflow
    EXPECT_LT(cm.sendTpx3Packet(0, 0x20, 0, 1, 2), 0);
    EXPECT_EQ("", cm.readChipID());
    EXPECT_EQ(-1, cm.dataPerif());
}
