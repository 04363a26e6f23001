/*
 * Translates the pixel configuration between row-major host bytes and the chip's column-wise 6-bit
 * words. The stream must be complete before tpx3PixCfgLoadPayload cuts its columns from it.
 */
#include "codecs/Tpx3PixCfgStream.h"

#include "runtime/StrUtils.h"

#include <cstring>

u8 tpx3PixCfgWord(u8 host)
{
    // Bits 6-7 are dropped; host 0x02, the lowest adjustment bit, becomes word 0x10.
    return static_cast<u8>((host & 0x20) | reverse((host >> 1) & 0x0F) << 1 | (host & 1));
}

u8 tpx3PixCfgHost(u8 word)
{
    return static_cast<u8>((word & 1) | reverse((word >> 1) & 0x0F) << 1 | (word & 0x20));
}

void tpx3PixCfgToStream(const u8* cfg, u8* stream)
{
    size_t at = 0;
    for (unsigned x = 0; x < 256; x++) {
        for (int y = 255; y >= 3; y -= 4) {
            u32 bits = 0;
            // Four words fill 24 bits, the topmost row ending in bits 18-23.
            for (int k = 0; k < 4; k++)
                bits = bits << 6 | tpx3PixCfgWord(cfg[static_cast<unsigned>(y - k) * 256 + x]);
            stream[at++] = static_cast<u8>(bits >> 16);
            stream[at++] = static_cast<u8>(bits >> 8);
            stream[at++] = static_cast<u8>(bits);
        }
    }
}

void tpx3PixCfgLoadPayload(const u8* stream, unsigned first, u8* payload)
{
    std::memset(payload, 0xFF, 32);
    // For first = 4 this clears bits 4-7 of byte 31, leaving 0x0F.
    for (unsigned c = first; c < first + TPX3_PIXCFG_LOAD_COLUMNS && c < 256; c++)
        payload[31 - c / 8] &= static_cast<u8>(~(1u << (c % 8)));
    std::memcpy(payload + 32, stream + TPX3_PIXCFG_COLUMN_BYTES * first,
                TPX3_PIXCFG_LOAD_COLUMNS * TPX3_PIXCFG_COLUMN_BYTES);
}

void tpx3StreamToPixCfg(const u8* data, size_t length, u8* cfg)
{
    for (size_t i = 0; i + 6 <= length; i += 6) {
        const u8* p = data + i;
        if (p[0] == 0x71)
            continue;
        // The word straddles two bytes: four bits from byte 3, two from byte 4.
        const u8 word = static_cast<u8>((p[3] & 0x0F) << 2 | p[4] >> 6);
        cfg[tpx3PacketPixelIndex(p)] = tpx3PixCfgHost(word);
    }
}
