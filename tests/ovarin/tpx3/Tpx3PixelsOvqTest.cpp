// The Ovarin hit container's stream decoding: units cut by the end of a
// block, ToA extension by the board's time, ToT and column corrections,
// control runs and lost framing, the end of the read-out, a full buffer
// and the temperature units; the raw file when the host skips saves.
#include "tpx3/Tpx3PixelsOvq.h"
#include "TestDev.h"
#include "TestTarvo.h"
#include "TestTmp.h"
#include "runtime/FileUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using HwOvarin::Tpx3PixelsOvq;
using Bytes = std::vector<u8>;

u16 gray(u16 v) { return static_cast<u16>((v ^ (v >> 1)) & 0x3FFF); }

// A hit unit: board time bits 23-0, then the chip packet of pixel (x, y)
// with raw ToA (Gray code of toa), raw ToT and raw fine ToA.
Bytes hitUnit(u32 boardTime, unsigned x, unsigned y, u16 toa, u16 totRaw, u8 ftoa, u8 header = 0xB)
{
    u32 a = (x / 2) << 9 | (y / 4) << 3 | ((x & 1) * 4 + (y & 3));
    u64 w = u64(header) << 44 | u64(a) << 28 | u64(gray(toa)) << 14 | u64(totRaw & 0x3FF) << 4 | (ftoa & 0xF);
    Bytes u = {static_cast<u8>(boardTime >> 16), static_cast<u8>(boardTime >> 8), static_cast<u8>(boardTime)};
    for (int i = 5; i >= 0; i--)
        u.push_back(static_cast<u8>(w >> (8 * i)));
    return u;
}

Bytes stampUnit(u64 time, u8 flags = 0) // bits 47-24
{
    return {static_cast<u8>(time >> 40), static_cast<u8>(time >> 32), static_cast<u8>(time >> 24), 0x55, flags, 0xAA,
            0, 0, 0};
}

Bytes controlUnit(u8 b4, u8 b5 = 0) { return {0, 0, 0, 0x71, b4, b5, 0, 0, 0}; }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Container {
    explicit Container(u64 hits = 1000, u64 raw = 100000) { EXPECT_EQ(0, px.reinit(hits, raw)); }
    int feed(const Bytes& b)
    {
        u8* dest = px.dataToWrite(); // the room counts after the move, as the device asks
        EXPECT_LE(b.size(), px.dataToWriteSize());
        std::memcpy(dest, b.data(), b.size());
        px.dataWritten(b.size());
        return px.processRawData(finished, overflow);
    }
    Tpx3RecordFields hit(u64 i) const { return tpx3LoadRecord(px.hitData()[i]); }
    Tpx3PixelsOvq px{nullptr};
    bool finished = false;
    bool overflow = false;
};

TEST(Tpx3PixelsOvq, UnitCutByTheBlockIsKeptOnce)
{
    Container c;
    Bytes unit = hitUnit(100, 3, 4, 50, 20, 1);
    Bytes stream = stampUnit(0) + unit + unit;
    // the block ends 4 bytes into the third unit
    ASSERT_EQ(0, c.feed(Bytes(stream.begin(), stream.end() - 5)));
    EXPECT_EQ(1u, c.px.pixelCount());
    EXPECT_EQ(4u, c.px.rawLength() - 9 - 9);
    // an empty read in between: asking twice moves the tail once
    u8* first = c.px.dataToWrite();
    u8* second = c.px.dataToWrite();
    EXPECT_EQ(first, second);
    EXPECT_EQ(4u, c.px.rawLength());
    std::memcpy(second, stream.data() + stream.size() - 5, 5);
    c.px.dataWritten(5);
    ASSERT_EQ(0, c.px.processRawData(c.finished, c.overflow));
    ASSERT_EQ(2u, c.px.pixelCount());
    EXPECT_EQ(c.hit(0).toa, c.hit(1).toa);
    EXPECT_EQ(3u + 256 * 4, c.hit(1).index);
    EXPECT_FALSE(c.overflow);
}

TEST(Tpx3PixelsOvq, ToaExtendedByTheBoardTime)
{
    struct Case {
        u64 stamp;      // board time of the time-stamp unit
        u32 boardTime;  // bits 23-0 of the hit's board time
        u16 toa14;
        u64 expected;
    } cases[] = {
        {u64(1) << 24, 0x00C000, 5, (u64(1) << 24) + 0x8005}, // older than the board's last 14-bit wrap
        {u64(1) << 24, 0x00C010, 5, (u64(1) << 24) + 0xC005},
        {0, 0x000003, 5, 5},                                  // coarse 0: nothing to take back
        {u64(0x123456) << 24, 0xFFFFFF, 0x3FFF, (u64(0x123456) << 24) | 0xFFFFFF},
    };
    for (const Case& k : cases) {
        Container c;
        ASSERT_EQ(0, c.feed(stampUnit(k.stamp) + hitUnit(k.boardTime, 0, 0, k.toa14, 1, 0)));
        ASSERT_EQ(1u, c.px.pixelCount());
        EXPECT_EQ(k.expected, c.hit(0).toa) << std::hex << k.stamp << " " << k.boardTime;
    }
}

TEST(Tpx3PixelsOvq, TotAndColumnCorrection)
{
    Container c;
    // ToT raw 0 means 1023; x = 0, 1 get no column correction, x = 2, 3 get 15
    ASSERT_EQ(0, c.feed(stampUnit(0) + hitUnit(1, 0, 0, 1, 0, 3) + hitUnit(2, 1, 0, 1, 0x3FF, 3) +
                        hitUnit(3, 2, 0, 1, 1, 3) + hitUnit(4, 3, 0, 1, 1, 3)));
    ASSERT_EQ(4u, c.px.pixelCount());
    EXPECT_EQ(1023u, c.hit(0).tot);
    EXPECT_EQ(0u, c.hit(1).tot); // the register's start state
    EXPECT_EQ(3u, c.hit(0).ftoa);
    EXPECT_EQ(3u, c.hit(1).ftoa);
    EXPECT_EQ(18u, c.hit(2).ftoa);
    EXPECT_EQ(18u, c.hit(3).ftoa);

    Container raw;
    raw.px.setApplyColShift(false);
    ASSERT_EQ(0, raw.feed(hitUnit(3, 2, 0, 1, 1, 3)));
    EXPECT_EQ(3u, raw.hit(0).ftoa);
    // the variant follows the phase count
    Container two;
    two.px.setMeasParameters(1, false);
    ASSERT_EQ(0, two.feed(hitUnit(3, 2, 0, 1, 1, 3)));
    EXPECT_EQ(3u + 8, two.hit(0).ftoa);
}

TEST(Tpx3PixelsOvq, ControlRunsAndLostFraming)
{
    // 21 control units in a row, then a time stamp: the framing search stops
    // on it at once and it is taken as a board message
    Bytes run;
    for (int i = 0; i < 21; i++)
        run = run + controlUnit(0x20);
    Container c;
    ASSERT_EQ(0, c.feed(run + stampUnit(u64(2) << 24) + hitUnit(0x10, 5, 5, 7, 1, 0)));
    EXPECT_TRUE(c.overflow);
    ASSERT_EQ(1u, c.px.pixelCount());
    EXPECT_EQ((u64(2) << 24) + 7, c.hit(0).toa);
    EXPECT_EQ(0u, c.hit(0).overflow); // the clean time stamp before it

    // stray bytes: skipped up to the next board message, the hits before and after kept
    Container s;
    ASSERT_EQ(0, s.feed(stampUnit(0) + hitUnit(1, 1, 1, 1, 1, 0) + Bytes{1, 2, 3} + hitUnit(2, 2, 2, 2, 1, 0) +
                        stampUnit(0) + hitUnit(3, 3, 3, 3, 1, 0)));
    EXPECT_TRUE(s.overflow);
    ASSERT_EQ(2u, s.px.pixelCount());
    EXPECT_EQ(0u, s.hit(0).overflow);
    EXPECT_EQ(3u + 256 * 3, s.hit(1).index);
    EXPECT_EQ(0u, s.hit(1).overflow);
}

TEST(Tpx3PixelsOvq, HitsTakeTheOverflowOfTheLastBoardMessage)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<u8> flags; // of each hit
        bool overflow;         // of the call
    };
    const Bytes hit = hitUnit(1, 1, 1, 1, 1, 0);
    Container c;
    const Case cases[] = {
        {"overflow, then a clean stamp", stampUnit(0, 1) + hit + hit + stampUnit(0) + hit, {1, 1, 0}, true},
        {"clean", stampUnit(0) + hit, {0}, false},
        {"an overflow stamp last", hit + stampUnit(0, 1), {0}, true},
        {"no message: the last one's state", hit, {1}, false},
        {"a temperature message clears it", Bytes{0, 0, 0, 0x55, 0x04, 0xAA, 0, 0, 0} + hit, {0}, false},
    };
    for (const Case& k : cases) {
        const u64 before = c.px.pixelCount();
        c.overflow = !k.overflow; // what the caller passes in does not count
        ASSERT_EQ(0, c.feed(k.stream)) << k.what;
        EXPECT_EQ(k.overflow, c.overflow) << k.what;
        ASSERT_EQ(before + k.flags.size(), c.px.pixelCount()) << k.what;
        for (size_t i = 0; i < k.flags.size(); i++)
            EXPECT_EQ(k.flags[i], c.hit(before + i).overflow) << k.what << ", hit " << i;
    }
}

TEST(Tpx3PixelsOvq, EndOfReadoutAndFullBuffer)
{
    Container c;
    // after the end every unit that is no board message or control is a hit
    ASSERT_EQ(0, c.feed(stampUnit(0) + controlUnit(0xB0) + hitUnit(1, 4, 4, 1, 1, 0, 0xA)));
    EXPECT_TRUE(c.finished);
    EXPECT_EQ(1u, c.px.pixelCount());
    Container other;
    ASSERT_EQ(0, other.feed(controlUnit(0x0F) + hitUnit(1, 4, 4, 1, 1, 0)));
    EXPECT_TRUE(other.finished);
    Container notEnd;
    ASSERT_EQ(0, notEnd.feed(controlUnit(0xB0, 1) + hitUnit(1, 4, 4, 1, 1, 0)));
    EXPECT_FALSE(notEnd.finished);

    Container full(2);
    Bytes three = stampUnit(0) + hitUnit(1, 1, 1, 1, 1, 0) + hitUnit(2, 2, 2, 2, 1, 0) + hitUnit(3, 3, 3, 3, 1, 0);
    EXPECT_EQ(-1035, full.feed(three));
    EXPECT_EQ(2u, full.px.pixelCount());
    EXPECT_EQ(9u, full.px.rawLength() - 27); // the third hit stays unconsumed
}

TEST(Tpx3PixelsOvq, TemperatureUnits)
{
    auto tempUnit = [](u16 bandGap, u16 temp) {
        return Bytes{0, 0, static_cast<u8>(bandGap >> 8), 0x55, 0x04, 0xAA, static_cast<u8>(bandGap),
                     static_cast<u8>(temp >> 8), static_cast<u8>(temp)};
    };
    auto celsius = [](u16 bg, u16 t) { return 88.75 - (t - bg) / 4095.0 * 2.5 * 607.3; };
    Container c;
    ASSERT_EQ(0, c.feed(tempUnit(1000, 1050)));
    EXPECT_NEAR(celsius(1000, 1050), c.px.lastTemperature(), 1e-9);
    ASSERT_EQ(0, c.feed(tempUnit(1000, 1060)));
    EXPECT_NEAR(celsius(1000, 1060), c.px.lastTemperature(), 1e-9);
    ASSERT_EQ(0, c.feed(tempUnit(1000, 1070)));
    EXPECT_NEAR((celsius(1000, 1050) + celsius(1000, 1060) + celsius(1000, 1070)) / 3, c.px.lastTemperature(), 1e-9);
    EXPECT_EQ(0u, c.px.pixelCount());
    EXPECT_FALSE(c.overflow);
}

TEST(Tpx3PixelsOvq, InfoFileTemperatureBecomesTheLastTemperature)
{
    TestTarvo host("ovqinfo");
    TestDev dev;
    dev.setTemperature(31.5);
    Container c;
    c.px.setDevice(&dev);
    ASSERT_EQ(0, c.feed(stampUnit(0) + hitUnit(1, 1, 1, 1, 1, 0)));
    const std::string path = host.logPath("temp.t3pa");
    ASSERT_EQ(0, c.px.save(path.c_str(), 0, 0));
    EXPECT_DOUBLE_EQ(31.5, c.px.lastTemperature());
    // the same temperature again adds no entry; a new one does
    ASSERT_EQ(0, c.px.save(path.c_str(), 0, 0));
    dev.setTemperature(33.0);
    ASSERT_EQ(0, c.px.save(path.c_str(), 0, 0));
    EXPECT_DOUBLE_EQ(33.0, c.px.lastTemperature());
    const std::string info = TestTarvo::readFile(path + ".info");
    const std::string entry = "\"Temperature\" (\"Temperature\"):\ndouble[1]\n";
    size_t entries = 0;
    for (size_t at = info.find(entry); at != std::string::npos; at = info.find(entry, at + 1))
        entries++;
    EXPECT_EQ(2u, entries);
    EXPECT_NE(std::string::npos, info.find(entry + "31.500000\n"));
    EXPECT_NE(std::string::npos, info.find(entry + "33.000000\n"));
}

// A folder named like a hit file is no hit file this save wrote: the save
// fails, and nothing is written beside it.
TEST(Tpx3PixelsOvq, NoInfoFileBesideAFolderNamedLikeAHitFile)
{
    const TestScratchDir scratch("ovq_folder");
    TestDev dev;
    dev.setTemperature(31.5);
    Container c;
    c.px.setDevice(&dev);
    ASSERT_EQ(0, c.feed(stampUnit(0) + hitUnit(1, 1, 1, 1, 1, 0)));
    for (const char* name : {"dir.t3pa", "dir.t3p", "dir.t3r"}) {
        SCOPED_TRACE(name);
        const std::string path = scratch.file(name);
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
        EXPECT_EQ(-1010, c.px.save(path.c_str(), 0, 0));
        EXPECT_FALSE(fileExists(path + ".info"));
    }
}

// The host saves the raw file at some of the blocks only: the file still
// holds every received byte once, in order, behind its header; a buffer too
// small to keep the unsaved bytes says so at the next save.
TEST(Tpx3PixelsOvq, RawFileWhenSavesAreSkipped)
{
    const Bytes blocks[] = {stampUnit(1) + hitUnit(5, 1, 1, 7, 3, 0), // 18 bytes
                            hitUnit(6, 2, 2, 8, 3, 0) + Bytes(4, 0xB0),   // ends 4 bytes into a unit
                            Bytes(5, 0x11) + hitUnit(7, 3, 3, 9, 3, 0), // the unit's rest and a hit
                            stampUnit(2) + hitUnit(8, 4, 4, 10, 3, 0)};
    struct Case {
        const char* name;
        u64 rawBytes;
        std::vector<bool> saveAfter; // per block
        int lastSave;                // result of the last save
    } cases[] = {
        {"every", 100000, {true, true, true, true}, 0},
        {"skip_one", 100000, {true, false, true, true}, 0},
        {"skip_two", 100000, {true, false, false, true}, 0},
        {"late_first", 100000, {false, true, false, true}, 0},
        {"too_small", 40, {true, false, false, true}, -1035},
    };
    const TestScratchDir scratch("ovq_skip");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Container box(1000, c.rawBytes);
        const std::string path = scratch.file(std::string(c.name) + ".t3r");
        Bytes sent;
        size_t firstSaved = 0;
        bool saved = false;
        int last = 0;
        for (size_t b = 0; b < 4; b++) {
            if (!saved)
                firstSaved = sent.size();
            sent = sent + blocks[b];
            ASSERT_EQ(0, box.feed(blocks[b]));
            if (c.saveAfter[b]) {
                last = box.px.save(path.c_str(), 0, 0);
                saved = true;
            }
        }
        EXPECT_EQ(c.lastSave, last);
        std::ifstream in(path, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), 16u);
        EXPECT_EQ(std::string("\xDA\x02\x01OVQX", 7), file.substr(0, 7));
        // a save at the first block keeps everything from then on
        const Bytes expected(sent.begin() + static_cast<long>(firstSaved), sent.end());
        if (c.lastSave == 0)
            EXPECT_EQ(std::string(expected.begin(), expected.end()), file.substr(16))
                << "file " << file.size() << " bytes, expected 16 + " << expected.size();
        else
            EXPECT_LT(file.size() - 16, expected.size()); // what was dropped is reported, not hidden
        EXPECT_EQ(5u, box.px.pixelCount()); // the cut unit is a hit as well
    }
}

} // namespace
