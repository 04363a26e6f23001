// The Timepix2 device base: per-chip DACs, stored configuration and the
// recovery replay.
#include "DevBaseFakes.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Members are built in declaration order, so host comes before dev, which takes its address and
// paths; they are destroyed in reverse, so dev never outlives host.
class Tpx2Base : public ::testing::Test
{
protected:
    Tpx2Base() : host("tpx2"), dev(&host, host.logsDir(), host.appDataPath("lib.ini")) {}
    using Call = FakeTpx2::DacCall;
    TestTarvo host;
    FakeTpx2 dev;
};

// Chip -1 addresses every chip: each gets the same values, one setDac per value, chip by chip.
// With two chips and three values that makes six calls. With no chips, -1 finds nothing to do and
// still returns 0.
TEST_F(Tpx2Base, SetDacsSelectsChips)
{
    const u16 v[3] = {10, 20, 30};
    struct Case {
        u32 chips;
        int chip;
        std::vector<Call> calls;
        int rc;
    };
    const Case cases[] = {
        {2, -1, {{0, 0, 10}, {0, 1, 20}, {0, 2, 30}, {1, 0, 10}, {1, 1, 20}, {1, 2, 30}}, 0},
        {2, 1, {{1, 0, 10}, {1, 1, 20}, {1, 2, 30}}, 0},
        {2, 5, {}, rv::ERR_INVALID_ARG}, // no such chip: refused
        {2, -2, {}, rv::ERR_INVALID_ARG},
        {0, -1, {}, 0},
    };
    for (const Case& c : cases) {
        dev.setChipCount(c.chips);
        dev.setDacCalls.clear();
        // The cast looks setDacs up in the base class, while the setDac calls it makes land in the
        // fake, which records them in setDacCalls.
        EXPECT_EQ(static_cast<ATpx2Dev&>(dev).setDacs(v, 3, c.chip), c.rc) << c.chip;
        EXPECT_EQ(dev.setDacCalls, c.calls) << c.chip;
    }
}

TEST_F(Tpx2Base, SetDacsReturnsTheFirstFailureAfterTryingAll)
{
    dev.setChipCount(2);
    const u16 v[2] = {1, 2};
    // One result per setDac call, in call order: two chips times two values. The -1 from chip 0's
    // second value must survive both the later -7 and the final 0.
    dev.script["setDac"] = {0, -1, -7, 0};
    EXPECT_EQ(static_cast<ATpx2Dev&>(dev).setDacs(v, 2, -1), -1);
    // Chip 1 is still written after chip 0 failed.
    EXPECT_EQ(dev.setDacCalls.size(), 4u);
    EXPECT_EQ(static_cast<ATpx2Dev&>(dev).setDacs(nullptr, 2, -1), -1005);
}

// A chip takes 1 to 20 values: none and more are refused before any
// reaches setDac (the values past a chip's would be read from nowhere).
TEST_F(Tpx2Base, SetDacsTakesOneToTwentyValues)
{
    dev.setChipCount(1);
    // The vector really holds 21 values, so the test itself stays in bounds whatever count setDacs
    // accepts.
    const std::vector<u16> v(21, 0);
    for (size_t count : {size_t(0), size_t(21)}) {
        dev.setDacCalls.clear();
        EXPECT_EQ(static_cast<ATpx2Dev&>(dev).setDacs(v.data(), count, -1), rv::ERR_INVALID_ARG) << count;
        // The message must quote the refused count, as in "21 DAC values".
        EXPECT_NE(std::string(dev.lastError()).find(std::to_string(count) + " DAC values"), std::string::npos)
            << dev.lastError();
        EXPECT_TRUE(dev.setDacCalls.empty()) << count;
    }
    // The upper limit is inclusive: one chip with 20 values gives 20 calls.
    EXPECT_EQ(static_cast<ATpx2Dev&>(dev).setDacs(v.data(), 20, -1), 0);
    EXPECT_EQ(dev.setDacCalls.size(), 20u);
}

TEST_F(Tpx2Base, BaseSetDacStoresPerChipPosition)
{
    // The qualified name bypasses the fake's override and runs the base storage code. A value sits
    // at chip * 20 + index, here 1 * 20 + 4 = 24, so the copy grows to 25 entries and the gap
    // reads as 0.
    EXPECT_EQ(dev.ATpx2Dev::setDac(1, 4, 77), 0);
    std::vector<u16> copy = dev.dacCopy();
    ASSERT_EQ(copy.size(), 25u);
    EXPECT_EQ(copy[24], 77);
    EXPECT_EQ(copy[3], 0);
    EXPECT_EQ(dev.ATpx2Dev::setDac(0, 3, 5), 0); // inside: no growth, value kept
    copy = dev.dacCopy();
    EXPECT_EQ(copy.size(), 25u);
    EXPECT_EQ(copy[3], 5);
    EXPECT_EQ(copy[24], 77);
    // an index past the chip's 20 DACs or an absurd chip number is refused
    // without touching the copy (no aliasing into the next chip, no huge growth)
    EXPECT_EQ(dev.ATpx2Dev::setDac(0, 20, 9), rv::ERR_INVALID_ARG);
    EXPECT_EQ(dev.ATpx2Dev::setDac(0xFFFFFFFFu, 0, 9), rv::ERR_INVALID_ARG);
    // Comparing with the snapshot taken before the refused calls checks size and values together.
    // Index 20 of chip 0 would otherwise have landed on position 20, which is DAC 0 of chip 1.
    EXPECT_EQ(dev.dacCopy(), copy);
}

TEST_F(Tpx2Base, StoredConfigurationAndNeutralOperations)
{
    const std::vector<u8> cfg = {1, 2, 3, 4};
    EXPECT_EQ(dev.ATpx2Dev::setPixelCfg(cfg.data(), cfg.size()), 0); // no chip needed, no conversion
    EXPECT_EQ(dev.pixelCfgCopy(), cfg);
    rv::_Tpx2Config c{};
    c.opm = 2;
    EXPECT_EQ(dev.setConfig(c), 0);
    // Unlike the other operations here, this one reports an error: the base cannot burn an ID.
    EXPECT_EQ(dev.burnChipID("K12-W0001"), -1026);
    rv::_DevTpx2Info info;
    EXPECT_EQ(dev.devTpx2Info(&info), 0);
    EXPECT_EQ(info.value1, 1000u);
    EXPECT_EQ(info.value2, 1.5);
    // The clock is passed by address, so the call could change it; the base must leave 40.0 alone.
    double clk = 40.0;
    EXPECT_EQ(dev.setTotClock(&clk), 0);
    EXPECT_EQ(clk, 40.0);
    EXPECT_EQ(dev.setToaDivider(3), 0);
    EXPECT_EQ(dev.senseDac(0, 1), 0);
    EXPECT_EQ(dev.sendTestPulses(1, 1e-6, true), 0);
}

TEST_F(Tpx2Base, FileNamePrefixNamesTheLog)
{
    // The log name is prefix, underscore, serial. Without a prefix the interface name takes its
    // place in lower case, so QuorDAQ gives quordaq_77.log.
    dev.setSerial("77");
    dev.setFileNamePrefix("kyztpx2");
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_EQ(dev.logPath(), host.logPath("kyztpx2_77.log"));
    dev.closeDevice();
    dev.setFileNamePrefix("");
    dev.setIfaceName("QuorDAQ");
    ASSERT_EQ(dev.initDevice(), 0);
    EXPECT_EQ(dev.logPath(), host.logPath("quordaq_77.log"));
    dev.closeDevice();
}

TEST_F(Tpx2Base, RecoveryGivesEveryChipItsOwnDacs)
{
    dev.connect(2);
    // Chip 0 holds 1 to 20 and chip 1 holds 101 to 120, so values replayed to the wrong chip show
    // up.
    for (u32 i = 0; i < 20; i++) {
        dev.ATpx2Dev::setDac(0, i, u16(i + 1));
        dev.ATpx2Dev::setDac(1, i, u16(i + 101));
    }
    dev.setBias(12.0);
    // Both logs are emptied so that what follows contains the replay alone.
    dev.calls.clear();
    dev.dacCalls.clear();
    EXPECT_TRUE(dev.reinitDeviceAfterError());
    // The reset comes first, then the stored settings, and the matrix is erased last. setDacs runs
    // once per chip, because a single call for all chips would give them the same values.
    std::vector<std::string> expected = {"resetDevice", "setPixelCfg", "setDacs"};
    expected.insert(expected.end(), 20, "setDac");
    expected.push_back("setDacs");
    expected.insert(expected.end(), 20, "setDac");
    expected.push_back("setBias");
    expected.push_back("eraseMatrix");
    EXPECT_EQ(dev.calls, expected);
    ASSERT_EQ(dev.dacCalls.size(), 2u);
    EXPECT_EQ(dev.dacCalls[0].first, 0);
    EXPECT_EQ(dev.dacCalls[0].second.front(), 1);
    EXPECT_EQ(dev.dacCalls[0].second.back(), 20);
    EXPECT_EQ(dev.dacCalls[1].first, 1);
    EXPECT_EQ(dev.dacCalls[1].second.front(), 101);
    EXPECT_EQ(dev.dacCalls[1].second.back(), 120);
    // the replay leaves the copy as it was
    std::vector<u16> copy = dev.dacCopy();
    ASSERT_EQ(copy.size(), 40u);
    EXPECT_EQ(copy[20], 101);

    // a copy covering only part of the chips replays what it holds
    FakeTpx2 partial(&host, host.logsDir());
    // Three chips, but the copy ends at position 2. Chip 0 gets those three values, and chips 1
    // and 2 get no setDacs call.
    partial.connect(3);
    partial.ATpx2Dev::setDac(0, 2, 9);
    EXPECT_TRUE(partial.reinitDeviceAfterError());
    ASSERT_EQ(partial.dacCalls.size(), 1u);
    EXPECT_EQ(partial.dacCalls[0].second, (std::vector<u16>{0, 0, 9}));
}

TEST_F(Tpx2Base, RecoveryStopsAtTheFirstFailure)
{
    dev.connect(1);
    dev.ATpx2Dev::setDac(0, 0, 1);
    // Each row names an operation, its scripted results, the expected outcome and the number of
    // logged calls. With one chip and one stored DAC a full replay takes six calls. A first reset
    // returning 2 is tried once more, giving seven; a second 2 ends the recovery after two calls.
    expectRecoveryCases(dev, {
                                 {"resetDevice", {2}, true, 7},
                                 {"resetDevice", {2, 2}, false, 2},
                                 {"setPixelCfg", {-1}, false, 2},
                                 {"setDac", {-1}, false, 4},
                                 {"setBias", {-1}, false, 5},
                                 {"eraseMatrix", {-1}, false, 6},
                             });
}

} // namespace
