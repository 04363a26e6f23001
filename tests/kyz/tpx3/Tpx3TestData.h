// Test content of the simulated Timepix3 chips: per-pixel counts of frame
// read-outs with the frame values they decode to, and lists of hits.
#ifndef TESTS_KYZTPX3_TPX3TESTDATA_H
#define TESTS_KYZTPX3_TPX3TESTDATA_H

#include "kyz/tpx3/SimTpx3Chip.h"
#include "rv/rvtypes.h"

#include <tuple>
#include <vector>

// A whole matrix of counts, different for each seed.
inline std::vector<SimTpx3Counts> countSet(unsigned seed)
{
    std::vector<SimTpx3Counts> m(65536);
    for (unsigned i = 0; i < m.size(); i++) {
        unsigned v = i * 2654435761u + seed * 40503u;
        m[i].a = static_cast<uint16_t>(v % 3000);
        m[i].b = static_cast<uint16_t>((v >> 12) % 1000);
        m[i].c = static_cast<uint8_t>((v >> 22) % 14);
    }
    return m;
}

// The frame value of a pixel's counts (fields A, B, C).
inline u64 frameValue(const SimTpx3Counts& c) { return u64(c.a) | u64(c.b) << 14 | u64(c.c) << 24; }

using HitKey = std::tuple<u32, u64, u32, u32>; // index, toa, tot, ftoa

// n hits spread over the matrix; ToA below 2^toaBits.
inline std::vector<SimTpx3Hit> makeHits(size_t n, unsigned seed = 0, unsigned toaBits = 30)
{
    std::vector<SimTpx3Hit> hits(n);
    for (size_t i = 0; i < n; i++) {
        hits[i].x = static_cast<uint8_t>(i * 7 + seed);
        hits[i].y = static_cast<uint8_t>(i / 37 + seed);
        hits[i].toa = static_cast<uint32_t>((i * 97 + seed) % (1u << toaBits));
        hits[i].tot = static_cast<uint16_t>(1 + (i + seed) % 1000);
        hits[i].ftoa = static_cast<uint8_t>(i % 16);
    }
    return hits;
}

#endif // TESTS_KYZTPX3_TPX3TESTDATA_H
