/*
 * Turns interleaved readout streams of the seven-channel strip into 16-bit pixel frames and times
 * in seconds. Both frame decoders first split the byte groups into one serial stream per channel
 * in the caller's scratch buffer, then decode the channels set in the mask, packed one after
 * another in the output. A normal frame already carries complete chip streams, while a TDI frame
 * is reassembled row by row and, when counts are converted, has its invalid pixels filled in.
 * Nothing is kept between calls, so concurrent calls need only separate scratch and output
 * buffers.
 */
#include "strip/Bqx7Stream.h"

#include "codecs/Mpx2Stream.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace HwKyz {

namespace {
const size_t BQX7_STREAM_CHIP_PIXELS = 65536;
// One row of one chip: 448 bytes are 3584 bits, or 14 bits for each of 256 pixels.
const size_t ROW_BYTES = 448;
const size_t ROW_HEADER = 8;

// Each byte is widened before its shift, so a top byte of 128 or more does not overflow a signed
// int. Bytes 06 02 16 00 give 100800000 ticks, exactly one second.
u32 bigEndian32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

// All seven channels of `count` groups in one pass: outs[c][i] = byte 1 + c of group i.
void deinterleave(const u8* groups, size_t count, u8* const outs[BQX7_CHANNELS])
{
    size_t i = 0;
#ifdef __SSE2__
    // eight groups at a time: an 8 x 8 byte transpose gives eight bytes of
    // each channel
    for (; i + 8 <= count; i += 8) {
        // Eight groups fill 64 bytes, loaded unaligned because rows start at arbitrary stream
        // offsets. Three rounds of unpacking, by 1, 2 and 4 bytes, bring equal byte positions
        // together.
        const u8* g = groups + 8 * i;
        __m128i r01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g));
        __m128i r23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 16));
        __m128i r45 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 32));
        __m128i r67 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 48));
        __m128i t0 = _mm_unpacklo_epi8(r01, _mm_srli_si128(r01, 8));
        __m128i t1 = _mm_unpacklo_epi8(r23, _mm_srli_si128(r23, 8));
        __m128i t2 = _mm_unpacklo_epi8(r45, _mm_srli_si128(r45, 8));
        __m128i t3 = _mm_unpacklo_epi8(r67, _mm_srli_si128(r67, 8));
        __m128i u0 = _mm_unpacklo_epi16(t0, t1);
        __m128i u1 = _mm_unpackhi_epi16(t0, t1);
        __m128i u2 = _mm_unpacklo_epi16(t2, t3);
        __m128i u3 = _mm_unpackhi_epi16(t2, t3);
        __m128i v0 = _mm_unpacklo_epi32(u0, u2); // bytes 0, 1 of the eight groups
        __m128i v1 = _mm_unpackhi_epi32(u0, u2); // bytes 2, 3
        __m128i v2 = _mm_unpacklo_epi32(u1, u3); // bytes 4, 5
        __m128i v3 = _mm_unpackhi_epi32(u1, u3); // bytes 6, 7
        // The low half of v0 holds byte 0 of each group, which carries no data, so channel 0 comes
        // from the high half. Each store writes exactly eight bytes and stays within count.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[0] + i), _mm_srli_si128(v0, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[1] + i), v1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[2] + i), _mm_srli_si128(v1, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[3] + i), v2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[4] + i), _mm_srli_si128(v2, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[5] + i), v3);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[6] + i), _mm_srli_si128(v3, 8));
    }
#endif
    // Handles the remainder, or everything without SSE2. A chip stream of 114721 groups leaves one
    // group here; a 448-byte row leaves none.
    for (; i < count; i++) {
        const u8* g = groups + 8 * i;
        for (int c = 0; c < BQX7_CHANNELS; c++)
            outs[c][i] = g[1 + c];
    }
}

void decodeChip(const u8* chipStream, u16* out, bool convert, bool interpolate)
{
    std::memset(out, 0, BQX7_STREAM_CHIP_PIXELS * sizeof(u16));
    deserializeMpx2(chipStream, BQX7_CHIP_STREAM, out, BQX7_STREAM_CHIP_PIXELS, true);
    if (convert) {
        // Interpolation has to follow conversion, because the invalid marker is a count value, not
        // a raw counter state. Without conversion the interpolate flag has no effect.
        convertCountsMpx2(out, BQX7_STREAM_CHIP_PIXELS, true);
        if (interpolate)
            interpolateInvalidPixels(out, BQX7_STREAM_CHIP_PIXELS);
    }
}
} // namespace

// channel must be 0 to 6 and is not checked. For channel 2, output byte 3 comes from groups[27].
void bqx7SeparateChannel(const u8* groups, size_t count, int channel, u8* out)
{
    for (size_t i = 0; i < count; i++)
        out[i] = groups[8 * i + 1 + size_t(channel)];
}

double bqx7DecodeFrame(const u8* stream, size_t size, u32 channelMask, u16* out, bool convert, u8* scratch)
{
    if (!stream || size < BQX7_FRAME_STREAM)
        return 0.0;
    // With a null out only the exposure time is read and scratch is not touched. Otherwise scratch
    // must cover all seven channels, whatever the mask.
    if (out) {
        u8* outs[BQX7_CHANNELS];
        for (int c = 0; c < BQX7_CHANNELS; c++)
            outs[c] = scratch + size_t(c) * BQX7_CHIP_STREAM;
        deinterleave(stream, BQX7_CHIP_STREAM, outs);
        size_t k = 0;
        for (int c = 0; c < BQX7_CHANNELS; c++)
            if (channelMask >> c & 1)
                decodeChip(outs[c], out + BQX7_STREAM_CHIP_PIXELS * k++, convert, false);
    }
    return bigEndian32(stream + BQX7_CHIP_STREAM * 8) / BQX7_TICKS_PER_S;
}

double bqx7DecodeTdiFrame(const u8* stream, size_t size, u32 channelMask, u16* out, bool convert, double* rowTimes,
                          u8* scratch)
{
    if (!stream || size < BQX7_TDI_FRAME)
        return 0.0;
    double sum = 0.0;
    for (size_t r = 0; r < 256; r++) {
        // The time follows the header and 3584 data bytes, so row 1 has it at byte 3596 + 3592 =
        // 7188.
        double t = bigEndian32(stream + r * BQX7_TDI_ROW + ROW_HEADER + 8 * ROW_BYTES) / BQX7_TICKS_PER_S;
        if (rowTimes)
            rowTimes[r] = t;
        sum += t;
    }
    if (!out)
        return sum;
    u8* outs[BQX7_CHANNELS];
    for (size_t r = 0; r < 256; r++) {
        // Row r goes where a normal chip stream would have it, after one leading byte, so
        // decodeChip can serve both formats.
        for (int c = 0; c < BQX7_CHANNELS; c++)
            outs[c] = scratch + size_t(c) * BQX7_CHIP_STREAM + 1 + ROW_BYTES * r;
        deinterleave(stream + r * BQX7_TDI_ROW + ROW_HEADER, ROW_BYTES, outs);
    }
    size_t k = 0;
    for (int c = 0; c < BQX7_CHANNELS; c++) {
        if (!(channelMask >> c & 1))
            continue;
        u8* chip = scratch + size_t(c) * BQX7_CHIP_STREAM;
        // TDI rows supply neither the leading byte nor the last 32 bytes of a chip stream;
        // clearing them keeps old scratch contents out of the decoder.
        chip[0] = 0;
        std::memset(chip + 1 + 256 * ROW_BYTES, 0, BQX7_CHIP_STREAM - 1 - 256 * ROW_BYTES);
        decodeChip(chip, out + BQX7_STREAM_CHIP_PIXELS * k++, convert, true);
    }
    return sum;
}

namespace {
// Averages the two to four direct neighbours inside the chip, so n is never zero. Neighbours 10,
// 11, 13 and 13 give 11.75, stored as 12.
void interpolatePixel(u16* pixels, size_t i)
{
    size_t row = i >> 8, col = i & 255;
    float sum = 0.0f;
    int n = 0;
    if (col > 0) {
        sum += pixels[i - 1];
        n++;
    }
    if (col < 255) {
        sum += pixels[i + 1];
        n++;
    }
    if (row > 0) {
        sum += pixels[i - 256];
        n++;
    }
    if (row < 255) {
        sum += pixels[i + 256];
        n++;
    }
    pixels[i] = u16(sum / float(n) + 0.5f);
}
} // namespace

// count limits which pixels are examined, but neighbours are read up to a row further, so the
// buffer must hold a whole chip.
size_t interpolateInvalidPixels(u16* pixels, size_t count)
{
    const size_t n = count < BQX7_STREAM_CHIP_PIXELS ? count : BQX7_STREAM_CHIP_PIXELS;
    size_t i = 0;
#ifdef __SSE2__
    // most pixels are valid: look at eight at a time, and at each one only
    // where the eight hold an invalid pixel (in increasing order as before)
    const __m128i invalid = _mm_set1_epi16(short(MPX2_INVALID_COUNT));
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, invalid)) == 0)
            continue;
        for (size_t k = i; k < i + 8; k++)
            if (pixels[k] == MPX2_INVALID_COUNT)
                interpolatePixel(pixels, k);
    }
#endif
    for (; i < n; i++)
        if (pixels[i] == MPX2_INVALID_COUNT)
            interpolatePixel(pixels, i);
    return count;
}

} // namespace HwKyz
