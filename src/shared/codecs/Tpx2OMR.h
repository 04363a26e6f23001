// The Timepix2 operation-mode register: twelve fields, sent to the chip as
// two bytes (byte 0: opm << 4 | pixClkGate << 3 | polar << 2 | aMask << 1 |
// aGain; byte 1: pixProbe << 6 | matrixOcc << 5 | digPix << 4 | sShut << 3 |
// shutTime << 2 | colParClkGate << 1 | toaOvrflw).
#ifndef RV_TPX2OMR_H
#define RV_TPX2OMR_H

#include "rv/rvtypes.h"

#include <string>

struct Tpx2OMR {
    static constexpr u8 OMR_POL_POSITIVE = 0;
    static constexpr u8 OMR_POL_NEGATIVE = 1;

    u8 opm = 0; // operation mode, 4 bits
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

    void getBytes(u8* out) const
    {
        out[0] = static_cast<u8>((opm & 15) << 4 | (pixClkGate & 1) << 3 | (polar & 1) << 2 | (aMask & 1) << 1 |
                                 (aGain & 1));
        out[1] = static_cast<u8>((pixProbe & 1) << 6 | (matrixOcc & 1) << 5 | (digPix & 1) << 4 | (sShut & 1) << 3 |
                                 (shutTime & 1) << 2 | (colParClkGate & 1) << 1 | (toaOvrflw & 1));
    }
    void setFromBytes(const u8* in)
    {
        opm = static_cast<u8>(in[0] >> 4);
        pixClkGate = in[0] >> 3 & 1;
        polar = in[0] >> 2 & 1;
        aMask = in[0] >> 1 & 1;
        aGain = in[0] & 1;
        pixProbe = in[1] >> 6 & 1;
        matrixOcc = in[1] >> 5 & 1;
        digPix = in[1] >> 4 & 1;
        sShut = in[1] >> 3 & 1;
        shutTime = in[1] >> 2 & 1;
        colParClkGate = in[1] >> 1 & 1;
        toaOvrflw = in[1] & 1;
    }
    // "[opm=%d, pixClkGate=%d, ..., toaOvrflw=%d]"
    std::string text() const;
    bool operator==(const Tpx2OMR& o) const;
};

#endif // RV_TPX2OMR_H
