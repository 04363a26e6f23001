/*
 * Turns bit-plane readout streams into 32-bit pixels and back, converts counter states to counts,
 * and packs DAC settings into a bit stream. Decoding reduces the register fields to a ReadWindow,
 * precomputes where each run byte lands, then picks a row routine by depth and processor; the
 * routines differ in speed, not in result. They only OR bits in, so the caller clears the pixels
 * first, and a low and a high pass can then share one buffer. Decoded values stay as read until
 * convertCountsMpx3 replaces them through tables built on first use.
 */
#include "codecs/Mpx3Stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "codecs/BitPlanes.h"

const u8 MPX3RX_DACS_DEPTH[27] = {9, 9, 9, 9, 9, 9, 9, 9,                          // Threshold0-7
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, // Preamp .. TPRef
                                  9, 9};                                            // TPRefA, TPRefB

const u8 MPX3RX_DACS_SENSE[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  30, 31, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

namespace {

const size_t MPX3_CHIP_PIXELS = 65536;

struct ReadWindow {
    unsigned planes;   // planes per row
    unsigned shift;    // bit of the pixel that plane 0 sets
    unsigned rows;     // rows read
    unsigned width;    // columns read per row
    unsigned highest;  // first column of every plane (columns go down from it)
};

// False for a depth that does not fit the pixels.
bool readWindow(size_t bits, u8 rowBlockSelect, u8 rowBlock, u8 columnBlockSelect, u8 columnBlock, u8 columnWidth,
                bool low, ReadWindow& w)
{
    // Depth 24 is read in two passes of 12 planes, the low one filling bits 0-11 and the high one
    // bits 12-23. Other depths put the high counter at bit 16, so more than 16 planes would not
    // fit.
    if (bits == 24) {
        w.planes = 12;
        w.shift = low ? 0 : 12;
    } else {
        if (bits > 16)
            return false;
        w.planes = static_cast<unsigned>(bits);
        w.shift = low ? 0 : 16;
    }
    w.rows = rowBlockSelect ? 1u << (rowBlock & 7) : 256u;
    w.width = 256u >> (columnWidth & 3);
    unsigned first = 256 - w.width;
    // The block's start is rounded down to a multiple of the width, which keeps the window inside
    // the 256 columns: block 5 with width 64 gives 160 / 64 * 64 = 128, hence columns 191 down to
    // 128.
    if (columnBlockSelect)
        first = (32u * (columnBlock & 7)) / w.width * w.width;
    w.highest = first + w.width - 1;
    return true;
}

#if defined(__SSE2__)
// The eight pixels of one byte of a 1-bit plane: lane i of entry n is bit i
// of n moved to the counter's bit (0 for the low, 16 for the high counter).
struct OneBitLanes {
    // The row routines use aligned loads, which fault on a misaligned entry, so the alignas must
    // stay. Byte 5, for example, sets lanes 0 and 2.
    alignas(32) u32 lanes[2][256][8];  // 32-byte entries for whole-vector loads
    OneBitLanes()
    {
        for (unsigned h = 0; h < 2; ++h)
            for (unsigned n = 0; n < 256; ++n)
                for (unsigned i = 0; i < 8; ++i)
                    lanes[h][n][i] = ((n >> i) & 1u) << (h ? 16 : 0);
    }
};

const OneBitLanes& oneBitLanes()
{
    static const OneBitLanes table;
    return table;
}

// ORs the pixels of one row of a 1-bit plane into the output: run byte q
// gives the eight pixels from out + firstCol[q] up, bit i the pixel i above.
void orOneBitRow(const u8* bytes, size_t runBytes, u32* out, const size_t* firstCol, const u32 (*lanes)[8])
{
    for (size_t q = 0; q < runBytes; ++q) {
        if (!bytes[q])
            continue;
        const __m128i* e = reinterpret_cast<const __m128i*>(lanes[bytes[q]]);
        __m128i* dst = reinterpret_cast<__m128i*>(out + firstCol[q]);
        _mm_storeu_si128(dst, _mm_or_si128(_mm_loadu_si128(dst), _mm_load_si128(e)));
        _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_loadu_si128(dst + 1), _mm_load_si128(e + 1)));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define RV_MPX3_AVX2 1
// The same with one 32-byte load and store per byte, on processors with AVX2.
__attribute__((target("avx2"))) void orOneBitRowAvx2(const u8* bytes, size_t runBytes, u32* out,
                                                     const size_t* firstCol, const u32 (*lanes)[8])
{
    for (size_t q = 0; q < runBytes; ++q) {
        if (!bytes[q])
            continue;
        __m256i* dst = reinterpret_cast<__m256i*>(out + firstCol[q]);
        __m256i e = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes[bytes[q]]));
        _mm256_storeu_si256(dst, _mm256_or_si256(_mm256_loadu_si256(dst), e));
    }
}

// The same with AVX-512, sixteen pixels per store: run bytes q and
// q + chans are the same channel's neighbouring bytes, the second one giving
// the eight pixels just below the first one's. Each pair becomes the mask of
// one 64-byte OR (runBytes a multiple of 2 chans).
__attribute__((target("avx512f"))) void orOneBitRowAvx512(const u8* bytes, size_t runBytes, size_t chans, u32* out,
                                                         const size_t* firstCol, unsigned shift)
{
    const __m512i bit = _mm512_set1_epi32(static_cast<int>(1u << shift));
    if (chans == 1 && runBytes % 4 == 0) { // one chip: a row's pixels lie together, 32 per step
        for (size_t q = 0; q < runBytes; q += 4) {
            // Columns fall as the stream advances, so the last of the four bytes holds the lowest
            // ones: at full width, bytes 0-3 start at columns 248, 240, 232 and 224, and the store
            // starts at 224.
            u32* dst = out + firstCol[q + 3];
            _mm_prefetch(reinterpret_cast<const char*>(dst + 256), _MM_HINT_ET0); // the same pixels of the next row
            _mm_prefetch(reinterpret_cast<const char*>(dst + 256 + 16), _MM_HINT_ET0);
            u32 b;
            std::memcpy(&b, bytes + q, 4);
            b = __builtin_bswap32(b); // byte q + 3 (the lowest pixels) in bits 0-7
            if (!b)
                continue;
            const __m512i lo = _mm512_loadu_si512(dst);
            const __m512i hi = _mm512_loadu_si512(dst + 16);
            _mm512_storeu_si512(dst, _mm512_mask_or_epi32(lo, static_cast<__mmask16>(b), lo, bit));
            _mm512_storeu_si512(dst + 16, _mm512_mask_or_epi32(hi, static_cast<__mmask16>(b >> 16), hi, bit));
        }
        return;
    }
    // With 2 channels, base 0 pairs bytes 0 and 2 for channel 0, then bytes 1 and 3 for channel 1.
    for (size_t base = 0; base < runBytes; base += 2 * chans) {
        for (size_t k = 0; k < chans; ++k) {
            const size_t q = base + k;
            const __mmask16 m = static_cast<__mmask16>(bytes[q + chans] | (static_cast<unsigned>(bytes[q]) << 8));
            u32* dst = out + firstCol[q + chans];
            _mm_prefetch(reinterpret_cast<const char*>(dst + 256), _MM_HINT_ET0); // the same pixels of the next row
            if (!m)
                continue;
            const __m512i v = _mm512_loadu_si512(dst);
            _mm512_storeu_si512(dst, _mm512_mask_or_epi32(v, m, v, bit));
        }
    }
}

// The target attribute compiles the wide routines whatever the build flags, so this run-time test
// must pass before one is called; a processor without the feature would stop on an illegal
// instruction.
bool cpuHasAvx512f()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return has;
}

// ORs the eight values of a plane byte into the pixels from out + firstCol[q] up.
struct OrPixels256 {
    u32* out;
    const size_t* firstCol;
    __m128i shift;
    // The values are widened to 32 bits before the shift, since a shift of 16 would push them out
    // of a 16-bit lane.
    __attribute__((target("avx2"))) void operator()(size_t q, __m128i v) const
    {
        __m256i* dst = reinterpret_cast<__m256i*>(out + firstCol[q]);
        _mm256_storeu_si256(dst, _mm256_or_si256(_mm256_loadu_si256(dst), _mm256_sll_epi32(_mm256_cvtepu16_epi32(v), shift)));
    }
};

// A row of 2 to 16 planes with AVX-512 (runBytes a multiple of 8).
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi,gfni"))) void
orPlanesRowAvx512(const u8* const* planes, unsigned count, size_t runBytes, u32* out, const size_t* firstCol,
                  unsigned shift)
{
    bitplanes::splitVec512(planes, count, runBytes, OrPixels256{out, firstCol, _mm_cvtsi32_si128(static_cast<int>(shift))});
}

bool cpuHasAvx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

std::atomic<bool> allowWideStores{true};
#endif

} // namespace

// The counter half and the column block change where pixels land, not how many bytes are read, so
// constants are passed for them. Depth 24 gives the same size as depth 12, because one call reads
// one half. An unusable depth or channel count gives 0.
size_t mpx3StreamSize(size_t bits, u8 rowBlockSelect, u8 rowBlock, u8 columnWidth, int channels)
{
    ReadWindow w;
    if (channels <= 0 || !readWindow(bits, rowBlockSelect, rowBlock, 0, 0, columnWidth, true, w))
        return 0;
    return static_cast<size_t>(w.rows) * w.planes * (w.width / 8) * static_cast<size_t>(channels);
}

size_t mpx3StreamSize(const OMR& omr, int channels)
{
    return mpx3StreamSize(omr.bitsCount(), omr.rowBlockSelect, omr.rowBlock, omr.columnWidth, channels);
}

// Neither buffer length is passed in: the caller must supply mpx3StreamSize bytes and pixels
// reaching the last row read of the highest chip addressed. A bad depth or channel count returns
// -1005 with no pixel touched.
int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                                u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low, int channels,
                                u32 stride, u32 offset)
{
    ReadWindow w;
    if (!readWindow(bits, rowBlockSelect, rowBlock, columnBlockSelect, columnBlock, columnWidth, low, w) ||
        channels <= 0)
        return -1005;
    if (w.planes == 0)
        return 0;
    // With the channels' bytes interleaved, one plane of one row of every
    // channel is a run of planeBytes x channels stream bytes; byte q of the
    // run is byte q / channels of channel q mod channels.
    const size_t chans = static_cast<size_t>(channels);
    const size_t planeBytes = w.width / 8;
    const size_t runBytes = planeBytes * chans;
    // first (lowest) column of the 8 columns of each run byte, in its chip
    std::vector<size_t> first(runBytes);
    for (size_t q = 0; q < runBytes; ++q) {
        size_t k = q % chans, b = q / chans;
        // With 2 channels, stride 1, offset 0 and full width, q = 3 is byte 1 of channel 1: 65,536
        // + 255 - 8 - 7 = 65,776, which is column 240 of chip 1.
        first[q] = (k * stride + offset) * MPX3_CHIP_PIXELS + w.highest - 8 * b - 7;
    }
    const size_t* firstCol = first.data();
    const unsigned planes = w.planes;
#if defined(__SSE2__)
    const u32(*oneBit)[8] = planes == 1 ? oneBitLanes().lanes[w.shift ? 1 : 0] : nullptr;
#if defined(RV_MPX3_AVX2)
    const bool wide = planes == 1 && allowWideStores.load(std::memory_order_relaxed) && cpuHasAvx2();
    const bool wide512 = wide && runBytes % (2 * chans) == 0 && cpuHasAvx512f();
    // The wide splitter needs run bytes in groups of 8. A 32-column window of one channel has only
    // 4, so it goes to splitVecAny below.
    const bool widePlanes = planes > 1 && runBytes % 8 == 0 && allowWideStores.load(std::memory_order_relaxed) &&
                            bitplanes::hasSplitVec512();
#endif
#endif
    for (unsigned r = 0; r < w.rows; ++r) {
        const u8* row = stream + static_cast<size_t>(r) * planes * runBytes;
        const u8* planePtr[bitplanes::MAX_PLANES];
        // The stream sends the most significant plane first, while planePtr[0] must be bit 0, so
        // the pointers are set in reverse: with 12 planes, planePtr[0] is the twelfth run of the
        // row.
        for (unsigned p = 0; p < planes; ++p)
            planePtr[p] = row + (planes - 1 - p) * runBytes;
        u32* out = pixels + static_cast<size_t>(r) * 256;
#if defined(__SSE2__)
        if (planes == 1) {
            // one bit per pixel: each byte gives eight pixels through a table
#if defined(RV_MPX3_AVX2)
            if (wide512)
                orOneBitRowAvx512(planePtr[0], runBytes, chans, out, firstCol, w.shift);
            else if (wide)
                orOneBitRowAvx2(planePtr[0], runBytes, out, firstCol, oneBit);
            else
#endif
                orOneBitRow(planePtr[0], runBytes, out, firstCol, oneBit);
            continue;
        }
#if defined(RV_MPX3_AVX2)
        if (widePlanes) {
            orPlanesRowAvx512(planePtr, planes, runBytes, out, firstCol, w.shift);
            continue;
        }
#endif
        const __m128i zero = _mm_setzero_si128();
        const __m128i count = _mm_cvtsi32_si128(static_cast<int>(w.shift));
        // Interleaving with zero widens the eight values of run byte q to 32 bits, the lower four
        // columns in lo and the upper four in hi, before the shift to their counter.
        bitplanes::splitVecAny(planePtr, planes, runBytes, [out, firstCol, zero, count](size_t q, __m128i v) {
            __m128i* dst = reinterpret_cast<__m128i*>(out + firstCol[q]);
            __m128i lo = _mm_sll_epi32(_mm_unpacklo_epi16(v, zero), count);
            __m128i hi = _mm_sll_epi32(_mm_unpackhi_epi16(v, zero), count);
            _mm_storeu_si128(dst, _mm_or_si128(_mm_loadu_si128(dst), lo));
            _mm_storeu_si128(dst + 1, _mm_or_si128(_mm_loadu_si128(dst + 1), hi));
        });
#else
        const unsigned shift = w.shift;
        // Samples run from the highest column down, so the position within a byte is reversed: at
        // full width with one channel, s = 9 lies in byte 1, which starts at column 240, and gives
        // 240 + 7 - 1 = 246.
        bitplanes::split(planePtr, planes, runBytes, [out, firstCol, shift](size_t s, unsigned v) {
            out[firstCol[s >> 3] + 7 - (s & 7)] |= v << shift;
        });
#endif
    }
    return 0;
}

bool mpx3AllowWideStores(bool allow)
{
#if defined(__SSE2__)
    return allowWideStores.exchange(allow);
#else
    (void)allow;
    return false;
#endif
}

int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, OMR omr, bool low, int channels, int stride,
                                int offset)
{
    return deserializeMpx3MultiChannel(stream, pixels, omr.bitsCount(), omr.rowBlockSelect, omr.rowBlock,
                                       omr.columnBlockSelect, omr.columnBlock, omr.columnWidth, low, channels,
                                       static_cast<u32>(stride), static_cast<u32>(offset));
}

int deserializeMpx3(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                    u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low)
{
    return deserializeMpx3MultiChannel(stream, pixels, bits, rowBlockSelect, rowBlock, columnBlockSelect,
                                       columnBlock, columnWidth, low, 1, 1, 0);
}

int deserializeMpx3(const u8* stream, size_t streamSize, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                    u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low)
{
    // A null stream, a depth that does not fit and a depth of 0 also end in -1 here, whereas the
    // overload without a size returns 0 for depth 0.
    size_t need = mpx3StreamSize(bits, rowBlockSelect, rowBlock, columnWidth, 1);
    if (!stream || need == 0 || streamSize < need)
        return -1;
    return deserializeMpx3(stream, pixels, bits, rowBlockSelect, rowBlock, columnBlockSelect, columnBlock,
                           columnWidth, low);
}

void serializeMpx3(const u32* pixels, size_t, u8* out, size_t outSize, bool low, bool swapHalves)
{
    const unsigned PLANES = 12;
    const size_t PLANE_BYTES = 32;
    const unsigned shift = low ? 0 : 16;
    size_t written = 0;
    u8 partial[PLANES * PLANE_BYTES];
    for (unsigned r = 0; r < 256; ++r) {
        if (written + PLANE_BYTES > outSize)
            return;
        unsigned src = swapHalves ? (r < 128 ? r + 128 : r - 128) : r;
        const u32* row = pixels + static_cast<size_t>(src) * 256;
        // When fewer than 12 planes fit, the row is built in partial and only its leading, most
        // significant planes are copied. With outSize 500, row 0 takes 384 bytes, the other 116
        // hold 3 planes, and the last 20 bytes stay unwritten.
        size_t room = (outSize - written) / PLANE_BYTES;  // whole planes that fit
        u8* target = room >= PLANES ? out + written : partial;
        u8* planes[PLANES];
        for (unsigned p = 0; p < PLANES; ++p)
            planes[p] = target + (PLANES - 1 - p) * PLANE_BYTES;
        bitplanes::join(planes, PLANES, PLANE_BYTES, [row, shift](size_t s) { return (row[255 - s] >> shift) & 0xFFF; });
        if (room < PLANES) {
            std::memcpy(out + written, partial, room * PLANE_BYTES);
            return;
        }
        written += PLANES * PLANE_BYTES;
    }
}

namespace {

// One step of a 6-bit shift register with feedback from bits 0 and 5. Feedback alone would keep
// state 0 at 0; the test on the low five bits flips it at 0 and 32, so 32 leads to 0 and 0 to 1,
// and the cycle takes in all 64 states.
unsigned next6(unsigned s)
{
    unsigned f = ((s & 0x1F) == 0 ? 1u : 0u) ^ (s & 1) ^ ((s >> 5) & 1);
    return ((s * 2) & 63) | f;
}

// The same scheme with feedback from bits 0, 3, 5 and 11; the zero test puts state 0 between 0x800
// and 1, for a cycle of 4096.
unsigned next12(unsigned s)
{
    unsigned f = ((s & 0x7FF) == 0 ? 1u : 0u) ^ (s & 1) ^ ((s >> 3) & 1) ^ ((s >> 5) & 1) ^ ((s >> 11) & 1);
    return (s * 2 + f) & 0xFFF;
}

template <unsigned N>
struct CounterTables {
    u16 countToState[N];
    u16 stateToCount[N];
};

struct Mpx3Tables {
    CounterTables<64> t6;
    CounterTables<4096> t12;
    Mpx3Tables()
    {
        generate6BitMpx3RxTable(t6.countToState, t6.stateToCount);
        generate12BitMpx3RxTable(t12.countToState, t12.stateToCount);
    }
};

const Mpx3Tables& mpx3Tables()
{
    static const Mpx3Tables tables;
    return tables;
}

} // namespace

// Walks the register from state 0 and records both directions, so the tables are inverses: counts
// 0, 1, 2, 3 belong to states 0, 1, 3, 7. The walk meets each state once, which is what fills
// every stateToCount entry.
void generate6BitMpx3RxTable(u16* countToState, u16* stateToCount)
{
    unsigned s = 0;
    for (unsigned i = 0; i < 64; ++i) {
        countToState[i] = static_cast<u16>(s);
        stateToCount[s] = static_cast<u16>(i);
        s = next6(s);
    }
}

void generate12BitMpx3RxTable(u16* countToState, u16* stateToCount)
{
    unsigned s = 0;
    for (unsigned i = 0; i < 4096; ++i) {
        countToState[i] = static_cast<u16>(s);
        stateToCount[s] = static_cast<u16>(i);
        s = next12(s);
    }
}

int convertCountsMpx3(u32* values, size_t count, u8 bits, bool lowCounter, bool toCount)
{
    const Mpx3Tables& t = mpx3Tables();
    const u16* table;
    u32 limit;
    if (bits == 6) {
        table = toCount ? t.t6.stateToCount : t.t6.countToState;
        limit = 64;
    } else {
        table = toCount ? t.t12.stateToCount : t.t12.countToState;
        // other widths go through the 12-bit table and never index past it
        limit = bits < 12 ? (1u << bits) : 4096u;
    }
    const u32 INVALID = 0xFFFFFFFFu;
    int invalid = 0;
    // Depth 24 ignores lowCounter. Values up to 4095 need one lookup because both tables map 0 to
    // 0, leaving the upper half 0. Converted to counts, 0x003001 becomes (2 << 12) + 1 = 0x2001.
    if (bits == 24) {
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            if (v > 4095) {
                if (v >= (1u << 24)) {
                    values[i] = INVALID;
                    ++invalid;
                } else {
                    values[i] = table[v & 0xFFF] + (static_cast<u32>(table[v >> 12]) << 12);
                }
            } else {
                values[i] = table[v];
            }
        }
    } else if (!lowCounter) {
        // The low 16 bits pass through, but an out-of-range high counter overwrites the whole
        // value. Depth 1 allows just 0 and 1, which the table leaves unchanged.
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            u32 h = v >> 16;
            if (h >= limit) {
                values[i] = INVALID;
                ++invalid;
            } else {
                values[i] = (v & 0xFFFF) + (static_cast<u32>(table[h]) << 16);
            }
        }
    } else {
        if (bits != 6 && bits != 12)
            return 0;
        for (size_t i = 0; i < count; ++i) {
            u32 v = values[i];
            // All 12 low bits are tested even at depth 6, so a set bit from 6 to 11 makes the
            // value invalid; at depth 12 the limit of 4096 is never reached.
            u32 l = v & 0xFFF;
            if (l >= limit) {
                values[i] = INVALID;
                ++invalid;
            } else {
                values[i] = (v & ~0xFFFu) + table[l];
            }
        }
    }
    return invalid;
}

void fillMpx3DacStream(const u16* dacs, size_t count, u8* out)
{
    // Values after the last whole group of 27 are left out.
    size_t chips = count / MPX3_DAC_COUNT;
    if (chips == 0)
        return;
    // Bits are only ORed in below, so the bytes must start at zero. The DACs fill 8 x 9 + 17 x 8 +
    // 2 x 9 = 226 bits, ending in byte 31, and the rest stays zero.
    std::memset(out, 0, chips * MPX3_DAC_STREAM_CHIP);
    for (size_t c = 0; c < chips; ++c) {
        u8* o = out + c * MPX3_DAC_STREAM_CHIP;
        const u16* d = dacs + c * MPX3_DAC_COUNT;
        o[0] = 0x00;
        o[1] = 0xA0;
        o[2] = 0x00;
        unsigned pos = 0;  // bit position from bit 7 of byte 3
        for (int k = static_cast<int>(MPX3_DAC_COUNT) - 1; k >= 0; --k) {
            unsigned width = MPX3RX_DACS_DEPTH[k];
            // pos runs on across DACs without padding: DAC 26 fills byte 3 and bit 7 of byte 4,
            // and DAC 25 starts at bit 6. Value bits above the DAC's width are dropped.
            for (unsigned b = width; b-- > 0; ++pos)
                if ((d[k] >> b) & 1)
                    o[3 + pos / 8] = static_cast<u8>(o[3 + pos / 8] | (0x80 >> (pos % 8)));
        }
    }
}
