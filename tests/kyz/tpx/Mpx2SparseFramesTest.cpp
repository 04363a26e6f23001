// The frame finder of the sparse stream: complete frames, carry of an
// unfinished one, junk and loose start markers, exhausted records.
#include "tpx/Mpx2Dev.h"

#include <gtest/gtest.h>

#include <vector>

using HwKyz::findSparseFrames;

namespace {

using Bytes = std::vector<u8>;

// Builds byte streams by hand and checks which entry ranges findSparseFrames() reports and how
// many bytes it has finished with. A frame here is an 8-byte start marker carrying the frame
// number low byte first, 4 bytes per entry and an 8-byte end marker. The helper find() wraps the
// call and turns its in-out arguments into a Found, which the tests compare with offsets worked
// out from those sizes.
Bytes frame(size_t entries, u8 third = 0x02, u32 number = 0)
{
    Bytes b = {0x55, 0x01, third, u8(number), u8(number >> 8), u8(number >> 16), u8(number >> 24), 0xAA};
    for (size_t i = 0; i < entries; i++) {
        u8 e[4] = {u8(i + 1), 0, u8(i), 0};
        b.insert(b.end(), e, e + 4);
    }
    const u8 end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
    b.insert(b.end(), end, end + 8);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Found {
    int rc;
    // Bytes the finder is done with; whatever follows them is an unfinished frame or junk that
    // stays with the caller.
    size_t length;
    std::vector<std::pair<u64, u64>> ranges;
};

Found find(const Bytes& data, size_t capacity = 16)
{
    std::vector<TpxPixelFrameInfo> rec(capacity);
    // Both go in as limits and come back as results: bytes finished and records filled.
    size_t length = data.size(), count = capacity;
    int rc = findSparseFrames(data.data(), &length, rec.data(), &count, 0.5, 10.0);
    Found f{rc, length, {}};
    for (size_t i = 0; i < count; i++)
        f.ranges.emplace_back(rec[i].first, rec[i].end);
    if (count) {
        // The start time is the end time less the duration passed in: 10.0 - 0.5.
        EXPECT_DOUBLE_EQ(9.5, rec[0].startTime);
    }
    return f;
}

TEST(SparseFrames, FindsCompleteFramesAndKeepsTheRest)
{
    Bytes one = frame(3), two = frame(5);
    // A start marker and one and a half entries, without an end marker.
    Bytes half(two.begin(), two.begin() + 14);
    struct Case {
        const char* what;
        Bytes data;
        size_t length;
        std::vector<std::pair<u64, u64>> ranges;
    };
    // Ranges cover the entries only. In "two" the first frame takes 8 + 12 + 8 = 28 bytes, so the
    // second has its entries from 36 to 56.
    const std::vector<Case> cases = {
        {"one and a half", cat({one, half}), one.size(), {{8, 20}}},
        {"two", cat({one, two}), one.size() + two.size(), {{8, 20}, {36, 56}}},
        {"junk before and between", cat({Bytes(5, 0x11), one, Bytes(3, 0x55), two}), 5 + one.size() + 3 + two.size(),
         {{13, 25}, {44, 64}}},
        {"loose start marker", cat({frame(2, 0x07)}), 24, {{8, 16}}},
        {"empty frame", frame(0), 16, {{8, 8}}},
        {"no end yet", half, 0, {}},
        {"too short", Bytes(8, 0x55), 0, {}},
        {"junk only", Bytes(100, 0x11), 0, {}},
        // a frame number that looks like an end marker stays inside the start marker
        {"marker-like number", frame(1, 0x02, 0xAA00BB55u), 20, {{8, 12}}},
    };
    for (const Case& c : cases) {
        Found f = find(c.data);
        EXPECT_EQ(0, f.rc) << c.what;
        EXPECT_EQ(c.length, f.length) << c.what;
        EXPECT_EQ(c.ranges, f.ranges) << c.what;
    }
}

TEST(SparseFrames, RecordsRunOutAfterTheFramesFound)
{
    Bytes data = cat({frame(1), frame(1), frame(1)});
    Found f = find(data, 2);
    EXPECT_EQ(1, f.rc);
    EXPECT_EQ(2u, f.ranges.size());
    // Each frame takes 20 bytes; the third is left unconsumed, so a further call could start at
    // it.
    EXPECT_EQ(40u, f.length);
}

} // namespace
