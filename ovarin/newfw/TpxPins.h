// The pin image of the serial Timepix interface: 14 one-byte flags, index i
// = bit i of the TPX PINS word.
#ifndef OVARIN_NEWFW_TPXPINS_H
#define OVARIN_NEWFW_TPXPINS_H

#include "rv/rvtypes.h"

namespace HwOvarin {

struct TpxPins {
    enum Pin { PWR, RST, ENIN, M0, M1, SHTR, PS, POL, OUTEN, COMPRS, ACQOVER, DESER, DERAN, TEST, COUNT };
    // Constructed values: PWR 1, ENIN 1, M0 1, SHTR 1, POL 1, OUTEN 1, DESER 1.
    u8 pin[COUNT] = {1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0};

    u8& operator[](Pin p) { return pin[p]; }
    u8 operator[](Pin p) const { return pin[p]; }
    u16 word() const
    {
        u16 w = 0;
        for (int i = 0; i < COUNT; i++)
            if (pin[i])
                w = static_cast<u16>(w | (1u << i));
        return w;
    }
    u8 lo() const { return static_cast<u8>(word() & 0xFF); }
    u8 hi() const { return static_cast<u8>(word() >> 8); }
};

} // namespace HwOvarin

#endif // OVARIN_NEWFW_TPXPINS_H
