// Values the Timepix camera cannot take, refused with -1005 and a text that
// names the value and its range before a byte goes to the camera: test
// pulses of a period or charge that is no number, a sense chip, sense DAC or
// external DAC the DAC stream cannot carry, a Timepix clock its 24-bit
// value cannot make, a bias beyond its range.
#include "Mpx2DevRig.h"
#include "RefusalCheck.h"

#include "codecs/Mpx2DacStream.h"

#include <cmath>
#include <vector>

namespace {

TEST(TandrelTpxBadValues, AreRefusedBeforeTheCamera)
{
    const double inf = HUGE_VAL;
    const double nan = std::nan("");
    for (const std::string fw : {SimTandrelTpxBoard::FIRMWARE_V20, SimTandrelTpxBoard::FIRMWARE_V12}) {
        SCOPED_TRACE(fw);
        Mpx2DevRig rig(1, fw);
        ASSERT_EQ(0, rig.init());
        HwTandrel::Mpx2Dev& dev = *rig.dev;
        auto pulses = [&dev](double period, double charge) {
            return [&dev, period, charge] { return dev.sendTestPulses(1, period, charge); };
        };
        auto sense = [&](int chip, int dacCode, int ext) {
            return dacSenseCall(dev, TPX_DAC_COUNT, chip, dacCode, ext);
        };
        auto clock = [&](double mhz) { return timepixClockCall(dev, mhz); };
        expectRefusedBeforeTheBoard(
            dev, rig.board, rig.host.devEvents(),
            {
                {"period NaN", pulses(nan, 0.5), "Invalid test pulse period"},
                {"period -1", pulses(-1, 0.5), "Invalid test pulse period"},
                {"period inf", pulses(inf, 0.5), "Invalid test pulse period"},
                {"charge NaN", pulses(1e-3, nan), "Invalid test pulse height"},
                {"charge -inf", pulses(1e-3, -inf), "Invalid test pulse height"},
                {"sense chip 99", sense(99, 0, 0), "sense chip 99"},
                {"sense DAC 99", sense(0, 99, 0), "sense DAC 99"},
                {"external DAC 99", sense(0, 0, 99), "external DAC 99"},
                {"DACs of chip -2", [&dev] {
                     const std::vector<u16> dacs(TPX_DAC_COUNT, 100);
                     return dev.setMpx2Dacs(dacs.data(), dacs.size(), -2, 0, 0, 0, 0);
                 }, "chip -2", rv::ERR_INVALID_ARG, false},
                {"clock NaN", clock(nan), "Invalid Timepix clock"},
                {"clock -1", clock(-1), "Invalid Timepix clock"},
                {"clock 0", clock(0), "Invalid Timepix clock"},
                {"clock inf", clock(inf), "Invalid Timepix clock"},
                {"clock 1e300", clock(1e300), "Invalid Timepix clock"},
                {"clock 1e-300", clock(1e-300), "Invalid Timepix clock"},
                {"bias 1e300", [&dev] { return dev.setBias(1e300); }, "Bias"},
                {"bias inf", [&dev, inf] { return dev.setBias(inf); }, "Bias"},
            });
        // good test pulses are taken (the camera has none: nothing is sent)
        EXPECT_EQ(0, dev.sendTestPulses(1, 1e-3, 0.5)) << dev.lastError();
    }
}

} // namespace
