/*
 * Packs the register's fields into two bytes and unpacks them again, with text for logs. Fields
 * are masked to their width when packed, and bit 7 of the second byte stays 0.
 */
#include "tpx2/OMR.h"

#include "runtime/StrUtils.h"

namespace HwTandrel {

void OMR::toWire(u8* b) const
{
    // With opm 9, polar 1 and the rest 0 this gives 0x94.
    b[0] = u8((opm & 15) << 4 | (pixClkGate & 1) << 3 | (polar & 1) << 2 | (aMask & 1) << 1 | (aGain & 1));
    b[1] = u8((pixProbe & 1) << 6 | (matrixOcc & 1) << 5 | (digPix & 1) << 4 | (sShut & 1) << 3 | (shutTime & 1) << 2 |
              (colParClkGate & 1) << 1 | (toaOvrflw & 1));
}

void OMR::fromWire(const u8* b)
{
    opm = b[0] >> 4;
    pixClkGate = b[0] >> 3 & 1;
    polar = b[0] >> 2 & 1;
    aMask = b[0] >> 1 & 1;
    aGain = b[0] & 1;
    pixProbe = b[1] >> 6 & 1;
    matrixOcc = b[1] >> 5 & 1;
    digPix = b[1] >> 4 & 1;
    sShut = b[1] >> 3 & 1;
    shutTime = b[1] >> 2 & 1;
    colParClkGate = b[1] >> 1 & 1;
    toaOvrflw = b[1] & 1;
}

std::string OMR::text() const
{
    return str::format("[opm=%d, pixClkGate=%d, polar=%d, aMask=%d, aGain=%d, pixProbe=%d, matrixOcc=%d, digPix=%d, "
                       "sShut=%d, shutTime=%d, colParClkGate=%d, toaOvrflw=%d]",
                       opm, pixClkGate, polar, aMask, aGain, pixProbe, matrixOcc, digPix, sShut, shutTime,
                       colParClkGate, toaOvrflw);
}

// Compares the packed bytes, so bits of a field beyond its width do not count: opm 1 equals opm
// 17.
bool OMR::operator==(const OMR& o) const
{
    u8 a[2], b[2];
    toWire(a);
    o.toWire(b);
    return a[0] == b[0] && a[1] == b[1];
}

} // namespace HwTandrel
