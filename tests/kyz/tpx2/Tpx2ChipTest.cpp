// Timepix2 chip operations through the device and its command manager,
// against a simulated board: the bytes that reach the chip, what the chip
// then holds, and the refusals.
#include "Tpx2DevRig.h"
#include "codecs/ChipIdWord.h"

#include <cmath>
#include <limits>
#include <random>

using HwKyz::Tpx2CmdMgr;

namespace {

// Checks Timepix2 operations at both ends: the packets and register writes seen by the simulated
// board, and the state the simulated chip holds afterwards. SetUp() starts the device, and each
// test then works through rig.dev or, one level lower, through the command manager from rig.cmd().
// Errors are injected on the board by command, by pipe call or by fuse step, and the tests look at
// what was left unchanged as well as at the return code. Refused arguments are expected to leave
// the chip as it was.
class Tpx2Chip : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rig.init()); }
    // Returns a copy, so a test has to call it again after each operation whose effect it wants to
    // see.
    SimTpx2Chip chip() const
    {
        return rig.board.inspectChip([](const SimTpx2Chip& c) { return c; });
    }
    Tpx2DevRig rig;
};

TEST(Tpx2Packet, LengthIsPayloadPlusNineRoundedToWords)
{
    // Four cases sit next to a rounding edge: 3 + 9 = 12 stays as it is, while 4 + 9 = 13 grows to
    // 16. The largest, 81920, is a 10-bit counter for 65536 pixels.
    const size_t cases[][2] = {{0, 12}, {2, 12}, {3, 12}, {4, 16}, {30, 40}, {32, 44}, {81920, 81932}};
    for (const auto& c : cases)
        EXPECT_EQ(c[1], Tpx2CmdMgr::packetLength(c[0])) << c[0];
}

TEST_F(Tpx2Chip, DacRequestsOnTheWire)
{
    // Drops whatever start-up sent, so the three packets below are exactly the three requests.
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->setDac(0, 1, 5));
    ASSERT_EQ(0, rig.dev->setDac(0, 8, 950));
    ASSERT_EQ(0, rig.dev->setDac(0, 6, 2000));
    auto p = rig.board.packets();
    ASSERT_EQ(3u, p.size());
    // The command byte goes out twice, then a zero, then the value. DAC 1 takes one byte; 950 and
    // 2000 take two, high byte first, as 0x03B6 and 0x07D0. Zeros pad each packet to 12 bytes.
    EXPECT_EQ((std::vector<uint8_t>{0x91, 0x91, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), p[0]);
    EXPECT_EQ((std::vector<uint8_t>{0x97, 0x97, 0x00, 0x03, 0xB6, 0, 0, 0, 0, 0, 0, 0}), p[1]);
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x07, 0xD0, 0, 0, 0, 0, 0, 0, 0}), p[2]);
    // a 12-byte answer is announced one word short
    EXPECT_EQ(2u, rig.board.writesTo(2, 0).back());
    SimTpx2Chip c = chip();
    EXPECT_EQ(5, c.dacs[0x91]);
    EXPECT_EQ(950, c.dacs[0x97]);
    EXPECT_EQ(2000, c.dacs[0xFF]);
}

// The chip's DAC table: the command that sets each DAC and its default, in
// table order (the last row, VBIAS_RES, keeps its value on a default set).
const struct {
    u8 cmd;
    int value;
} DEFAULT_DACS[20] = {{0x90, 110}, {0x91, 5},    {0x92, 128}, {0x93, 11}, {0x94, 115}, {0x95, 205}, {0xFF, 2000},
                      {0x96, 7},   {0x97, 950},  {0x98, 5},   {0x99, 145}, {0x9A, 105}, {0x9B, 150}, {0x9C, 60},
                      {0x9D, 185}, {0x9E, 14},   {0x9F, 800}, {0x88, 254}, {0x89, 254}, {0x8A, 7}};

TEST_F(Tpx2Chip, DefaultDacsStopAtTheFailingRow)
{
    // The first row, one in the middle and the last row that a default set sends. Rows before k
    // must hold their defaults; row k and those after it must be absent.
    for (int k : {0, 8, 18}) {
        rig.board.modifyChip([](SimTpx2Chip& c) { c.dacs.clear(); });
        rig.board.failCommand(DEFAULT_DACS[k].cmd);
        EXPECT_LT(rig.cmd().setDefaultDacs(), 0) << k;
        SimTpx2Chip c = chip();
        for (int i = 0; i < 20; i++) {
            const u8 cmd = DEFAULT_DACS[i].cmd;
            // An absent DAC is compared as -1, which equals none of the defaults.
            if (i < k)
                EXPECT_EQ(DEFAULT_DACS[i].value, c.dacs.count(cmd) ? c.dacs[cmd] : -1) << k << " " << i;
            else
                EXPECT_EQ(0u, c.dacs.count(cmd)) << k << " " << i;
        }
    }
    // Switches the injected failure off, so that the full run can succeed.
    rig.board.failCommand(-1);
    rig.board.modifyChip([](SimTpx2Chip& c) { c.dacs.clear(); });
    EXPECT_EQ(0, rig.cmd().setDefaultDacs());
    SimTpx2Chip c = chip();
    EXPECT_EQ(19u, c.dacs.size()); // VBIAS_RES is left alone
    EXPECT_EQ(0u, c.dacs.count(0x8A));
    for (int i = 0; i < 19; i++)
        EXPECT_EQ(DEFAULT_DACS[i].value, c.dacs[DEFAULT_DACS[i].cmd]) << i;
}

TEST_F(Tpx2Chip, ConfigurationSetsTheOperationModeRegister)
{
    ASSERT_EQ(0, rig.dev->setConfig(rv::_Tpx2Config{}));
    SimTpx2Chip c = chip();
    // An all-zero configuration still sets these bits, because the gate, polarity, mask and gain
    // fields reach the chip inverted; opm and toaOvrflw go through unchanged.
    EXPECT_EQ(0x0F, c.omr[0]); // opm 0, pixClkGate, polar, aMask, aGain
    EXPECT_EQ(0x7E, c.omr[1]); // fields 5-10 set, toaOvrflw 0
    rv::_Tpx2Config cfg{};
    cfg.polar = 1;
    cfg.opm = 9;
    cfg.colParClkGate = 1;
    cfg.toaOvrflw = 1;
    ASSERT_EQ(0, rig.dev->setConfig(cfg));
    HwKyz::Tpx2OMR back;
    ASSERT_EQ(0, rig.cmd().getOMR(back));
    EXPECT_EQ(9, back.opm);
    // Set to 1 in the configuration and read back as 0, which is the inversion again.
    EXPECT_EQ(0, back.polar);
    EXPECT_EQ(0, back.colParClkGate);
    EXPECT_EQ(1, back.toaOvrflw);
    ASSERT_EQ(0, rig.dev->setPolarity(0, false));
    // The mask keeps the mode in the upper four bits and the polarity bit 0x04. Mode 9 must
    // survive the polarity change, which gives 0x94.
    EXPECT_EQ(0x94, chip().omr[0] & 0xF4);
}

TEST_F(Tpx2Chip, PixelConfigurationRoundTrip)
{
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::vector<u8> cfg(65536);
    for (u8& b : cfg)
        b = static_cast<u8>(rng());
    // host byte: bits 0 and 1 the configuration bits, bits 2-6 the trim, bit 7
    // nothing; the chip takes the configuration value as (bit 1) | (bit 0) << 1
    const struct {
        size_t pixel;
        u8 byte;
        u8 trim;
        // For the byte 0x55 the two low bits are 01 and become 2 once swapped, and 0x55 >> 2 = 21
        // is the trim.
        u8 conf;
    } cases[] = {
        {0, 0xFF, 31, 3}, {1, 0x01, 0, 2}, {2, 0x02, 0, 1},   {257, 0x04, 1, 0},  {511, 0x08, 2, 0},
        {4096, 0x10, 4, 0}, {30000, 0x20, 8, 0}, {65280, 0x40, 16, 0}, {65535, 0x80, 0, 0}, {7, 0x55, 21, 2},
        {8, 0x2A, 10, 1},
    };
    // Laid over the random bytes, so that these pixels have results worked out by hand while the
    // rest are checked by the round trip.
    for (const auto& k : cases)
        cfg[k.pixel] = k.byte;
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    SimTpx2Chip c = chip();
    for (const auto& k : cases) {
        EXPECT_EQ(k.trim, c.trim[k.pixel]) << k.pixel;
        EXPECT_EQ(k.conf, c.conf[k.pixel]) << k.pixel;
    }
    // Bit 7 is no part of the configuration, and the read must leave it as the caller had it. It
    // is preset to 1 everywhere but at pixel 1, to catch a read that sets it as well as one that
    // clears it.
    std::vector<u8> back(65536, 0x80);
    back[1] = 0;
    ASSERT_EQ(0, rig.dev->readPixelCfg(back.data(), back.size()));
    for (size_t i = 0; i < cfg.size(); i++) {
        const u8 keep = i == 1 ? 0 : 0x80;
        ASSERT_EQ(keep | (cfg[i] & 0x7F), back[i]) << i;
    }
}

TEST_F(Tpx2Chip, FailedPixelConfigurationReadIsReported)
{
    rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 1);
    // The fill value shows that a failed read leaves the caller's buffer alone.
    std::vector<u8> back(65536, 0x55);
    EXPECT_EQ(1, rig.dev->readPixelCfg(back.data(), back.size()));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot read pixel configuration"));
    EXPECT_EQ(0x55, back[100]);
}

TEST_F(Tpx2Chip, MatrixPackingFollowsTheOperationMode)
{
    // Four different counts, so each field of the packed value reveals which counter it came from.
    const std::array<uint16_t, 4> counts = {5, 7, 3, 2};
    for (unsigned c = 0; c < 4; c++)
        rig.board.setCounters(c, std::vector<uint16_t>(65536, counts[c]));
    const struct {
        u8 opm;
        // Mode 0 packs the counters at bits 0, 10, 20 and 24. Mode 1 puts counter 3 below counter
        // 1 and counter 2 on top: 3 << 24 | 7 << 14 | 2 << 10 | 5 = 0x301C805. Modes 2 and 11 keep
        // counters 0 and 3, modes 4 and 6 only counter 0, and modes 12 and 15 give zero.
        u32 value;
    } cases[] = {{0, 2u << 24 | 3u << 20 | 7u << 10 | 5}, {8, 2u << 24 | 3u << 20 | 7u << 10 | 5},
                 {1, 0x301C805}, {9, 0x301C805}, {2, 2u << 10 | 5}, {11, 2u << 10 | 5}, {4, 5}, {6, 5},
                 {12, 0}, {15, 0}};
    std::vector<u32> m(65536);
    for (const auto& c : cases) {
        rig.setOpm(c.opm);
        ASSERT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), true)) << int(c.opm);
        EXPECT_EQ(c.value, m[0]) << int(c.opm);
        EXPECT_EQ(c.value, m[65535]) << int(c.opm);
    }
}

TEST_F(Tpx2Chip, SingleCounterReadRequests)
{
    std::vector<uint16_t> b(65536), c(65536);
    for (size_t i = 0; i < b.size(); i++) {
        // Within the ten bits of counter 1; the next one stays within the four bits of counter 2.
        b[i] = static_cast<uint16_t>(i % 1024);
        c[i] = static_cast<uint16_t>(i % 16);
    }
    rig.board.setCounters(1, b);
    rig.board.setCounters(2, c);
    std::vector<u16> out(65536);
    ASSERT_EQ(0, rig.cmd().readCounter(1, out.data(), out.size(), true));
    // The request carries the answer's length in bits less two. 81932 bytes are the packet for
    // 65536 values of 10 bits.
    EXPECT_EQ(0xE1000000u | (81932u * 8 - 2), rig.board.tpx2Reg(4));
    EXPECT_EQ(std::vector<u16>(b.begin(), b.end()), out);
    ASSERT_EQ(0, rig.cmd().readCounter(2, out.data(), out.size(), false));
    // With the last argument false the chip's counter code is returned undecoded, here the 4-bit
    // code that stands for 5.
    EXPECT_EQ(SimTpx2Chip::codeOf(5, 4), out[5]);
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd().readCounter(4, out.data(), out.size(), true));
    // A buffer shorter than the matrix is refused here, although the device's readMatrix() accepts
    // one.
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd().readCounter(0, out.data(), 100, true));
}

TEST_F(Tpx2Chip, WriteMatrixReadMatrixRoundTrip)
{
    std::mt19937 rng(11);
    std::vector<u32> m(65536);
    for (u32& v : m)
        v = static_cast<u32>(rng());
    ASSERT_EQ(0, rig.dev->writeMatrix(m.data(), m.size()));
    // the values are counter codes: the chip holds the counts they stand for
    EXPECT_EQ(SimTpx2Chip::countOf(m[3] & 0x3FF, 10), rig.board.counters(0)[3]);
    EXPECT_EQ(SimTpx2Chip::countOf(m[3] >> 24 & 0xF, 4), rig.board.counters(3)[3]);
    // Mode 0 returns all four counters as separate fields, so each of the 28 bits written can be
    // compared.
    rig.setOpm(0);
    std::vector<u32> back(65536);
    ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), false));
    // The counters take 10 + 10 + 4 + 4 = 28 bits; the upper four bits of a value have no place on
    // the chip and read as zero.
    for (size_t i = 0; i < m.size(); i++)
        ASSERT_EQ(m[i] & 0x0FFFFFFF, back[i]) << i;
    // a short matrix: the rest of the counters is zero, the buffer is never overrun
    std::vector<u32> part(100, 0x0FFFFFFF);
    ASSERT_EQ(0, rig.dev->writeMatrix(part.data(), part.size()));
    ASSERT_EQ(0, rig.dev->readMatrix(part.data(), part.size(), false));
    EXPECT_EQ(0x0FFFFFFFu, part[99]);
    EXPECT_EQ(0u, rig.board.counters(0)[100]);
}

TEST_F(Tpx2Chip, FailedCounterReadKeepsThePreviousTablesAndReports)
{
    rig.board.setCounters(0, std::vector<uint16_t>(65536, 9));
    // In mode 4 the value is counter 0 alone, so the 9 can be compared directly.
    rig.setOpm(4);
    std::vector<u32> m(65536);
    ASSERT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), true));
    rig.board.setCounters(0, std::vector<uint16_t>(65536, 1));
    rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 1);
    EXPECT_EQ(1, rig.dev->readMatrix(m.data(), m.size(), true));
    // The chip now counts 1, but the failed read must leave the 9 of the read before it.
    EXPECT_EQ(9u, m[5]);
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Reading matrix failed"));
}

TEST_F(Tpx2Chip, TotClockDividers)
{
    // (clocks that are no positive number are refused: Tpx2DevLimitsTest)
    const struct {
        double ask, got;
        // In these rows the low byte n and the reported clock fit the whole part of 80 / (n + 1):
        // n = 2 gives 26 for a request of 30. Extreme requests end at n = 0 or n = 255.
        u32 mclk;
    } cases[] = {{40, 40, 0x101}, {30, 26, 0x102}, {60, 80, 0x100}, {1e300, 80, 0x100}, {0.1, 0, 0x1FF},
                 {1e-300, 0, 0x1FF}};
    for (const auto& c : cases) {
        double mhz = c.ask;
        EXPECT_EQ(0, rig.dev->setTotClock(&mhz)) << c.ask;
        EXPECT_EQ(c.got, mhz) << c.ask;
        EXPECT_EQ(c.mclk, rig.board.tpx2Reg(3)) << c.ask;
    }
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setTotClock(nullptr));
}

TEST_F(Tpx2Chip, TestPulses)
{
    ASSERT_EQ(0, rig.dev->sendTestPulses(3, 1e-6, true));
    SimTpx2Chip c = chip();
    // One microsecond is 40 steps, so a width of 2e-3 would need 80000, more than 16 bits hold.
    EXPECT_EQ(40, c.tpWidth);
    EXPECT_EQ(3, c.tpCount);
    EXPECT_EQ(1u, rig.board.testPulseRuns());
    EXPECT_EQ(0xF0u, rig.board.tpx2Reg(11));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->sendTestPulses(1, 2e-3, false)); // width 80000
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->sendTestPulses(65536, 1e-6, false)); // count has 16 bits
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->sendTestPulses(1, std::nan(""), false));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->sendTestPulses(1, -1e-6, false));
    ASSERT_EQ(0, rig.dev->setToaDivider(31));
    EXPECT_EQ(31, chip().toaDivider);
    // The same width was accepted before the divider was set to 31, so the check depends on the
    // divider in force.
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->sendTestPulses(1, 1e-6, false));
    // Still the one run from the start: a refused request must not fire pulses.
    EXPECT_EQ(1u, rig.board.testPulseRuns());
}

TEST(Tpx2ChipId, Decoding)
{
    // The lowest four bits, 5, give the fifth letter, E; the next four give 04; the bits from 8
    // upwards, 0x123, are wafer 291.
    EXPECT_EQ("E04-W0291", chipIdWordText(0x12345, true));
    EXPECT_EQ("X04-W0291", chipIdWordText(0x12340, true));        // x 0 reads as X
    EXPECT_EQ("E37-W0291", chipIdWordText(0x12345 | 2u << 20 | 37u << 22, true)); // mode 2: number from ext
    EXPECT_EQ("A04-W0009", chipIdWordText(0x00941 | 3u << 20 | 9u << 22, true));  // mode 3: wafer from ext
}

TEST_F(Tpx2Chip, BurnChipIdBurnsEachFuseAfterItsAddressReadsBack)
{
    // Starts from a blank word, so that the fuses afterwards are just those of this burn.
    rig.board.setChipIdWord(0);
    ASSERT_EQ(0, rig.dev->burnChipID("E04-W0291"));
    SimTpx2Chip c = chip();
    // The set bits of 0x12345, lowest first; one burn for each of them and none for a zero bit.
    EXPECT_EQ((std::vector<uint8_t>{0, 2, 6, 8, 9, 13, 16}), c.burnedBits);
    EXPECT_EQ(0x12345u, c.fuses);
    std::vector<std::string> ids = rig.dev->chipIDs();
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ("E04-W0291", ids[0]);
}

TEST_F(Tpx2Chip, BurnChipIdWithLetterXBurnsNoColumnBits)
{
    rig.board.setChipIdWord(0);
    ASSERT_EQ(0, rig.dev->burnChipID("X01-W0001"));
    // X stands for column 0. Row 1 gives 0x10 and wafer 1 gives 0x100.
    EXPECT_EQ(0x110u, chip().fuses);
    EXPECT_EQ("X01-W0001", rig.cmd().readChipID());
}

TEST_F(Tpx2Chip, UnfitChipIdsAreRefusedBeforeAnyFuse)
{
    rig.board.setChipIdWord(0);
    // These break the layout, the digits or the field sizes: P is the 16th letter and row 16 needs
    // a fifth bit, and wafer 4096 needs a 13th. A burnt fuse cannot be undone, so the whole text
    // has to be checked first.
    for (const char* id : {"E04W0291", "E04-W02911", "E04-X0291", "P04-W0291", "Y04-W0291", "e04-W0291",
                           "E16-W0291", "E04-W4096", "E-4-W0291", "E04-W02a1", "E04- W291"}) {
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->burnChipID(id)) << id;
    }
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->burnChipID(nullptr));
    EXPECT_EQ(0u, chip().burns);
    EXPECT_EQ(0u, chip().fuses);
}

TEST_F(Tpx2Chip, FailedBurnStepsStopTheBurn)
{
    rig.board.setChipIdWord(0);
    rig.board.setWrongFuseAddress(true);
    // The command manager reports which step failed; the device turns that into its general code
    // -1030.
    EXPECT_EQ(-3, rig.cmd().burnChipID("E04-W0291"));
    EXPECT_EQ(-1030, rig.dev->burnChipID("E04-W0291"));
    // The address is read back before the burn, so a wrong one costs no fuse.
    EXPECT_EQ(0u, chip().burns);
    rig.board.setWrongFuseAddress(false);
    rig.board.setFailingBurn(true);
    EXPECT_EQ(-1030, rig.dev->burnChipID("E04-W0291"));
    // One attempt is counted: the burn stops at the first failing bit and does not go on to the
    // other six.
    EXPECT_EQ(1u, chip().burns);
    rig.board.setFailingBurn(false);
    rig.board.failCommand(0xC0);
    EXPECT_EQ(-1030, rig.dev->burnChipID("E04-W0291"));
    // The count stays at 1, so this command's failure ends the sequence before another burn.
    EXPECT_EQ(1u, chip().burns);
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot burn chip ID E04-W0291"));
}

TEST_F(Tpx2Chip, BiasAndBoardAdc)
{
    ASSERT_EQ(0, rig.dev->setBias(100.0)); // the top of the range
    EXPECT_EQ(33, rig.board.biasDacCode());
    // The code 33 is 0x21, and it appears twice in the word sent.
    EXPECT_EQ(0x21210000u, rig.board.writesTo(3, 1).back());
    u16 code = 0;
    const size_t before = rig.board.writesTo(3, 1).size();
    ASSERT_EQ(0, rig.dev->getADC(14, &code));
    std::vector<uint32_t> sends = rig.board.writesTo(3, 1);
    // One read takes five transfers: the first word has an extra bit, 0x08000000, and the other
    // four are equal.
    ASSERT_EQ(before + 5, sends.size());
    EXPECT_EQ(0x1F400000u, sends[before]);
    for (size_t i = before + 1; i < sends.size(); i++)
        EXPECT_EQ(0x17400000u, sends[i]);
    ASSERT_EQ(0, rig.dev->getADC(15, &code));
    sends = rig.board.writesTo(3, 1);
    // Five from the end is the first transfer of this second read.
    EXPECT_EQ(0x1FC00000u, sends[sends.size() - 5]);
    EXPECT_EQ(0x17C00000u, sends.back());
    rig.board.setAdcRaw(3, 2048);
    double v = 0;
    ASSERT_EQ(0, rig.dev->analogValue(7, &v));
    // Input 7 is served by ADC channel 3, and half of 4096 steps gives half of 5.0.
    EXPECT_DOUBLE_EQ(2.5, v);
}

TEST_F(Tpx2Chip, IndexesOutsideTheTablesAreRefused)
{
    // There are 20 DACs, 0 to 19, and 26 sense outputs, 0 to 25; 20 and 26 are the first indexes
    // beyond them. The last valid output, 25, is accepted at the end.
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setDac(0, 20, 1));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->senseDac(0, 26));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd().setDac(-1, 1));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd().setDacOut(26));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setPixelCfg(nullptr, 10));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->readPixelCfg(nullptr, 10));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->writeMatrix(nullptr, 10));
    // One byte more than the chip has pixels.
    std::vector<u8> big(65537);
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setPixelCfg(big.data(), big.size()));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setPreampOutSel(nullptr));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd().readCounters(15, nullptr, nullptr, nullptr, nullptr, 65536, true, true));
    ASSERT_EQ(0, rig.dev->senseDac(0, 25));
    EXPECT_EQ(13, chip().dacOut);
}

TEST_F(Tpx2Chip, ShortAnswerBufferIsRefusedBeforeThePipes)
{
    const unsigned long pipesBefore = rig.board.callCount(SimFpBoard::Call::PipeIn);
    // A payload of 2 makes a packet of 12 bytes, so 11 is the largest size that must be refused.
    // The unchanged pipe count shows that the check comes before the transfer.
    std::vector<u8> out(11);
    EXPECT_EQ(-1, rig.cmd().sendTpx2CommandDataAndReceive(0xA0, nullptr, 2, out.data(), out.size()));
    EXPECT_EQ(pipesBefore, rig.board.callCount(SimFpBoard::Call::PipeIn));
    std::vector<u8> answer(12);
    const u8 zero[2] = {0, 0};
    ASSERT_EQ(0, rig.cmd().sendTpx2CommandDataAndReceive(0xA0, zero, 2, answer.data(), answer.size()));
    // The answer's first payload byte is at offset 8, and for this command it is the first byte of
    // the operation mode register.
    EXPECT_EQ(chip().omr[0], answer[8]);
}

TEST_F(Tpx2Chip, ShutterTicksAndReadRequests)
{
    ASSERT_EQ(0, rig.cmd().setShutterTime(1.0));
    EXPECT_EQ(100810000u, rig.board.tpx2Reg(6));
    EXPECT_EQ(0u, rig.board.tpx2Reg(7));
    ASSERT_EQ(0, rig.cmd().setShutterTime(100.0));
    // 100 seconds are 10081000000 ticks, more than 32 bits hold: register 7 receives 2 and
    // register 6 the remaining 1491065408.
    const u64 ticks = static_cast<u64>(1.0081e8 * 100.0);
    EXPECT_EQ(static_cast<u32>(ticks), rig.board.tpx2Reg(6));
    EXPECT_EQ(static_cast<u32>(ticks >> 32), rig.board.tpx2Reg(7));
    std::vector<u16> conf(65536);
    ASSERT_EQ(0, rig.cmd().readConf(conf.data(), conf.size()));
    EXPECT_EQ(0xD8000000u | (32780u * 8 - 2), rig.board.tpx2Reg(4));
    // 32780 is packetLength(32768). This long answer is announced with its full word count, 8195,
    // unlike the 12-byte answers.
    EXPECT_EQ(32780u / 4, rig.board.writesTo(2, 0).back());
}

TEST(Tpx2ChipLog, RegisterLogNamesUnknownRegisters)
{
    Tpx2DevRig rig;
    // Written before init(), so that the device starts with register logging switched on.
    TestTarvo::writeFile(rig.host.appDataPath("kyz.ini"), "[Settings]\nDebugLog=1\n");
    ASSERT_EQ(0, rig.init());
    rig.cmd().writeRegister(5, 25, 7, true);
    rig.cmd().writeRegister(4, 2, 0, true);
    const std::string log = rig.debugLog();
    // Address 25 is logged in hexadecimal as 019 and has no name, so question marks take its
    // place.
    EXPECT_NE(std::string::npos, log.find("RGIN  [PRF=05, ADR=019, DATA=0007]  (ACQ|???|7)")) << log.size();
    EXPECT_NE(std::string::npos, log.find("RGIN  [PRF=04, ADR=002, DATA=0000]  (TPX2|ENOUT|0)"));
}

} // namespace
