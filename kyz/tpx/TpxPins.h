// Image of the Timepix chain's control pins, written as one word to the
// board's wire-in 0x01. Reset and Enable-In are stored as line levels, so
// that 0 means asserted (reset) and enabled.
#ifndef KYZ_TPXPINS_H
#define KYZ_TPXPINS_H

#include "rv/rvtypes.h"

namespace HwKyz {

struct TpxPins {
    bool power = true;          // PWR   bit 0
    bool reset = false;         // RST   bit 1 (0: reset asserted)
    bool enableIn = true;       // ENIN  bit 2 (0: enabled)
    bool m0 = false;            // M0    bit 3
    bool m1 = false;            // M1    bit 4
    bool shutter = true;        // SHTR  bit 5 (the ACQ periphery times the shutter)
    bool parallelSelect = false; // PS   bit 6
    bool polarity = true;       // POL   bit 7 (positive)
    bool testPulse = false;     // ENTP  bit 8
    bool serialEnable = true;   // SEREN bit 16
    bool parallelEnable = false; // PAREN bit 17

    u32 byteData() const
    {
        return u32(power) << 0 | u32(reset) << 1 | u32(enableIn) << 2 | u32(m0) << 3 | u32(m1) << 4 |
               u32(shutter) << 5 | u32(parallelSelect) << 6 | u32(polarity) << 7 | u32(testPulse) << 8 |
               u32(serialEnable) << 16 | u32(parallelEnable) << 17;
    }
};

} // namespace HwKyz

#endif // KYZ_TPXPINS_H
