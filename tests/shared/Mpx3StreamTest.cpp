// Medipix3 counter stream codec against a bit-by-bit reference: column and
// row windows, interleaved channels, counter halves, encoding, counter
// tables and the DAC stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codecs/Mpx3Stream.h"

namespace {

// One chip is 256 rows of 256 columns. The tests index a pixel as row * 256 + column, and chip n
// of a larger buffer starts at n * MPX3_CHIP.
const size_t MPX3_CHIP = 65536;

// Readout window, brace-initialised in this order by the tests. With rbs set, rb is an exponent:
// 2^rb rows from row 0. cw halves the width cw times, and cb counts in steps of 32 columns. So
// {12, 1, 5, 1, 6, 1} means 32 rows, 128 columns, starting at column 128.
struct Window {
    size_t bits;
    u8 rbs, rb, cbs, cb, cw;
};

// Bit-by-bit reference of the decoder, straight from the stream layout.
void refDecode(const u8* stream, u32* pix, const Window& w, bool low, int channels, u32 stride, u32 offset)
{
    // A 24-bit counter travels as two halves of 12 planes, and low picks the half that the stream
    // holds.
    unsigned planes = w.bits == 24 ? 12 : static_cast<unsigned>(w.bits);
    unsigned rows = w.rbs ? 1u << w.rb : 256u;
    unsigned width = 256u >> w.cw;
    // The integer division rounds the block's start down to a multiple of the width: cb 5 at width
    // 128 gives 160 / 128 = 1, so column 128. Without a block select, the window sits at the high
    // end of the row.
    unsigned first = w.cbs ? (32u * w.cb / width) * width : 256 - width;
    unsigned hi = first + width - 1;
    for (int k = 0; k < channels; ++k) {
        // The channels are interleaved byte by byte, so channel k starts at byte k and steps over
        // the bytes of the others.
        size_t cursor = static_cast<size_t>(k);
        u32* chip = pix + (static_cast<size_t>(k) * stride + offset) * MPX3_CHIP;
        for (unsigned r = 0; r < rows; ++r)
            for (int p = static_cast<int>(planes) - 1; p >= 0; --p) {
                // The high half of a 24-bit value follows directly on the low one, at bits 12-23.
                // For the other depths the high counter is a value of its own from bit 16 up.
                u32 mask = low ? 1u << p : (w.bits == 24 ? 1u << (p + 12) : 1u << (p + 16));
                // Within a plane the columns run downwards: bit 7 of the first byte is column hi,
                // and bit 0 of the last byte is column first. Bits are only ORed in, so whatever
                // the pixel held before stays.
                for (unsigned b = 0; b < width / 8; ++b, cursor += static_cast<size_t>(channels))
                    for (int bit = 7; bit >= 0; --bit)
                        if ((stream[cursor] >> bit) & 1)
                            chip[r * 256 + hi - (8 * b + (7 - bit))] |= mask;
            }
    }
}

// Each seed gives the same bytes on every run, so a failing case can be repeated.
std::vector<u8> randomMpx3Bytes(unsigned seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

// Allows or forbids the decoder's wide stores for one scope.
struct WideStores {
    // Keeps the previous setting for the destructor. A failing ASSERT returns from the test early,
    // and the destructor then still restores the setting for the tests that follow.
    explicit WideStores(bool allow) : before(mpx3AllowWideStores(allow)) {}
    ~WideStores() { mpx3AllowWideStores(before); }
    bool before;
};

} // namespace

TEST(Mpx3Stream, OneBitExample)
{
    std::vector<u8> s(32, 0);
    // Position 0 of the row is column 255. The last bit of the second byte is position 15, so
    // column 255 - 15 = 240.
    s[0] = 0x80;
    s[1] = 0x01;
    std::vector<u32> pix(MPX3_CHIP, 0);
    // One row (2^0) of one plane at full width: 256 / 8 = 32 bytes.
    ASSERT_EQ(mpx3StreamSize(1, 1, 0, 0, 1), 32u);
    EXPECT_EQ(deserializeMpx3(s.data(), pix.data(), 1, 1, 0, 0, 0, 0, true), 0);
    for (size_t i = 0; i < MPX3_CHIP; ++i)
        ASSERT_EQ(pix[i], (i == 255 || i == 240) ? 1u : 0u) << i;
}

TEST(Mpx3Stream, ColumnWindows)
{
    // firstCol is the larger of the two, since the first bit sent belongs to the highest column of
    // the window.
    struct Case {
        u8 cw, cbs, cb;
        unsigned firstCol, lastCol;
    };
    // Block 3 at width 128 rounds 96 down to column 0, and block 7 at full width rounds 224 down
    // to 0. In the fifth case cbs is 0, so cb 5 has no effect and the window is the last 32
    // columns.
    const Case cases[] = {
        {3, 1, 2, 95, 64}, {2, 1, 4, 191, 128}, {1, 1, 3, 127, 0},
        {1, 1, 4, 255, 128}, {3, 0, 5, 255, 224}, {0, 1, 7, 255, 0},
    };
    for (const Case& c : cases) {
        unsigned width = 256u >> c.cw;
        // One row of one plane, so a width of 32 columns takes 4 bytes.
        std::vector<u8> s(width / 8, 0);
        s.front() = 0x80;  // first bit of the row
        s.back() |= 0x01;  // last bit
        std::vector<u32> pix(MPX3_CHIP, 0);
        deserializeMpx3(s.data(), pix.data(), 1, 1, 0, c.cbs, c.cb, c.cw, true);
        EXPECT_EQ(pix[c.firstCol], 1u) << int(c.cw) << "/" << int(c.cb);
        EXPECT_EQ(pix[c.lastCol], 1u) << int(c.cw) << "/" << int(c.cb);
        // Nothing but the two edge pixels may be set, which catches a window that is too wide or
        // written twice.
        EXPECT_EQ(std::count(pix.begin(), pix.end(), 1u), 2);
    }
}

TEST(Mpx3Stream, InterleavedChannels)
{
    // two channels, stride 2, offset 1: chips 1 and 3; byte 0 is channel 0's
    std::vector<u8> s(2 * 32, 0);
    s[0] = 0x80;  // channel 0, column 255
    s[1] = 0x40;  // channel 1, column 254
    // The last channel goes to chip 1 * 2 + 1 = 3, so the output needs room for four chips. Chips
    // 0 and 2 must stay zero.
    std::vector<u32> pix(4 * MPX3_CHIP, 0);
    deserializeMpx3MultiChannel(s.data(), pix.data(), 1, 1, 0, 0, 0, 0, true, 2, 2, 1);
    EXPECT_EQ(pix[1 * MPX3_CHIP + 255], 1u);
    EXPECT_EQ(pix[3 * MPX3_CHIP + 254], 1u);
    EXPECT_EQ(std::count(pix.begin(), pix.end(), 1u), 2);
}

TEST(Mpx3Stream, HighHalfOf24Bits)
{
    std::vector<u8> s(12 * 32, 0);
    // Plane p of the high half lands in bit p + 12, so planes 11, 10 and 9 give bits 23, 22 and
    // 21.
    s[0] = s[32] = s[64] = 0x80;  // planes 11, 10, 9: first bit
    std::vector<u32> pix(MPX3_CHIP, 0);
    deserializeMpx3(s.data(), pix.data(), 24, 1, 0, 0, 0, 0, false);
    EXPECT_EQ(pix[255], (1u << 23) | (1u << 22) | (1u << 21));
}

TEST(Mpx3Stream, DecoderMatchesReference)
{
    // The mix covers each supported depth, full and partial row counts, and every column width.
    // {12, 1, 0, 1, 7, 3} is the smallest: one row of 32 columns at column 224.
    const Window windows[] = {
        {12, 0, 0, 0, 0, 0}, {12, 1, 5, 1, 6, 1}, {6, 0, 0, 1, 3, 2}, {1, 1, 7, 0, 0, 0},
        {24, 0, 0, 1, 1, 3}, {24, 1, 2, 0, 0, 0}, {12, 1, 0, 1, 7, 3}, {1, 0, 0, 1, 5, 2},
    };
    struct Chain {
        int channels;
        u32 stride, offset;
    };
    // A lone chip, two channels with gaps between their chips (1 and 3 of 4), and eight adjacent
    // chips.
    const Chain chains[] = {{1, 1, 0}, {2, 2, 1}, {8, 1, 0}};
    unsigned seed = 1;
    // with and without the wide stores some processors allow
    for (bool wide : {true, false}) {
        WideStores setting(wide);
        for (const Window& w : windows)
            for (const Chain& ch : chains)
                for (bool low : {true, false}) {
                    SCOPED_TRACE(testing::Message() << "bits " << w.bits << " cw " << int(w.cw) << " ch "
                                                    << ch.channels << (low ? " low" : " high")
                                                    << (wide ? " wide" : ""));
                    size_t n = mpx3StreamSize(w.bits, w.rbs, w.rb, w.cw, ch.channels);
                    // The seed moves on with each case, so no two cases decode the same bytes.
                    std::vector<u8> s = randomMpx3Bytes(seed++, n);
                    // The index of the last chip written, plus one.
                    size_t chips = (ch.channels - 1) * ch.stride + ch.offset + 1;
                    // The preset bits 12 and 14 check that the decoder ORs into the output. They
                    // must survive where no plane covers them, and in the high half of 24 bits
                    // they overlap decoded planes, where adding instead of ORing would show.
                    std::vector<u32> fast(chips * MPX3_CHIP, 0x5000), ref(chips * MPX3_CHIP, 0x5000);
                    ASSERT_EQ(deserializeMpx3MultiChannel(s.data(), fast.data(), w.bits, w.rbs, w.rb, w.cbs, w.cb,
                                                          w.cw, low, ch.channels, ch.stride, ch.offset),
                              0);
                    refDecode(s.data(), ref.data(), w, low, ch.channels, ch.stride, ch.offset);
                    ASSERT_EQ(fast, ref);
                }
    }
}

TEST(Mpx3Stream, OmrForm)
{
    OMR omr;
    omr.counterDepth = 1;  // 6 bits
    omr.rowBlockSelect = 1;
    omr.rowBlock = 4;
    omr.columnWidth = 1;
    omr.columnBlockSelect = 1;
    omr.columnBlock = 5;
    std::vector<u8> s = randomMpx3Bytes(77, mpx3StreamSize(omr, 2));
    // 2 channels x 16 rows (2^4) x 6 planes x 16 bytes for 128 columns.
    EXPECT_EQ(s.size(), 2u * 16 * 6 * 16);
    std::vector<u32> a(2 * MPX3_CHIP, 0), b(2 * MPX3_CHIP, 0);
    deserializeMpx3MultiChannel(s.data(), a.data(), omr, true, 2, 1, 0);
    // The same settings as the register above. Column block 5 at width 128 rounds 160 down to
    // column 128.
    refDecode(s.data(), b.data(), Window{6, 1, 4, 1, 5, 1}, true, 2, 1, 0);
    EXPECT_EQ(a, b);
}

TEST(Mpx3Stream, UnsupportedDepthIsRefused)
{
    // The buffers are far smaller than a chip, so the refusal has to come before any data is
    // touched. A channel count of 0 gets the same code as a bad depth.
    u8 s[4] = {};
    u32 pix[1] = {};
    EXPECT_EQ(deserializeMpx3(s, pix, 20, 0, 0, 0, 0, 0, true), -1005);
    EXPECT_EQ(deserializeMpx3MultiChannel(s, pix, 12, 0, 0, 0, 0, 0, true, 0, 1, 0), -1005);
    EXPECT_EQ(mpx3StreamSize(20, 0, 0, 0, 1), 0u);
}

TEST(Mpx3Stream, EncoderExamplesAndRoundTrip)
{
    std::vector<u32> m(MPX3_CHIP, 0);
    // Bit 11 is the first plane sent and column 255 its first bit, so this pixel becomes the top
    // bit of byte 0.
    m[255] = 0x800;
    std::vector<u8> out(MPX3_MATRIX_BYTES, 0);
    serializeMpx3(m.data(), m.size(), out.data(), out.size(), true, false);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(out.size() - 1));

    // every 12-bit value in both counters; the decoder gives them back
    for (size_t i = 0; i < MPX3_CHIP; ++i)
        m[i] = static_cast<u32>((i & 0xFFF) | (((i * 37) & 0xFFF) << 16));
    std::vector<u32> back(MPX3_CHIP, 0);
    // Both passes share out and back. The encoder must therefore overwrite the zero bits left from
    // the pass before, while the decoder adds the high counter at bits 16-27 to the low one
    // already there.
    for (bool low : {true, false}) {
        serializeMpx3(m.data(), m.size(), out.data(), out.size(), low, false);
        deserializeMpx3(out.data(), back.data(), 12, 0, 0, 0, 0, 0, low);
    }
    EXPECT_EQ(back, m);

    // swapped halves: output row 0 is matrix row 128
    serializeMpx3(m.data(), m.size(), out.data(), out.size(), true, true);
    // Needed because the decoder only sets bits: values of the previous round trip would otherwise
    // mix with the new ones.
    std::fill(back.begin(), back.end(), 0);
    deserializeMpx3(out.data(), back.data(), 12, 0, 0, 0, 0, 0, true);
    // Only the low counter was encoded, hence the mask on the expected value. Row 200 of the
    // output, for example, is matrix row 328 % 256 = 72.
    for (size_t r = 0; r < 256; ++r)
        for (size_t c = 0; c < 256; ++c)
            ASSERT_EQ(back[r * 256 + c], m[((r + 128) % 256) * 256 + c] & 0xFFF) << r << "," << c;
}

TEST(Mpx3Stream, EncoderStopsAtOutputSize)
{
    std::vector<u32> m(MPX3_CHIP, 0xFFF);
    // one whole plane and 8 spare bytes: the second plane does not fit
    std::vector<u8> out(64, 0x11);
    // The limit is the size passed, not the vector's: of the 40 bytes, 32 hold the first plane and
    // the last 8 stay as they were, since a plane is written whole or not at all.
    serializeMpx3(m.data(), m.size(), out.data(), 40, true, false);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 32, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(out.begin() + 32, out.end(), [](u8 b) { return b == 0x11; }));
    // a whole row and one plane of the next
    std::vector<u8> out2(12 * 32 + 64, 0x11);
    // Row 0 takes 12 planes of 32 bytes, and the 13th plane is the first of row 1.
    serializeMpx3(m.data(), m.size(), out2.data(), 13 * 32, true, false);
    EXPECT_TRUE(std::all_of(out2.begin(), out2.begin() + 13 * 32, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(out2.begin() + 13 * 32, out2.end(), [](u8 b) { return b == 0x11; }));
}

TEST(Mpx3Stream, CounterRegisters)
{
    // c2s maps a count to the register state after that many steps, and s2c maps it back.
    u16 c2s6[64], s2c6[64];
    generate6BitMpx3RxTable(c2s6, s2c6);
    // Each state is the one before shifted left within 6 bits, with a new lowest bit: 63 gives 62,
    // then 62 gives 60 + 1 = 61, and 61 gives 58.
    const u16 seq6[] = {0, 1, 3, 7, 15, 31, 63, 62, 61, 58};
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(c2s6[i], seq6[i]) << i;
    static u16 c2s12[4096], s2c12[4096];
    generate12BitMpx3RxTable(c2s12, s2c12);
    const u16 seq12[] = {0, 1, 3, 7, 15, 30, 61, 123, 247, 494};
    for (unsigned i = 0; i < 10; ++i)
        EXPECT_EQ(c2s12[i], seq12[i]) << i;
    for (unsigned i = 0; i < 4096; ++i)
        ASSERT_EQ(s2c12[c2s12[i]], i);  // every state passed once
    // Holds only if the 64 states are all different, so that no count is lost on the way back.
    for (unsigned i = 0; i < 64; ++i)
        ASSERT_EQ(s2c6[c2s6[i]], i);
}

TEST(Mpx3Stream, ConvertCounts)
{
    // 12 bits, low counter, to states: 1 -> 1, 5 -> 30, bits 12-31 kept
    u32 v[2] = {0xABC01001u, 0x00005005u};
    // The last argument picks the direction: false turns counts into states, true turns states
    // into counts. The return value is the number of invalid inputs.
    EXPECT_EQ(convertCountsMpx3(v, 2, 12, true, false), 0);
    EXPECT_EQ(v[0], 0xABC01001u);
    EXPECT_EQ(v[1], 0x0000501Eu);

    // high counter of 4096 or more is invalid
    u32 h[2] = {0x10000005u, 0x00050007u};
    EXPECT_EQ(convertCountsMpx3(h, 2, 12, false, false), 1);
    // An invalid value marks the whole word, so the valid low counter of 5 is lost with it.
    EXPECT_EQ(h[0], 0xFFFFFFFFu);
    EXPECT_EQ(h[1], (30u << 16) | 7u);

    // 6-bit low counter: 64 and above is invalid
    u32 s[2] = {64, 0x1000 | 6};
    EXPECT_EQ(convertCountsMpx3(s, 2, 6, true, false), 1);
    // Count 6 is state 63, and bit 12 lies outside the low counter and is kept.
    EXPECT_EQ(s[1], 0x1000u | 63u);

    // other depths leave the low counter alone
    u32 o = 5;
    EXPECT_EQ(convertCountsMpx3(&o, 1, 24, true, false), 0);  // 24 converts the whole value
    EXPECT_EQ(o, 30u);
    o = 5;
    EXPECT_EQ(convertCountsMpx3(&o, 1, 1, true, false), 0);
    EXPECT_EQ(o, 5u);

    // a high counter of an unusual width never reads past the 12-bit table
    u32 wide = 0xFFFF0000u;
    EXPECT_EQ(convertCountsMpx3(&wide, 1, 16, false, true), 1);

    // 24 bits: of 2^24 or more invalid; round trip over both halves
    u32 big = 1u << 24;
    EXPECT_EQ(convertCountsMpx3(&big, 1, 24, true, true), 1);
    std::vector<u32> counts;
    // The step of 4093 makes the high 12 bits rise by about one per value while the low 12 bits
    // fall by 3, so both halves vary across some 4100 samples.
    for (u32 i = 0; i < (1u << 24); i += 4093)
        counts.push_back(i);
    std::vector<u32> states = counts;
    EXPECT_EQ(convertCountsMpx3(states.data(), states.size(), 24, true, false), 0);
    EXPECT_EQ(convertCountsMpx3(states.data(), states.size(), 24, true, true), 0);
    EXPECT_EQ(states, counts);

    // every count of both widths, in both counters
    for (u8 bits : {6, 12}) {
        std::vector<u32> all;
        // The factor 7 is odd, so the high counter also takes every value of its width once, in
        // another order than the low one.
        for (u32 i = 0; i < (1u << bits); ++i)
            all.push_back(i | (((i * 7) & ((1u << bits) - 1)) << 16));
        std::vector<u32> st = all;
        for (bool low : {true, false})
            EXPECT_EQ(convertCountsMpx3(st.data(), st.size(), bits, low, false), 0);
        // Guards against a conversion that changes nothing, which would pass the round trip below.
        EXPECT_NE(st, all);
        for (bool low : {true, false})
            EXPECT_EQ(convertCountsMpx3(st.data(), st.size(), bits, low, true), 0);
        EXPECT_EQ(st, all) << int(bits);
    }
}

TEST(Mpx3Stream, DacStream)
{
    // Two chips of 27 DACs, one value per DAC.
    std::vector<u16> dacs(54, 0);
    dacs[26] = 0x1FF;       // chip 0, last DAC: the first 9 bits after the header
    dacs[27 + 0] = 0xFFFF;  // chip 1, DAC 0: the last 9 bits written, width kept
    // The two bytes beyond 2 x 39 show any write past the end.
    std::vector<u8> out(80, 0x77);
    fillMpx3DacStream(dacs.data(), dacs.size(), out.data());
    EXPECT_EQ(out[78], 0x77);  // 2 chips x 39 bytes
    const u8 head[] = {0x00, 0xA0, 0x00};
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::equal(head, head + 3, out.begin() + 39 * c)) << c;
    // Nine one-bits right after the 24-bit header: a full byte, then the top bit of the next.
    EXPECT_EQ(out[3], 0xFF);
    EXPECT_EQ(out[4], 0x80);
    EXPECT_TRUE(std::all_of(out.begin() + 5, out.begin() + 39, [](u8 b) { return b == 0; }));
    // chip 1: bits 217-225 of its string, bytes 30 and 31 of the chip
    for (int i = 3; i < 39; ++i)
        EXPECT_EQ(out[39 + i], i == 30 ? 0x7F : i == 31 ? 0xC0 : 0) << i;
    // a count short of one chip writes nothing
    std::vector<u8> none(4, 0x55);
    // One short of the 27 DACs of a chip.
    fillMpx3DacStream(dacs.data(), 26, none.data());
    EXPECT_EQ(none[0], 0x55);
}

TEST(Mpx3Stream, SenseAndDepthTables)
{
    EXPECT_EQ(MPX3RX_DACS_SENSE[15], 15);
    EXPECT_EQ(MPX3RX_DACS_SENSE[16], 30);
    EXPECT_EQ(MPX3RX_DACS_SENSE[17], 31);
    EXPECT_EQ(MPX3RX_DACS_SENSE[18], 16);
    EXPECT_EQ(MPX3RX_DACS_SENSE[31], 29);
    unsigned total = 0;
    for (u8 d : MPX3RX_DACS_DEPTH)
        total += d;
    // Agrees with the DAC stream, where the last 9-bit value starts at bit 217 and ends at bit
    // 225.
    EXPECT_EQ(total, 226u);
    EXPECT_EQ(MPX3RX_DACS_DEPTH[7], 9);
    EXPECT_EQ(MPX3RX_DACS_DEPTH[8], 8);
    EXPECT_EQ(MPX3RX_DACS_DEPTH[24], 8);
    EXPECT_EQ(MPX3RX_DACS_DEPTH[25], 9);
}
