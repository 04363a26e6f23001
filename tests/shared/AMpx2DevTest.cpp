// The Medipix2/Timepix device base: pixel configuration words, stored DACs
// and clock, and the recovery replay.
#include "DevBaseFakes.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

namespace {

// Member order matters: dev is built from the host's address and log directory, so host must be
// declared first. It is also destroyed last.
class Mpx2Base : public ::testing::Test
{
protected:
    Mpx2Base() : host("mpx2"), dev(&host, host.logsDir()) {}
    TestTarvo host;
    FakeMpx2 dev;
};

TEST_F(Mpx2Base, PixelConfigurationWords)
{
    struct Case {
        bool timepix;
        std::vector<u8> cfg;
        std::vector<u16> words;
    };
    // Each configuration byte maps bit by bit. Bit 0x02 is inverted: when clear it sets 0x2000 for
    // Timepix or 0x0200 for Medipix2. The other bits add their own word bit. Example for Timepix:
    // 0x3C gives 0x2000 + 0x0100 + 0x1000 + 0x0400 + 0x0800 = 0x3D00. For Medipix2 the same byte
    // gives 0x0200 + 0x0080 + 0x0040 + 0x0100 + 0x1000 = 0x13C0.
    const Case cases[] = {
        {true, {0x00, 0x01, 0x02, 0x3C, 0xC0, 0xFF}, {0x2000, 0x2080, 0x0000, 0x3D00, 0x2240, 0x1FC0}},
        {false, {0x00, 0x01, 0x02, 0x3C, 0xC0, 0xFF}, {0x0200, 0x0201, 0x0000, 0x13C0, 0x0E00, 0x1DC1}},
        {true, {0x04, 0x08, 0x10, 0x20, 0x40, 0x80}, {0x2100, 0x3000, 0x2400, 0x2800, 0x2200, 0x2040}},
        {false, {0x04, 0x08, 0x10, 0x20, 0x40, 0x80}, {0x0280, 0x0240, 0x0300, 0x1200, 0x0600, 0x0A00}},
    };
    // A chip must be present, otherwise setPixelCfg() returns -1 before writing.
    dev.connect(1);
    for (const Case& c : cases) {
        dev.setTimepix(c.timepix);
        EXPECT_TRUE(dev.isTimepix() == c.timepix);
        EXPECT_EQ(dev.setPixelCfg(c.cfg.data(), c.cfg.size()), 0);
        EXPECT_EQ(dev.written, c.words) << (c.timepix ? "Timepix" : "Medipix2");
        EXPECT_FALSE(dev.writeConvert); // raw chip words
        EXPECT_EQ(dev.pixelCfgCopy(), c.cfg);
    }

    // every byte value maps to one word without unnamed bits
    for (int b = 0; b < 256; b++) {
        // The masks are the union of the eight target bits: 0x0040 to 0x2000 for Timepix, and
        // 0x0040 to 0x1000 plus 0x0001 for Medipix2.
        EXPECT_EQ(AMpx2Dev::pixelCfgWord(u8(b), true) & ~0x3FC0, 0) << b;
        EXPECT_EQ(AMpx2Dev::pixelCfgWord(u8(b), false) & ~0x1FC1, 0) << b;
    }

    // an empty configuration empties the copy and writes 0 words
    dev.script["writeMatrix"] = {};
    EXPECT_EQ(dev.setPixelCfg(nullptr, 0), 0);
    EXPECT_TRUE(dev.written.empty());
    EXPECT_TRUE(dev.pixelCfgCopy().empty());

    // the write's result is the result
    dev.script["writeMatrix"] = {-1000};
    u8 one = 0;
    EXPECT_EQ(dev.setPixelCfg(&one, 1), -1000);
}

TEST_F(Mpx2Base, PixelConfigurationWithoutChipIsStoredAndRefused)
{
    LogRecorder& rec = host.devLog();
    dev.setLogMsgFunc(&LogRecorder::callback, &rec);
    const std::vector<u8> cfg = {1, 2, 3};
    // The copy is stored before the chip check refuses the call, so the configuration is kept
    // although nothing was written.
    EXPECT_EQ(dev.setPixelCfg(cfg.data(), cfg.size()), -1);
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"setPixelCfg"})); // no writeMatrix
    EXPECT_STREQ(dev.lastError(), "Device not connected or no chip");
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_EQ(rec.entries()[0].type, 1u);

    dev.connect(1);
    // With a chip present the data check is reached. A null pointer is accepted for 0 pixels, but
    // not for 5.
    EXPECT_EQ(dev.setPixelCfg(nullptr, 5), -1005); // no data for 5 pixels
}

TEST_F(Mpx2Base, StoredValues)
{
    std::vector<u16> dacs(14);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = u16(100 + i);
    // Chip index 2 and the values 100 to 113 must arrive unchanged in the recorded call.
    EXPECT_EQ(dev.setDacs(dacs.data(), 14, 2), 0);
    ASSERT_EQ(dev.dacCalls.size(), 1u);
    EXPECT_EQ(dev.dacCalls[0].first, 2);
    EXPECT_EQ(dev.dacCalls[0].second, dacs);

    double clock = 48.0;
    // The clock is passed by pointer and must still read 48.0 afterwards; a null pointer is
    // accepted too.
    EXPECT_EQ(dev.setTimepixClock(&clock), 0);
    EXPECT_EQ(clock, 48.0);
    EXPECT_EQ(dev.setTimepixClock(nullptr), 0);
    EXPECT_FALSE(dev.testPulsesRunning());

    rv::_DevMpx2Info info;
    EXPECT_EQ(dev.devMpx2Info(&info), 0);
    EXPECT_EQ(info.value1, 1000u);
    EXPECT_EQ(info.value2, 1.5);
    EXPECT_EQ(info.value3, 0.000236);
    EXPECT_EQ(dev.setExtDacValue(1.0), 0);
    EXPECT_EQ(dev.sendTestPulses(10, 1e-3, 0.5), 0);
}

TEST_F(Mpx2Base, LastDataAsksForCounts)
{
    dev.connect(1);
    rv::IData* f = dev.lastData();
    ASSERT_NE(f, nullptr);
    // Frames are read with conversion on, whereas pixel configuration is written with it off.
    EXPECT_TRUE(dev.readConvert);
    // The caller owns the returned frame and has to release it.
    f->destroy();
}

TEST_F(Mpx2Base, RecoveryReplaysInOrder)
{
    dev.connect(2);
    const std::vector<u8> cfg = {0x01, 0x02};
    dev.setPixelCfg(cfg.data(), cfg.size());
    // 28 values are 14 for each of the two chips; chip index -1 addresses all chips at once.
    std::vector<u16> all(28, 7);
    dev.setMpx2Dacs(all.data(), all.size(), -1, 0, 0, 0, 0);
    dev.setBias(55.0);
    double clock = 40.0;
    dev.setTimepixClock(&clock);
    // Drops the records of the set-up calls, so that what follows comes from the recovery alone.
    dev.calls.clear();
    dev.dacCalls.clear();

    EXPECT_TRUE(dev.reinitDeviceAfterError());
    // The reset comes first and the erase last, with the stored settings between them. writeMatrix
    // appears because setPixelCfg() writes through it.
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"resetDevice", "setPixelCfg", "writeMatrix", "setMpx2Dacs",
                                                   "setBias", "setTimepixClock", "eraseMatrix"}));
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);
    ASSERT_EQ(dev.dacCalls.size(), 1u);
    EXPECT_EQ(dev.dacCalls[0].first, -1);
    EXPECT_EQ(dev.dacCalls[0].second, all);
    EXPECT_EQ(dev.biasField(), 55.0);
    EXPECT_EQ(dev.clockReplayed, 40.0);
}

TEST_F(Mpx2Base, RecoveryStopsAtTheFirstFailure)
{
    dev.connect(1);
    struct Case {
        const char* failing;
        // Results for successive calls of the failing operation. Once they are used up, calls
        // succeed again, so {-1} fails just the first reset.
        std::deque<int> results;
        bool ok;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> full = {"resetDevice", "setPixelCfg",     "writeMatrix", "setMpx2Dacs",
                                           "setBias",     "setTimepixClock", "eraseMatrix"};
    std::vector<std::string> retried = full;
    retried.insert(retried.begin(), "resetDevice");
    // The reset gets one second try; the other steps get none. Any non-zero result ends the
    // recovery, including positive ones such as 3 and 1. The failing call itself is still in the
    // expected list, and nothing after it is.
    const Case cases[] = {
        {"resetDevice", {-1}, true, retried}, // the second reset works: go on
        {"resetDevice", {-1, -2}, false, {"resetDevice", "resetDevice"}},
        {"setPixelCfg", {-5}, false, {"resetDevice", "setPixelCfg", "writeMatrix"}},
        {"setMpx2Dacs", {-5}, false, {"resetDevice", "setPixelCfg", "writeMatrix", "setMpx2Dacs"}},
        {"setBias", {-5}, false, {"resetDevice", "setPixelCfg", "writeMatrix", "setMpx2Dacs", "setBias"}},
        {"setTimepixClock", {3}, false, {full.begin(), full.end() - 1}},
        {"eraseMatrix", {1}, false, full},
    };
    for (const Case& c : cases) {
        dev.calls.clear();
        // Removes the previous case's script, so that one operation fails per case.
        dev.script.clear();
        dev.script[c.failing] = c.results;
        EXPECT_EQ(dev.reinitDeviceAfterError(), c.ok) << c.failing;
        EXPECT_EQ(dev.calls, c.calls) << c.failing;
    }
}

TEST_F(Mpx2Base, RecoveryGivesEveryChipItsOwnDacs)
{
    dev.connect(3);
    std::vector<u16> chip0(14, 10), chip1(14, 11), all(42, 5);
    dev.setMpx2Dacs(chip0.data(), 14, 0, 0, 0, 0, 0);
    dev.setMpx2Dacs(chip1.data(), 14, 1, 0, 0, 0, 0);
    dev.dacCalls.clear();
    ASSERT_TRUE(dev.reinitDeviceAfterError());
    // Three chips are connected, but chip 2 never got values of its own, so two calls are replayed
    // and not three.
    ASSERT_EQ(dev.dacCalls.size(), 2u);
    EXPECT_EQ(dev.dacCalls[0], (std::pair<int, std::vector<u16>>{0, chip0}));
    EXPECT_EQ(dev.dacCalls[1], (std::pair<int, std::vector<u16>>{1, chip1}));

    // values for all chips, then one chip changed: both replayed in that order
    dev.setMpx2Dacs(all.data(), 42, -1, 0, 0, 0, 0);
    dev.setMpx2Dacs(chip1.data(), 14, 1, 0, 0, 0, 0);
    dev.dacCalls.clear();
    ASSERT_TRUE(dev.reinitDeviceAfterError());
    // The call for all chips discarded the earlier values of chips 0 and 1. What remains is that
    // call, then chip 1's later change; the order matters because the reverse would overwrite chip
    // 1.
    ASSERT_EQ(dev.dacCalls.size(), 2u);
    EXPECT_EQ(dev.dacCalls[0], (std::pair<int, std::vector<u16>>{-1, all}));
    EXPECT_EQ(dev.dacCalls[1], (std::pair<int, std::vector<u16>>{1, chip1}));

    // a later call for all chips replaces the single-chip values
    dev.setMpx2Dacs(all.data(), 42, -1, 0, 0, 0, 0);
    dev.dacCalls.clear();
    ASSERT_TRUE(dev.reinitDeviceAfterError());
    ASSERT_EQ(dev.dacCalls.size(), 1u);
    EXPECT_EQ(dev.dacCalls[0].first, -1);

    // the stored values survive a close and a new initialisation
    dev.closeDevice();
    dev.initDevice();
    dev.connect(3);
    dev.dacCalls.clear();
    ASSERT_TRUE(dev.reinitDeviceAfterError());
    EXPECT_EQ(dev.dacCalls[0].second, all);
    dev.closeDevice();
}

} // namespace
