// Settings a Timepix3 board device (single-chip or four-chip rig) refuses:
// a DAC index or value wider than the SET_DAC command carries (it would
// reach the chip cut to another DAC or value) and test pulses without their
// column register. Each answers -1005 with a text of its own, and no chip
// register changes.
#ifndef TESTS_KYZTPX3_TPX3BADSETTINGS_H
#define TESTS_KYZTPX3_TPX3BADSETTINGS_H

#include "../BadValueRows.h"
#include "kyz/tpx3/SimTpx3Chip.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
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

// A DAC to sense on a chip the board does not have or past the codes the
// output selection holds, DAC lists with a value past its own DAC's bits
// and bias voltages no supply comes near: each refused before anything
// reaches the board, with no event.
template <class Rig>
void expectBadValuesReachNoBoard(Rig& rig)
{
    auto& dev = *rig.dev;
    const double inf = std::numeric_limits<double>::infinity();
    // DAC 0 holds 8 bits, DAC 1 4 bits, DAC 5 (the fine threshold) 9 bits
    const std::vector<u16> first = {0xFFFF}, off = {255, 16}, fine = {255, 15, 255, 255, 255, 512};
    const std::vector<badvalues::Row> rows = {
        {"sense chip 99", [&] { return dev.senseDac(99, 0); }, "Sense DAC: invalid chip index 99"},
        {"sense DAC 9999", [&] { return dev.senseDac(0, 9999); }, "Sense DAC: invalid DAC 9999 (0 to 30)"},
        {"sense DAC 31", [&] { return dev.senseDac(0, 31); }, "Sense DAC: invalid DAC 31 (0 to 30)"},
        {"DACs 0xFFFF", [&] { return dev.setDacs(first.data(), first.size(), 0); },
         "Set DACs: DAC 0 out of range (65535, at most 255)"},
        {"DAC 1 at 16", [&] { return dev.setDacs(off.data(), off.size(), -1); },
         "Set DACs: DAC 1 out of range (16, at most 15)"},
        {"DAC 5 at 512", [&] { return dev.setDacs(fine.data(), fine.size(), 0); },
         "Set DACs: DAC 5 out of range (512, at most 511)"},
        {"bias 1e300", [&] { return dev.setBias(1e300); }, "Invalid bias voltage 1e+300 V (out of range"},
        {"bias inf", [&] { return dev.setBias(inf); }, "Invalid bias voltage inf V"},
        {"bias -inf", [&] { return dev.setBias(-inf); }, "Invalid bias voltage -inf V"},
    };
    badvalues::expectRefused(rows, dev, rig.board, rig.host.devEvents());
    // the widest values of each DAC still pass
    const std::vector<u16> widest = {255, 15, 255, 255, 255, 511, 15};
    EXPECT_EQ(0, dev.setDacs(widest.data(), widest.size(), 0)) << dev.lastError();
}

#endif // TESTS_KYZTPX3_TPX3BADSETTINGS_H
