/*
 * Prints the register's fields and compares two registers through their packed bytes.
 */
#include "codecs/Tpx2OMR.h"

#include "runtime/StrUtils.h"

std::string Tpx2OMR::text() const
{
    return str::format("[opm=%d, pixClkGate=%d, polar=%d, aMask=%d, aGain=%d, pixProbe=%d, matrixOcc=%d, digPix=%d, "
                       "sShut=%d, shutTime=%d, colParClkGate=%d, toaOvrflw=%d]",
                       opm, pixClkGate, polar, aMask, aGain, pixProbe, matrixOcc, digPix, sShut, shutTime,
                       colParClkGate, toaOvrflw);
}

bool Tpx2OMR::operator==(const Tpx2OMR& o) const
{
    // Only the bits that getBytes keeps take part, so opm 16 equals opm 0.
    u8 a[2], b[2];
    getBytes(a);
    o.getBytes(b);
    return a[0] == b[0] && a[1] == b[1];
}
