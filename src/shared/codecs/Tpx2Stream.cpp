/*
 * Converts between 16-bit pixels and the chip's bit planes one matrix row at a time, and turns
 * counter states into counts by table. Both directions build a list of plane pointers, lowest bit
 * first, and leave the bit shuffling to the bitplanes helpers. Decoding yields the bits as sent;
 * derandomizeTpx2 is a separate step on the decoded values.
 */
#include "codecs/Tpx2Stream.h"

#include <atomic>

#include "codecs/BitPlanes.h"

namespace {

// Count of every state of an n-bit counter that steps
// s -> ((s << 1) & mask) | (bit top ^ bit tap ^ (low bits all 0)).
template <unsigned N>
struct Tpx2Lut {
    u32 v[N];
    constexpr Tpx2Lut(unsigned top, unsigned tap) : v()
    {
        // N must be a power of two, so that N - 1 masks exactly the counter's bits.
        unsigned mask = N - 1;
        unsigned lowMask = mask >> 1;
        unsigned s = 0;
        for (unsigned k = 0; k < N; ++k) {
            v[s] = k;
            // The low-bits term brings state 0 into the cycle, which then visits all N states.
            // With N = 16 the states run 0, 1, 2, 4, 9, 3, ..., 12, 8 and back to 0, so v[9] is 4.
            unsigned f = ((s >> top) & 1) ^ ((s >> tap) & 1) ^ ((s & lowMask) == 0 ? 1u : 0u);
            s = ((s << 1) & mask) | f;
        }
    }
};

constexpr Tpx2Lut<1024> LUT10(9, 6);
constexpr Tpx2Lut<16> LUT4(3, 2);

const unsigned TPX2_STREAM_PLANE_BYTES = 32;

std::atomic<bool> tpx2StreamAllowAvx512{true};

#if defined(RV_BITPLANES_AVX512)
// One row with AVX-512; plane byte b holds columns 255 - 8b down to 248 - 8b.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,gfni"))) void splitRowAvx512(const u8* const* planes,
                                                                                        unsigned n, u16* out)
{
    bitplanes::splitVec512(planes, n, TPX2_STREAM_PLANE_BYTES, [out](size_t b, __m128i v) {
        // Each vector holds eight pixels: b = 0 fills columns 248 to 255, b = 31 columns 0 to 7.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 248 - 8 * b), v);
    });
}
#endif

} // namespace

const u32* const TPX2_10BIT_LUT = LUT10.v;
const u32* const TPX2_4BIT_LUT = LUT4.v;

int deserializeTpx2(const u8* stream, size_t size, u16* pixels, size_t count, size_t bits, bool decode)
{
    // This comes before the argument checks, so a call without decoding returns 0 whatever the
    // other arguments are.
    if (!decode)
        return 0;
    if (bits == 0 || bits > TPX2_MAX_BITS)
        return -1005;
    if (!stream || !pixels || size < tpx2StreamSize(bits) || count < TPX2_PIXELS)
        return -1004;
    const unsigned n = static_cast<unsigned>(bits);
#if defined(RV_BITPLANES_AVX512)
    // Read once per call, so a change of the setting during a call does not switch paths between
    // rows.
    const bool wide = tpx2StreamAllowAvx512.load(std::memory_order_relaxed) && bitplanes::hasSplitVec512();
#endif
    for (unsigned r = 0; r < 256; ++r) {
        const u8* row = stream + r * n * TPX2_STREAM_PLANE_BYTES;
        const u8* planes[bitplanes::MAX_PLANES];
        // The stream sends the highest bit first, while planes[k] must carry bit k: at 10 bits,
        // planes[0] starts at byte 288 of the row.
        for (unsigned k = 0; k < n; ++k)
            planes[k] = row + (n - 1 - k) * TPX2_STREAM_PLANE_BYTES;
        u16* out = pixels + r * 256;
#if defined(RV_BITPLANES_AVX512)
        if (wide) {
            splitRowAvx512(planes, n, out);
            continue;
        }
#endif
        bitplanes::splitRow256(planes, n, out);
    }
    return 0;
}

bool tpx2AllowAvx512(bool allow) { return tpx2StreamAllowAvx512.exchange(allow); }

int serializeTpx2(const u16* pixels, size_t count, u8* out, size_t outSize, size_t bits)
{
    if (bits == 0 || bits > TPX2_MAX_BITS)
        return -1005;
    if (!pixels || !out || count < TPX2_PIXELS || outSize < tpx2StreamSize(bits))
        return -1004;
    const unsigned n = static_cast<unsigned>(bits);
    u8 rowBits[bitplanes::MAX_PLANES * TPX2_STREAM_PLANE_BYTES];
    const size_t rowBytes = n * TPX2_STREAM_PLANE_BYTES;
    for (unsigned r = 0; r < 256; ++r) {
        u8* planes[bitplanes::MAX_PLANES];
        for (unsigned k = 0; k < n; ++k)
            planes[k] = rowBits + (n - 1 - k) * TPX2_STREAM_PLANE_BYTES;
        const u16* row = pixels + r * 256;
        // Slot 0 is column 255, because the stream runs from the last column down.
        bitplanes::join(planes, n, TPX2_STREAM_PLANE_BYTES, [row](size_t s) { return row[255 - s]; });
        u8* dst = out + r * rowBytes;
        for (size_t i = 0; i < rowBytes; ++i)  // bits are only set
            dst[i] = static_cast<u8>(dst[i] | rowBits[i]);
    }
    return 0;
}

int derandomizeTpx2(u16* values, size_t count, size_t bits)
{
    // Each depth other than 10 uses the 4-bit table, where values from 16 up count as outside. The
    // values are replaced in place, so a second call would decode the counts again.
    const u32* lut = bits == 10 ? TPX2_10BIT_LUT : TPX2_4BIT_LUT;
    const u32 size = bits == 10 ? 1024 : 16;
    int outside = 0;
    for (size_t i = 0; i < count; ++i) {
        if (values[i] < size) {
            values[i] = static_cast<u16>(lut[values[i]]);
        } else {
            values[i] = 0xFFFF;
            ++outside;
        }
    }
    return outside;
}
