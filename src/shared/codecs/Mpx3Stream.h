// Medipix3 counter stream codec, counter conversion tables and DAC stream.
//
// A chip's counters leave it row by row, one bit plane per counter bit (the
// most significant plane first), the columns read 8 per byte, most
// significant bit first, from the highest column read downwards. Several
// channels may be read at once with their bytes interleaved: byte i of
// channel k is byte k + i x channels of the stream.
#ifndef RV_MPX3STREAM_H
#define RV_MPX3STREAM_H

#include <cstddef>

#include "codecs/OMR.h"
#include "rv/rvtypes.h"

// Bit widths of the 27 Medipix3 DACs, in the order of the host's Medipix3 DAC table.
extern const u8 MPX3RX_DACS_DEPTH[27];
// Sense-output code of each DAC.
extern const u8 MPX3RX_DACS_SENSE[32];

const size_t MPX3_DAC_COUNT = 27;          // DACs per chip

// The largest value DAC i (of MPX3_DAC_COUNT) holds.
inline unsigned mpx3DacMaxValue(size_t i) { return (1u << MPX3RX_DACS_DEPTH[i % MPX3_DAC_COUNT]) - 1; }
// The first of `count` values (chip after chip) past its DAC's bits; count
// when none is.
inline size_t mpx3DacPastItsBits(const u16* dacs, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (dacs[i] > mpx3DacMaxValue(i))
            return i;
    return count;
}
const size_t MPX3_DAC_STREAM_CHIP = 39;    // DAC stream bytes per chip
const size_t MPX3_MATRIX_BYTES = 98304;    // full chip, 12 planes: 256 x 12 x 32

// Bytes of a stream that deserializeMpx3MultiChannel reads with these
// settings: rows x planes x columns / 8 per channel, times channels.
size_t mpx3StreamSize(size_t bits, u8 rowBlockSelect, u8 rowBlock, u8 columnWidth, int channels);
size_t mpx3StreamSize(const OMR& omr, int channels);

// Decodes the stream of `channels` interleaved channels; channel k fills the
// chip k x stride + offset, whose pixels start at (k x stride + offset) x 65,536.
// Plane p sets bit p (low) or bit p + 16 (high counter); bits 24 reads 12
// planes into bit p (low) or p + 12 (high half). Bits are only ORed in.
// Returns 0.
int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                                u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low, int channels,
                                u32 stride, u32 offset);
// Whether the decoder may use the 32-byte stores of AVX2 where the processor
// has them (the default); returns the previous setting. The results are the
// same either way: tests use it to run the portable path too.
bool mpx3AllowWideStores(bool allow);
// The same with the depth and the row and column fields of an OMR value.
int deserializeMpx3MultiChannel(const u8* stream, u32* pixels, OMR omr, bool low, int channels, int stride,
                                int offset);
// One channel, stride 1, offset 0.
int deserializeMpx3(const u8* stream, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                    u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low);
// The same from a stream of streamSize bytes: -1, with nothing decoded, when
// it is shorter than the read.
int deserializeMpx3(const u8* stream, size_t streamSize, u32* pixels, size_t bits, u8 rowBlockSelect, u8 rowBlock,
                    u8 columnBlockSelect, u8 columnBlock, u8 columnWidth, bool low);

// Encodes one chip: 256 rows (with swapHalves, output row r comes from row
// r + 128 below 128 and r - 128 above), 12 planes from bit 11 (or bit 27
// when low is false) down, 32 bytes per plane, column 255 first. Stops
// before a plane that would pass outSize bytes.
void serializeMpx3(const u32* pixels, size_t count, u8* out, size_t outSize, bool low, bool swapHalves);

// Count-to-state and state-to-count tables of the 6-bit (64 entries each)
// and the 12-bit (4096 entries each) counter shift register.
void generate6BitMpx3RxTable(u16* countToState, u16* stateToCount);
void generate12BitMpx3RxTable(u16* countToState, u16* stateToCount);

// Converts counters in place (toCount: states to counts). bits 24 converts
// the whole value as two 12-bit halves; otherwise the high counter (bits
// 16-31) or the low counter (bits 0-11, only for 6 and 12 bits). Values out
// of a table's range become 0xFFFFFFFF; returns their number.
int convertCountsMpx3(u32* values, size_t count, u8 bits, bool lowCounter, bool toCount);

// DAC stream of count / 27 chips, 39 bytes each: 0x00 0xA0 0x00, then the
// chip's DACs from DAC 26 down to DAC 0, each in its MPX3RX_DACS_DEPTH width,
// most significant bit first.
void fillMpx3DacStream(const u16* dacs, size_t count, u8* out);

#endif
