// Values a chain of the older boards cannot take, refused with -1005 and a
// text that names the value and its range before a byte goes to the board:
// a Timepix clock its 16-bit divider of the measurement clock cannot make
// (NaN once reached the divider unchecked), a sense chip, sense DAC or
// external DAC its DAC stream cannot carry.
#include "OldRig.h"
#include "RefusalCheck.h"

#include <cmath>
#include <vector>

namespace {

TEST(BrastelOldBadValues, AreRefusedBeforeTheBoard)
{
    OldRig rig;
    SimOldChainBoard& board = rig.add("MPX2 LINK: 0001", 1, 1);
    rig.settings(OldRig::section("0001", 1));
    ASSERT_EQ(0, rig.initLadder());
    HwBrastel::ULadDev& dev = *rig.ladder;
    auto clock = [&](double mhz) { return timepixClockCall(dev, mhz); };
    auto sense = [&](int chip, int dacCode, int ext) {
        return dacSenseCall(dev, dev.chipCount() * HwBrastel::UMpx2Dev::DACS, chip, dacCode, ext);
    };
    expectRefusedBeforeTheBoard(dev, board, rig.host.devEvents(),
                                {
                                    {"clock NaN", clock(std::nan("")), "Invalid Timepix clock"},
                                    {"clock -1", clock(-1), "Invalid Timepix clock"},
                                    {"clock 0", clock(0), "Invalid Timepix clock"},
                                    {"clock inf", clock(HUGE_VAL), "Invalid Timepix clock"},
                                    {"clock 1e300", clock(1e300), "Invalid Timepix clock"},
                                    {"clock 1e-300", clock(1e-300), "Invalid Timepix clock"},
                                    {"sense chip 99", sense(99, 0, 0), "sense chip 99"},
                                    {"sense DAC 99", sense(0, 99, 0), "sense DAC 99"},
                                    {"external DAC 99", sense(0, 0, 99), "external DAC 99"},
                                });
    rig.ladder->closeDevice();
}

} // namespace
