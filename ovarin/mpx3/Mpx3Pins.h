// Image of the Medipix3 chip's control lines, driven through the board's
// MPX PINS command: nine one-byte flags (0 or 1), each with its bit in the
// command's pin word.
#ifndef OVARIN_MPX3PINS_H
#define OVARIN_MPX3PINS_H

#include "rv/rvtypes.h"

namespace HwOvarin {

struct Mpx3Pins {
    u8 power = 1;        // bit 0 PWR
    u8 reset = 0;        // bit 1 RST (the chip is held in reset while 0)
    u8 fastClear = 1;    // bit 3 FCLR (clears the counters while 0)
    u8 enableIn = 1;     // bit 2 ENIN
    u8 shutter = 1;      // bit 5 SHTR
    u8 crw = 1;          // bit 4 CRW
    u8 testPulse = 0;    // bit 6 TP
    u8 outputEnable = 1; // bit 8 OUTEN
    u8 ninth = 0;        // bit 9

    u32 word() const
    {
        return (power ? 1u : 0u) | (reset ? 2u : 0u) | (enableIn ? 4u : 0u) | (fastClear ? 8u : 0u) |
               (crw ? 0x10u : 0u) | (shutter ? 0x20u : 0u) | (testPulse ? 0x40u : 0u) |
               (outputEnable ? 0x100u : 0u) | (ninth ? 0x200u : 0u);
    }
};

} // namespace HwOvarin

#endif // OVARIN_MPX3PINS_H
