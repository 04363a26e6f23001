// ctest-labels: threaded
// The Timepix2 board against settings it cannot take: a DAC value beyond its
// bits, a bias outside the calibrated range, a pixel configuration of the
// wrong size, null pointers. Each is refused with a code and a text of its
// own, and nothing reaches the chip.
#include "Tpx2DevRig.h"
#include "../BadValueRows.h"
#include "../TwoClosers.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tpx2limits {

TEST(Tpx2DevLimits, SettersOutOfRangeAreRefusedAndChangeNothing)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    HwKyz::Tpx2Dev& dev = *rig.dev;
    ASSERT_EQ(0, dev.setBias(50.0));
    // the largest value of each width passes: 4 bits (DAC 1), 14 (DAC 6), 10 (DAC 8)
    ASSERT_EQ(0, dev.setDac(0, 1, 15));
    ASSERT_EQ(0, dev.setDac(0, 6, 16383));
    ASSERT_EQ(0, dev.setDac(0, 8, 1023));
    const int biasCode = rig.board.biasDacCode();
    const std::vector<u8> cfg(65535), more(65537);
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const double nan = std::nan("");
    const std::vector<Case> cases = {
        {"DAC 1 at 16", [&] { return dev.setDac(0, 1, 16); }},
        {"DAC 6 at 16384", [&] { return dev.setDac(0, 6, 16384); }},
        {"DAC 8 at 1024", [&] { return dev.setDac(0, 8, 1024); }},
        {"DAC 20", [&] { return dev.setDac(0, 20, 1); }},
        {"bias NaN", [&] { return dev.setBias(nan); }},
        {"bias infinite", [&] { return dev.setBias(-HUGE_VAL); }},
        {"pixel configuration one short", [&] { return dev.setPixelCfg(cfg.data(), cfg.size()); }},
        {"pixel configuration one too many", [&] { return dev.setPixelCfg(more.data(), more.size()); }},
        {"pixel configuration null", [&] { return dev.setPixelCfg(nullptr, 65536); }},
    };
    for (const Case& c : cases) {
        dev.setMaskZCS(nullptr); // a text no refusal below gives
        ASSERT_STREQ("Set mask ZCS not yet supported.", dev.lastError());
        rig.board.clearPackets();
        EXPECT_EQ(rv::ERR_INVALID_ARG, c.call()) << c.name;
        const std::string text = dev.lastError();
        EXPECT_FALSE(text.empty()) << c.name;
        EXPECT_NE("Set mask ZCS not yet supported.", text) << c.name;
        EXPECT_TRUE(rig.board.packets().empty()) << c.name;
        EXPECT_EQ(biasCode, rig.board.biasDacCode()) << c.name;
    }
    // a bias outside the calibrated range (0 to 100 V) is taken as its nearest end
    struct Clamp {
        double asked, end;
    } clamps[] = {{150.0, 100.0}, {-1.0, 0.0}};
    for (const Clamp& c : clamps) {
        ASSERT_EQ(0, dev.setBias(c.end));
        const int endCode = rig.board.biasDacCode();
        ASSERT_EQ(0, dev.setBias(50.0));
        ASSERT_NE(endCode, rig.board.biasDacCode());
        EXPECT_EQ(0, dev.setBias(c.asked)) << dev.lastError();
        EXPECT_EQ(endCode, rig.board.biasDacCode()) << c.asked;
    }
}

// Clocks, dividers, DAC selections and value lists the chip cannot take are
// refused before anything reaches the board, and change nothing stored.
TEST(Tpx2DevLimits, BadValuesReachNoBoardAndRaiseNoEvent)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    HwKyz::Tpx2Dev& dev = *rig.dev;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> clocks = {nan, -1.0, 0.0, inf, -inf};
    const std::vector<u16> many(1000, 0), wide = {255, 16};
    std::vector<badvalues::Row> rows = {
        {"ToT clock NaN", [&] { return dev.setTotClock(&clocks[0]); }, "Invalid ToT clock nan MHz"},
        {"ToT clock -1", [&] { return dev.setTotClock(&clocks[1]); }, "Invalid ToT clock -1 MHz"},
        {"ToT clock 0", [&] { return dev.setTotClock(&clocks[2]); }, "Invalid ToT clock 0 MHz"},
        {"ToT clock inf", [&] { return dev.setTotClock(&clocks[3]); }, "Invalid ToT clock inf MHz"},
        {"ToT clock -inf", [&] { return dev.setTotClock(&clocks[4]); }, "Invalid ToT clock -inf MHz"},
        {"ToA code 32", [&] { return dev.setToaDivider(32); }, "Invalid ToA divider code 32 (0 to 31)"},
        {"ToA code 256", [&] { return dev.setToaDivider(256); }, "Invalid ToA divider code 256 (0 to 31)"},
        {"sense chip 99", [&] { return dev.senseDac(99, 0); }, "Invalid chip index 99"},
        {"sense DAC 9999", [&] { return dev.senseDac(0, 9999); }, "Invalid sense DAC index 9999 (0 to 25)"},
        {"1000 DAC values", [&] { return dev.setDacs(many.data(), many.size(), -1); },
         "1000 DAC values given, out of range (1 to 20)"},
        {"21 DAC values", [&] { return dev.setDacs(many.data(), 21, 0); },
         "21 DAC values given, out of range (1 to 20)"},
        {"DAC 1 of the list at 16", [&] { return dev.setDacs(wide.data(), wide.size(), -1); },
         "DAC 1 (VBIAS_PREAMP_OFF) out of range (16, at most 15)"},
        {"column hit threshold 512", [&] { return dev.setColHitThl(512); },
         "Invalid column hit threshold 512 (0 to 511)"},
        {"bias 1e300", [&] { return dev.setBias(1e300); }, "Invalid bias voltage 1e+300 V"},
        {"bias inf", [&] { return dev.setBias(inf); }, "Invalid bias voltage inf V"},
    };
    badvalues::expectRefused(rows, dev, rig.board, rig.host.devEvents());
    // the clocks asked are left as they were
    EXPECT_TRUE(std::isnan(clocks[0]));
    EXPECT_EQ((std::vector<double>{-1.0, 0.0, inf, -inf}), std::vector<double>(clocks.begin() + 1, clocks.end()));
    EXPECT_DOUBLE_EQ(40.0, dev.totClock());
    // the stored ToA code is still 0: test pulses of 1 us at 40 MHz run
    EXPECT_EQ(0, dev.sendTestPulses(1, 1e-6, true)) << dev.lastError();
}

TEST(Tpx2DevTwoClosers, TwoThreadsCloseDuringALongShutter)
{
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Tpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1.0);
        auto& ev = rig.host.devEvents();
        twoclosers::closeFromTwoThreads({[&] { return rig.dev->startAcquisition(2, 1000.0); },
                                         [&] { return rig.board.shutterRunning(); },
                                         [&] { return rig.dev->closeDevice(); },
                                         [&] { return ev.count(2) + ev.count(6); },
                                         [&] { return rig.board.openCount(); }});
    }
}

} // namespace tpx2limits
