// Row stream codec of the tiled Medipix3 detector.
//
// The board delivers every pixel's counter as a little-endian u16 word:
// for matrix row r from 0 to 255, for chip k from 0 to 4, 256 words
// (columns 0 to 255). Chips enabled in the chip mask are placed one after
// another in 32-bit pixel buffers, 65,536 pixels each, in the order of their
// chip numbers; a disabled chip's words are skipped and take no place. The
// second row of chips starts 5 x 65,536 pixels after the first.
//
// A TDI stream is 256 records, one per matrix row: a 4-word header, then that
// matrix row's five slots of 256 words of the first row of chips and, when
// two rows are read, of the second; with both counters each record is
// followed by a second one carrying the high counter.
#ifndef RV_TILEDROWSTREAM_H
#define RV_TILEDROWSTREAM_H

#include <cstddef>

#include "rv/rvtypes.h"

const size_t TILED_ROW_CHIPS = 5;                 // chips in a row of chips
const size_t TILED_ROW_BYTES = 655360;            // one row of chips, one counter
const size_t TILED_TDI_ROW_WORDS = 4 + 5 * 256;   // header and words of one TDI record of one row of chips

// Bytes that convertMatrixStream reads for this layout (without the
// trailing headers the board may add).
size_t matrixStreamSize(size_t rows, bool single, bool tdi);
// Pixels that convertMatrixStream writes for these masks: the places of
// row 0, or 5 x 65,536 plus the places of row 1 when two rows are read.
size_t matrixStreamPixels(size_t chipMasks, size_t rows, bool tdi);

// One row of chips, one counter: chipMask bits 0-4 select the chips; low
// writes the word, else the word shifted left by 12 (bits 24) or 16 is ORed in.
void deserializeStream(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool low);
// One row of chips in the time-delayed-integration form: each matrix row
// starts with a 4-word header; with both counters (single false) it is
// followed by a second header and the high counter's words, and the pixel
// becomes (high << shift) | low. rowTimes is not written.
void deserializeStreamTDI(const u8* stream, u32* pixels, size_t chipMask, size_t bits, bool single,
                          double* rowTimes);
// A whole burst or TDI stream: chipMasks bits 0-7 hold row 0's mask, bits 8
// and up row 1's; rows is 1 or 2.
// `size` is the capacity of pixels in values. 0, or -1004 (nothing written)
// when it is below matrixStreamPixels.
int convertMatrixStream(const u8* stream, u32* pixels, size_t size, size_t chipMasks, size_t bits, size_t rows,
                        bool single, bool tdi, double* rowTimes);

#endif
