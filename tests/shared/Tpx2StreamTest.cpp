// Timepix2 plane stream codec against a bit-by-bit reference, counter tables
// and short buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codecs/Tpx2Stream.h"

namespace {

// Bit-by-bit reference decoder, straight from the stream layout.
void refDecode(const u8* s, u16* pix, unsigned bits)
{
    for (unsigned r = 0; r < 256; ++r)
        for (unsigned c = 0; c < 256; ++c) {
            // Columns run backwards within a plane: column 255 is the top bit of its first byte,
            // column 0 the lowest bit of its last.
            unsigned k = 255 - c;
            // A row is one 32-byte plane per bit, highest bit first, so the walk starts in the
            // last plane, which holds bit 0, and steps back. At 10 bits, row 0 starts in the plane
            // at byte 288. After row 0's top bit the unsigned offset wraps, but the loop ends
            // before using it.
            size_t at = r * bits * 32 + (bits - 1) * 32 + k / 8;
            u16 v = 0;
            for (unsigned b = 0; b < bits; ++b, at -= 32)
                if ((s[at] >> (7 - (k & 7))) & 1)
                    v = static_cast<u16>(v | (1u << b));
            pix[r * 256 + c] = v;
        }
}

std::vector<u8> randomTpx2Bytes(unsigned seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

} // namespace

TEST(Tpx2Stream, Examples)
{
    std::vector<u16> pix(TPX2_PIXELS, 0);
    std::vector<u8> s(tpx2StreamSize(10), 0);
    // Byte 0 lies in the plane of bit 9 and its top bit belongs to column 255, hence 1 << 9 = 512
    // there.
    s[0] = 0x80;
    ASSERT_EQ(deserializeTpx2(s.data(), s.size(), pix.data(), pix.size(), 10, true), 0);
    EXPECT_EQ(pix[255], 512);
    EXPECT_EQ(std::count(pix.begin(), pix.end(), 0), static_cast<long>(TPX2_PIXELS - 1));

    // pix still holds 512 from the call above, so the zero expected at column 255 shows that
    // decoding overwrites pixels instead of merging into them.
    s[0] = 0;
    s[319] = 0x01;
    deserializeTpx2(s.data(), s.size(), pix.data(), pix.size(), 10, true);
    EXPECT_EQ(pix[0], 1);
    EXPECT_EQ(pix[255], 0);

    std::vector<u8> s4(tpx2StreamSize(4), 0);
    s4[128] = 0x80;  // 4 bits: row 1 starts at byte 128
    deserializeTpx2(s4.data(), s4.size(), pix.data(), pix.size(), 4, true);
    EXPECT_EQ(pix[256 + 255], 8);

    // With the last argument false the call succeeds but leaves the output alone; decoding would
    // have put 8 in this pixel.
    std::vector<u16> untouched(TPX2_PIXELS, 9);
    EXPECT_EQ(deserializeTpx2(s4.data(), s4.size(), untouched.data(), untouched.size(), 4, false), 0);
    EXPECT_EQ(untouched[256 + 255], 9);
}

TEST(Tpx2Stream, DecoderMatchesReference)
{
    // with and without the AVX-512 path some processors allow
    for (bool avx512 : {true, false})
    for (unsigned bits : {1u, 4u, 10u, 13u, 16u}) {
        // The switch returns its earlier setting, which is put back once both decoders have run.
        const bool before = tpx2AllowAvx512(avx512);
        SCOPED_TRACE(testing::Message() << bits << (avx512 ? " avx512" : ""));
        std::vector<u8> s = randomTpx2Bytes(bits, tpx2StreamSize(bits));
        std::vector<u16> fast(TPX2_PIXELS, 0xAAAA), ref(TPX2_PIXELS);
        ASSERT_EQ(deserializeTpx2(s.data(), s.size(), fast.data(), fast.size(), bits, true), 0);
        refDecode(s.data(), ref.data(), bits);
        tpx2AllowAvx512(before);
        ASSERT_EQ(fast, ref);
        // the encoder writes the same stream back
        std::vector<u8> back(s.size(), 0);
        ASSERT_EQ(serializeTpx2(fast.data(), fast.size(), back.data(), back.size(), bits), 0);
        ASSERT_EQ(back, s);
    }
}

TEST(Tpx2Stream, RoundTripEveryValue)
{
    for (unsigned bits : {4u, 10u}) {
        std::vector<u16> m(TPX2_PIXELS);
        // 13 is odd, so multiplying by it permutes the values modulo 2^bits, and the matrix holds
        // each 4-bit or 10-bit value.
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<u16>((i * 13) & ((1u << bits) - 1));
        std::vector<u8> s(tpx2StreamSize(bits), 0);
        ASSERT_EQ(serializeTpx2(m.data(), m.size(), s.data(), s.size(), bits), 0);
        std::vector<u16> back(TPX2_PIXELS);
        ASSERT_EQ(deserializeTpx2(s.data(), s.size(), back.data(), back.size(), bits, true), 0);
        EXPECT_EQ(back, m) << bits;
    }
}

TEST(Tpx2Stream, EncoderOnlySetsBits)
{
    std::vector<u16> m(TPX2_PIXELS, 0);
    m[0] = 1;  // last bit of row 0's last plane: byte 39 bit 0 at 2 bits
    std::vector<u8> s(tpx2StreamSize(2), 0);
    s[5] = 0x42;
    // The encoder ORs into the buffer, so 0x42 survives under zero pixels. A reused buffer must be
    // zeroed first, or old bits stay in the stream.
    ASSERT_EQ(serializeTpx2(m.data(), m.size(), s.data(), s.size(), 2), 0);
    EXPECT_EQ(s[5], 0x42);
    EXPECT_EQ(s[63], 0x01);
}

TEST(Tpx2Stream, BadSizesAreRefused)
{
    std::vector<u8> s(tpx2StreamSize(10), 0xFF);
    std::vector<u16> pix(TPX2_PIXELS, 3);
    EXPECT_EQ(deserializeTpx2(s.data(), s.size() - 1, pix.data(), pix.size(), 10, true), -1004);
    EXPECT_EQ(deserializeTpx2(s.data(), s.size(), pix.data(), pix.size() - 1, 10, true), -1004);
    // 11 bits need 352 bytes a row and the buffer has 320, so this is refused as a short stream.
    EXPECT_EQ(deserializeTpx2(s.data(), s.size(), pix.data(), pix.size(), 11, true), -1004);
    EXPECT_EQ(deserializeTpx2(s.data(), s.size(), pix.data(), pix.size(), 0, true), -1005);
    // The buffer is too small for 17 bits as well, yet the answer is -1005: a width outside 1-16
    // is reported ahead of a wrong size.
    EXPECT_EQ(deserializeTpx2(s.data(), s.size(), pix.data(), pix.size(), 17, true), -1005);
    EXPECT_EQ(pix[0], 3);
    EXPECT_EQ(serializeTpx2(pix.data(), pix.size(), s.data(), s.size() - 1, 10), -1004);
    EXPECT_EQ(serializeTpx2(pix.data(), pix.size() - 1, s.data(), s.size(), 10), -1004);
    EXPECT_EQ(serializeTpx2(pix.data(), pix.size(), s.data(), s.size(), 40), -1005);
    EXPECT_EQ(s[0], 0xFF);
}

TEST(Tpx2Stream, CounterTables)
{
    const u16 lut4[16] = {0, 1, 2, 5, 3, 9, 6, 11, 15, 4, 8, 10, 14, 7, 13, 12};
    for (u16 i = 0; i < 16; ++i)
        EXPECT_EQ(TPX2_4BIT_LUT[i], lut4[i]) << i;

    struct Case {
        u16 in;
        unsigned bits;
        u16 out;
    };
    // The last case shows that 7 bits decodes 15 to 12, just as 4 bits does.
    const Case cases[] = {{0, 10, 0}, {64, 10, 7}, {129, 10, 8}, {512, 10, 1023}, {8, 4, 15}, {15, 4, 12}, {15, 7, 12}};
    for (const Case& c : cases) {
        u16 v = c.in;
        EXPECT_EQ(derandomizeTpx2(&v, 1, c.bits), 0);
        EXPECT_EQ(v, c.out) << c.in << " at " << c.bits;
    }
    // the 10-bit register passes every state once
    std::vector<u32> seen(TPX2_10BIT_LUT, TPX2_10BIT_LUT + 1024);
    // Sorted, the table must read 0 to 1023, which rules out both duplicates and gaps.
    std::sort(seen.begin(), seen.end());
    for (u32 i = 0; i < 1024; ++i)
        ASSERT_EQ(seen[i], i);

    // a value outside the table is marked, never looked up past its end
    u16 bad[3] = {1024, 5, 16};
    // 1024 is the first value past the 10-bit table, as 16 is for the 4-bit one.
    EXPECT_EQ(derandomizeTpx2(bad, 2, 10), 1);
    EXPECT_EQ(bad[0], 0xFFFF);
    EXPECT_EQ(derandomizeTpx2(bad + 2, 1, 4), 1);
    EXPECT_EQ(bad[2], 0xFFFF);
}
