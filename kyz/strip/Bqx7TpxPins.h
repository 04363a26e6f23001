// Image of the control pins of the strip's Timepix chips, one flag per pin,
// in the bit order of the TPX.PINS register.
#ifndef KYZ_STRIP_BQX7TPXPINS_H
#define KYZ_STRIP_BQX7TPXPINS_H

#include "rv/rvtypes.h"

namespace HwKyz {

// Pin names in bit order.
extern const char* const LPERF_PINS[7];

struct Bqx7TpxPins {
    u8 pwr = 1;  // chip power
    u8 rst = 0;  // reset, active low
    u8 enin = 1; // enable-in, active low
    u8 m0 = 1;
    u8 m1 = 0;
    u8 shtr = 1; // shutter
    u8 ps = 0;

    // bit n = flag n (bit 0 PWR ... bit 6 PS)
    u32 byteData() const
    {
        return u32(pwr & 1) | u32(rst & 1) << 1 | u32(enin & 1) << 2 | u32(m0 & 1) << 3 | u32(m1 & 1) << 4 |
               u32(shtr & 1) << 5 | u32(ps & 1) << 6;
    }
    u8 flag(int n) const { return u8(byteData() >> n & 1); }
};

} // namespace HwKyz

#endif // KYZ_STRIP_BQX7TPXPINS_H
