// Values the Timepix2 camera cannot take, refused with -1005 and a text that
// names the value and its range before a byte goes to the camera: a DAC list
// longer than the chip's DACs or holding a value beyond a DAC's bits (the
// DACs are sent one by one: none of them may go first), a DAC sensed on a
// chip the camera lacks or past the chip's analog lines, a bias beyond any
// supply.
#include "Tpx2DevRig.h"
#include "RefusalCheck.h"

#include <cmath>
#include <vector>

namespace {

// The chip's DACs that have a set command of their own.
const size_t SETTABLE = 20;

TEST(TandrelTpx2BadValues, AreRefusedBeforeTheCamera)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    HwTandrel::Tpx2Dev& dev = *rig.dev;
    const std::vector<u16> many(1000, 1);
    std::vector<u16> lastTooWide(SETTABLE, 1);
    lastTooWide.back() = 0xFFFF;
    expectRefusedBeforeTheBoard(
        dev, rig.board, rig.host.devEvents(),
        {
            {"1000 DAC values", [&] { return dev.setDacs(many.data(), many.size(), -1); }, "1000 DAC values given",
             rv::ERR_INVALID_ARG, false},
            {"21 DAC values", [&] { return dev.setDacs(many.data(), 21, 0); }, "21 DAC values given",
             rv::ERR_INVALID_ARG, false},
            {"the last DAC value too wide", [&] { return dev.setDacs(lastTooWide.data(), lastTooWide.size(), -1); },
             "to 65535"},
            {"senseDac of chip 99", [&] { return dev.senseDac(99, 0); }, "chip 99", rv::ERR_INVALID_ARG, false},
            {"senseDac 9999", [&] { return dev.senseDac(0, 9999); }, "DAC 9999"},
            {"senseDac 26", [&] { return dev.senseDac(0, 26); }, "DAC 26"},
            {"setDac 20", [&] { return dev.setDac(0, 20, 1); }, "DAC 20"},
            {"bias 1e300", [&] { return dev.setBias(1e300); }, "Bias"},
            {"bias -inf", [&] { return dev.setBias(-HUGE_VAL); }, "Bias"},
        });
    // a full list goes out
    EXPECT_EQ(0, dev.setDacs(many.data(), SETTABLE, -1)) << dev.lastError();
}

} // namespace
