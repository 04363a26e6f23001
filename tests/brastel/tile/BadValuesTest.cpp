// Values a Brastel tile cannot take, refused with -1005 and a text that
// names the value and its range before a byte goes to the board: a Timepix
// clock its 32-bit divider cannot make, a sense chip, sense DAC or external
// DAC its DAC stream cannot carry, a bias beyond any supply.
#include "TileRig.h"
#include "RefusalCheck.h"

#include "codecs/Mpx2DacStream.h"

#include <cmath>
#include <vector>

namespace {

TEST(BrastelTileBadValues, AreRefusedBeforeTheBoard)
{
    TileRig rig;
    ASSERT_EQ(0, rig.init());
    HwBrastel::Mpx2Dev& dev = *rig.dev;
    auto clock = [&](double mhz) { return timepixClockCall(dev, mhz); };
    auto sense = [&](int chip, int dacCode, int ext) {
        return dacSenseCall(dev, TPX_DAC_COUNT, chip, dacCode, ext);
    };
    expectRefusedBeforeTheBoard(dev, rig.board, rig.host.devEvents(),
                                {
                                    {"clock NaN", clock(std::nan("")), "Invalid Timepix clock"},
                                    {"clock 0", clock(0), "Invalid Timepix clock"},
                                    {"clock inf", clock(HUGE_VAL), "Invalid Timepix clock"},
                                    {"clock 1e-300", clock(1e-300), "Invalid Timepix clock"},
                                    {"sense chip 99", sense(99, 0, 0), "sense chip 99"},
                                    {"sense DAC 99", sense(0, 99, 0), "sense DAC 99"},
                                    {"external DAC 99", sense(0, 0, 99), "external DAC 99"},
                                    {"bias 1e300", [&dev] { return dev.setBias(1e300); }, "Invalid bias voltage"},
                                });
}

} // namespace
