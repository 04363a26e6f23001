// Values the Timepix3 camera cannot take, refused with -1005 and a text that
// names the value (and its range) before a byte goes to the camera: test
// pulses without their column register or of a period that is no number, a
// DAC sensed on a chip the camera lacks or past the chip's analog lines, a
// bias beyond any supply.
#include "Tpx3DevRig.h"
#include "RefusalCheck.h"

#include <cmath>
#include <vector>

namespace {

TEST(TandrelTpx3BadValues, AreRefusedBeforeTheCamera)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    Tpx3Dev& dev = *rig.dev;
    const std::vector<u8> ctpr(32, 0xFF);
    auto pulses = [&](double period, const u8* columns) {
        return [&dev, period, columns] { return dev.setTestPulseCfg(10, period, 3, true, false, columns); };
    };
    expectRefusedBeforeTheBoard(
        dev, rig.board, rig.host.devEvents(),
        {
            {"no column register", pulses(1e-3, nullptr), "CTPR", rv::ERR_INVALID_ARG, false},
            {"period NaN", pulses(std::nan(""), ctpr.data()), "Invalid test pulse period"},
            {"period -1", pulses(-1, ctpr.data()), "Invalid test pulse period"},
            {"period inf", pulses(HUGE_VAL, ctpr.data()), "Invalid test pulse period"},
            {"senseDac of chip 99", [&] { return dev.senseDac(99, 0); }, "chip 99", rv::ERR_INVALID_ARG, false},
            {"senseDac 9999", [&] { return dev.senseDac(0, 9999); }, "DAC 9999"},
            {"bias 1e300", [&] { return dev.setBias(1e300); }, "Bias"},
            {"bias inf", [&] { return dev.setBias(HUGE_VAL); }, "Bias"},
        });
    EXPECT_EQ(0, dev.setTestPulseCfg(10, 1e-3, 3, true, false, ctpr.data())) << dev.lastError();
}

} // namespace
