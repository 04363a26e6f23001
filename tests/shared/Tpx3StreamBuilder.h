// Builds raw data-driven Timepix3 streams (8-byte packets, most significant
// byte first) from known hits, for the decoder and container tests.
#ifndef TESTS_TPX3STREAMBUILDER_H
#define TESTS_TPX3STREAMBUILDER_H

#include "codecs/Tpx3Luts.h"
#include "rv/IPixels.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

struct TestHit {
    unsigned x, y;
    uint32_t toa;    // 30 bits single chip, 28 bits four-chip
    unsigned tot;    // 0-1022
    unsigned ftoa;   // raw 4-bit fine ToA
    unsigned channel; // four-chip data channel 0-3
};

// Encoded state of every ToT count (inverse of LUT_TOT).
inline unsigned totState(unsigned count)
{
    static std::vector<unsigned> inv = [] {
        std::vector<unsigned> v(1024, 0);
        for (unsigned s = 1; s < 1024; ++s)
            v[LUT_TOT[s]] = s;
        return v;
    }();
    return inv[count];
}

inline uint64_t pixelWord(const TestHit& h, bool quad)
{
    const uint64_t dcol = h.x / 2, pix = (h.x % 2) * 4 + (h.y % 4), spix = h.y / 4;
    const uint64_t addr = dcol << 9 | spix << 3 | pix;
    const uint64_t t14 = h.toa & 0x3FFF;
    const uint64_t gray = t14 ^ (t14 >> 1);
    uint64_t ext = quad ? (uint64_t(h.channel & 3) << 14 | ((h.toa >> 14) & 0x3FFF)) : ((h.toa >> 14) & 0xFFFF);
    return uint64_t(0xB) << 60 | addr << 44 | gray << 30 | uint64_t(totState(h.tot)) << 20 |
           uint64_t(h.ftoa & 0xF) << 16 | ext;
}

inline void putWord(std::vector<uint8_t>& s, uint64_t w)
{
    for (int i = 7; i >= 0; --i)
        s.push_back(uint8_t(w >> (8 * i)));
}

class StreamBuilder {
public:
    explicit StreamBuilder(bool quad = false) : mQuad(quad) {}
    StreamBuilder& hit(const TestHit& h)
    {
        putWord(bytes, pixelWord(h, mQuad));
        hits.push_back(h);
        return *this;
    }
    StreamBuilder& filler(uint8_t b2 = 0x12)
    {
        const uint8_t f[4] = {0xFF, 0xFF, b2, 0xFF};
        bytes.insert(bytes.end(), f, f + 4);
        return *this;
    }
    StreamBuilder& tag44(uint32_t v32, uint16_t v16)
    {
        putWord(bytes, uint64_t(0x44) << 56 | uint64_t(v32) << 16 | v16);
        return *this;
    }
    StreamBuilder& tag55(uint32_t v32)
    {
        putWord(bytes, uint64_t(0x55) << 56 | v32);
        return *this;
    }
    // Pads with filler words up to a multiple of n bytes.
    StreamBuilder& padTo(size_t n)
    {
        while (bytes.size() % n)
            filler();
        return *this;
    }
    std::vector<uint8_t> bytes;
    std::vector<TestHit> hits;

private:
    bool mQuad;
};

// A stream of n random hits with every kind of neighbour: filler words that
// misalign the following packets, 0x44 packets (whose second half starts
// like a pixel packet) and 0x55 packets.
inline StreamBuilder randomStream(bool quad, unsigned n = 400, unsigned seed = 5)
{
    StreamBuilder b(quad);
    std::mt19937 rng(seed);
    for (unsigned i = 0; i < n; ++i) {
        const uint32_t toa = uint32_t(rng()) & (quad ? 0x0FFFFFFF : 0x3FFFFFFF);
        b.hit({unsigned(rng() % 256), unsigned(rng() % 256), toa, 1 + unsigned(rng() % 1022), unsigned(rng() % 16),
               quad ? unsigned(rng() % 4) : 0});
        switch (rng() % 6) {
        case 0:
            b.filler(uint8_t(rng()));
            break;
        case 1:
            b.tag44(0x0000B000u | (rng() & 0xFFF), uint16_t(rng()));
            break;
        case 2:
            b.tag55(rng());
            break;
        default:
            break;
        }
    }
    return b;
}

// A hit record with the given fields.
inline rv::_RawTpx3Pixel makeRecord(uint32_t index, uint64_t toa, unsigned tot, unsigned ftoa, unsigned overflow = 0)
{
    rv::_RawTpx3Pixel r;
    std::memset(&r, 0, sizeof r);
    r.index = index & 0xFFFFFF;
    r.toa = toa;
    r.tot = tot & 0x3FF;
    r.ftoa = ftoa & 0x1F;
    r.overflow = overflow & 1;
    return r;
}

// The record expected for a hit.
struct ExpectedHit {
    uint32_t index;
    uint64_t toa;
    unsigned ftoa, tot, overflow;
    bool operator==(const ExpectedHit& o) const
    {
        return index == o.index && toa == o.toa && ftoa == o.ftoa && tot == o.tot && overflow == o.overflow;
    }
};

inline ExpectedHit expected(const TestHit& h, unsigned colShiftIndex = 4, const unsigned* channelChip = nullptr,
                            unsigned overflow = 0)
{
    const unsigned chip = channelChip ? channelChip[h.channel & 3] : 0;
    return ExpectedHit{h.x + 256 * h.y + 65536 * chip, h.toa, tpx3ColShiftTable(colShiftIndex)[h.x] + h.ftoa, h.tot,
                       overflow};
}

inline ExpectedHit fromRecord(const rv::_RawTpx3Pixel& r)
{
    return ExpectedHit{uint32_t(r.index), uint64_t(r.toa), unsigned(r.ftoa), unsigned(r.tot), unsigned(r.overflow)};
}

#include <ostream>
inline std::ostream& operator<<(std::ostream& os, const ExpectedHit& h)
{
    return os << "{index " << h.index << ", toa " << h.toa << ", ftoa " << h.ftoa << ", tot " << h.tot << ", ovf "
              << h.overflow << "}";
}

#endif // TESTS_TPX3STREAMBUILDER_H
