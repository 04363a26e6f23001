// Chip layout: default grids and orders, rotations, partial layouts and
// conversions between chip-by-chip and assembled order.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "codecs/ChipLayout.h"

namespace {

const u32 CHIP = 65536;

u32 pix(u32 chip, u32 r, u32 c) { return (chip << 16) | (r << 8) | c; }

// Map entry of assembled pixel (R, C).
u32 at(const ChipLayout& l, u32 R, u32 C) { return l.map()[static_cast<size_t>(R) * l.width() * 256 + C]; }

} // namespace

TEST(ChipLayout, NewLayoutIsIdentity)
{
    ChipLayout l;
    EXPECT_EQ(l.width(), 1u);
    EXPECT_EQ(l.height(), 1u);
    ASSERT_EQ(l.mapSize(), CHIP);
    for (u32 i = 0; i < CHIP; ++i)
        ASSERT_EQ(l.map()[i], i);
}

TEST(ChipLayout, DefaultGrids)
{
    struct Case {
        u32 n, width, height;
    };
    const Case cases[] = {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 2, 2}, {7, 7, 1},
                          {10, 5, 2}, {12, 4, 3}, {20, 5, 4}};
    for (const Case& c : cases) {
        ChipLayout l;
        EXPECT_EQ(l.fillDefaultTable(c.n), c.width * c.height) << c.n;
        EXPECT_EQ(l.width(), c.width) << c.n;
        EXPECT_EQ(l.height(), c.height) << c.n;
        EXPECT_EQ(l.mapSize(), static_cast<size_t>(c.n) * CHIP);
    }
    ChipLayout empty;
    EXPECT_EQ(empty.fillDefaultTable(0), 0u);
    EXPECT_EQ(empty.mapSize(), 0u);
}

TEST(ChipLayout, DefaultOrdersAndAngles)
{
    ChipLayout l;
    l.fillDefaultTable(4);  // 0 1 / 3 2
    EXPECT_EQ(at(l, 256, 0), pix(3, 0, 0));
    EXPECT_EQ(at(l, 256, 256), pix(2, 0, 0));
    EXPECT_EQ(at(l, 0, 300), pix(1, 0, 44));

    l.fillDefaultTable(10);  // lower row turned by a half turn
    EXPECT_EQ(at(l, 256, 0), pix(8, 255, 255));
    EXPECT_EQ(at(l, 0, 0), pix(9, 0, 0));
    EXPECT_EQ(at(l, 511, 1279), pix(5, 0, 0));

    l.fillDefaultTable(20);
    u32 order[20], angles[20], w = 0, h = 0;
    l.layout(&w, &h, order, angles);
    const u32 want[20] = {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(order[i], want[i]);
        EXPECT_EQ(angles[i], 0u);
    }
    u32 x = 1, y = 1;
    l.getChipPos(0, &x, &y);  // position 17: grid row 3, column 2
    EXPECT_EQ(x, 512u);
    EXPECT_EQ(y, 768u);
    l.getChipPos(42, &x, &y);  // not in the order: position 0
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);

    l.fillDefaultTable(5);
    EXPECT_EQ(at(l, 0, 0), pix(4, 0, 0));
    l.fillDefaultTable(6);
    EXPECT_EQ(at(l, 256, 0), pix(5, 0, 0));
    l.fillDefaultTable(8);
    EXPECT_EQ(at(l, 256, 0), pix(7, 0, 0));
}

TEST(ChipLayout, Rotations)
{
    struct Case {
        u32 angle, r, c, R, C;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 255}, {1, 255, 0, 0, 0},     {1, 10, 20, 20, 245},
        {2, 0, 0, 255, 255}, {3, 0, 0, 255, 0},  {3, 10, 20, 235, 10},
        {0, 10, 20, 10, 20}, {7, 10, 20, 10, 20},  // angles above 3 count as 0
    };
    for (const Case& c : cases) {
        ChipLayout l;
        u32 order = 0;
        l.setLayout(1, 1, &order, &c.angle);
        EXPECT_EQ(at(l, c.R, c.C), pix(0, c.r, c.c)) << "angle " << c.angle;
    }
}

TEST(ChipLayout, SetLayoutKeepsTablesAndStopsAtBadChip)
{
    ChipLayout l;
    const u32 order[] = {1, 0, 4, 2};  // 4 = width x height: filling stops there
    const u32 angles[] = {0, 2, 0, 0};
    EXPECT_EQ(l.setLayout(2, 2, order, angles), 4u);
    EXPECT_EQ(at(l, 0, 0), pix(1, 0, 0));
    EXPECT_EQ(at(l, 0, 256), pix(0, 255, 255));
    EXPECT_EQ(at(l, 256, 0), ChipLayout::NO_PIXEL);
    EXPECT_EQ(at(l, 256, 256), ChipLayout::NO_PIXEL);  // later positions are not filled either

    // no cell of the assembled image reads past the chip-by-chip input
    std::vector<u16> in(4 * CHIP, 9), out(4 * CHIP, 1);
    EXPECT_EQ(l.convertFromChipByChip(reinterpret_cast<const u8*>(in.data()), reinterpret_cast<u8*>(out.data()),
                                      4 * CHIP, DT_U16),
              0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[256 * 512], 0);

    // null tables keep the stored entries (resized)
    l.setLayout(2, 1, nullptr, nullptr);
    u32 o[2], a[2];
    l.layout(nullptr, nullptr, o, a);
    EXPECT_EQ(o[0], 1u);
    EXPECT_EQ(o[1], 0u);
    EXPECT_EQ(a[1], 2u);
    EXPECT_EQ(at(l, 255, 511), pix(0, 0, 0));

    // growing keeps them too; the new entries are 0
    l.setLayout(2, 2, nullptr, nullptr);
    u32 o4[4], a4[4];
    l.layout(nullptr, nullptr, o4, a4);
    EXPECT_EQ((std::vector<u32>(o4, o4 + 4)), (std::vector<u32>{1, 0, 0, 0}));
    EXPECT_EQ((std::vector<u32>(a4, a4 + 4)), (std::vector<u32>{0, 2, 0, 0}));
}

TEST(ChipLayout, ConversionsRoundTrip)
{
    ChipLayout l;
    l.fillDefaultTable(10);
    const u32 n = 10 * CHIP;
    std::mt19937 rng(5);
    std::vector<u32> chips(n);
    for (auto& v : chips)
        v = rng();
    std::vector<u32> assembled(n), back(n);
    l.convertFromChipByChip(chips.data(), assembled.data(), n);
    EXPECT_EQ(assembled[256 * 1280], chips[8 * CHIP + 255 * 256 + 255]);
    l.convertToChipByChip(assembled.data(), back.data(), n);
    EXPECT_EQ(back, chips);

    // every element type the typed form accepts
    const _DataType types[] = {DT_I16, DT_U16, DT_U32, DT_U64, DT_DOUBLE};
    const size_t sizes[] = {2, 2, 4, 8, 8};
    for (int t = 0; t < 5; ++t) {
        std::vector<u8> src(n * sizes[t]), mid(n * sizes[t]), dst(n * sizes[t]);
        for (auto& b : src)
            b = static_cast<u8>(rng());
        if (types[t] == DT_DOUBLE)  // keep the doubles ordinary numbers
            for (size_t i = 0; i < n; ++i)
                reinterpret_cast<double*>(src.data())[i] = static_cast<double>(i) * 0.5;
        ASSERT_EQ(l.convertFromChipByChip(src.data(), mid.data(), n, types[t]), 0) << int(types[t]);
        ASSERT_EQ(l.convertToChipByChip(mid.data(), dst.data(), n, types[t]), 0) << int(types[t]);
        EXPECT_EQ(dst, src) << int(types[t]);
    }
    // a u16 image goes in without a cast, as the typed template converts it
    std::vector<u16> chips16(n), frame16(n), want16(n), back16(n);
    for (auto& v : chips16)
        v = static_cast<u16>(rng());
    l.convertFromChipByChip(chips16.data(), want16.data(), n);
    ASSERT_EQ(l.convertFromChipByChip(chips16.data(), frame16.data(), n, DT_U16), 0);
    EXPECT_EQ(frame16, want16);
    ASSERT_EQ(l.convertToChipByChip(frame16.data(), back16.data(), n, DT_U16), 0);
    EXPECT_EQ(back16, chips16);
    std::vector<u8> x(16, 3), y(16, 4);
    EXPECT_EQ(l.convertFromChipByChip(x.data(), y.data(), 4, DT_I32), -1005);
    EXPECT_EQ(l.convertToChipByChip(x.data(), y.data(), 4, DT_FLOAT), -1005);
    EXPECT_EQ(y[0], 4);
}

TEST(ChipLayout, ConversionsStayInsideShortBuffers)
{
    // a 2 x 2 layout given the data of only three chips
    ChipLayout l;
    l.fillDefaultTable(4);
    const u32 n = 3 * CHIP;
    std::vector<i16> in(n, 7), out(n, 1);
    l.convertFromChipByChip(in.data(), out.data(), n);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[256 * 512], 0);  // chip 3's cell: outside the input
    std::vector<i16> chips(n, 2);
    l.convertToChipByChip(out.data(), chips.data(), n);
    EXPECT_EQ(chips[0], 7);

    // a count above the map's size converts only the map
    ChipLayout one;
    std::vector<u32> a(2 * CHIP, 5), b(2 * CHIP, 6);
    one.convertFromChipByChip(a.data(), b.data(), 2 * CHIP);
    EXPECT_EQ(b[CHIP - 1], 5u);
    EXPECT_EQ(b[CHIP], 6u);
}

TEST(ChipLayout, OversizedGridsStayInsideTheMap)
{
    // a grid wider or taller than the map was sized for: the map is filled
    // only as far as the cells fit in it
    ChipLayout l;  // a map of one chip
    const u32 order[] = {1, 0, 2, 3};
    EXPECT_EQ(l.fillTable(2, 1, order, nullptr), 2u);
    EXPECT_EQ(l.mapSize(), CHIP);
    EXPECT_EQ(l.map()[0], 0u);  // the old entry: cell 0 of a 512-column grid does not fit
    EXPECT_EQ(l.fillTable(1, 2, order, nullptr), 2u);
    EXPECT_EQ(l.map()[0], pix(1, 0, 0));  // cell 0 of a one-column grid fits, cell 1 not
    EXPECT_EQ(l.fillTable(2, 2, order, nullptr), 4u);

    // a grid read from a file may be absurd: refused before any allocation
    EXPECT_EQ(l.setLayout(65535, 65535, nullptr, nullptr), 0u);
    EXPECT_EQ(l.setLayout(1u << 16, 1u << 16, nullptr, nullptr), 0u);  // width x height past 32 bits
    EXPECT_EQ(l.fillDefaultTable(100000), 0u);
    EXPECT_EQ(l.width(), 1u);
    EXPECT_EQ(l.mapSize(), CHIP);
    EXPECT_EQ(l.setLayout(16, 16, nullptr, nullptr), 256u);
}

// Every entry of a rebuilt map, against the placement rule written out: a
// chip pixel (r, c) of position i shows at the tile pixel its angle gives;
// after a rebuild over the same storage no entry of the old map survives.
TEST(ChipLayout, RebuiltMapsFollowThePlacementRuleInEveryEntry)
{
    const u32 W = 3, H = 2;
    auto expected = [&](const std::vector<u32>& order, const std::vector<u32>& angles) {
        std::vector<u32> m(W * H * CHIP, ChipLayout::NO_PIXEL);
        for (u32 i = 0; i < W * H && order[i] < W * H; ++i)
            for (u32 r = 0; r < 256; ++r)
                for (u32 c = 0; c < 256; ++c) {
                    u32 R = r, C = c;
                    if (angles[i] == 1) {
                        R = c;
                        C = 255 - r;
                    } else if (angles[i] == 2) {
                        R = 255 - r;
                        C = 255 - c;
                    } else if (angles[i] == 3) {
                        R = 255 - c;
                        C = r;
                    }
                    m[(i / W * 256 + R) * W * 256 + (i % W) * 256 + C] = pix(order[i], r, c);
                }
        return m;
    };
    const std::vector<std::pair<std::vector<u32>, std::vector<u32>>> layouts = {
        {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 1, 2}},
        {{5, 4, 6, 0, 1, 2}, {3, 0, 0, 2, 0, 0}}, // filling stops at position 2
        {{2, 0, 1, 5, 3, 4}, {2, 3, 1, 0, 3, 5}},
    };
    ChipLayout l;
    for (const auto& lay : layouts) {
        ASSERT_EQ(W * H, l.setLayout(W, H, lay.first.data(), lay.second.data()));
        ASSERT_EQ(size_t(W * H * CHIP), l.mapSize());
        const std::vector<u32> want = expected(lay.first, lay.second);
        size_t bad = 0;
        for (size_t i = 0; i < want.size(); ++i)
            bad += l.map()[i] != want[i];
        EXPECT_EQ(0u, bad) << "order starting " << lay.first[0];
    }
}
