// Medipix2/Timepix matrix stream codec: serial and parallel forms against a
// bit-by-bit reference, chain placement, truncated streams, counter tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codecs/Mpx2Stream.h"

namespace {

// Bit-by-bit reference of one chip block, straight from the stream layout.
size_t refByte(unsigned row, unsigned plane, unsigned col, bool serial, unsigned* bit)
{
    size_t rowBase = row * 448 + plane * 32;
    if (serial) {
        unsigned pos = 255 - col;  // bit sent at position pos of the plane
        *bit = 7 - pos % 8;
        return rowBase + pos / 8;
    }
    unsigned a = col / 64, b = (col / 8) % 8, c = col % 8;
    *bit = b;
    return rowBase + 4 * (7 - c) + a;
}

void refEncode(const u16* pix, u8* out, bool serial)
{
    for (unsigned r = 0; r < 256; ++r)
        for (unsigned q = 0; q < 14; ++q)
            for (unsigned col = 0; col < 256; ++col) {
                unsigned bit;
                size_t at = refByte(r, q, col, serial, &bit);
                if ((pix[r * 256 + col] >> (13 - q)) & 1)
                    out[at] = static_cast<u8>(out[at] | (1u << bit));
            }
}

void refDecode(const u8* block, u16* pix, bool serial)
{
    for (unsigned r = 0; r < 256; ++r)
        for (unsigned col = 0; col < 256; ++col) {
            u16 v = 0;
            for (unsigned q = 0; q < 14; ++q) {
                unsigned bit;
                size_t at = refByte(r, q, col, serial, &bit);
                if ((block[at] >> bit) & 1)
                    v = static_cast<u16>(v | (1u << (13 - q)));
            }
            pix[r * 256 + col] = v;
        }
}

std::vector<u16> randomMatrix(unsigned seed, unsigned chips = 1)
{
    std::mt19937 rng(seed);
    std::vector<u16> m(chips * MPX2_PIXELS);
    for (auto& v : m)
        v = static_cast<u16>(rng() & 0x3FFF);
    return m;
}

std::vector<u8> randomBytes(unsigned seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<u8> b(n);
    for (auto& v : b)
        v = static_cast<u8>(rng());
    return b;
}

} // namespace

TEST(Mpx2Stream, SerialExamples)
{
    std::vector<u16> m(MPX2_PIXELS, 0);
    std::vector<u8> block(MPX2_SERIAL_BLOCK, 0xAA);
    m[0] = 1;  // row 0, column 0, bit 0: plane 13, last byte
    serializeSingleMpx2(m.data(), block.data());
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(block[i], i == 447 ? 0x01 : 0x00) << "byte " << i;

    m[0] = 0;
    m[255] = 0x2000;  // row 0, column 255, bit 13: first bit of the block
    serializeSingleMpx2(m.data(), block.data());
    EXPECT_EQ(block[0], 0x80);
    for (size_t i = 1; i < block.size(); ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
}

TEST(Mpx2Stream, ParallelExamples)
{
    std::vector<u16> m(MPX2_PIXELS, 0);
    std::vector<u8> block(MPX2_MATRIX_BYTES, 0);
    m[1] = 0x3FFF;  // column 1 (a 0, b 0, c 1): bit 0 of byte 24 of each plane
    m[8] = 0x3FFF;  // column 8 (a 0, b 1, c 0): bit 1 of byte 28
    serializeSingleMpx2Parallel(m.data(), block.data());
    for (unsigned q = 0; q < 14; ++q) {
        EXPECT_EQ(block[q * 32 + 24], 0x01) << "plane " << q;
        EXPECT_EQ(block[q * 32 + 28], 0x02) << "plane " << q;
    }
    size_t nonzero = 0;
    for (u8 b : block)
        nonzero += b != 0;
    EXPECT_EQ(nonzero, 28u);
}

TEST(Mpx2Stream, EncodersMatchReference)
{
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        std::vector<u16> m = randomMatrix(serial ? 1 : 2);
        std::vector<u8> fast(MPX2_SERIAL_BLOCK, 0x55), ref(MPX2_SERIAL_BLOCK, 0);
        if (serial)
            serializeSingleMpx2(m.data(), fast.data());
        else
            serializeSingleMpx2Parallel(m.data(), fast.data());
        refEncode(m.data(), ref.data(), serial);
        size_t n = serial ? MPX2_SERIAL_BLOCK : MPX2_MATRIX_BYTES;
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(fast[i], ref[i]) << "byte " << i;
        if (!serial) {  // the parallel block is 32 bytes shorter: nothing beyond it is written
            EXPECT_EQ(fast[MPX2_MATRIX_BYTES], 0x55);
        }
    }
}

TEST(Mpx2Stream, DecodersMatchReferenceOnRandomStreams)
{
    for (unsigned seed = 10; seed < 14; ++seed) {
        std::vector<u8> block = randomBytes(seed, MPX2_SERIAL_BLOCK);
        std::vector<u16> ref(MPX2_PIXELS), fast(MPX2_PIXELS, 0), bits(MPX2_PIXELS, 0xFFFF), par(MPX2_PIXELS, 0xFFFF);
        refDecode(block.data(), ref.data(), true);
        deserializeSingleMpx2Fast(block.data(), fast.data());
        EXPECT_EQ(deserializeSingleMpx2(block.data(), bits.data()), 256);
        ASSERT_EQ(fast, ref);
        ASSERT_EQ(bits, ref);
        refDecode(block.data(), ref.data(), false);
        deserializeSingleMpx2Parallel(block.data(), par.data());
        ASSERT_EQ(par, ref);
    }
}

TEST(Mpx2Stream, TableDecoderAddsToOutput)
{
    std::vector<u16> m(MPX2_PIXELS, 0);
    m[7] = 100;
    std::vector<u8> block(MPX2_SERIAL_BLOCK);
    serializeSingleMpx2(m.data(), block.data());
    std::vector<u16> out(MPX2_PIXELS, 5);
    deserializeSingleMpx2Fast(block.data(), out.data());
    EXPECT_EQ(out[7], 105);
    EXPECT_EQ(out[8], 5);
}

TEST(Mpx2Stream, ChainRoundTripEveryValue)
{
    // three chips whose pixels together take every 14-bit value
    const unsigned chips = 3;
    std::vector<u16> m(chips * MPX2_PIXELS);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<u16>((i * 7919) & 0x3FFF);
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        // the readers hand over 114,721 bytes per chip in both forms
        std::vector<u8> stream(chips * MPX2_SERIAL_CHIP_BYTES, 0);
        ASSERT_EQ(serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), serial), 0);
        std::vector<u8> readBack = stream;
        if (serial) {
            EXPECT_EQ(stream[0], 0xFF);
            // the chain stream has one leading byte; the reader's has one per chip
            readBack.assign(chips - 1, 0);
            readBack.insert(readBack.end(), stream.begin(), stream.begin() + 1 + chips * MPX2_SERIAL_BLOCK);
        } else {
            // a parallel reader delivers each 114,688-byte block at steps of 114,720 bytes
            readBack.assign(chips * MPX2_SERIAL_CHIP_BYTES, 0);
            for (unsigned c = 0; c < chips; ++c)
                std::copy(stream.begin() + c * MPX2_MATRIX_BYTES, stream.begin() + (c + 1) * MPX2_MATRIX_BYTES,
                          readBack.begin() + c * MPX2_SERIAL_BLOCK);
        }
        std::vector<u16> out(m.size(), 0);
        ASSERT_EQ(deserializeMpx2(readBack.data(), readBack.size(), out.data(), out.size(), serial), 0);
        ASSERT_EQ(out, m);
    }
}

TEST(Mpx2Stream, ChipCountFollowsStreamSize)
{
    std::vector<u16> m = randomMatrix(3, 2);
    std::vector<u8> stream(229442, 0);
    stream[0] = stream[1] = 0xFF;
    serializeSingleMpx2(m.data(), stream.data() + 2);
    serializeSingleMpx2(m.data() + MPX2_PIXELS, stream.data() + 2 + MPX2_SERIAL_BLOCK);

    std::vector<u16> out(2 * MPX2_PIXELS, 0);
    ASSERT_EQ(deserializeMpx2(stream.data(), stream.size(), out.data(), out.size(), true), 0);
    EXPECT_EQ(out, m);

    // one byte short of two chips: only the first chip, found after one leading byte
    std::vector<u16> one(2 * MPX2_PIXELS, 0);
    ASSERT_EQ(deserializeMpx2(stream.data() + 1, stream.size() - 1, one.data(), one.size(), true), 0);
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + MPX2_PIXELS, m.begin()));
    EXPECT_TRUE(std::all_of(one.begin() + MPX2_PIXELS, one.end(), [](u16 v) { return v == 0; }));
}

TEST(Mpx2Stream, ShortBuffersAreRefused)
{
    // a stream shorter than one chip decodes nothing
    std::vector<u8> shortStream(MPX2_SERIAL_BLOCK, 0xFF);
    std::vector<u16> out(MPX2_PIXELS, 7);
    EXPECT_EQ(deserializeMpx2(shortStream.data(), shortStream.size(), out.data(), out.size(), true), 0);
    EXPECT_EQ(out[0], 7);

    // output too small for the chips of the stream
    std::vector<u8> two(2 * MPX2_SERIAL_CHIP_BYTES, 0xFF);
    EXPECT_EQ(deserializeMpx2(two.data(), two.size(), out.data(), out.size(), false), -1004);
    EXPECT_EQ(out[0], 7);

    // output stream too small for the chips of the matrix
    std::vector<u16> m(2 * MPX2_PIXELS, 1);
    std::vector<u8> dst(2 * MPX2_SERIAL_BLOCK, 0x11);
    EXPECT_EQ(serializeMpx2(m.data(), m.size(), dst.data(), dst.size(), true), -1004);
    EXPECT_EQ(dst[0], 0x11);
    EXPECT_EQ(serializeMpx2(m.data(), m.size(), dst.data(), 2 * MPX2_MATRIX_BYTES - 1, false), -1004);
    EXPECT_EQ(serializeMpx2(m.data(), m.size(), dst.data(), 2 * MPX2_MATRIX_BYTES, false), 0);
}

TEST(Mpx2Stream, CounterTables)
{
    struct Case {
        u16 in;
        bool toCount;
        u16 out;
        int counted;
    };
    const Case cases[] = {
        {0x3FFF, true, 0, 0},       {0x3FFE, true, 1, 0},     {0, true, 11811, 0},
        {0x4000, true, 11811, 1},   {0, false, 0x3FFF, 0},    {1, false, 0x3FFE, 0},
        {11810, false, 0x1FFF, 0},  {12000, false, 11811, 0}, {16383, false, 0, 0},
        {0xFFFF, false, 11811, 1},
    };
    for (const Case& c : cases) {
        u16 v = c.in;
        EXPECT_EQ(convertCountsMpx2(&v, 1, c.toCount), c.counted) << c.in;
        EXPECT_EQ(v, c.out) << c.in << (c.toCount ? " to count" : " to state");
    }

    // every count survives the trip through its state; the states are distinct
    std::vector<u16> counts(11811);
    for (u16 i = 0; i < counts.size(); ++i)
        counts[i] = i;
    std::vector<u16> states = counts;
    EXPECT_EQ(convertCountsMpx2(states.data(), states.size(), false), 0);
    std::vector<u16> sorted = states;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(convertCountsMpx2(states.data(), states.size(), true), 0);
    EXPECT_EQ(states, counts);
}

// The one-pass decoder against the two passes it replaces, on the AVX-512
// path (where the processor has it) and the portable one: random chain
// streams and a chain that holds every 14-bit state; the pixels past the
// stream's chips stay untouched, too short an output is refused.
TEST(Mpx2Stream, OnePassDecoderMatchesDecodeAndConvert)
{
    const unsigned chips = 3;
    std::vector<u8> everyState(chips * MPX2_SERIAL_CHIP_BYTES, 0);
    {
        std::vector<u16> m(chips * MPX2_PIXELS);
        for (size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<u16>(i & 0x3FFF);
        ASSERT_EQ(serializeMpx2(m.data(), m.size(), everyState.data() + chips - 1, 1 + chips * MPX2_SERIAL_BLOCK, true),
                  0);
    }
    std::vector<std::vector<u8>> streams = {everyState, randomBytes(21, chips * MPX2_SERIAL_CHIP_BYTES),
                                            randomBytes(22, MPX2_SERIAL_CHIP_BYTES)};
    for (bool wide : {true, false}) {
        bool before = mpx2AllowAvx512(wide);
        for (size_t s = 0; s < streams.size(); ++s) {
            const std::vector<u8>& stream = streams[s];
            size_t n = stream.size() / MPX2_SERIAL_CHIP_BYTES * MPX2_PIXELS;
            for (bool toCount : {true, false}) {
                SCOPED_TRACE(testing::Message() << "stream " << s << (wide ? " avx512" : " portable")
                                                << (toCount ? " counts" : " states"));
                std::vector<u16> ref(n, 0);
                ASSERT_EQ(deserializeMpx2(stream.data(), stream.size(), ref.data(), ref.size(), true), 0);
                if (toCount)
                    convertCountsMpx2(ref.data(), ref.size(), true);
                ref.push_back(0xABCD);
                std::vector<u16> got(n + 1, 0x5555);
                got[n] = 0xABCD;
                ASSERT_EQ(deserializeMpx2Counts(stream.data(), stream.size(), got.data(), n, toCount), 0);
                ASSERT_EQ(got, ref);
                EXPECT_EQ(deserializeMpx2Counts(stream.data(), stream.size(), got.data(), n - 1, toCount), -1004);
            }
            // the conversion alone, with values above 14 bits among the states
            std::vector<u16> states(n, 0), ref(n, 0);
            ASSERT_EQ(deserializeMpx2(stream.data(), stream.size(), states.data(), n, true), 0);
            for (size_t i = 5; i < n; i += 997)
                states[i] = static_cast<u16>(0x4000 + i);
            states.resize(n - 3); // a tail shorter than one vector
            std::vector<u16> fast = states;
            int above = 0;
            for (u16& v : states)
                above += v > 0x3FFF;
            EXPECT_EQ(convertCountsMpx2(fast.data(), fast.size(), true), above);
            for (size_t i = 0; i < states.size(); ++i) {
                u16 one = states[i];
                convertCountsMpx2(&one, 1, true);
                ASSERT_EQ(fast[i], one) << "value " << i;
            }
        }
        mpx2AllowAvx512(before);
    }
}
