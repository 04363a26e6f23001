/*
 * Turns windows of 16 big-endian stream words into 13-byte hit records, with one loop for AVX2 and
 * one for AVX-512. In each window, compares mark the words that look like packet heads,
 * windowStarts keeps those the sequential reading would accept, and the pixel packets among them
 * are decoded in parallel lanes and stored. The position moves on by 15 or 16 words, so the next
 * window again begins on a boundary of that reading. The rest of the code picks a loop from the
 * CPU's features and an optional process-wide override, and gives no run decoder when the scalar
 * path is selected.
 */
#include "data/Tpx3RawDecoderSimd.h"

#include <atomic>
#include <cstring>
#include <immintrin.h>

namespace {

// The tables below are built at compile time: decoding may run during
// static initialisation.
constexpr size_t WINDOW_BYTES = 64;
// 64 / 4 = 16 words, which is why the masks of a window fit in 16 bits and split into two table
// lookups of 8 bits.
constexpr size_t WINDOW_WORDS = WINDOW_BYTES / TPX3_WORD_BYTES;
// Most packets a window holds: heads at words 0, 2, ..., 14.
constexpr u64 WINDOW_MAX_PACKETS = WINDOW_WORDS / 2;
// How far ahead the stream and the records are fetched into the cache (the
// hardware prefetchers alone leave the loop waiting on memory).
constexpr size_t PREFETCH_IN = 2048;
// Each 8-byte packet can become a 13-byte record, so the output may advance 13/8 times as fast as
// the input: 2048 bytes read match up to 3328 written.
constexpr size_t PREFETCH_OUT = 2048 * 13 / 8;

// The reading of 8 words entered at word e (0, or 1 when word 0 ends a
// packet of the words before): for each e and each set of head words (a bit
// per word whose first byte starts a packet), the words where packets start
// and the word past the 8 where the reading goes on (0 or 1).
struct HalfWindowTable {
    // Indexed [entry word][head mask]. Example: with heads 0b00000111, entry 0 gives starts at
    // words 0 and 2 (word 1 is the tail of the first packet), while entry 1 gives a start at word
    // 1 only.
    u8 starts[2][256] = {};
    u8 exit[2][256] = {};
    constexpr HalfWindowTable()
    {
        for (unsigned e = 0; e < 2; ++e)
            for (unsigned heads = 0; heads < 256; ++heads) {
                unsigned i = e, s = 0;
                while (i < 8) {
                    if (heads >> i & 1) {
                        s |= 1u << i;
                        // A head consumes two words, so whatever bits the second word holds can't
                        // start a packet.
                        i += 2;
                    } else {
                        i += 1;
                    }
                }
                starts[e][heads] = static_cast<u8>(s);
                // The loop ends with i at 8, or at 9 when a packet starts on word 7; the
                // difference is the entry word of the next half.
                exit[e][heads] = static_cast<u8>(i - 8);
            }
    }
};
constexpr HalfWindowTable HALF_WINDOW;

// The packets of a window of 16 words read from word 0 as the scan reads
// them: the words where packets wholly inside the window start; next is the
// word where the reading goes on (15 when a packet starts there and ends in
// the next window, else 16). No branches: the windows' contents are random.
inline u32 windowStarts(u32 heads, unsigned& next)
{
    // Word 0 must be a boundary of the reading, so the low half is entered at 0 and its exit
    // selects the table row of the high half. Example: heads on words 7, 8 and 10 give exit 1 for
    // the low half, so word 8 is passed over as a tail and the result is words 7 and 10, with next
    // = 16.
    const unsigned lo = heads & 0xFF, hi = (heads >> 8) & 0xFF;
    const unsigned e = HALF_WINDOW.exit[0][lo];
    const unsigned cut = HALF_WINDOW.exit[e][hi]; // 1: a packet starts on word 15
    next = WINDOW_WORDS - cut;
    // A packet starting on word 15 has its second word outside the window. Its bit is cleared here
    // and next = 15 makes it word 0 of the following window, so it is decoded once. This also
    // guarantees that start + 1 never exceeds 15 for the callers.
    return (HALF_WINDOW.starts[0][lo] | static_cast<u32>(HALF_WINDOW.starts[e][hi]) << 8) & ~(cut << 15);
}

// Word indexes of the packets of half a window (8 words) from the set of
// words where they start (at most 4), one per byte.
struct HalfWindowIndexes {
    // Example: starts on words 0, 2 and 5 (mask 0x25) give 0x00050200, lowest word in the lowest
    // byte, so records keep the stream order. Masks with more than four bits can't come from
    // windowStarts; the k < 4 limit just keeps the shift below 32 for them.
    u32 words[256] = {};
    constexpr HalfWindowIndexes()
    {
        for (unsigned m = 0; m < 256; ++m) {
            u32 v = 0;
            unsigned k = 0;
            for (unsigned i = 0; i < 8 && k < 4; ++i)
                if (m >> i & 1)
                    v |= i << (8 * k++);
            words[m] = v;
        }
    }
};
constexpr HalfWindowIndexes HALF_INDEXES;

// Word idx (0-15) of the window a (words 0-7), b (words 8-15) in each lane.
__attribute__((target("avx2"))) inline __m256i pick(__m256i a, __m256i b, __m256i idx)
{
    // The permutes look only at the low 3 bits of idx, so both give word idx & 7 of their half.
    // The shift by 28 moves bit 3 of idx into the sign bit, which the blend tests: idx 10 takes
    // word 2 of b.
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(a, idx)),
                                                _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(b, idx)),
                                                _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28))));
}

// AVX2: the packets of a window are found with vector compares, moved into
// eight lanes (first and second halves apart), decoded in 32-bit lanes and
// written as 16-byte pieces, each record's piece overwriting the 3 spare
// bytes of the one before. Every window writes 8 pieces, so one record of
// room is kept past them.
template <bool Quad>
__attribute__((target("avx2,bmi,popcnt"))) size_t runAvx2(const u8* block, size_t pos, size_t size,
                                                             Tpx3RecordRun& run)
{
    const Tpx3RunTables& t = *run.tables;
    unsigned char* out = reinterpret_cast<unsigned char*>(run.out);
    u64 n = run.n;
    const u64 cap = run.cap;
    // Reverses the bytes within each 32-bit word, as the stream is big-endian. The head tests
    // below work on the unswapped words, where the first byte of a word is the low byte of its
    // lane.
    const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, //
                                          12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    const __m256i nibble = _mm256_set1_epi32(0xF0);
    const __m256i pixel = _mm256_set1_epi32(0xB0);
    const __m256i low = _mm256_set1_epi32(0xFF);
    const __m256i tag44 = _mm256_set1_epi32(0x44);
    const __m256i tag55 = _mm256_set1_epi32(0x55);
    const __m256i m16 = _mm256_set1_epi32(0xFFFF);
    const __m256i m14 = _mm256_set1_epi32(0x3FFF);
    const __m256i m3 = _mm256_set1_epi32(3);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i overflow = _mm256_set1_epi32(t.overflow);
    const __m256i chipIndex =
        _mm256_setr_epi32(static_cast<int>(t.chipIndex[0]), static_cast<int>(t.chipIndex[1]),
                          static_cast<int>(t.chipIndex[2]), static_cast<int>(t.chipIndex[3]), 0, 0, 0, 0);
    // Eight stores at 13-byte steps end at byte 91 + 16 = 107, beyond the 104 bytes of eight
    // records, so at least nine records of room are needed. The subtraction is unsigned and relies
    // on n <= cap, which holds in the loop because a window adds at most eight.
    while (pos + WINDOW_BYTES <= size && cap - n > WINDOW_MAX_PACKETS) {
        const u8* p = block + pos;
        unsigned char* dst = out + n * sizeof(rv::_RawTpx3Pixel);
        _mm_prefetch(reinterpret_cast<const char*>(p + PREFETCH_IN), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(dst + PREFETCH_OUT), _MM_HINT_ET0);
        // Unaligned loads are required: pos is only a multiple of 4 from the block's boundary,
        // since a window can advance by 60 bytes.
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        // Pixel packets are recognised by the high nibble of the first byte alone (0xB0 to 0xBF),
        // whereas the tag packets below need the whole byte to match.
        const __m256i pa = _mm256_cmpeq_epi32(_mm256_and_si256(a, nibble), pixel);
        const __m256i pb = _mm256_cmpeq_epi32(_mm256_and_si256(b, nibble), pixel);
        const __m256i la = _mm256_and_si256(a, low);
        const __m256i lb = _mm256_and_si256(b, low);
        const __m256i ta = _mm256_or_si256(_mm256_cmpeq_epi32(la, tag44), _mm256_cmpeq_epi32(la, tag55));
        const __m256i tb = _mm256_or_si256(_mm256_cmpeq_epi32(lb, tag44), _mm256_cmpeq_epi32(lb, tag55));
        const u32 pixels = static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(pa))) |
                           static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(pb))) << 8;
        const u32 tags = static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(ta))) |
                         static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(tb))) << 8;
        unsigned next;
        // The tags must take part in windowStarts, because they too occupy two words and decide
        // where later packets start. Only afterwards does the mask with pixels drop them from the
        // output.
        const u32 hits = windowStarts(pixels | tags, next) & pixels;
        pos += next * TPX3_WORD_BYTES;
        const unsigned k0 = static_cast<unsigned>(__builtin_popcount(hits & 0xFF));
        const unsigned k = k0 + static_cast<unsigned>(__builtin_popcount(hits >> 8));
        // The indexes of the second half are appended right after the k0 of the first, and OR-ing
        // 8 into each byte turns 0-7 into 8-15. Example: hits on words 0, 2 and 9 give k0 = 2 and
        // the lanes 0, 2, 9, 8, 8, 8, 0, 0. Lanes from k on still hold indexes inside the window;
        // they are decoded too, but n doesn't count them.
        const u64 words = HALF_INDEXES.words[hits & 0xFF] |
                          static_cast<u64>(HALF_INDEXES.words[hits >> 8] | 0x08080808u) << (8 * k0);
        const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(words)));
        const __m256i sa = _mm256_shuffle_epi8(a, bswap);
        const __m256i sb = _mm256_shuffle_epi8(b, bswap);
        const __m256i hw = pick(sa, sb, idx);                          // packet bits 63-32
        const __m256i lw = pick(sa, sb, _mm256_add_epi32(idx, one)); // packet bits 31-0

        // Packet bits 59-44 hold the pixel address: its top seven bits and bit 2 form x, the
        // remaining ones y. Example: 0x0A1D gives x = 10 | 1 = 11 and y = 12 | 1 = 13.
        const __m256i addr = _mm256_and_si256(_mm256_srli_epi32(hw, 12), m16);
        const __m256i x = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(addr, 8), _mm256_set1_epi32(0xFE)),
                                          _mm256_and_si256(_mm256_srli_epi32(addr, 2), one));
        const __m256i y = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(addr, 1), _mm256_set1_epi32(0xFC)),
                                          _mm256_and_si256(addr, m3));
        __m256i index = _mm256_or_si256(x, _mm256_slli_epi32(y, 8));
        // The 14-bit Gray-coded time straddles the two words: bits 43-32 are the low 12 bits of
        // hw, bits 31-30 the top of lw.
        __m256i g = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(hw, _mm256_set1_epi32(0xFFF)), 2),
                                    _mm256_srli_epi32(lw, 30));
        // Gray to binary: each bit becomes the XOR of itself and all higher bits, reached by
        // doubling the shift. Example: 6 becomes 6 ^ 3 = 5, then 5 ^ 1 = 4, and the later shifts
        // change nothing.
        g = _mm256_xor_si256(g, _mm256_srli_epi32(g, 1));
        g = _mm256_xor_si256(g, _mm256_srli_epi32(g, 2));
        g = _mm256_xor_si256(g, _mm256_srli_epi32(g, 4));
        g = _mm256_xor_si256(g, _mm256_srli_epi32(g, 8));
        // The mask to 10 bits, like the 8 bits of x, bounds the table index in the unused lanes as
        // well, which may hold arbitrary stream words.
        const __m256i totIdx = _mm256_and_si256(_mm256_srli_epi32(lw, 20), _mm256_set1_epi32(0x3FF));
        const __m256i tot =
            _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(LUT_TOT), totIdx, 4), m16);
        const __m256i shift = _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.colShift), x, 4);
        // The sum is cut to five bits, the room it has in the flags byte; a shift of 20 plus a
        // field of 15 would wrap from 35 to 3.
        const __m256i ftoa = _mm256_and_si256(
            _mm256_add_epi32(shift, _mm256_and_si256(_mm256_srli_epi32(lw, 16), _mm256_set1_epi32(0xF))),
            _mm256_set1_epi32(0x1F));
        __m256i toa;
        // With four chips, bits 15-14 of the packet name the data channel, so only 14 bits of
        // coarse time remain; otherwise all 16 count. In both cases the coarse time is shifted
        // above the 14 bits of g, so the addition never carries and the result stays below 2^30.
        if (Quad) {
            index = _mm256_or_si256(index, _mm256_permutevar8x32_epi32(chipIndex, _mm256_and_si256(_mm256_srli_epi32(lw, 14), m3)));
            toa = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(lw, m14), 14), g);
        } else {
            toa = _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(lw, m16), 14), g);
        }
        // the four 32-bit pieces of each record
        const __m256i r0 = _mm256_or_si256(index, _mm256_slli_epi32(toa, 24));
        const __m256i r1 = _mm256_srli_epi32(toa, 8);
        // The flags byte is overflow in bit 0, ftoa in bits 1-5 and the low two bits of tot in
        // bits 6-7. The next eight bits of tot form the record's last byte: tot 341 splits into 1
        // and 85.
        const __m256i flags = _mm256_or_si256(_mm256_or_si256(overflow, _mm256_slli_epi32(ftoa, 1)),
                                              _mm256_slli_epi32(_mm256_and_si256(tot, m3), 6));
        const __m256i r2 = _mm256_slli_epi32(flags, 24);
        const __m256i r3 = _mm256_and_si256(_mm256_srli_epi32(tot, 2), _mm256_set1_epi32(0xFF));
        // The unpacks transpose the four pieces within each 128-bit half, so a register ends up
        // with record i in its low half and record i + 4 in its high half.
        const __m256i lo01 = _mm256_unpacklo_epi32(r0, r1); // records 0 1 | 4 5, first halves
        const __m256i hi01 = _mm256_unpackhi_epi32(r0, r1); // records 2 3 | 6 7
        const __m256i lo23 = _mm256_unpacklo_epi32(r2, r3);
        const __m256i hi23 = _mm256_unpackhi_epi32(r2, r3);
        const __m256i rec04 = _mm256_unpacklo_epi64(lo01, lo23);
        const __m256i rec15 = _mm256_unpackhi_epi64(lo01, lo23);
        const __m256i rec26 = _mm256_unpacklo_epi64(hi01, hi23);
        const __m256i rec37 = _mm256_unpackhi_epi64(hi01, hi23);
        // The stores must run in ascending order: each one writes 16 bytes, and the next replaces
        // the three surplus bytes with the start of its own record. In another order those bytes
        // would damage a record already written.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 0), _mm256_castsi256_si128(rec04));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 13), _mm256_castsi256_si128(rec15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 26), _mm256_castsi256_si128(rec26));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 39), _mm256_castsi256_si128(rec37));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 52), _mm256_extracti128_si256(rec04, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 65), _mm256_extracti128_si256(rec15, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 78), _mm256_extracti128_si256(rec26, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 91), _mm256_extracti128_si256(rec37, 1));
        // Only the k real records count. Whatever was stored behind them is overwritten by the
        // next window or remains beyond run.n, where its content has no meaning.
        n += k;
    }
    run.n = n;
    return pos;
}

// Byte positions of 8 records of 13 bytes (104 bytes) in two registers: the
// low 8 bytes of record i come from qword i of the first source, the high 5
// from qword i of the second.
struct RecordLayout {
    // In the two-source byte permute, index bit 6 selects the second source, hence the 64 + below.
    // The 64-byte alignment is required by the aligned loads in runAvx512.
    alignas(64) u8 idx[2][64] = {};
    constexpr RecordLayout()
    {
        for (unsigned o = 0; o < 128; ++o) {
            // Output byte o belongs to byte j of record i. Example: o = 30 is byte 4 of record 2
            // and reads index 20; o = 100 is byte 9 of record 7 and reads 64 + 56 + 1 = 121. Bytes
            // from 104 on belong to no record and are masked out by the stores.
            const unsigned i = o / 13, j = o % 13;
            u8 v = 0;
            if (i < 8)
                v = static_cast<u8>(j < 8 ? 8 * i + j : 64 + 8 * i + (j - 8));
            idx[o / 64][o % 64] = v;
        }
    }
};
constexpr RecordLayout RECORD_LAYOUT;

// GCC 12 takes the deliberately undefined source registers inside the
// AVX-512 intrinsics for uninitialised variables.
#pragma GCC diagnostic push
#ifndef __clang__ // GCC only: clang has no such warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// AVX-512: the packets of a window are found with vector compares, packed
// together (compress), decoded eight at a time and written as records with
// byte permutes and masked stores.
template <bool Quad>
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi,bmi2,popcnt"))) size_t
runAvx512(const u8* block, size_t pos, size_t size, Tpx3RecordRun& run)
{
    const Tpx3RunTables& t = *run.tables;
    unsigned char* out = reinterpret_cast<unsigned char*>(run.out);
    u64 n = run.n;
    const u64 cap = run.cap;
    const __m512i nibble = _mm512_set1_epi32(0xF0);
    const __m512i pixel = _mm512_set1_epi32(0xB0);
    const __m512i low = _mm512_set1_epi32(0xFF);
    const __m512i tag44 = _mm512_set1_epi32(0x44);
    const __m512i tag55 = _mm512_set1_epi32(0x55);
    // Reverses all 8 bytes of a lane, not 4 as in runAvx2, because compress has already placed
    // both words of a packet side by side in one 64-bit lane.
    const __m512i bswap = _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, //
                                          8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, //
                                          8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, //
                                          8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i m16 = _mm512_set1_epi64(0xFFFF);
    const __m512i m14 = _mm512_set1_epi64(0x3FFF);
    const __m512i m10 = _mm512_set1_epi64(0x3FF);
    const __m512i m8 = _mm512_set1_epi64(0xFF);
    const __m512i m4 = _mm512_set1_epi64(0xF);
    const __m512i m3 = _mm512_set1_epi64(3);
    const __m512i m1 = _mm512_set1_epi64(1);
    const __m512i mFE = _mm512_set1_epi64(0xFE);
    const __m512i mFC = _mm512_set1_epi64(0xFC);
    const __m512i m1F = _mm512_set1_epi64(0x1F);
    const __m512i overflow = _mm512_set1_epi64(t.overflow);
    const __m512i chipIndex = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.chipIndex)));
    const __m512i lay0 = _mm512_load_si512(RECORD_LAYOUT.idx[0]);
    const __m512i lay1 = _mm512_load_si512(RECORD_LAYOUT.idx[1]);
    // Eight records of room are enough here, unlike in runAvx2, since the masked stores write
    // nothing past the last real record.
    while (pos + WINDOW_BYTES <= size && cap - n >= WINDOW_MAX_PACKETS) {
        _mm_prefetch(reinterpret_cast<const char*>(block + pos + PREFETCH_IN), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(out + n * sizeof(rv::_RawTpx3Pixel) + PREFETCH_OUT), _MM_HINT_ET0);
        const __m512i v = _mm512_loadu_si512(block + pos);
        const __mmask16 pixels = _mm512_cmpeq_epi32_mask(_mm512_and_si512(v, nibble), pixel);
        const __m512i l = _mm512_and_si512(v, low);
        const __mmask16 tags = _mm512_cmpeq_epi32_mask(l, tag44) | _mm512_cmpeq_epi32_mask(l, tag55);
        unsigned next;
        const u32 hits = windowStarts(static_cast<u32>(pixels | tags), next) & pixels;
        pos += next * TPX3_WORD_BYTES;
        const unsigned k = static_cast<unsigned>(__builtin_popcount(hits));
        // hits | hits << 1 selects both words of each pixel packet. As starts never overlap and
        // word 15 is never a start, compress yields whole packets, in stream order, in lanes 0 to
        // k - 1; the other lanes become zero.
        const __m512i w = _mm512_shuffle_epi8(_mm512_maskz_compress_epi32(static_cast<__mmask16>(hits | hits << 1), v), bswap);

        // From here the fields are those of runAvx2, but taken from whole 64-bit packets, so
        // nothing has to be joined across two words. A change to the record or packet layout must
        // be made in both loops.
        const __m512i addr = _mm512_and_si512(_mm512_srli_epi64(w, 44), m16);
        const __m512i x = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi64(addr, 8), mFE),
                                          _mm512_and_si512(_mm512_srli_epi64(addr, 2), m1));
        const __m512i y = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi64(addr, 1), mFC), _mm512_and_si512(addr, m3));
        __m512i index = _mm512_or_si512(x, _mm512_slli_epi64(y, 8));
        __m512i g = _mm512_and_si512(_mm512_srli_epi64(w, 30), m14);
        g = _mm512_xor_si512(g, _mm512_srli_epi64(g, 1));
        g = _mm512_xor_si512(g, _mm512_srli_epi64(g, 2));
        g = _mm512_xor_si512(g, _mm512_srli_epi64(g, 4));
        g = _mm512_xor_si512(g, _mm512_srli_epi64(g, 8));
        const __m512i totIdx = _mm512_and_si512(_mm512_srli_epi64(w, 20), m10);
        const __m512i tot =
            _mm512_and_si512(_mm512_cvtepu32_epi64(_mm512_i64gather_epi32(totIdx, LUT_TOT, 4)), m16);
        const __m512i shift = _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(x, t.colShift, 4));
        const __m512i ftoa = _mm512_and_si512(_mm512_add_epi64(shift, _mm512_and_si512(_mm512_srli_epi64(w, 16), m4)), m1F);
        __m512i toa;
        if (Quad) {
            index = _mm512_or_si512(index, _mm512_permutexvar_epi64(_mm512_and_si512(_mm512_srli_epi64(w, 14), m3), chipIndex));
            toa = _mm512_add_epi64(_mm512_slli_epi64(_mm512_and_si512(w, m14), 14), g);
        } else {
            toa = _mm512_add_epi64(_mm512_slli_epi64(_mm512_and_si512(w, m16), 14), g);
        }
        // lo is bytes 0-7 of the record: three of index, then the low five of the time. hi
        // supplies bytes 8-12, with the flags in its byte 3 and the upper tot bits in its byte 4.
        const __m512i lo = _mm512_or_si512(index, _mm512_slli_epi64(toa, 24));
        const __m512i flags = _mm512_or_si512(_mm512_or_si512(overflow, _mm512_slli_epi64(ftoa, 1)),
                                              _mm512_slli_epi64(_mm512_and_si512(tot, m3), 6));
        const __m512i hi = _mm512_or_si512(_mm512_slli_epi64(flags, 24),
                                           _mm512_slli_epi64(_mm512_and_si512(_mm512_srli_epi64(tot, 2), m8), 32));
        const unsigned bytes = 13 * k;
        unsigned char* dst = out + n * sizeof(rv::_RawTpx3Pixel);
        // _bzhi_u64 keeps the lowest bytes bits of the mask, and leaves it full from 64 up.
        // Example: k = 3 gives 39 bytes in the first store and none in the second; k = 8 gives 64
        // and 40.
        _mm512_mask_storeu_epi8(dst, _bzhi_u64(~0ull, bytes), _mm512_permutex2var_epi8(lo, lay0, hi));
        _mm512_mask_storeu_epi8(dst + 64, _bzhi_u64(~0ull, bytes > 64 ? bytes - 64 : 0),
                                _mm512_permutex2var_epi8(lo, lay1, hi));
        n += k;
    }
    run.n = n;
    return pos;
}

#pragma GCC diagnostic pop

// The chip layout is chosen once per run, so the loop itself carries no test for it. This wrapper
// also gives the template the plain signature of Tpx3RunDecoder.
size_t runAvx2Any(const u8* block, size_t pos, size_t size, Tpx3RecordRun& run)
{
    return run.tables->quad ? runAvx2<true>(block, pos, size, run) : runAvx2<false>(block, pos, size, run);
}

size_t runAvx512Any(const u8* block, size_t pos, size_t size, Tpx3RecordRun& run)
{
    return run.tables->quad ? runAvx512<true>(block, pos, size, run) : runAvx512<false>(block, pos, size, run);
}

bool tpx3RawDecoderSimdCpuHasAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"); }

// Every AVX-512 feature is asked for by name, because a CPU may have avx512f without the byte
// permutes (avx512vbmi) the record layout depends on.
bool cpuHasAvx512()
{
    return tpx3RawDecoderSimdCpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("bmi2");
}

// Shared by all threads. It holds either -1 or a path that tpx3SetDecodePath has found supported,
// so readers needn't check again.
std::atomic<int> gPath{-1}; // -1: the fastest

} // namespace

// The store offsets in runAvx2 and RECORD_LAYOUT have 13 written into them, so a change in the
// record's size must stop the build.
static_assert(sizeof(rv::_RawTpx3Pixel) == 13, "records of 13 bytes");

// Only bit 0 of the overflow value is kept; more would spill into the ftoa bits when it is OR-ed
// into the flags byte.
Tpx3RunTables::Tpx3RunTables(const Tpx3DecodeSetup& s) : quad(s.quad), overflow(static_cast<u8>(s.overflow & 1))
{
    // The loops gather four bytes per entry, so each shift needs a 32-bit slot of its own.
    for (unsigned x = 0; x < 256; ++x)
        colShift[x] = s.colShift[x];
    // Shifted in advance so that the loops can OR the chip straight above the 8 bits of x and 8
    // bits of y: chip 2 becomes 0x20000. Filled for one chip too, though only the four-chip loops
    // look it up.
    for (unsigned c = 0; c < 4; ++c)
        chipIndex[c] = static_cast<u64>(s.channelChip[c]) << 16;
}

bool tpx3DecodePathSupported(Tpx3DecodePath path)
{
    switch (path) {
    case TPX3_PATH_SCALAR:
        return true;
    case TPX3_PATH_AVX2:
        return tpx3RawDecoderSimdCpuHasAvx2();
    case TPX3_PATH_AVX512:
        return cpuHasAvx512();
    }
    // Reached for values outside the enum, which tpx3SetDecodePath therefore refuses.
    return false;
}

Tpx3DecodePath tpx3BestDecodePath()
{
    // The CPU is queried on the first call only; initialisation of a local static is thread-safe
    // in C++.
    static const Tpx3DecodePath best = cpuHasAvx512() ? TPX3_PATH_AVX512 : tpx3RawDecoderSimdCpuHasAvx2() ? TPX3_PATH_AVX2 : TPX3_PATH_SCALAR;
    return best;
}

Tpx3DecodePath tpx3DecodePath()
{
    // Relaxed order is enough, as the number stands alone and no other data is published with it.
    const int p = gPath.load(std::memory_order_relaxed);
    return p < 0 ? tpx3BestDecodePath() : static_cast<Tpx3DecodePath>(p);
}

bool tpx3SetDecodePath(Tpx3DecodePath path)
{
    if (!tpx3DecodePathSupported(path))
        return false;
    gPath.store(path, std::memory_order_relaxed);
    return true;
}

const char* tpx3DecodePathName(Tpx3DecodePath path)
{
    switch (path) {
    case TPX3_PATH_SCALAR:
        return "scalar";
    case TPX3_PATH_AVX2:
        return "avx2";
    case TPX3_PATH_AVX512:
        return "avx512";
    }
    return "?";
}

// The path is read at the time of the call, so a decoder already handed out stays the same after a
// later tpx3SetDecodePath. With null, Tpx3RecordSink::run returns the position unchanged and
// packets are stored one by one.
Tpx3RunDecoder tpx3RunDecoder()
{
    switch (tpx3DecodePath()) {
    case TPX3_PATH_AVX2:
        return runAvx2Any;
    case TPX3_PATH_AVX512:
        return runAvx512Any;
    default:
        return nullptr;
    }
}
