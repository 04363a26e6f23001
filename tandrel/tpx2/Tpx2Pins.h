// The pins of the Tandrel Timepix2 camera's chip as the FPGA drives them
// (register (1,1): bit 0 power, bit 1 reset - 0 holds the chip in reset -,
// bit 2 enable-in - 0 lets the chip take commands).
#ifndef TANDREL_TPX2PINS_H
#define TANDREL_TPX2PINS_H

#include "rv/rvtypes.h"

namespace HwTandrel {

struct Tpx2Pins {
    u8 power = 0;
    u8 reset = 1;
    u8 enableIn = 1;
    u16 word() const { return u16((power & 1) | (reset & 1) << 1 | (enableIn & 1) << 2); }
};

} // namespace HwTandrel

#endif // TANDREL_TPX2PINS_H
