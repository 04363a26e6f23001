// Bit-plane transposition shared by the chip stream codecs.
//
// Medipix2, Timepix, Timepix2 and Medipix3 chips move a matrix row as a set
// of bit planes: plane k holds bit k of every pixel of the row, 8 pixels per
// byte, the first pixel of the plane in bit 7 of its first byte. The helpers
// here turn such planes into per-pixel values and back, 16 bytes of every
// plane at a time (SSE2 byte transposition and movemask on x86-64, a plain
// loop elsewhere). The codecs decide which column a stream position belongs
// to through the sink or source they pass in.
#ifndef RV_BITPLANES_H
#define RV_BITPLANES_H

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bitplanes {

// Largest number of planes one call handles (values are up to 16 bits).
const unsigned MAX_PLANES = 16;

#if defined(__SSE2__)
// Four rounds of byte interleaving transpose a 16 x 16 byte matrix with
// both of its indices bit-reversed: afterwards r[rev4(c)] byte rev4(i)
// holds what r[i] byte c held. The callers fill and read the registers
// through REV4 so that the net effect is a plain transposition.
inline void shuffle16x16(__m128i r[16])
{
    __m128i t[16];
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 8; ++i) {
            t[i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
            t[i + 8] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
        }
        for (int i = 0; i < 8; ++i) {
            r[i] = _mm_unpacklo_epi8(t[2 * i], t[2 * i + 1]);
            r[i + 8] = _mm_unpackhi_epi8(t[2 * i], t[2 * i + 1]);
        }
    }
}
#endif

inline unsigned rev4(unsigned v)
{
    return ((v & 1) << 3) | ((v & 2) << 1) | ((v & 4) >> 1) | ((v & 8) >> 3);
}

// Splits planes into pixel values. planes[k] points to the bytes of the
// plane that carries value bit k (k below count, count at most 16); every
// plane holds `bytes` bytes, a multiple of 16. For every stream position
// s = 8 * byte + m (m = 0 for bit 7 of the byte) sink(s, value) is called
// once with the value gathered from all planes, in increasing order of s.
template <class Sink>
inline void split(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
#if defined(__SSE2__)
    for (size_t base = 0; base < bytes; base += 16) {
        __m128i r[16];
        // register rev4(k) takes plane k, so that lane k of every output is plane k
        for (unsigned k = 0; k < 16; ++k)
            r[rev4(k)] = k < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(planes[k] + base))
                                   : _mm_setzero_si128();
        shuffle16x16(r);
        for (unsigned c = 0; c < 16; ++c) {
            __m128i v = r[rev4(c)];  // lanes: byte base + c of every plane
            size_t s = (base + c) * 8;
            for (unsigned m = 0; m < 8; ++m) {
                sink(s + m, static_cast<unsigned>(_mm_movemask_epi8(v)));
                v = _mm_add_epi8(v, v);
            }
        }
    }
#else
    for (size_t b = 0; b < bytes; ++b) {
        for (unsigned m = 0; m < 8; ++m) {
            unsigned value = 0;
            for (unsigned k = 0; k < count; ++k)
                value |= ((planes[k][b] >> (7 - m)) & 1u) << k;
            sink(b * 8 + m, value);
        }
    }
#endif
}

// As split, for planes of any byte count: a count that is not a multiple
// of 16 is handled through a zero-padded copy of the planes.
template <class Sink>
inline void splitAny(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
    size_t whole = bytes & ~static_cast<size_t>(15);
    if (whole)
        split(planes, count, whole, sink);
    size_t rest = bytes - whole;
    if (!rest)
        return;
    unsigned char pad[MAX_PLANES][16];
    const unsigned char* padded[MAX_PLANES];
    for (unsigned k = 0; k < count; ++k) {
        std::memset(pad[k], 0, sizeof(pad[k]));
        std::memcpy(pad[k], planes[k] + whole, rest);
        padded[k] = pad[k];
    }
    split(padded, count, 16, [&](size_t s, unsigned v) {
        if (s < rest * 8)
            sink(whole * 8 + s, v);
    });
}

// Joins pixel values into planes: for every stream position s below
// 8 * bytes (bytes a multiple of 2), bit k of source(s) goes to bit 7 - (s mod 8)
// of byte s / 8 of planes[k], for k below count. Every plane byte is
// written (bits of values above bit count - 1 are not used).
template <class Source>
inline void join(unsigned char* const* planes, unsigned count, size_t bytes, Source&& source)
{
#if defined(__SSE2__)
    for (size_t b = 0; b < bytes; b += 2) {
        // lane i of each 8-lane half holds stream position 8 * byte + 7 - i,
        // so that movemask bit i is the plane byte's bit i
        alignas(16) unsigned short v[16];
        size_t s = b * 8;
        for (unsigned i = 0; i < 8; ++i) {
            v[i] = static_cast<unsigned short>(source(s + 7 - i));
            v[8 + i] = static_cast<unsigned short>(source(s + 15 - i));
        }
        __m128i v0 = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
        __m128i v1 = _mm_load_si128(reinterpret_cast<const __m128i*>(v + 8));
        const __m128i lowMask = _mm_set1_epi16(0xFF);
        __m128i lo = _mm_packus_epi16(_mm_and_si128(v0, lowMask), _mm_and_si128(v1, lowMask));
        __m128i hi = _mm_packus_epi16(_mm_srli_epi16(v0, 8), _mm_srli_epi16(v1, 8));
        for (unsigned k = 0; k < count; ++k) {
            __m128i src = k < 8 ? lo : hi;
            unsigned sh = 7 - (k & 7);
            __m128i x = _mm_sll_epi16(src, _mm_cvtsi32_si128(static_cast<int>(sh)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(x));
            planes[k][b] = static_cast<unsigned char>(mask);
            planes[k][b + 1] = static_cast<unsigned char>(mask >> 8);
        }
    }
#else
    for (size_t b = 0; b < bytes; ++b) {
        unsigned char out[MAX_PLANES] = {};
        for (unsigned m = 0; m < 8; ++m) {
            unsigned value = source(b * 8 + m);
            for (unsigned k = 0; k < count; ++k)
                out[k] |= static_cast<unsigned char>(((value >> k) & 1u) << (7 - m));
        }
        for (unsigned k = 0; k < count; ++k)
            planes[k][b] = out[k];
    }
#endif
}

} // namespace bitplanes

#endif
