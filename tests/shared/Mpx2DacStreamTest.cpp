// Medipix2 and Timepix DAC streams, their read-back, bit helpers and chip IDs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/Mpx2DacStream.h"

TEST(Mpx2DacStream, TimepixIKrumExample)
{
    u16 dacs[TPX_DAC_COUNT] = {};
    dacs[0] = 0xFF;
    std::vector<u8> out(mpx2DacStreamSize(1), 0x77);
    dacsToStreamTPX(dacs, out.data(), 1, -1, 0, 0, 0);
    EXPECT_EQ(out[0], 0xFF);
    const u8* rec = out.data() + 1;
    for (size_t i = 0; i < 32; ++i) {
        u8 want = i == 30 ? 0x0F : i == 31 ? 0xF0 : 0;
        EXPECT_EQ(rec[i], want) << "record byte " << i;
    }
}

TEST(Mpx2DacStream, MedipixFieldPositions)
{
    struct Case {
        int dac;
        u16 value;
        std::vector<std::pair<int, u8>> bytes;  // record byte, expected
    };
    const Case cases[] = {
        {6, 0x3FF, {{19, 0xF8}, {18, 0x1F}}},             // THL, bits 99-108
        {6, 0xFFFF, {{19, 0xF8}, {18, 0x1F}}},            // only the field's width is taken
        {3, 0x0F, {{26, 0xE0}, {25, 0x01}}},              // BuffAnalogA bits 0-3 at 45-48
        {3, 0xF0, {{25, 0x80}, {24, 0x07}}},              // BuffAnalogA bits 4-7 at 55-58
        {14, 0xFF, {{2, 0xFC}, {1, 0x03}}},               // RefLVDS, bits 234-241
    };
    for (const Case& c : cases) {
        u16 dacs[MPX2_DAC_COUNT] = {};
        dacs[c.dac] = c.value;
        u8 out[33];
        dacsToStreamMXR(dacs, out, 1, -1, 0, 0, 0);
        u8 want[32] = {};
        for (auto& b : c.bytes)
            want[b.first] = b.second;
        EXPECT_EQ(std::memcmp(out + 1, want, 32), 0) << "DAC " << c.dac << " value " << c.value;
    }
}

TEST(Mpx2DacStream, ValueEveryChipCodeAndModeOnlySelected)
{
    u16 dacs[3 * MPX2_DAC_COUNT] = {};
    std::vector<u8> out(mpx2DacStreamSize(3));
    dacsToStreamMPX2(dacs, out.data(), 3, false, 1, 0xF, 2, 0xFFFFFFFFu);
    for (int c = 0; c < 3; ++c) {
        const u8* rec = out.data() + 1 + 32 * c;
        // bits 143-174: byte 14 bit 7 (143) ... byte 10 bits 0-6 (168-174)
        EXPECT_EQ(rec[14], 0x80) << c;
        EXPECT_EQ(rec[13], 0xFF) << c;
        EXPECT_EQ(rec[11], 0xFF) << c;
        EXPECT_EQ(rec[10], 0x7F) << c;
        // code bits 37-38 and 40-41, mode 2 bit 43: bytes 27 (32-39) and 26 (40-47)
        EXPECT_EQ(rec[27], c == 1 ? 0x60 : 0) << c;
        EXPECT_EQ(rec[26], c == 1 ? 0x0B : 0) << c;
    }
    // the Timepix form is dispatched and shifted by one bit
    std::vector<u8> tpx(mpx2DacStreamSize(1));
    dacsToStreamMPX2(dacs, tpx.data(), 1, true, 0, 0, 1, 0);
    EXPECT_EQ(tpx[1 + 26], 0x08);  // bit 42 shifted to 43
}

TEST(Mpx2DacStream, TimepixStreamReadsBack)
{
    std::mt19937 rng(4);
    const int widths[TPX_DAC_COUNT] = {8, 8, 8, 8, 8, 8, 10, 4, 8, 8, 8, 8, 8, 8};
    const int chips = 4;
    for (int chip = 0; chip < chips; ++chip) {
        u16 dacs[chips * TPX_DAC_COUNT];
        for (int i = 0; i < chips * TPX_DAC_COUNT; ++i)
            dacs[i] = static_cast<u16>(rng() & ((1u << widths[i % TPX_DAC_COUNT]) - 1));
        int code = static_cast<int>(rng() % 16);
        int mode = 1 + chip % 2;
        u32 value = rng();
        std::vector<u8> stream(mpx2DacStreamSize(chips));
        dacsToStreamTPX(dacs, stream.data(), chips, chip, code, mode, value);

        u16 back[chips * TPX_DAC_COUNT] = {};
        int code2 = -1, mode2 = -1;
        u32 value2 = 0;
        EXPECT_EQ(streamTPXToDacs(stream.data(), chips, chip, code2, mode2, value2, back), chips);
        EXPECT_EQ(std::memcmp(back, dacs, sizeof(dacs)), 0) << "selected chip " << chip;
        EXPECT_EQ(code2, code);
        EXPECT_EQ(mode2, mode);
        EXPECT_EQ(value2, value);
    }
    // neither mode bit set: the mode stays
    u16 zeros[TPX_DAC_COUNT] = {};
    std::vector<u8> stream(mpx2DacStreamSize(1));
    dacsToStreamTPX(zeros, stream.data(), 1, 0, 3, 0, 0);
    int code = 0, mode = 9;
    u32 value = 1;
    streamTPXToDacs(stream.data(), 1, 0, code, mode, value, zeros);
    EXPECT_EQ(mode, 9);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(value, 0u);
}

TEST(Mpx2DacStream, ShiftAndReverseBits)
{
    u8 a[3] = {0x81, 0x00, 0x01};
    shiftBits(a, 3, -1);  // towards byte 0
    EXPECT_EQ(a[0], 0x02);
    EXPECT_EQ(a[1], 0x00);
    EXPECT_EQ(a[2], 0x02);
    u8 b[3] = {0x81, 0x00, 0x01};
    shiftBits(b, 3, 3);   // towards the last byte
    EXPECT_EQ(b[0], 0x10);
    EXPECT_EQ(b[1], 0x20);
    EXPECT_EQ(b[2], 0x00);
    u8 c[2] = {0xAB, 0xCD};
    shiftBits(c, 2, 0);
    EXPECT_EQ(c[0], 0xAB);
    EXPECT_EQ(c[1], 0xCD);

    EXPECT_EQ(reverseBitsInByte(0x01), 0x80);
    EXPECT_EQ(reverseBitsInByte(0xF3), 0xCF);
    EXPECT_EQ(reverseBitsInByte(0x5A), 0x5A);
}

namespace {

// Writes a chip ID into the read-back record of chip c of an n-chip stream.
void putId(std::vector<u8>& s, unsigned n, unsigned c, unsigned x, unsigned y, unsigned wafer, bool tpx)
{
    u8* rec = s.data() + c * 32 + n;
    rec[5] = reverseBitsInByte(static_cast<u8>((y << 4) | x));
    rec[6] = reverseBitsInByte(static_cast<u8>(wafer & 0xFF));
    rec[7] = reverseBitsInByte(static_cast<u8>(((wafer >> 8) & 7) | (tpx ? 8 : 0)));
}

} // namespace

TEST(Mpx2DacStream, ChipIds)
{
    const unsigned n = 3;
    std::vector<u8> s(n + 32 * n, 0);
    putId(s, n, 0, 1, 2, 0x123, true);
    putId(s, n, 2, 15, 15, 2047, false);
    std::vector<char> ids(9 * n + 1, 'z');
    bool tpx = true;
    getChipIDsFromDACStreamMpx2(s.data(), n, ids.data(), &tpx);
    EXPECT_EQ(std::string(ids.data()), "A10-W0291000-W0000O-3-W2047");
    EXPECT_FALSE(tpx);  // the last chip with an ID decides

    std::vector<std::string> list{"keep"};
    tpx = false;
    std::vector<u8> s2(n + 32 * n, 0);
    putId(s2, n, 1, 1, 0, 7, true);
    getChipIDsFromDACStreamMpx2(s2.data(), n, &tpx, list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1], "000-W0000");
    EXPECT_EQ(list[2], "A12-W0007");
    EXPECT_EQ(list[3], "000-W0000");  // a chip without ID leaves the flag set by chip 1
    EXPECT_TRUE(tpx);

    // no flag wanted: nothing is written through the null pointer
    getChipIDsFromDACStreamMpx2(s2.data(), n, ids.data(), nullptr);
    EXPECT_EQ(std::string(ids.data(), 9), "000-W0000");
    getChipIDsFromDACStreamMpx2(nullptr, n, static_cast<char*>(nullptr), nullptr);

    // the list held by pointer: the same IDs; a null list still sets the flag
    std::vector<std::string> byPointer;
    tpx = false;
    getChipIDsFromDACStreamMpx2(s2.data(), n, &tpx, &byPointer);
    EXPECT_EQ(byPointer, std::vector<std::string>(list.begin() + 1, list.end()));
    tpx = false;
    getChipIDsFromDACStreamMpx2(s2.data(), n, &tpx, static_cast<std::vector<std::string>*>(nullptr));
    EXPECT_TRUE(tpx);
}
