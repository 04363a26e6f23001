// Medipix2/Timepix matrix stream codec: a matrix of 16-bit pixel values to
// the chip's bit-plane stream and back, in the serial and the parallel
// readout form, and the conversion between the chip's pseudo-random 14-bit
// counter states and counts.
//
// One chip block holds 256 rows of 448 bytes (14 planes of 32 bytes, the
// plane of pixel bit 13 first). Serial form: plane byte j, bit 7 - m is
// column 255 - (8j + m); the block ends with 32 bytes of zero (114,720 bytes)
// and a chain stream starts with one 0xFF byte. Parallel form: column
// 64a + 8b + c is bit b of plane byte 4 (7 - c) + a; 114,688 bytes per chip.
#ifndef RV_MPX2STREAM_H
#define RV_MPX2STREAM_H

#include <cstddef>

#include "rv/rvtypes.h"

const size_t MPX2_PIXELS = 65536;              // pixels of one chip
const size_t MPX2_ROW_BYTES = 448;             // 14 planes of 32 bytes
const size_t MPX2_MATRIX_BYTES = 114688;       // 256 rows
const size_t MPX2_SERIAL_BLOCK = 114720;       // serial chip block (rows + 32 zero bytes)
const size_t MPX2_SERIAL_CHIP_BYTES = 114721;  // serial block + the chip's leading byte
const u16 MPX2_INVALID_COUNT = 11811;          // decoded count of an invalid pixel

// Writes the stream of pixelCount / 65536 chips: serial form 0xFF and one
// serial block per chip, parallel form one parallel block per chip.
// 0, or -1004 (nothing written) when outSize is below the stream's size
// (1 + chips x 114,720 serial, chips x 114,688 parallel).
int serializeMpx2(const u16* pixels, size_t pixelCount, u8* out, size_t outSize, bool serial);
// One serial block of 114,720 bytes (zeroed, then the pixel bits set).
void serializeSingleMpx2(const u16* pixels, u8* out);
// One parallel block of 114,688 bytes.
void serializeSingleMpx2Parallel(const u16* pixels, u8* out);

// Decodes size / 114,721 chips. Serial form: skips one leading byte per
// chip, then one serial block per chip; the values are added to the output,
// which the caller zeroes. Parallel form: one block per chip at steps of
// 114,720 bytes from the first byte; every pixel is set. 0, or -1004
// (nothing decoded) when pixelCount is below chips x 65,536.
int deserializeMpx2(const u8* stream, size_t size, u16* pixels, size_t pixelCount, bool serial);
// Serial block to one matrix, adding each pixel's value to the output.
void deserializeSingleMpx2Fast(const u8* block, u16* pixels);
// Serial block to one matrix, setting every pixel; returns 256 (rows).
int deserializeSingleMpx2(const u8* block, u16* pixels);
// Parallel block to one matrix, setting every pixel.
void deserializeSingleMpx2Parallel(const u8* block, u16* pixels);

// Decodes a serial stream of size / 114,721 chips straight to pixel values
// in one pass: the counts (toCount) or the counter states, every pixel of
// those chips set. The result equals deserializeMpx2 (serial, into zeroed
// output) followed, for counts, by convertCountsMpx2. 0, or -1004 (nothing
// decoded) when pixelCount is below chips x 65,536.
int deserializeMpx2Counts(const u8* stream, size_t size, u16* pixels, size_t pixelCount, bool toCount);
// Whether deserializeMpx2Counts and convertCountsMpx2 may use AVX-512 where
// the processor has it (the default); returns the previous setting. The results are the same
// either way: tests use it to run the portable path too.
bool mpx2AllowAvx512(bool allow);

// Converts in place between counter states and counts (toCount: states to
// counts). Values above 0x3FFF become 11811 and are counted in the result;
// states the counter never passes, and counts from 11,811 to 16,382, become
// 11811 without being counted.
int convertCountsMpx2(u16* values, size_t count, bool toCount);

#endif
