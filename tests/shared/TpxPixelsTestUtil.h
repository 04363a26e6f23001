// Helpers of the TpxPixels tests.
#ifndef RV_TESTS_TPXPIXELSTESTUTIL_H
#define RV_TESTS_TPXPIXELSTESTUTIL_H

#include <utility>
#include <vector>

#include "rv/rvtypes.h"

// Sparse pixel entries as the board sends them: u16 value, then u16 pixel
// index, little-endian; given as (pixel, value) pairs.
inline std::vector<u8> pixelEntries(const std::vector<std::pair<u16, u16>>& pixelValue)
{
    std::vector<u8> b;
    for (auto& pv : pixelValue) {
        b.push_back(static_cast<u8>(pv.second));
        b.push_back(static_cast<u8>(pv.second >> 8));
        b.push_back(static_cast<u8>(pv.first));
        b.push_back(static_cast<u8>(pv.first >> 8));
    }
    return b;
}

#endif
