// The tiled Medipix3 device on simulated boards of every shape: start-up,
// parameters and status, DACs and sense DACs, configuration, counter writes
// and reads, erase and chip temperatures.
#include "BqxMpx3Rig.h"

#include "codecs/Mpx3Stream.h"

#include <gtest/gtest.h>

#include <vector>

using namespace HwKyz;

namespace {

// Lists the IDs in ascending bit order, so the chips of the first row (bits 0 to 7) come before
// those of the second, which is the order the device must report.
std::vector<std::string> expectedIds(uint32_t chips)
{
    std::vector<std::string> ids;
    for (unsigned b = 0; b < 16; b++)
        if ((chips >> b) & 1u)
            ids.push_back(simChipId(b));
    return ids;
}

struct Layout {
    int rc;
    u32 w, h;
};

Layout layoutOf(const BqxMpx3Dev& d)
{
    // The 99s are markers: a size that still reads 99 was not written by the call. The arrays have
    // room for ten chips, two rows of five.
    Layout l{0, 99, 99};
    u32 order[10], angles[10];
    l.rc = d.chipsLayout(&l.w, &l.h, order, angles);
    return l;
}

TEST(BqxMpx3Dev, StartsUpOnEveryBoardShape)
{
    // Five and three chips in two rows (0x1F0B) form no rectangle, so the layout is refused with
    // -1026 and the sizes stay at 99. Start-up itself succeeds on that board, and even on one
    // without chips.
    struct Case {
        uint32_t chips;
        Layout layout;
    } cases[] = {
        {0x1F, {0, 5, 1}},   {0x1F1F, {0, 5, 2}}, {0x0B, {0, 3, 1}},
        {0x1F00, {0, 5, 1}}, {0x1F0B, {-1026, 99, 99}}, {0x00, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        BqxMpx3Rig rig(c.chips);
        ASSERT_EQ(0, rig.init()) << std::hex << c.chips;
        EXPECT_TRUE(rig.dev->isConnected());
        EXPECT_EQ(expectedIds(c.chips), rig.dev->chipIDs()) << std::hex << c.chips;
        Layout l = layoutOf(*rig.dev);
        EXPECT_EQ(c.layout.rc, l.rc) << std::hex << c.chips;
        EXPECT_EQ(c.layout.w, l.w) << std::hex << c.chips;
        EXPECT_EQ(c.layout.h, l.h) << std::hex << c.chips;
        EXPECT_TRUE(rig.board.powered());
        rv::_DevMpxInfo info{};
        ASSERT_EQ(0, rig.dev->devMpxInfo(&info));
        EXPECT_EQ(rig.dev->chipIDs().size(), info.chipCount);
        // A chip has 256 x 256 pixels, so the shift by 16 multiplies the chip count by 65536.
        EXPECT_EQ(rig.dev->chipIDs().size() << 16, info.pixelCount);
        // Without chips the device is connected, but the chip operations answer -1 although the
        // arrays passed would do for one chip.
        if (c.chips == 0) {
            u16 dacs[27] = {};
            std::vector<u32> m(65536);
            EXPECT_EQ(-1, rig.dev->setDacs(dacs, 27, -1));
            EXPECT_EQ(-1, rig.dev->writeMatrix(m.data(), m.size(), false));
            EXPECT_EQ(-1, rig.dev->readMatrix(m.data(), m.size(), false));
            EXPECT_EQ(-1, rig.dev->senseDac(0, 1));
            EXPECT_EQ(-1, rig.dev->eraseMatrix());
        }
    }
}

TEST(BqxMpx3Dev, ParametersFollowTheRowCpusPresent)
{
    BqxMpx3Rig rig(0x1F1F);
    rig.board.setRowCpuPresent(1, false);
    rig.board.setRowValue(0, 10, 1234);
    rig.board.setRowWorkTime(0, 3, 125);
    ASSERT_EQ(0, rig.init());
    EXPECT_NE(nullptr, rig.param("Row1 Chip1 VDD"));
    EXPECT_NE(nullptr, rig.param("Row1 Rad. Mon. Diode"));
    EXPECT_EQ(nullptr, rig.param("Row1 Temperature")); // the twelfth value is no parameter
    EXPECT_EQ(nullptr, rig.param("Row2 Chip1 VDD"));
    EXPECT_NE(nullptr, rig.param("Temperature Chip  10"));
    // Raw value 1234 in tenths of a millivolt becomes 0.1234 V.
    EXPECT_DOUBLE_EQ(0.1234, hostReadNumber(rig.param("Row1 Rad. Mon. Diode")));
    // The 125 minutes set above are split into 2 hours and 5 minutes; the days are kept as their
    // own number.
    EXPECT_EQ("3 days, 2 hours, 5 mins", hostRead(rig.param("Row1 WorkTime")));
    EXPECT_EQ("Firmware 1.3.12", hostRead(rig.param("FirmwareCpu1")));
    EXPECT_EQ("", hostRead(rig.param("FirmwareCpu2")));
    EXPECT_EQ("BQX01", hostRead(rig.param("DeviceSerial")));
    EXPECT_EQ("Yes", hostRead(rig.param("TriggerMaster")));
    // The work time is not one of the indexed row values, so the lookup gives -1, which must not
    // be used as an index.
    EXPECT_EQ(-1, getRowValParIndex("Row1 WorkTime", 0));
    // The index counts within a row: the DacOut values start at 5, so the third chip has 5 + 2 = 7
    // in either row.
    EXPECT_EQ(7, getRowValParIndex("Row2 Chip3 DacOut", 1));
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("kyzbqxf_BQX01.log")));

    // a second start-up keeps the parameters it made
    u32 count = rig.dev->parameters()->count();
    ASSERT_EQ(0, rig.dev->initDevice());
    EXPECT_EQ(count, rig.dev->parameters()->count());
}

TEST(BqxMpx3Dev, StartUpFailures)
{
    {
        // The last argument leaves out the firmware image, so start-up must stop with an error
        // that names the path it looked for.
        BqxMpx3Rig rig(0x1F, "NOIMG", false);
        EXPECT_EQ(-1, rig.init());
        EXPECT_EQ("Cannot find firmware file " + rig.host.appPath("kyzbqxf.rbf"), rig.dev->lastError());
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        BqxMpx3Rig rig(0x1F, "REFUSE");
        rig.board.refuseOpen(true);
        EXPECT_EQ(-102, rig.init());
        EXPECT_FALSE(rig.dev->isConnected());
    }
    {
        // the serial text comes from the device ID: none gives "001", a path stays in the log directory
        BqxMpx3Rig rig(0x1F, "NAMES");
        // The serial is the part of the device ID behind the colon; this ID has none.
        rig.board.setBoardDeviceID("Brastel KR6");
        ASSERT_EQ(0, rig.init());
        EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("kyzbqxf_001.log")));
        rig.board.setBoardDeviceID("Brastel KR6: ../../escape");
        ASSERT_EQ(0, rig.init());
        EXPECT_FALSE(TestTarvo::fileExists(rig.host.logPath("kyzbqxf_../../escape.log")));
    }
}

TEST(BqxMpx3Dev, DacsAndSenseDacsReachTheirChipOnly)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> dacs(5 * 27);
    // Values stay below 256, so even the 8-bit DACs accept them, and each chip's block starts at a
    // different value, so a block taken from the wrong chip is noticed.
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i * 3 % 256);
    ASSERT_EQ(0, rig.dev->setDacs(dacs.data(), dacs.size(), 3));
    std::array<uint16_t, 27> got = rig.board.chipDacs(3);
    // The array always starts at chip 0, even when one chip is addressed: chip 3 takes its 27
    // values from offset 3 * 27 = 81.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), dacs.begin() + 81));
    for (unsigned b : {0u, 1u, 2u, 4u})
        EXPECT_EQ(0u, rig.board.chipDacLoads(b)) << b;
    // The 81 values end just where chip 3's begin, so the length has to be checked against the
    // chip index and not against 27.
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->setDacs(dacs.data(), 81, 3)) << "chip 3 needs 108 values";
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setDacs(dacs.data(), dacs.size(), 5));

    // the full-depth DACs: 9 bits for the first eight and the last two, 8
    // for the others (a value past them is refused: BqxMpx3Acq.BadValuesReachNoBoard)
    std::vector<u16> all(5 * 27);
    // DACs 0 to 7 and 25 to 26 get 511, the others 255, the largest value each accepts.
    for (size_t i = 0; i < all.size(); i++)
        all[i] = static_cast<u16>(i % 27 < 8 || i % 27 > 24 ? 0x1FF : 0xFF);
    ASSERT_EQ(0, rig.dev->setDacs(all.data(), all.size(), -1));
    EXPECT_EQ(511, rig.board.chipDacs(4)[0]);
    EXPECT_EQ(255, rig.board.chipDacs(4)[8]);
    EXPECT_EQ(511, rig.board.chipDacs(4)[26]);

    ASSERT_EQ(0, rig.dev->senseDac(2, 27));
    for (unsigned b = 0; b < 5; b++)
        EXPECT_EQ(b == 2 ? 26 : 0, rig.board.chipSenseCode(b)) << b;
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->senseDac(2, 31));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->senseDac(5, 1));
}

TEST(BqxMpx3Dev, ConfigurationFields)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    // counterDepth 3 joins both counters into 24 bits, so the counter asked for is overridden and
    // stored as 2. colBlock is a single code that sets three register fields: 14 gives shift 1 and
    // block 4 with blocking on, while 0 switches blocking off.
    struct Case {
        u8 c0, c1, c3;
        u8 storedC3, shift, block, blockOn;
    } cases[] = {
        {3, 0, 0, 2, 0, 0, 0}, {2, 0, 1, 1, 0, 0, 0}, {2, 9, 0, 0, 2, 0, 1},
        {2, 14, 0, 0, 1, 4, 1}, {2, 3, 0, 0, 3, 2, 1},
    };
    for (const Case& c : cases) {
        // Starting from the current configuration changes the three fields under test and leaves
        // the rest as start-up or the case before set them.
        rv::_Mpx3Config cfg = rig.dev->currentConfig();
        cfg.counterDepth = c.c0;
        cfg.colBlock = c.c1;
        cfg.counter = c.c3;
        ASSERT_EQ(0, rig.dev->setConfig(cfg));
        EXPECT_EQ(c.storedC3, rig.dev->currentConfig().counter) << int(c.c0) << " " << int(c.c1);
        EXPECT_EQ(c.shift, rig.cmd().omr().columnShift) << int(c.c1);
        EXPECT_EQ(c.block, rig.cmd().omr().columnBlock) << int(c.c1);
        EXPECT_EQ(c.blockOn, rig.cmd().omr().columnBlockOn) << int(c.c1);
    }
}

// Counter values of chip k, pixel p, counter c that fit 12 bits.
u32 pixelPattern(size_t k, size_t p, unsigned c) { return static_cast<u32>((k * 977 + p * 13 + c * 1601) % 4000); }

TEST(BqxMpx3Dev, CountersWrittenAreReadBackOnEveryShape)
{
    struct Case {
        uint32_t chips;
        u8 c3;
    } cases[] = {
        {0x1F, 2}, {0x1F1F, 2}, {0x0B, 2}, {0x1F00, 2}, {0x1F0B, 2}, {0x1F0B, 0}, {0x0B, 1}, {0x1F00, 1},
    };
    for (const Case& c : cases) {
        BqxMpx3Rig rig(c.chips);
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(0, rig.setCounters(c.c3));
        size_t n = rig.dev->chipIDs().size();
        // The output starts as 0xDEAD, which is above the largest pattern value of 3999, so a
        // pixel the read skips cannot match by accident.
        std::vector<u32> in(n * 65536), out(n * 65536, 0xDEAD);
        for (size_t k = 0; k < n; k++)
            for (size_t p = 0; p < 65536; p++) {
                u32 lo = pixelPattern(k, p, 0), hi = pixelPattern(k, p, 1);
                // With both counters, counter 0 goes in the low half and counter 1 in the high
                // half of the word. Chip 1, pixel 5 has 1042 and 2643, which gives 0x0A530412.
                in[k * 65536 + p] = c.c3 == 2 ? lo | hi << 16 : (c.c3 == 1 ? hi : lo);
            }
        ASSERT_EQ(0, rig.dev->writeMatrix(in.data(), in.size(), true)) << std::hex << c.chips;
        // the chip of the last channel holds codes, not counts
        unsigned lastBit = 31 - static_cast<unsigned>(__builtin_clz(c.chips));
        EXPECT_NE(pixelPattern(n - 1, 5, c.c3 == 1 ? 1 : 0), rig.board.counter(lastBit, c.c3 == 1 ? 1 : 0, 0, 5));
        ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), true)) << std::hex << c.chips;
        EXPECT_EQ(in, out) << std::hex << c.chips << " c3=" << int(c.c3);
        // reading cleared the counters read
        EXPECT_EQ(0, rig.board.counter(lastBit, c.c3 == 1 ? 1 : 0, 100, 100));
    }
}

TEST(BqxMpx3Dev, RowBlockReadsOnlyItsRowsAndTheShutterTime)
{
    BqxMpx3Rig rig(0x01);
    ASSERT_EQ(0, rig.init());
    std::vector<u32> out(65536, 0xDEAD);
    rig.board.setCounter(0, 0, 200, 4, 9);
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), false)); // a full frame leaves data in the buffer
    rig.board.setCounter(0, 0, 3, 4, 7);
    // Set again because the full read above cleared it. The pixel now holds 9 both on the board
    // and in the data read before, and neither may appear in the result.
    rig.board.setCounter(0, 0, 200, 4, 9);
    // Two seconds at 100810000 ticks per second; lastAcqTime must turn it back into 2.0.
    rig.board.setLastExposureTicks(2 * 100810000ull);
    rv::_Mpx3Config c = rig.dev->currentConfig();
    c.rowBlock = 4; // the first 8 rows
    ASSERT_EQ(0, rig.dev->setConfig(c));
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), false));
    // Eight rows of 2560 bytes plus 8 more make 20488 bytes, or 5122 words, far less than a full
    // frame.
    EXPECT_EQ(8u * 2560 + 8, rig.board.expectedOutputWords() * 4);
    EXPECT_EQ(7u, out[3 * 256 + 4]);
    EXPECT_EQ(0u, out[200 * 256 + 4]) << "a row not read is no older frame's";
    EXPECT_DOUBLE_EQ(2.0, rig.dev->lastAcqTime());
}

TEST(BqxMpx3Dev, TwentyFourBitCountsSpanBothCounters)
{
    BqxMpx3Rig rig(0x03);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.setCounters(0, 3)); // 24 bits: both counters
    std::vector<u32> in(2 * 65536), out(in.size());
    for (size_t p = 0; p < in.size(); p++)
        in[p] = static_cast<u32>((p * 40009) % 4000) << 12 | static_cast<u32>(p % 4000);
    ASSERT_EQ(0, rig.dev->writeMatrix(in.data(), in.size(), true));
    ASSERT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
}

TEST(BqxMpx3Dev, ShortArraysAndBadCountsAreRefused)
{
    BqxMpx3Rig rig(0x03);
    ASSERT_EQ(0, rig.init());
    // Enough for one chip, but the board has two, so both directions must refuse it before
    // touching the array's end.
    std::vector<u32> m(65536);
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->writeMatrix(m.data(), m.size(), false));
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->readMatrix(m.data(), m.size(), false));
    // The count is right here, so it is the null pointer that is refused.
    EXPECT_EQ(rv::ERR_BUFFER, rig.dev->writeMatrix(nullptr, 2 * 65536, false));
    // a failed counter write is reported
    rig.board.failCall(SimFpBoard::Call::PipeIn, ok_Failed, 0);
    std::vector<u32> ok(2 * 65536, 1);
    EXPECT_LT(rig.dev->writeMatrix(ok.data(), ok.size(), false), 0);
}

TEST(BqxMpx3Dev, PixelConfigurationGoesToCounterOne)
{
    BqxMpx3Rig rig(0x01);
    ASSERT_EQ(0, rig.init());
    rig.board.setCounter(0, 0, 7, 9, 0x123);
    // The configuration takes two bytes per pixel.
    std::vector<u8> cfg(2 * 65536, 0);
    ASSERT_EQ(0, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    // A zero configuration is not stored as zero: the pixel word reads 0x801. Counter 0 must keep
    // its value, so the configuration can be loaded without losing counts there.
    EXPECT_EQ(0x801, rig.board.counter(0, 1, 7, 9));
    EXPECT_EQ(0x801, rig.board.counter(0, 1, 255, 0));
    EXPECT_EQ(0x123, rig.board.counter(0, 0, 7, 9));
}

TEST(BqxMpx3Dev, EraseReadsSixteenOrThirtyTwoBytes)
{
    for (uint32_t chips : {0x1Fu, 0x1F1Fu}) {
        BqxMpx3Rig rig(chips);
        ASSERT_EQ(0, rig.init());
        // Bit 9 is the second chip of the second row, so on the two-row board this shows that the
        // erase reaches that row too.
        rig.board.setCounter(chips == 0x1F ? 2 : 9, 0, 3, 3, 77);
        ASSERT_EQ(0, rig.dev->eraseMatrix());
        EXPECT_EQ(chips == 0x1F ? 4u : 8u, rig.board.expectedOutputWords());
        EXPECT_EQ(2u, (rig.board.lastReadoutWord() >> 24) & 3) << "both counters";
        EXPECT_EQ(0, rig.board.counter(chips == 0x1F ? 2 : 9, 0, 3, 3));
        // Bytes left in the FIFO would be taken for the start of the next frame.
        EXPECT_EQ(0u, rig.board.outputFifoBytes());
    }
}

TEST(BqxMpx3Dev, ChipTemperaturesInBothRows)
{
    BqxMpx3Rig rig(0x1F1F);
    // The simulator takes the chip's zero-based code, one less than the DAC number the device
    // uses.
    rig.board.setSenseVolts(26, 0.5); // band gap (DAC 27)
    rig.board.setSenseVolts(27, 0.6); // temperature (DAC 28)
    ASSERT_EQ(0, rig.init());
    // Read once before the loop reads it again: repeating the measurement must give the same
    // temperature.
    EXPECT_NEAR(5.02, hostReadNumber(rig.param("Temperature Chip  1")), 1e-9);
    for (int i = 1; i <= 10; i++) {
        // The names count chips from 1 and have two spaces before the number, also for chip 10.
        std::string name = "Temperature Chip  " + std::to_string(i);
        EXPECT_NEAR(5.02, hostReadNumber(rig.param(name.c_str())), 1e-9) << name;
    }
    EXPECT_DOUBLE_EQ(0.5, hostReadNumber(rig.param("BandGapTemp")));
    EXPECT_DOUBLE_EQ(0.6, hostReadNumber(rig.param("BandGapOut")));
    double v = 0;
    // senseDac chooses what the chip puts out and analogValue then measures it, so the order
    // matters. The temperature reads above used the sense outputs too, so the choice has to be
    // made afresh.
    ASSERT_EQ(0, rig.dev->senseDac(7, 27));
    ASSERT_EQ(0, rig.dev->analogValue(7, &v));
    EXPECT_DOUBLE_EQ(0.5, v) << "chip 7 is channel 2 of the second row";
}

TEST(BqxMpx3Dev, OverTemperatureLatchesUntilStartUp)
{
    BqxMpx3Rig rig(0x1F);
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(0, rig.dev->deviceStatus());
    EXPECT_FALSE(rig.dev->overTemperature());
    // Set after start-up, which would have cleared it.
    rig.board.setThermal(0, true);
    EXPECT_EQ(0, rig.dev->deviceStatus());
    // Polled a second time to show that a lasting condition is logged once, not at every poll. The
    // return value stays 0 throughout, so a host learns of the heat from overTemperature or the
    // log.
    EXPECT_EQ(0, rig.dev->deviceStatus());
    EXPECT_TRUE(rig.dev->overTemperature());
    size_t reports = 0;
    for (const auto& e : rig.host.devLog().entries())
        reports += e.text.find("Maximal allowed temperature exceeded") != std::string::npos;
    EXPECT_EQ(1u, reports);
    EXPECT_EQ(1u, rig.host.devLog().entries().back().type) << "reported to the host as an error";
    u16 dacs[5 * 27] = {};
    std::vector<u32> m(5 * 65536);
    std::vector<u8> cfg(5 * 2 * 65536);
    // The refusal code is positive, so a caller that tests for negative results would miss it.
    EXPECT_EQ(1, rig.dev->setDacs(dacs, 5 * 27, -1));
    EXPECT_EQ(1, rig.dev->writeMatrix(m.data(), m.size(), false));
    EXPECT_EQ(1, rig.dev->setPixelCfg(cfg.data(), cfg.size()));
    EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.1));

    ASSERT_EQ(0, rig.dev->initDevice());
    EXPECT_FALSE(rig.board.thermal(0)) << "start-up clears the thermal power-disable";
    EXPECT_FALSE(rig.dev->overTemperature());
    EXPECT_EQ(0, rig.dev->setDacs(dacs, 5 * 27, -1));
}

TEST(BqxMpx3Dev, StatusWithoutRowCpusAndDebugLogSwitch)
{
    BqxMpx3Rig rig(0x1F);
    rig.board.setRowCpuPresent(0, false);
    rig.board.setRowCpuPresent(1, false);
    // The overheating is set although no microcontroller can report it, so the status has to stay
    // clear without any register being read.
    rig.board.setThermal(0, true);
    ASSERT_EQ(0, rig.init());
    unsigned long reads = rig.board.callCount(SimFpBoard::Call::ReadRegister);
    EXPECT_EQ(0, rig.dev->deviceStatus());
    EXPECT_EQ(reads, rig.board.callCount(SimFpBoard::Call::ReadRegister)) << "nothing polled";
    EXPECT_FALSE(rig.dev->overTemperature());

    // "DebugLog" switches debug lines on and never off
    auto resets = [&rig] {
        std::string text = rig.debugLog();
        size_t n = 0;
        for (size_t at = text.find("Reset Medipix"); at != std::string::npos; at = text.find("Reset Medipix", at + 1))
            n++;
        return n;
    };
    size_t before = resets();
    ASSERT_EQ(0, rig.dev->resetMedipix());
    EXPECT_EQ(before, resets()) << "debug lines are off after start-up";
    ASSERT_EQ(0, hostWrite(rig.param("DebugLog"), "1"));
    // Writing 0 after 1 must leave the lines on, so the reset that follows adds exactly one.
    ASSERT_EQ(0, hostWrite(rig.param("DebugLog"), "0"));
    ASSERT_EQ(0, rig.dev->resetMedipix());
    EXPECT_EQ(before + 1, resets());
}

} // namespace
