// Timepix3 pixel configuration: the host's one byte per pixel and the chip's
// configuration stream.
//
// Host byte (index x + 256 y): bit 0 the mask, bits 1-4 the threshold
// adjustment (bit 1 lowest), bit 5 the test-pulse enable, bits 6-7 unused.
// Chip word, 6 bits sent most significant first: test pulse, then the four
// adjustment bits lowest first, then the mask.
// Stream: 49,152 bytes, 192 per column (column x at 192 x); within a column
// groups of four rows from the top (y, y-1, y-2, y-3 for y = 255, 251, ...,
// 3), each group three bytes holding the four words in that order, the first
// in the top bits of the first byte.
#ifndef RV_TPX3PIXCFGSTREAM_H
#define RV_TPX3PIXCFGSTREAM_H

#include <cstddef>

#include "rv/rvtypes.h"

const size_t TPX3_PIXCFG_BYTES = 65536;
const size_t TPX3_PIXCFG_STREAM_BYTES = 49152;
const size_t TPX3_PIXCFG_COLUMN_BYTES = 192;
// One matrix-load command: the 32-byte column mask and four columns.
const size_t TPX3_PIXCFG_LOAD_COLUMNS = 4;
const size_t TPX3_PIXCFG_LOAD_BYTES = 32 + TPX3_PIXCFG_LOAD_COLUMNS * TPX3_PIXCFG_COLUMN_BYTES;

// The 6-bit chip word of a host byte, and back.
u8 tpx3PixCfgWord(u8 host);
u8 tpx3PixCfgHost(u8 word);

// Encodes 65,536 host bytes into the 49,152-byte stream.
void tpx3PixCfgToStream(const u8* cfg, u8* stream);

// The payload that loads columns first to first + 3 (first a multiple of 4
// below 256): 32 mask bytes, 0xFF but for the cleared bits of the loaded
// columns (column c: byte 31 - c / 8, bit c % 8), then their 768 stream bytes.
void tpx3PixCfgLoadPayload(const u8* stream, unsigned first, u8* payload);

// Matrix index (x + 256 y) of a chip pixel packet. The address takes 16 bits
// of bytes 0-2; the packet header nibble above them is not part of it.
inline unsigned tpx3PacketPixelIndex(const u8* packet)
{
    const unsigned a = (static_cast<unsigned>(packet[0]) << 12 | static_cast<unsigned>(packet[1]) << 4 |
                        packet[2] >> 4) & 0xFFFFu;
    const unsigned x = (a >> 9) * 2 + ((a & 7) >> 2);
    const unsigned y = ((a >> 3) & 0x3F) * 4 + (a & 3);
    return x + 256 * y;
}

// Decodes the 6-byte read-back packets of the matrix (those starting with
// 0x71 are skipped; a trailing partial packet is ignored) into the host
// bytes; pixels without a packet keep their bytes.
void tpx3StreamToPixCfg(const u8* data, size_t length, u8* cfg);

#endif // RV_TPX3PIXCFGSTREAM_H
