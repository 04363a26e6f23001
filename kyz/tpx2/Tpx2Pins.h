// The pin byte of the Timepix2 board (TPX2 register 1).
#ifndef KYZ_TPX2PINS_H
#define KYZ_TPX2PINS_H

#include "rv/rvtypes.h"

namespace HwKyz {

struct Tpx2Pins {
    u8 PWR = 0;  // chip power
    u8 RST = 1;  // reset line (0 holds the chip in reset)
    u8 ENIN = 1; // enable-in (0 while the chip takes a packet)
    u8 SHTR = 1; // shutter line
    u8 getByte() const
    {
        return static_cast<u8>((PWR & 1) | (RST & 1) << 1 | (ENIN & 1) << 2 | (SHTR & 1) << 3);
    }
};

} // namespace HwKyz

#endif // KYZ_TPX2PINS_H
