// Image of the Timepix3 chip control pins driven through the board's TPX3
// PINS register: seven one-byte flags (0 or 1), each with its bit in the
// register.
#ifndef KYZ_TPX3PINS_H
#define KYZ_TPX3PINS_H

#include "rv/rvtypes.h"

namespace HwKyz {

struct Tpx3Pins {
    u8 power = 0;     // PWR  bit 0
    u8 reset = 1;     // RST  bit 1
    u8 enableIn = 1;  // ENIN bit 2
    u8 shutter = 0;   // SHTR bit 3
    u8 t0Sync = 0;    // T0S  bit 4
    u8 pwrPulse = 0;  // PP   bit 5
    u8 testPulse = 0; // TP   bit 6

    // Value of the pin register: the sum of flag << bit (bits 7-31 zero).
    u32 value() const
    {
        return (u32(power) << 0) + (u32(reset) << 1) + (u32(enableIn) << 2) + (u32(shutter) << 3) +
               (u32(t0Sync) << 4) + (u32(pwrPulse) << 5) + (u32(testPulse) << 6);
    }
};

} // namespace HwKyz

#endif // KYZ_TPX3PINS_H
