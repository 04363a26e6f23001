// Timepix3 pixel configuration: host byte to chip word, the column stream,
// the matrix-load payloads and the decoding of the read-back packets.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/Tpx3PixCfgStream.h"

namespace {

using Bytes = std::vector<u8>;

// The chip's read-back packet of pixel (x, y) holding the 6-bit word w,
// with a packet header nibble above the address.
Bytes readBackPacket(unsigned x, unsigned y, u8 w, u8 header = 0xB)
{
    const unsigned a = (x / 2) << 9 | (y / 4) << 3 | (x & 1) << 2 | (y & 3);
    return {static_cast<u8>(header << 4 | a >> 12), static_cast<u8>(a >> 4), static_cast<u8>((a & 0xF) << 4),
            static_cast<u8>(w >> 2), static_cast<u8>((w & 3) << 6), 0};
}

// The 6-bit word of pixel (x, y) read from the stream by its layout.
u8 streamWord(const Bytes& s, unsigned x, unsigned y)
{
    const size_t bit = 192 * 8 * x + 6 * (255 - y);
    u8 w = 0;
    for (size_t j = 0; j < 6; j++)
        w = static_cast<u8>(w << 1 | ((s[(bit + j) / 8] >> (7 - (bit + j) % 8)) & 1));
    return w;
}

TEST(Tpx3PixCfgStream, HostBytesBecomeChipWordsAndBack)
{
    struct Case {
        u8 host, word;
    } cases[] = {
        {0x1F, 0x1F}, // mask, adjustment 15, no test pulse
        {0x23, 0x31}, // mask, adjustment 1, test pulse
        {0x02, 0x10}, // adjustment 1 alone: the reversed nibble's top bit
        {0x10, 0x02}, // adjustment 8
        {0x20, 0x20},
        {0x00, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.word, tpx3PixCfgWord(c.host)) << int(c.host);
        EXPECT_EQ(c.host, tpx3PixCfgHost(c.word)) << int(c.word);
    }
    // bits 6-7 carry nothing
    EXPECT_EQ(tpx3PixCfgWord(0x1F), tpx3PixCfgWord(0xDF));
}

TEST(Tpx3PixCfgStream, StreamGoesByColumnFromTheTopRow)
{
    Bytes cfg(TPX3_PIXCFG_BYTES, 0), s(TPX3_PIXCFG_STREAM_BYTES, 0xAA);
    cfg[0 + 256 * 255] = 0x1F;  // first word of column 0
    cfg[1 + 256 * 252] = 0x23;  // fourth word of column 1's first group
    cfg[255 + 256 * 0] = 0x21;  // last word of the stream
    tpx3PixCfgToStream(cfg.data(), s.data());
    EXPECT_EQ(0x7C, s[0]);
    EXPECT_EQ(0x00, s[1]);
    EXPECT_EQ(0x00, s[192]);
    EXPECT_EQ(0x31, s[194]);
    EXPECT_EQ(0x21, s[TPX3_PIXCFG_STREAM_BYTES - 1]);
    size_t nonZero = 0;
    for (u8 b : s)
        nonZero += b != 0;
    EXPECT_EQ(3u, nonZero);
}

TEST(Tpx3PixCfgStream, LoadPayloadSelectsFourColumns)
{
    Bytes s(TPX3_PIXCFG_STREAM_BYTES);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<u8>(i * 7 + i / 256);
    struct Case {
        unsigned first;
        size_t maskByte;
        u8 maskValue;
    } cases[] = {{0, 31, 0xF0}, {4, 31, 0x0F}, {8, 30, 0xF0}, {252, 0, 0x0F}};
    for (const Case& c : cases) {
        Bytes p(TPX3_PIXCFG_LOAD_BYTES, 0);
        tpx3PixCfgLoadPayload(s.data(), c.first, p.data());
        for (size_t i = 0; i < 32; i++)
            EXPECT_EQ(i == c.maskByte ? c.maskValue : 0xFF, p[i]) << c.first << " mask byte " << i;
        EXPECT_TRUE(std::equal(p.begin() + 32, p.end(), s.begin() + 192 * c.first)) << c.first;
    }
}

TEST(Tpx3PixCfgStream, RoundTripThroughReadBackPackets)
{
    std::mt19937 rng(7);
    Bytes cfg(TPX3_PIXCFG_BYTES), s(TPX3_PIXCFG_STREAM_BYTES);
    for (u8& b : cfg)
        b = static_cast<u8>(rng());
    tpx3PixCfgToStream(cfg.data(), s.data());
    Bytes packets;
    const Bytes ack = {0x71, 0xA0, 0, 0, 0, 0};
    packets.insert(packets.end(), ack.begin(), ack.end());
    for (unsigned y = 0; y < 256; y++)
        for (unsigned x = 0; x < 256; x++) {
            Bytes p = readBackPacket(x, y, streamWord(s, x, y));
            packets.insert(packets.end(), p.begin(), p.end());
        }
    packets.insert(packets.end(), ack.begin(), ack.end());
    Bytes back(TPX3_PIXCFG_BYTES, 0xFF);
    tpx3StreamToPixCfg(packets.data(), packets.size(), back.data());
    for (size_t i = 0; i < cfg.size(); i++)
        ASSERT_EQ(cfg[i] & 0x3F, back[i]) << "pixel " << i;
}

TEST(Tpx3PixCfgStream, ReadBackKeepsMissingPixelsAndStaysInTheMatrix)
{
    Bytes cfg(TPX3_PIXCFG_BYTES, 0x55);
    Bytes data;
    for (const Bytes& p : {readBackPacket(255, 255, 0x3F, 0xF), readBackPacket(254, 3, 0x01, 0xA),
                           Bytes{0x71, 0x90, 0, 0, 0, 0}})
        data.insert(data.end(), p.begin(), p.end());
    Bytes partial = readBackPacket(0, 0, 0x3F);
    data.insert(data.end(), partial.begin(), partial.begin() + 5); // cut short: ignored
    tpx3StreamToPixCfg(data.data(), data.size(), cfg.data());
    EXPECT_EQ(0x3F, cfg[255 + 256 * 255]);
    EXPECT_EQ(0x01, cfg[254 + 256 * 3]);
    EXPECT_EQ(0x55, cfg[0]);
    size_t changed = 0;
    for (u8 b : cfg)
        changed += b != 0x55;
    EXPECT_EQ(2u, changed);
    EXPECT_EQ(255u + 256 * 255, tpx3PacketPixelIndex(readBackPacket(255, 255, 0, 0xF).data()));
}

} // namespace
