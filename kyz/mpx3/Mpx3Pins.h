// Image of the Medipix3 chip control pins driven through the board's MPX3
// PINS register: seven one-byte flags (0 or 1), each with its bit.
#ifndef KYZ_MPX3PINS_H
#define KYZ_MPX3PINS_H

#include "rv/rvtypes.h"

namespace HwKyz {

struct Mpx3Pins {
    u8 PWR = 0;    // bit 0: chip power
    u8 RST = 1;    // bit 1: reset, active when 0
    u8 ENIN = 1;   // bit 2: chip data input enable
    u8 FCLR = 1;   // bit 3
    u8 SHTR = 1;   // bit 4: shutter, open when 0
    u8 SHRCRW = 0; // bit 5
    u8 SYNCLK = 0; // bit 6: clock synchronisation pulse

    u8 getByte() const
    {
        return static_cast<u8>((PWR ? 1 : 0) | (RST ? 2 : 0) | (ENIN ? 4 : 0) | (FCLR ? 8 : 0) | (SHTR ? 16 : 0) |
                               (SHRCRW ? 32 : 0) | (SYNCLK ? 64 : 0));
    }
};

} // namespace HwKyz

#endif // KYZ_MPX3PINS_H
