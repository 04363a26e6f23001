// Timepix2 counter stream codec and counter decoding tables.
//
// The plane stream of one chip for a depth of n bits is 256 rows of n x 32
// bytes; in a row, plane q carries bit n - 1 - q of every pixel, and plane
// byte j, bit 7 - m carries column 255 - (8j + m). The matrix is 65,536 u16
// values, row-major.
#ifndef RV_TPX2STREAM_H
#define RV_TPX2STREAM_H

#include <cstddef>

#include "rv/rvtypes.h"

const size_t TPX2_PIXELS = 65536;
const size_t TPX2_MAX_BITS = 16;

// Counter state to count, for the 10-bit and the 4-bit counter (1024 and
// 16 entries).
extern const u32* const TPX2_10BIT_LUT;
extern const u32* const TPX2_4BIT_LUT;

// Stream bytes of one chip at a depth of `bits`: bits x 8,192.
inline size_t tpx2StreamSize(size_t bits) { return bits * 8192; }

// When decode is true, sets all 65,536 pixels from the bit planes of the
// stream; when false, does nothing. 0; -1005 for a depth outside 1-16;
// -1004 (nothing written) when the stream holds fewer than bits x 8,192
// bytes or the output fewer than 65,536 values.
int deserializeTpx2(const u8* stream, size_t size, u16* pixels, size_t count, size_t bits, bool decode);
// Whether the decoder may use AVX-512 where the processor has it (the
// default); returns the previous setting. The results are the same either
// way: tests use it to run the portable path too.
bool tpx2AllowAvx512(bool allow);
// ORs the low `bits` bits of 65,536 values into the bit planes of the
// (zeroed) output. 0; -1005 for a depth outside 1-16; -1004 (nothing
// written) when count is below 65,536 or outSize below bits x 8,192.
int serializeTpx2(const u16* pixels, size_t count, u8* out, size_t outSize, size_t bits);
// Replaces each value by its count: TPX2_10BIT_LUT for 10 bits, else
// TPX2_4BIT_LUT. A value outside the table becomes 0xFFFF; returns their number.
int derandomizeTpx2(u16* values, size_t count, size_t bits);

#endif
