// Pin state of the Ovarin Timepix3 board (the SETPINS word): chip reset,
// enable-in, T0 sync, shutter, power pulsing, external pulse, power, data
// deserialiser, clock output, ToA time stamps and the four link enables.
#ifndef OVARIN_TPX3_TPX3PINS_H
#define OVARIN_TPX3_TPX3PINS_H

#include "rv/rvtypes.h"

namespace HwOvarin {

struct Tpx3Pins {
    u8 reset = 0;
    u8 enIn = 1;
    u8 t0Sync = 0;
    u8 shutter = 0;
    u8 pwrPulse = 0;
    u8 extPulse = 0;
    u8 pwrOn = 1;
    u8 dserEn = 1;
    u8 clkOut = 0;
    u8 toaTimestamp = 0;
    u8 chan0 = 1;
    u8 chan1 = 0;
    u8 chan2 = 0;
    u8 chan3 = 0;

    // d0 = 0, d1 = bits 16-23, d2 = bits 8-15, d3 = bits 0-7.
    u32 word() const
    {
        return u32(reset & 1) | u32(enIn & 1) << 1 | u32(t0Sync & 1) << 2 | u32(shutter & 1) << 3 |
               u32(pwrPulse & 1) << 4 | u32(extPulse & 1) << 5 | u32(pwrOn & 1) << 8 | u32(dserEn & 1) << 9 |
               u32(clkOut & 1) << 10 | u32(toaTimestamp & 1) << 11 | u32(chan0 & 1) << 16 | u32(chan1 & 1) << 17 |
               u32(chan2 & 1) << 18 | u32(chan3 & 1) << 19;
    }
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3PINS_H
