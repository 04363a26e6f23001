// Settings a Timepix3 board device (single-chip or four-chip rig) refuses:
// a DAC index or value wider than the SET_DAC command carries (it would
// reach the chip cut to another DAC or value) and test pulses without their
// column register. Each answers -1005 with a text of its own, and no chip
// register changes.
#ifndef TESTS_KYZTPX3_TPX3BADSETTINGS_H
#define TESTS_KYZTPX3_TPX3BADSETTINGS_H

#include "kyz/tpx3/SimTpx3Chip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// chips: the peripheries of the board's chips as they are now.
template <class Rig>
void expectBadSettingsRefusedAndTheChipsUnchanged(Rig& rig, const std::function<std::vector<SimTpx3Periphery>()>& chips)
{
    auto* dev = rig.dev.get();
    const std::vector<SimTpx3Periphery> before = chips();
    struct DacCase {
        u32 index;
        u16 value;
    };
    for (DacCase c : {DacCase{0, 512}, DacCase{4, 0xFFFF}, DacCase{31, 10}, DacCase{255, 10}, DacCase{0xFFFFFFFF, 1}}) {
        EXPECT_EQ(-1005, dev->setDac(0, c.index, c.value)) << c.index << "=" << c.value;
        EXPECT_EQ(0u, std::string(dev->lastError()).find("Invalid DAC")) << dev->lastError();
    }
    EXPECT_EQ(-1005, dev->setTestPulseCfg(10, 1e-3, 3, true, false, nullptr));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("CTPR")) << dev->lastError();
    const std::vector<SimTpx3Periphery> after = chips();
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); i++) {
        EXPECT_EQ(before[i].dacWrites, after[i].dacWrites) << "chip " << i;
        EXPECT_EQ(before[i].dac, after[i].dac) << "chip " << i;
        EXPECT_EQ(before[i].genCfg, after[i].genCfg) << "chip " << i;
        EXPECT_EQ(before[i].tpPeriod, after[i].tpPeriod) << "chip " << i;
        EXPECT_EQ(before[i].tpPhase, after[i].tpPhase) << "chip " << i;
        EXPECT_EQ(before[i].tpNumber, after[i].tpNumber) << "chip " << i;
    }
    // the widest values the command carries still go through
    EXPECT_EQ(0, dev->setDac(0, 30, 511)) << dev->lastError();
}

#endif // TESTS_KYZTPX3_TPX3BADSETTINGS_H
