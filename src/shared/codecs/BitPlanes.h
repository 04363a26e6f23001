// Bit-plane transposition shared by the chip stream codecs.
//
// Medipix2, Timepix, Timepix2 and Medipix3 chips move a matrix row as a set
// of bit planes: plane k holds bit k of every pixel of the row, 8 pixels per
// byte, the first pixel of the plane in bit 7 of its first byte. The helpers
// here turn such planes into per-pixel values and back: on x86-64 eight
// bytes of every plane at a time (byte interleaving, then an 8 x 8 bit
// transposition per 64-bit lane; movemask for the way back), elsewhere bit
// by bit. The codecs decide which column a stream position belongs to
// through the sink or source they pass in.
#ifndef RV_BITPLANES_H
#define RV_BITPLANES_H

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace bitplanes {

// Largest number of planes one call handles (values are up to 16 bits).
const unsigned MAX_PLANES = 16;

// Splits planes into pixel values. planes[k] points to the bytes of the
// plane that carries value bit k (k below count, count at most 16); every
// plane holds `bytes` bytes. For every stream position
// s = 8 * byte + m (m = 0 for bit 7 of the byte) sink(s, value) is called
// once with the value gathered from all planes, in increasing order of s.
template <class Sink>
inline void split(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
    for (size_t b = 0; b < bytes; ++b) {
        for (unsigned m = 0; m < 8; ++m) {
            unsigned value = 0;
            for (unsigned k = 0; k < count; ++k)
                value |= ((planes[k][b] >> (7 - m)) & 1u) << k;
            sink(b * 8 + m, value);
        }
    }
}

#if defined(__SSE2__)
// Transposes the 8 x 8 bit matrix held in each 64-bit half: bit 8r + c
// and bit 8c + r change places.
inline __m128i transpose8x8(__m128i x)
{
    __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(x, 7), x), _mm_set1_epi64x(0x00AA00AA00AA00AALL));
    x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 7));
    t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(x, 14), x), _mm_set1_epi64x(0x0000CCCC0000CCCCLL));
    x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 14));
    t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(x, 28), x), _mm_set1_epi64x(0x00000000F0F0F0F0LL));
    x = _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi64(t, 28));
    return x;
}

// As split, eight pixels at a time: for every plane byte b, sink(b, v) is
// called once with the values of the positions 8b + 7 down to 8b in the
// u16 lanes 0 to 7 of v (lane j holds position 8b + 7 - j, so a byte whose
// first bit is the highest column gives its columns in ascending order).
// Bytes are visited in no particular order; `bytes` is a multiple of 8.
template <class Sink>
inline void splitVec(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
    const __m128i zero = _mm_setzero_si128();
    const bool high = count > 8;
    const unsigned pairs = high ? 8 : 4;
    for (size_t base = 0; base < bytes; base += 8) {
        // u16 lane c of pair[i]: planes 2i and 2i + 1 of byte c
        __m128i pair[8];
        for (unsigned i = 0; i < pairs; ++i) {
            __m128i x0 = 2 * i < count ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[2 * i] + base)) : zero;
            __m128i x1 =
                2 * i + 1 < count ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(planes[2 * i + 1] + base)) : zero;
            pair[i] = _mm_unpacklo_epi8(x0, x1);
        }
        // u32 lane c of quadLo[i] / quadHi[i]: planes 4i to 4i + 3 of byte c / 4 + c
        __m128i quadLo[4], quadHi[4];
        for (unsigned i = 0; i < pairs / 2; ++i) {
            quadLo[i] = _mm_unpacklo_epi16(pair[2 * i], pair[2 * i + 1]);
            quadHi[i] = _mm_unpackhi_epi16(pair[2 * i], pair[2 * i + 1]);
        }
        for (unsigned p = 0; p < 4; ++p) {
            // u64 lanes: planes 0-7 (and 8-15) of bytes 2p and 2p + 1
            const __m128i* quad = p < 2 ? quadLo : quadHi;
            __m128i lo = (p & 1) ? _mm_unpackhi_epi32(quad[0], quad[1]) : _mm_unpacklo_epi32(quad[0], quad[1]);
            __m128i tl = transpose8x8(lo);  // byte j of each half: pixel 7 - j, bit k: plane k
            __m128i th = zero;
            if (high) {
                __m128i hi = (p & 1) ? _mm_unpackhi_epi32(quad[2], quad[3]) : _mm_unpacklo_epi32(quad[2], quad[3]);
                th = transpose8x8(hi);
            }
            sink(base + 2 * p, _mm_unpacklo_epi8(tl, th));
            sink(base + 2 * p + 1, _mm_unpackhi_epi8(tl, th));
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define RV_BITPLANES_AVX512 1
// Whether splitVec512 can run here (AVX-512 with VBMI, and GFNI).
inline bool hasSplitVec512()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("gfni");
    }();
    return has;
}

// GCC 12 takes the deliberately undefined source registers inside the
// AVX-512 intrinsics for uninitialised variables.
#pragma GCC diagnostic push
#ifndef __clang__ // GCC only: clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// splitVec with AVX-512, only where hasSplitVec512() (callers carry the same
// target attribute): for 8 bytes of every plane, one byte permute puts the
// planes of each byte together in a 64-bit lane and a GF(2) affine step with
// the lane as matrix transposes its bits, giving the 8 values of the byte as
// bytes (planes 8-15 the same way for the high bytes). Bytes are visited in
// increasing order; `bytes` is a multiple of 8.
template <class Sink>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni"))) inline void
splitVec512(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
    // byte 8c + 7 - k of the result: byte c of plane k (64-bit lane k of the source)
    alignas(64) static const unsigned char gatherIdx[64] = {
        56, 48, 40, 32, 24, 16, 8, 0, 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2,
        59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36, 28, 20, 12, 4, 61, 53, 45, 37, 29, 21, 13, 5,
        62, 54, 46, 38, 30, 22, 14, 6, 63, 55, 47, 39, 31, 23, 15, 7};
    const __m512i idx = _mm512_load_si512(gatherIdx);
    // byte j: bit j, so that result byte j takes bit j of every plane byte (position 8c + 7 - j)
    const __m512i bitOfLane = _mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull));
    const unsigned lowCount = count < 8 ? count : 8;
    const __mmask8 lowPlanes = static_cast<__mmask8>((1u << lowCount) - 1);
    const __mmask8 highPlanes = static_cast<__mmask8>((1u << (count - lowCount)) - 1);
    // the planes' addresses, gathered from directly (8 loads put together
    // through memory would wait on store forwarding)
    const __m512i lowAt = _mm512_maskz_loadu_epi64(lowPlanes, planes);
    const __m512i highAt = _mm512_maskz_loadu_epi64(highPlanes, planes + 8);
    const __m512i zero = _mm512_setzero_si512();
    for (size_t base = 0; base < bytes; base += 8) {
        const __m512i at = _mm512_set1_epi64(static_cast<long long>(base));
        const __m512i lo = _mm512_gf2p8affine_epi64_epi8(
            bitOfLane,
            _mm512_permutexvar_epi8(idx, _mm512_mask_i64gather_epi64(zero, lowPlanes, _mm512_add_epi64(lowAt, at), nullptr, 1)),
            0);
        const __m512i hi =
            count > 8 ? _mm512_gf2p8affine_epi64_epi8(
                            bitOfLane,
                            _mm512_permutexvar_epi8(
                                idx, _mm512_mask_i64gather_epi64(zero, highPlanes, _mm512_add_epi64(highAt, at), nullptr, 1)),
                            0)
                      : zero;
        // u16 lanes of each 128-bit lane L: the values of byte 2L (v0) and 2L + 1 (v1)
        const __m512i v0 = _mm512_unpacklo_epi8(lo, hi);
        const __m512i v1 = _mm512_unpackhi_epi8(lo, hi);
        sink(base + 0, _mm512_castsi512_si128(v0));
        sink(base + 1, _mm512_castsi512_si128(v1));
        sink(base + 2, _mm512_extracti32x4_epi32(v0, 1));
        sink(base + 3, _mm512_extracti32x4_epi32(v1, 1));
        sink(base + 4, _mm512_extracti32x4_epi32(v0, 2));
        sink(base + 5, _mm512_extracti32x4_epi32(v1, 2));
        sink(base + 6, _mm512_extracti32x4_epi32(v0, 3));
        sink(base + 7, _mm512_extracti32x4_epi32(v1, 3));
    }
}

#pragma GCC diagnostic pop
#endif

// splitVec for any byte count: the last bytes of a count that is not a
// multiple of 8 go through a zero-padded copy of the planes.
template <class Sink>
inline void splitVecAny(const unsigned char* const* planes, unsigned count, size_t bytes, Sink&& sink)
{
    const size_t whole = bytes & ~static_cast<size_t>(7);
    if (whole)
        splitVec(planes, count, whole, sink);
    const size_t rest = bytes - whole;
    if (!rest)
        return;
    unsigned char pad[MAX_PLANES][8];
    const unsigned char* padded[MAX_PLANES];
    for (unsigned k = 0; k < count; ++k) {
        std::memset(pad[k], 0, sizeof(pad[k]));
        std::memcpy(pad[k], planes[k] + whole, rest);
        padded[k] = pad[k];
    }
    splitVec(padded, count, 8, [&](size_t b, __m128i v) {
        if (b < rest)
            sink(whole + b, v);
    });
}
#endif

// Splits the planes of a row of 256 pixels sent highest column first (bit 7
// of plane byte b is column 255 - 8b) into out[column].
inline void splitRow256(const unsigned char* const* planes, unsigned count, unsigned short* out)
{
#if defined(__SSE2__)
    // plane byte b holds columns 255 - 8b down to 248 - 8b
    splitVec(planes, count, 32, [out](size_t b, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 248 - 8 * b), v);
    });
#else
    split(planes, count, 32, [out](size_t s, unsigned v) { out[255 - s] = static_cast<unsigned short>(v); });
#endif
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
