// Tiled-detector row stream: chip masks, counter placement, two rows of
// chips, the TDI form and output sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codecs/TiledRowStream.h"

namespace {

const size_t ROW_CHIP = 65536;

void putWord(std::vector<u8>& s, size_t wordIndex, u16 v)
{
    s[2 * wordIndex] = static_cast<u8>(v);
    s[2 * wordIndex + 1] = static_cast<u8>(v >> 8);
}

// Word of a row-of-chips block: matrix row r, chip k, column c.
size_t blockWord(size_t r, size_t k, size_t c) { return (r * 5 + k) * 256 + c; }

// A distinct 12-bit tag of a pixel of a row of chips.
u16 tag(size_t r, size_t k, size_t c, size_t salt) { return static_cast<u16>((r * 1280 + k * 256 + c + salt) & 0xFFF); }

// A block of one row of chips and one counter at byte offset `at`.
void fillBlock(std::vector<u8>& s, size_t at, size_t salt)
{
    for (size_t r = 0; r < 256; ++r)
        for (size_t k = 0; k < 5; ++k)
            for (size_t c = 0; c < 256; ++c)
                putWord(s, at / 2 + blockWord(r, k, c), tag(r, k, c, salt));
}

} // namespace

TEST(TiledRowStream, ChipMaskPlacement)
{
    std::vector<u8> s(TILED_ROW_BYTES, 0);
    fillBlock(s, 0, 0);
    std::vector<u32> pix(3 * ROW_CHIP, 0xDEAD);
    deserializeStream(s.data(), pix.data(), 0b00101, 12, true);
    for (size_t c = 0; c < 256; ++c) {
        ASSERT_EQ(pix[c], tag(0, 0, c, 0));
        ASSERT_EQ(pix[ROW_CHIP + c], tag(0, 2, c, 0));
        ASSERT_EQ(pix[ROW_CHIP + 255 * 256 + c], tag(255, 2, c, 0));
    }
    EXPECT_EQ(pix[2 * ROW_CHIP], 0xDEADu);  // only two places are written
}

TEST(TiledRowStream, CounterShifts)
{
    struct Case {
        size_t bits;
        u16 low, high;
        u32 pixel;
    };
    const Case cases[] = {{24, 2748, 291, 291u * 4096 + 2748}, {12, 5, 7, 7u * 65536 + 5}};
    for (const Case& c : cases) {
        std::vector<u8> s(matrixStreamSize(1, false, false), 0);
        putWord(s, 8 / 2, c.low);
        putWord(s, 655376 / 2, c.high);
        std::vector<u32> pix(5 * ROW_CHIP, 0xFFFFFFFF);
        ASSERT_EQ(convertMatrixStream(s.data(), pix.data(), pix.size(), 31, c.bits, 1, false, false, nullptr), 0);
        EXPECT_EQ(pix[0], c.pixel) << c.bits;
    }
}

TEST(TiledRowStream, BurstOfTwoRows)
{
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "one counter" : "both counters");
        std::vector<u8> s(matrixStreamSize(2, single, false), 0);
        if (single) {
            fillBlock(s, 8, 0);
            fillBlock(s, 655368, 1000);
        } else {
            fillBlock(s, 8, 0);
            fillBlock(s, 655376, 1);
            fillBlock(s, 1310736, 1000);
            fillBlock(s, 1966104, 1001);
        }
        const size_t masks = 0b11111 | (0b10010 << 8);
        std::vector<u32> pix(7 * ROW_CHIP + 5, 0xABCDEF);
        ASSERT_EQ(matrixStreamPixels(masks, 2, false), 7 * ROW_CHIP);
        ASSERT_EQ(convertMatrixStream(s.data(), pix.data(), 7 * ROW_CHIP, masks, 12, 2, single, false, nullptr), 0);
        auto want = [&](size_t r, size_t k, size_t c, size_t salt) {
            u32 v = tag(r, k, c, salt);
            return single ? v : v | (static_cast<u32>(tag(r, k, c, salt + 1)) << 16);
        };
        for (size_t r : {0u, 17u, 255u})
            for (size_t c : {0u, 100u, 255u}) {
                EXPECT_EQ(pix[4 * ROW_CHIP + r * 256 + c], want(r, 4, c, 0));
                EXPECT_EQ(pix[5 * ROW_CHIP + r * 256 + c], want(r, 1, c, 1000));  // row 1, chip 1: place 0
                EXPECT_EQ(pix[6 * ROW_CHIP + r * 256 + c], want(r, 4, c, 1000));  // row 1, chip 4: place 1
            }
        EXPECT_EQ(pix[7 * ROW_CHIP], 0xABCDEFu);
    }
}

TEST(TiledRowStream, SingleRowLeavesSecondRowAlone)
{
    std::vector<u8> s(matrixStreamSize(1, true, false), 0x01);
    std::vector<u32> pix(10 * ROW_CHIP, 7);
    ASSERT_EQ(convertMatrixStream(s.data(), pix.data(), pix.size(), 0x1F1F, 12, 1, true, false, nullptr), 0);
    EXPECT_EQ(pix[0], 0x0101u);
    EXPECT_TRUE(std::all_of(pix.begin() + 5 * ROW_CHIP, pix.end(), [](u32 v) { return v == 7; }));
}

TEST(TiledRowStream, TdiForm)
{
    // both counters: row 0 chip 0 column 0 has its low word at 4 and its high word at 1,288
    std::vector<u8> s(matrixStreamSize(1, false, true), 0);
    ASSERT_EQ(s.size(), 256u * 2568 * 2);
    putWord(s, 0, 0xFFFF);  // header, skipped
    putWord(s, 4, 9);
    putWord(s, 1288, 3);
    putWord(s, 2568 + 4 + 256 + 1, 11);  // row 1, chip 1, column 1: low
    putWord(s, 2568 + 1288 + 256 + 1, 2); // and its high word
    std::vector<u32> pix(5 * ROW_CHIP, 0xFFFFFFFF);
    ASSERT_EQ(convertMatrixStream(s.data(), pix.data(), pix.size(), 31, 12, 1, false, true, nullptr), 0);
    EXPECT_EQ(pix[0], (3u << 16) | 9u);
    EXPECT_EQ(pix[ROW_CHIP + 256 + 1], (2u << 16) | 11u);
    EXPECT_EQ(pix[1], 0u);

    // one counter: rows of 1,284 words, a disabled chip takes no place
    std::vector<u8> one(matrixStreamSize(1, true, true), 0);
    putWord(one, 1284 * 7 + 4 + 2 * 256 + 5, 42);  // row 7, chip 2, column 5
    std::vector<u32> p1(2 * ROW_CHIP, 0);
    ASSERT_EQ(convertMatrixStream(one.data(), p1.data(), p1.size(), 0b00110, 12, 1, true, true, nullptr), 0);
    EXPECT_EQ(p1[ROW_CHIP + 7 * 256 + 5], 42u);
}

TEST(TiledRowStream, TdiOfTwoRows)
{
    // one record per matrix row and counter: a 4-word header, row 0's five
    // slots, row 1's five slots (2,564 words); counter 1's record follows
    const size_t record = 4 + 2 * 5 * 256;
    const size_t masks = 0x1A03; // row 0: chips 0 and 1; row 1: chips 1, 3 and 4
    EXPECT_EQ(8u * ROW_CHIP, matrixStreamPixels(masks, 2, true));
    for (bool single : {true, false}) {
        const size_t step = single ? record : 2 * record;
        std::vector<u8> s(matrixStreamSize(2, single, true), 0);
        ASSERT_EQ(256u * step * 2, s.size());
        ASSERT_EQ((single ? 1u : 2u) * (10u * 131072 + 2048), s.size());
        for (size_t r : {size_t(0), size_t(200), size_t(255)}) {
            putWord(s, r * step, 0xFFFF);                        // header, skipped
            putWord(s, r * step + 4 + 1 * 256 + 3, 21);          // row 0, chip 1, column 3
            putWord(s, r * step + 4 + 1280 + 1 * 256 + 3, 22);   // row 1, chip 1
            putWord(s, r * step + 4 + 1280 + 4 * 256 + 255, 23); // row 1, chip 4, last column
            putWord(s, r * step + 4 + 1280 + 2 * 256, 99);       // row 1, chip 2: absent
            if (!single) {
                putWord(s, r * step + record + 4 + 1 * 256 + 3, 5);
                putWord(s, r * step + record + 4 + 1280 + 4 * 256 + 255, 6);
            }
        }
        std::vector<u32> pix(10 * ROW_CHIP, 0xFFFFFFFF);
        ASSERT_EQ(0, convertMatrixStream(s.data(), pix.data(), pix.size(), masks, 12, 2, single, true, nullptr));
        const u32 high0 = single ? 0 : 5u << 16, high1 = single ? 0 : 6u << 16;
        for (size_t r : {size_t(0), size_t(200), size_t(255)}) {
            EXPECT_EQ(high0 | 21u, pix[1 * ROW_CHIP + r * 256 + 3]) << single << " " << r;
            EXPECT_EQ(22u, pix[5 * ROW_CHIP + r * 256 + 3]) << single << " " << r;
            EXPECT_EQ(high1 | 23u, pix[7 * ROW_CHIP + r * 256 + 255]) << single << " " << r;
            EXPECT_EQ(0u, pix[6 * ROW_CHIP + r * 256]) << single << " " << r; // chip 3, nothing sent
        }
        EXPECT_EQ(0xFFFFFFFFu, pix[2 * ROW_CHIP]); // row 0 has two chips: places 2-4 untouched
        EXPECT_EQ(0xFFFFFFFFu, pix[8 * ROW_CHIP]);
    }
}

TEST(TiledRowStream, SmallOutputIsRefused)
{
    std::vector<u8> s(matrixStreamSize(2, true, false), 0x01);
    // masks leave gaps in row 0: row 1 still starts five chips in
    const size_t masks = 0b00011 | (0b00011 << 8);
    std::vector<u32> pix(4 * ROW_CHIP, 5);
    EXPECT_EQ(convertMatrixStream(s.data(), pix.data(), pix.size(), masks, 12, 2, true, false, nullptr), -1004);
    EXPECT_EQ(pix[0], 5u);
    EXPECT_EQ(convertMatrixStream(s.data(), pix.data(), pix.size(), masks, 12, 1, true, false, nullptr), 0);
    EXPECT_EQ(convertMatrixStream(nullptr, pix.data(), pix.size(), masks, 12, 1, true, false, nullptr), -1004);
}
