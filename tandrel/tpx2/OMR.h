// The Timepix2 operation-mode register as the Tandrel camera keeps it: twelve
// fields, two bytes on the wire.
#ifndef TANDREL_TPX2_OMR_H
#define TANDREL_TPX2_OMR_H

#include "rv/rvtypes.h"

#include <string>

namespace HwTandrel {

class OMR {
public:
    static constexpr u8 OMR_POL_POSITIVE = 0;
    static constexpr u8 OMR_POL_NEGATIVE = 1;

    u8 opm = 0;
    u8 pixClkGate = 0;
    u8 polar = OMR_POL_POSITIVE;
    u8 aMask = 1;
    u8 aGain = 1;
    u8 pixProbe = 1;
    u8 matrixOcc = 1;
    u8 digPix = 1;
    u8 sShut = 1;
    u8 shutTime = 1;
    u8 colParClkGate = 0;
    u8 toaOvrflw = 0;

    // The two wire bytes and back.
    void toWire(u8* bytes) const;
    void fromWire(const u8* bytes);
    // "[opm=%d, pixClkGate=%d, ...]"
    std::string text() const;
    bool operator==(const OMR& o) const;
};

} // namespace HwTandrel

#endif // TANDREL_TPX2_OMR_H
