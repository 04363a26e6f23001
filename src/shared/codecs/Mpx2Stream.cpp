#include "codecs/Mpx2Stream.h"

#include <atomic>
#include <cstring>

#include "codecs/BitPlanes.h"

namespace {

const unsigned MPX2_PLANES = 14;
const unsigned PLANE_BYTES = 32;

// Column of each position of a parallel plane: position 8i + m is bit 7 - m
// of plane byte i = 4 (7 - c) + a, which carries column 64a + 8b + c, b = 7 - m.
struct ParallelColumns {
    u8 col[256];
    ParallelColumns()
    {
        for (unsigned i = 0; i < 32; ++i)
            for (unsigned m = 0; m < 8; ++m)
                col[i * 8 + m] = static_cast<u8>(64 * (i % 4) + 8 * (7 - m) + 7 - i / 4);
    }
};

const ParallelColumns& parallelColumns()
{
    static const ParallelColumns table;
    return table;
}

// Pointers to the planes of one row, by pixel bit: plane q carries bit 13 - q.
inline void rowPlanes(const u8* row, const u8* planes[MPX2_PLANES])
{
    for (unsigned k = 0; k < MPX2_PLANES; ++k)
        planes[k] = row + (MPX2_PLANES - 1 - k) * PLANE_BYTES;
}

inline void rowPlanes(u8* row, u8* planes[MPX2_PLANES])
{
    for (unsigned k = 0; k < MPX2_PLANES; ++k)
        planes[k] = row + (MPX2_PLANES - 1 - k) * PLANE_BYTES;
}

} // namespace

void serializeSingleMpx2(const u16* pixels, u8* out)
{
    std::memset(out + MPX2_MATRIX_BYTES, 0, MPX2_SERIAL_BLOCK - MPX2_MATRIX_BYTES);
    for (unsigned r = 0; r < 256; ++r) {
        u8* planes[MPX2_PLANES];
        rowPlanes(out + r * MPX2_ROW_BYTES, planes);
        const u16* row = pixels + r * 256;
        bitplanes::join(planes, MPX2_PLANES, PLANE_BYTES, [row](size_t s) { return row[255 - s]; });
    }
}

void serializeSingleMpx2Parallel(const u16* pixels, u8* out)
{
    const u8* col = parallelColumns().col;
    for (unsigned r = 0; r < 256; ++r) {
        u8* planes[MPX2_PLANES];
        rowPlanes(out + r * MPX2_ROW_BYTES, planes);
        const u16* row = pixels + r * 256;
        bitplanes::join(planes, MPX2_PLANES, PLANE_BYTES, [row, col](size_t s) { return row[col[s]]; });
    }
}

int serializeMpx2(const u16* pixels, size_t pixelCount, u8* out, size_t outSize, bool serial)
{
    size_t chips = pixelCount / MPX2_PIXELS;
    if (serial) {
        if (outSize < 1 + chips * MPX2_SERIAL_BLOCK)
            return -1004;
        out[0] = 0xFF;
        for (size_t c = 0; c < chips; ++c)
            serializeSingleMpx2(pixels + c * MPX2_PIXELS, out + 1 + c * MPX2_SERIAL_BLOCK);
    } else {
        if (outSize < chips * MPX2_MATRIX_BYTES)
            return -1004;
        for (size_t c = 0; c < chips; ++c)
            serializeSingleMpx2Parallel(pixels + c * MPX2_PIXELS, out + c * MPX2_MATRIX_BYTES);
    }
    return 0;
}

void deserializeSingleMpx2Fast(const u8* block, u16* pixels)
{
    for (unsigned r = 0; r < 256; ++r) {
        const u8* planes[MPX2_PLANES];
        rowPlanes(block + r * MPX2_ROW_BYTES, planes);
        u16* row = pixels + r * 256;
#if defined(__SSE2__)
        // plane byte b holds columns 255 - 8b down to 248 - 8b
        bitplanes::splitVec(planes, MPX2_PLANES, PLANE_BYTES, [row](size_t b, __m128i v) {
            __m128i* dst = reinterpret_cast<__m128i*>(row + 248 - 8 * b);
            _mm_storeu_si128(dst, _mm_add_epi16(_mm_loadu_si128(dst), v));
        });
#else
        bitplanes::split(planes, MPX2_PLANES, PLANE_BYTES,
                         [row](size_t s, unsigned v) { row[255 - s] = static_cast<u16>(row[255 - s] + v); });
#endif
    }
}

int deserializeSingleMpx2(const u8* block, u16* pixels)
{
    for (unsigned r = 0; r < 256; ++r) {
        const u8* planes[MPX2_PLANES];
        rowPlanes(block + r * MPX2_ROW_BYTES, planes);
        bitplanes::splitRow256(planes, MPX2_PLANES, pixels + r * 256);
    }
    return 256;
}

#if defined(__SSE2__)
namespace {

// Transposes 8 x 8 u16 values: a[i] lane j becomes a[j] lane i.
inline void transpose8x16(__m128i a[8])
{
    __m128i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm_unpacklo_epi32(t[4 * h + 0], t[4 * h + 2]);
        u[4 * h + 1] = _mm_unpackhi_epi32(t[4 * h + 0], t[4 * h + 2]);
        u[4 * h + 2] = _mm_unpacklo_epi32(t[4 * h + 1], t[4 * h + 3]);
        u[4 * h + 3] = _mm_unpackhi_epi32(t[4 * h + 1], t[4 * h + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        a[2 * i] = _mm_unpacklo_epi64(u[i], u[4 + i]);
        a[2 * i + 1] = _mm_unpackhi_epi64(u[i], u[4 + i]);
    }
}

} // namespace
#endif

void deserializeSingleMpx2Parallel(const u8* block, u16* pixels)
{
#if defined(__SSE2__)
    for (unsigned r = 0; r < 256; ++r) {
        const u8* planes[MPX2_PLANES];
        rowPlanes(block + r * MPX2_ROW_BYTES, planes);
        // plane byte i = 4 (7 - c) + a: lane j is column 64a + 8j + c
        __m128i vals[32];
        bitplanes::splitVec(planes, MPX2_PLANES, PLANE_BYTES, [&vals](size_t i, __m128i v) { vals[i] = v; });
        u16* row = pixels + r * 256;
        for (unsigned a = 0; a < 4; ++a) {
            __m128i m[8];
            for (unsigned c = 0; c < 8; ++c)
                m[c] = vals[4 * (7 - c) + a];
            transpose8x16(m);  // m[j] lane c: column 64a + 8j + c
            for (unsigned j = 0; j < 8; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 64 * a + 8 * j), m[j]);
        }
    }
#else
    const u8* col = parallelColumns().col;
    for (unsigned r = 0; r < 256; ++r) {
        const u8* planes[MPX2_PLANES];
        rowPlanes(block + r * MPX2_ROW_BYTES, planes);
        u16* row = pixels + r * 256;
        bitplanes::split(planes, MPX2_PLANES, PLANE_BYTES,
                         [row, col](size_t s, unsigned v) { row[col[s]] = static_cast<u16>(v); });
    }
#endif
}

int deserializeMpx2(const u8* stream, size_t size, u16* pixels, size_t pixelCount, bool serial)
{
    size_t chips = size / MPX2_SERIAL_CHIP_BYTES;
    if (chips == 0)
        return 0;
    if (!stream || !pixels || pixelCount < chips * MPX2_PIXELS)
        return -1004;
    if (serial) {
        const u8* block = stream + chips;
        for (size_t c = 0; c < chips; ++c)
            deserializeSingleMpx2Fast(block + c * MPX2_SERIAL_BLOCK, pixels + c * MPX2_PIXELS);
    } else {
        for (size_t c = 0; c < chips; ++c)
            deserializeSingleMpx2Parallel(stream + c * MPX2_SERIAL_BLOCK, pixels + c * MPX2_PIXELS);
    }
    return 0;
}

namespace {

struct Mpx2CounterTables {
    u16 stateToCount[16384];
    u16 countToState[16384];
    // Every 14-bit state to its count as convertCountsMpx2 gives it (states
    // the counter never passes: 11811); one spare entry, so that a 32-bit
    // load at any state stays inside.
    u16 decoded[16384 + 1];
    Mpx2CounterTables()
    {
        std::memset(stateToCount, 0, sizeof(stateToCount));
        std::memset(countToState, 0, sizeof(countToState));
        unsigned s = 0x3FFF;
        for (unsigned i = 0; i < MPX2_INVALID_COUNT; ++i) {
            stateToCount[s] = static_cast<u16>(i);
            countToState[i] = static_cast<u16>(s);
            s = ((s << 1) & 0x3FFE) | (((s >> 13) ^ s) & 1);
        }
        for (unsigned v = 0; v < 16384; ++v)
            decoded[v] = stateToCount[v] == 0 && v != 0x3FFF ? MPX2_INVALID_COUNT : stateToCount[v];
        decoded[16384] = 0;
    }
};

const Mpx2CounterTables& mpx2CounterTables()
{
    static const Mpx2CounterTables tables;
    return tables;
}

std::atomic<bool> allowAvx512{true};

#if defined(RV_BITPLANES_AVX512)
// GCC 12 takes the deliberately undefined source registers inside the
// AVX-512 intrinsics for uninitialised variables.
#pragma GCC diagnostic push
#ifndef __clang__ // GCC only: clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
// 14-bit states to counts in place, 16 at a time (32-bit loads at each
// state's entry of the decoded table, the high half dropped); count is a
// multiple of 16.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) inline void statesToCountsAvx512(u16* values, size_t count,
                                                                                          const u16* table)
{
    for (size_t i = 0; i < count; i += 16) {
        __m512i v = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)));
        __m512i got = _mm512_i32gather_epi32(v, table, 2);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + i), _mm512_cvtepi32_epi16(got));
    }
}

// Any values to counts in place: as above, the last values under a mask;
// values above 0x3FFF become 11811 and are counted, their number returned.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl"))) int toCountsAvx512(u16* values, size_t count,
                                                                              const u16* table)
{
    const __m512i stateMask = _mm512_set1_epi32(0x3FFF);
    const __m256i invalid = _mm256_set1_epi16(static_cast<short>(MPX2_INVALID_COUNT));
    int above = 0;
    for (size_t i = 0; i < count; i += 16) {
        const size_t rest = count - i;
        const __mmask16 lanes = rest >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rest) - 1);
        __m512i v = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(lanes, values + i));
        __mmask16 high = _mm512_mask_cmpgt_epu32_mask(lanes, v, stateMask);
        above += __builtin_popcount(static_cast<unsigned>(high));
        __m512i got = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_and_si512(v, stateMask), table, 2);
        __m256i out = _mm256_mask_blend_epi16(high, _mm512_cvtepi32_epi16(got), invalid);
        _mm256_mask_storeu_epi16(values + i, lanes, out);
    }
    return above;
}
#pragma GCC diagnostic pop
#endif

} // namespace

namespace {

// The portable conversion (apart, so that the AVX-512 choice leaves its code
// as it is).
__attribute__((noinline)) int convertCountsPlain(u16* values, size_t count, const u16* table)
{
    int above = 0;
    for (size_t i = 0; i < count; ++i) {
        u16 v = values[i];
        if (v > 0x3FFF) {
            values[i] = MPX2_INVALID_COUNT;
            ++above;
        } else if (table[v] == 0 && v != 0x3FFF) {
            values[i] = MPX2_INVALID_COUNT;
        } else {
            values[i] = table[v];
        }
    }
    return above;
}

} // namespace

int convertCountsMpx2(u16* values, size_t count, bool toCount)
{
    const Mpx2CounterTables& t = mpx2CounterTables();
#if defined(RV_BITPLANES_AVX512)
    if (toCount && allowAvx512.load(std::memory_order_relaxed) && bitplanes::hasSplitVec512())
        return toCountsAvx512(values, count, t.decoded);
#endif
    return convertCountsPlain(values, count, toCount ? t.stateToCount : t.countToState);
}

namespace {

void chipCounts(const u8* block, u16* pixels, bool toCount, const u16* table)
{
    deserializeSingleMpx2(block, pixels);
    if (toCount)
        for (size_t i = 0; i < MPX2_PIXELS; ++i)
            pixels[i] = table[pixels[i]]; // 14 planes: no state above 0x3FFF
}

#if defined(RV_BITPLANES_AVX512)
// GCC 12 takes the deliberately undefined source registers inside the
// AVX-512 intrinsics for uninitialised variables.
#pragma GCC diagnostic push
#ifndef __clang__ // GCC only: clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
// The same with AVX-512: the planes split 64 pixels at a time.
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi,gfni"))) void
chipCountsAvx512(const u8* block, u16* pixels, bool toCount, const u16* table)
{
    for (unsigned r = 0; r < 256; ++r) {
        const u8* planes[MPX2_PLANES];
        rowPlanes(block + r * MPX2_ROW_BYTES, planes);
        u16* out = pixels + r * 256;
        bitplanes::splitVec512(planes, MPX2_PLANES, PLANE_BYTES, [out](size_t b, __m128i v) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 248 - 8 * b), v);
        });
        if (toCount)
            statesToCountsAvx512(out, 256, table); // 14 planes: no state above 0x3FFF
    }
}
#pragma GCC diagnostic pop
#endif

} // namespace

bool mpx2AllowAvx512(bool allow)
{
    return allowAvx512.exchange(allow);
}

int deserializeMpx2Counts(const u8* stream, size_t size, u16* pixels, size_t pixelCount, bool toCount)
{
    size_t chips = size / MPX2_SERIAL_CHIP_BYTES;
    if (chips == 0)
        return 0;
    if (!stream || !pixels || pixelCount < chips * MPX2_PIXELS)
        return -1004;
    const u16* table = mpx2CounterTables().decoded;
    const u8* block = stream + chips;
#if defined(RV_BITPLANES_AVX512)
    if (allowAvx512.load(std::memory_order_relaxed) && bitplanes::hasSplitVec512()) {
        for (size_t c = 0; c < chips; ++c)
            chipCountsAvx512(block + c * MPX2_SERIAL_BLOCK, pixels + c * MPX2_PIXELS, toCount, table);
        return 0;
    }
#endif
    for (size_t c = 0; c < chips; ++c)
        chipCounts(block + c * MPX2_SERIAL_BLOCK, pixels + c * MPX2_PIXELS, toCount, table);
    return 0;
}
