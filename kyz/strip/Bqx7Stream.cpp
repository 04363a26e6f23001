#include "strip/Bqx7Stream.h"

#include "codecs/Mpx2Stream.h"
#include "strip/Bqx7Dev.h"

#include <cstring>

namespace HwKyz {

namespace {
const size_t CHIP_PIXELS = 65536;
const size_t ROW_BYTES = 448;
const size_t ROW_HEADER = 8;

u32 bigEndian32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

// All seven channels of `count` groups in one pass: outs[c][i] = byte 1 + c of group i.
void deinterleave(const u8* groups, size_t count, u8* const outs[BQX7_CHANNELS])
{
    u8* o0 = outs[0];
    u8* o1 = outs[1];
    u8* o2 = outs[2];
    u8* o3 = outs[3];
    u8* o4 = outs[4];
    u8* o5 = outs[5];
    u8* o6 = outs[6];
    for (size_t i = 0; i < count; i++) {
        const u8* g = groups + 8 * i;
        o0[i] = g[1];
        o1[i] = g[2];
        o2[i] = g[3];
        o3[i] = g[4];
        o4[i] = g[5];
        o5[i] = g[6];
        o6[i] = g[7];
    }
}

void decodeChip(const u8* chipStream, u16* out, bool convert, bool interpolate)
{
    std::memset(out, 0, CHIP_PIXELS * sizeof(u16));
    deserializeMpx2(chipStream, BQX7_CHIP_STREAM, out, CHIP_PIXELS, true);
    if (convert) {
        convertCountsMpx2(out, CHIP_PIXELS, true);
        if (interpolate)
            interpolateInvalidPixels(out, CHIP_PIXELS);
    }
}
} // namespace

void bqx7SeparateChannel(const u8* groups, size_t count, int channel, u8* out)
{
    for (size_t i = 0; i < count; i++)
        out[i] = groups[8 * i + 1 + size_t(channel)];
}

double bqx7DecodeFrame(const u8* stream, size_t size, u32 channelMask, u16* out, bool convert, u8* scratch)
{
    if (!stream || size < BQX7_FRAME_STREAM)
        return 0.0;
    if (out) {
        u8* outs[BQX7_CHANNELS];
        for (int c = 0; c < BQX7_CHANNELS; c++)
            outs[c] = scratch + size_t(c) * BQX7_CHIP_STREAM;
        deinterleave(stream, BQX7_CHIP_STREAM, outs);
        size_t k = 0;
        for (int c = 0; c < BQX7_CHANNELS; c++)
            if (channelMask >> c & 1)
                decodeChip(outs[c], out + CHIP_PIXELS * k++, convert, false);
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
        double t = bigEndian32(stream + r * BQX7_TDI_ROW + ROW_HEADER + 8 * ROW_BYTES) / BQX7_TICKS_PER_S;
        if (rowTimes)
            rowTimes[r] = t;
        sum += t;
    }
    if (!out)
        return sum;
    u8* outs[BQX7_CHANNELS];
    for (size_t r = 0; r < 256; r++) {
        for (int c = 0; c < BQX7_CHANNELS; c++)
            outs[c] = scratch + size_t(c) * BQX7_CHIP_STREAM + 1 + ROW_BYTES * r;
        deinterleave(stream + r * BQX7_TDI_ROW + ROW_HEADER, ROW_BYTES, outs);
    }
    size_t k = 0;
    for (int c = 0; c < BQX7_CHANNELS; c++) {
        if (!(channelMask >> c & 1))
            continue;
        u8* chip = scratch + size_t(c) * BQX7_CHIP_STREAM;
        chip[0] = 0;
        std::memset(chip + 1 + 256 * ROW_BYTES, 0, BQX7_CHIP_STREAM - 1 - 256 * ROW_BYTES);
        decodeChip(chip, out + CHIP_PIXELS * k++, convert, true);
    }
    return sum;
}

size_t interpolateInvalidPixels(u16* pixels, size_t count)
{
    for (size_t i = 0; i < count && i < CHIP_PIXELS; i++) {
        if (pixels[i] != MPX2_INVALID_COUNT)
            continue;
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
    return count;
}

} // namespace HwKyz
