// Pixel log ".plog" with its ".idx": exact text written, appending, frames
// found with and without the index, metadata block, and crafted or broken
// files that must end in an error, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/MetaData.h"
#include "TestTarvo.h"
#include "data/TpxPixels.h"
#include "TpxPixelsTestUtil.h"

namespace {


// Takes the index as a bare array of 64-bit byte offsets in the machine's own byte order, with no
// header or count. The division drops a partial last entry: a 27-byte file gives three values.
std::vector<u64> readIndex(const std::string& path)
{
    std::string raw = TestTarvo::readFile(path);
    std::vector<u64> v(raw.size() / 8);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!v.empty())
        std::memcpy(v.data(), raw.data(), v.size() * 8);
    return v;
}

// Writes the offsets in the layout readIndex() reads back. Nothing checks them against a log, so
// tests can use it to plant entries that point anywhere.
void writeIndex(const std::string& path, const std::vector<u64>& v)
{
    TestTarvo::writeFile(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8));
}

// The text a save of the frames from addThree() must give, byte for byte. Metadata lines are
// sorted by name, frames are numbered from 1, and a header gives the start time before the
// acquisition time, both with six decimals. A pixel line is the matrix index, a tab and the value,
// and a blank line ends each block.
const char* THREE_FRAMES = "[File Meta Data]\n"
                           "Height:256\n"
                           "Width:256\n"
                           "\n"
                           "[Frame 1, 1.500000, 0.100000 s]\n"
                           "5\t7\n"
                           "\n"
                           "[Frame 2, 2.250000, 0.200000 s]\n"
                           "1\t2\n"
                           "65535\t3\n"
                           "\n"
                           "[Frame 3, 3.000000, 0.300000 s]\n"
                           "0\t1\n"
                           "\n";

// Gives each test its own host, whose root directory holds the files named through path(), and a
// container that is empty but already has its storage.
struct PlogTest : testing::Test {
    TestTarvo host{"plog"};
    TpxPixels* px = nullptr;
    void SetUp() override
    {
        px = new TpxPixels(0, &host);
        // 4000 bytes of pixel storage also set the size of the record table, one record per 10
        // bytes, so 400 frames fit without growth.
        px->init(4000);
    }
    void TearDown() override { px->destroy(); }
    std::string path(const std::string& name) const { return host.rootDir() + "/" + name; }
    // Adds the frames that THREE_FRAMES spells out. Calling it again adds them again, unless the
    // container is cleared first.
    void addThree()
    {
        std::vector<u8> e = pixelEntries({{5, 7}, {1, 2}, {65535, 3}, {0, 1}});
        // The first two arguments are byte offsets into the block, with the end exclusive. An
        // entry takes 4 bytes, so 4 to 12 covers two entries, {1, 2} and {65535, 3}. The
        // acquisition time comes before the start time here, the reverse of the order in the log.
        TpxPixelFrameInfo f[] = {TpxPixelFrameInfo(0, 4, 0.1, 1.5), TpxPixelFrameInfo(4, 12, 0.2, 2.25),
                                 TpxPixelFrameInfo(12, 16, 0.3, 3.0)};
        // A fatal assertion returns from this helper only; the calling test carries on after it.
        ASSERT_EQ(px->addPixels(e.data(), e.size(), f, 3), 0);
    }
    // The loaded frame's pixels (record 0 after load).
    std::vector<u16> loadedPixels(TpxPixels* p)
    {
        rv::IMpxFrame* f = p->frame(0);
        EXPECT_NE(f, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so the null case is
        // reported above and left by hand here.
        if (!f)
            return {};
        // The values are copied out before the frame is destroyed, so nothing reads through its
        // pixel pointer afterwards.
        std::vector<u16> v(f->pixelsU16(), f->pixelsU16() + f->pixelCount());
        f->destroy();
        return v;
    }
};

} // namespace

TEST_F(PlogTest, SaveThreeFramesThenAppend)
{
    addThree();
    // The test does not create sub/dir itself, yet the save has to succeed.
    const std::string a = path("sub/dir/a.plog");
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(a), THREE_FRAMES);
    std::vector<u64> idx = readIndex(a + ".idx");
    const std::string text = THREE_FRAMES;
    ASSERT_EQ(idx.size(), 3u);
    // An entry is the position of the opening bracket of a frame header, not of its first pixel
    // line. The metadata block takes 17 + 11 + 10 + 1 = 39 bytes, so the first entry is 39; frame
    // 1 takes 37 bytes, so the second is 76.
    EXPECT_EQ(idx[0], text.find("[Frame 1"));
    EXPECT_EQ(idx[1], text.find("[Frame 2"));
    EXPECT_EQ(idx[2], text.find("[Frame 3"));
    EXPECT_TRUE(px->hasMetaData("Width"));  // added to the object
    EXPECT_EQ(px->getCountInFile(a.c_str()), 3);

    // the next save writes only what was added since; an empty record takes no number
    std::vector<u8> e = pixelEntries({{9, 9}});
    // The first record has equal offsets and so holds no pixels. It is passed over without using
    // up a number, which is why the record after it becomes frame 4 and not 5.
    TpxPixelFrameInfo f[] = {TpxPixelFrameInfo(0, 0, 1, 4), TpxPixelFrameInfo(0, 4, 0.5, 5)};
    ASSERT_EQ(px->addPixels(e.data(), e.size(), f, 2), 0);
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(a), text + "[Frame 4, 5.000000, 0.500000 s]\n9\t9\n\n");
    idx = readIndex(a + ".idx");
    ASSERT_EQ(idx.size(), 4u);
    // The new header starts exactly where the old text ended, so appending must leave the earlier
    // bytes and entries as they were.
    EXPECT_EQ(idx[3], text.size());
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);  // nothing new
    EXPECT_EQ(readIndex(a + ".idx").size(), 4u);
}

// Every refused save here returns -1012. The existing log must keep its text, no file may appear
// under the wrong extension, and the frames must still count as unsaved so that a later save can
// write them.
TEST_F(PlogTest, SaveRefusals)
{
    addThree();
    const std::string b = path("b.plog");
    // A log with text but no index beside it: the positions of its frames are unknown, so nothing
    // may be appended.
    TestTarvo::writeFile(b, "[File Meta Data]\n\n[Frame 1, 0, 0 s]\n");
    EXPECT_EQ(px->save(b.c_str(), 0, 0), -1012);
    EXPECT_TRUE(host.hostLog().contains("Cannot continue writting in to file " + b + ". Missing index file."));
    EXPECT_EQ(TestTarvo::readFile(b), "[File Meta Data]\n\n[Frame 1, 0, 0 s]\n");
    EXPECT_EQ(px->savedFrameCount(), 0u);

    const std::string x = path("x.txt");
    EXPECT_EQ(px->save(x.c_str(), 0, 0), -1012);
    EXPECT_TRUE(host.hostLog().contains("Invalid file type (*.txt). File type has to be pixel log (*.plog)"));
    EXPECT_FALSE(TestTarvo::fileExists(x));

    // an index that is no whole number of entries would misplace every later frame
    const std::string c = path("c.plog");
    ASSERT_EQ(px->save(c.c_str(), 0, 0), 0);
    // Three entries are 24 bytes; with the three extra characters the file has 27, which is not a
    // multiple of 8.
    TestTarvo::writeFile(c + ".idx", TestTarvo::readFile(c + ".idx") + "xyz");
    // Clearing and adding again gives the container unsaved frames, so the next save has something
    // to append when it meets the damaged index.
    px->clear();
    addThree();
    EXPECT_EQ(px->save(c.c_str(), 0, 0), -1012);
}

// Here the index exists but its log does not. If the five old entries were kept, numbering would
// go on from 6 and lookups would use positions that belong to other text.
TEST_F(PlogTest, LeftoverIndexOfAnOlderLogIsReplaced)
{
    const std::string s = path("s.plog");
    writeIndex(s + ".idx", {1, 2, 3, 4, 5});
    addThree();
    ASSERT_EQ(px->save(s.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(s), THREE_FRAMES);  // numbered from 1
    std::vector<u64> idx = readIndex(s + ".idx");
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], std::string(THREE_FRAMES).find("[Frame 1"));

    TpxPixels reader(0, &host);
    // Reading the second frame back through the index shows that the new entries lead to the right
    // place, not just that there are three of them.
    ASSERT_EQ(reader.load(s.c_str(), 1), 0);
    std::vector<u16> p = loadedPixels(&reader);
    EXPECT_EQ(p[1], 2);
}

// Runs the same loads twice, first through the index and then by searching the text after the
// index is removed. The pixels must be the same; the frame count and the error message differ.
TEST_F(PlogTest, LoadWithAndWithoutIndex)
{
    addThree();
    const std::string a = path("a.plog");
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "no index");
        if (!indexed)
            std::remove((a + ".idx").c_str());
        TpxPixels r(0, &host);
        ASSERT_EQ(r.load(a.c_str(), 0), 0);
        rv::IMpxFrame* f = r.frame(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->pixelsU16()[5], 7);
        double start = 0;
        f->metaDataRaw("Start time", &start, sizeof(start));
        EXPECT_EQ(start, 1.5);
        f->destroy();

        ASSERT_EQ(r.load(a.c_str(), 2), 0);
        EXPECT_EQ(loadedPixels(&r)[0], 1);
        // Frames are loaded out of order into the same object, and each load replaces record 0.
        // Pixel 5 is set only in the first frame, so a zero there shows that nothing is left over
        // from the earlier load.
        ASSERT_EQ(r.load(a.c_str(), 1), 0);
        std::vector<u16> p = loadedPixels(&r);
        EXPECT_EQ(p[1], 2);
        EXPECT_EQ(p[65535], 3);
        EXPECT_EQ(p[5], 0);

        // With the index the count stays 0 although a frame is loaded; without it the count is
        // that of the log, although just one frame is held. After a load it therefore does not
        // tell which records can be turned into frames.
        EXPECT_EQ(r.frameCount(), indexed ? 0u : 3u);
        // frames named by the count but not held: no frame, no read past the records
        EXPECT_EQ(r.frame(2), nullptr);
        EXPECT_EQ(r.asIMpxFrame(1), nullptr);

        // load() counts from 0, so 3 asks for a fourth frame.
        EXPECT_LT(r.load(a.c_str(), 3), 0);
        EXPECT_TRUE(host.hostLog().contains(indexed ? "Cannot read index file: " + a + ".idx"
                                                    : "Cannot find frame in file " + a + "."));
    }
}

// A loaded frame does not count as an added one. Saving the reader succeeds and leaves a log whose
// count is 0, unlike the -1 that CountInFile expects for a handwritten log holding only metadata.
TEST_F(PlogTest, SavesLoadedFrameAgain)
{
    addThree();
    const std::string a = path("a.plog");
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    TpxPixels r(0, &host);
    ASSERT_EQ(r.load(a.c_str(), 1), 0);
    const std::string b = path("b.plog");
    ASSERT_EQ(r.save(b.c_str(), 0, 0), 0);  // nothing was added: no frame to write
    EXPECT_EQ(r.getCountInFile(b.c_str()), 0);
}

TEST_F(PlogTest, FindFramesWithoutIndex)
{
    // frames of very different lengths: the search by byte position must still find each
    std::string text = "[File Meta Data]\nWidth:256\nHeight:256\n\n";
    const int frames = 40;
    for (int n = 1; n <= frames; ++n) {
        text += "[Frame " + std::to_string(n) + ", 1.000000, 0.100000 s]\n";
        // Frames 3 and 37 get 2000 and 5000 extra lines of 7 bytes, the others at most four. Most
        // byte positions thus fall into two frames, and a guess that takes position as
        // proportional to frame number goes far wrong.
        int lines = n == 37 ? 5000 : n == 3 ? 2000 : n % 5;
        // Pixel n with value n * 10 identifies the frame. The extra lines start at index 1000, so
        // they cannot overwrite it.
        text += std::to_string(n) + "\t" + std::to_string(n * 10) + "\n";
        for (int k = 0; k < lines; ++k)
            text += std::to_string(1000 + k) + "\t1\n";
        text += "\n";
    }
    const std::string p = path("noidx.plog");
    TestTarvo::writeFile(p, text);
    TpxPixels r(0, &host);
    EXPECT_EQ(r.getCountInFile(p.c_str()), frames);
    for (int n = 1; n <= frames; ++n) {
        // The header numbers start at 1 and the argument of load() at 0.
        ASSERT_EQ(r.load(p.c_str(), static_cast<u64>(n - 1)), 0) << n;
        EXPECT_EQ(loadedPixels(&r)[n], n * 10) << n;
    }
    // frame numbers that jump: frame 3 is not there
    const std::string j = path("jump.plog");
    TestTarvo::writeFile(j, "[Frame 1, 0, 0 s]\n1\t1\n\n[Frame 2, 0, 0 s]\n2\t2\n\n[Frame 5, 0, 0 s]\n5\t5\n\n");
    FILE* f = std::fopen(j.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // findFrame() takes the number as printed in the header and the file size, and returns the
    // byte position of the header, or -1 if there is none.
    EXPECT_EQ(r.findFrame(f, 3, static_cast<i64>(TestTarvo::readFile(j).size())), -1);
    EXPECT_EQ(r.findFrame(f, 5, static_cast<i64>(TestTarvo::readFile(j).size())),
              static_cast<i64>(TestTarvo::readFile(j).find("[Frame 5")));
    std::fclose(f);
    // Index 2 means the header numbered 3, not the third header in the file, so frame 5 must not
    // be returned in its place.
    EXPECT_EQ(r.load(j.c_str(), 2), -1010);
}

TEST_F(PlogTest, CountInFile)
{
    const std::string p = path("count.plog");
    // The count is the number in the last header, not a tally of headers: two headers, the last
    // numbered 12, give 12.
    TestTarvo::writeFile(p, "[Frame 1, 0, 0 s]\n\n[Frame 12, 0, 0 s]\n1\t1\n\n");
    EXPECT_EQ(px->getCountInFile(p.c_str()), 12);
    TestTarvo::writeFile(p, "[File Meta Data]\nWidth:256\n\n");
    EXPECT_EQ(px->getCountInFile(p.c_str()), -1);
    EXPECT_EQ(px->getCountInFile(path("none.plog").c_str()), -1);

    // only the last 900,000 bytes of a long log are read
    std::string big = "[Frame 1, 0, 0 s]\n";
    // Grows frame 1 past 1,000,000 bytes, which puts its header outside the part that is read. The
    // count must come from the header of frame 2 alone.
    while (big.size() < 1000000)
        big += "12345\t678\n";
    big += "[Frame 2, 0, 0 s]\n1\t1\n\n";
    TestTarvo::writeFile(p, big);
    EXPECT_EQ(px->getCountInFile(p.c_str()), 2);
}

TEST_F(PlogTest, PixelLinesAndMetaDataRead)
{
    const std::string p = path("meta.plog");
    TestTarvo::writeFile(p,
                         "[File Meta Data]\n"
                         "ChipboardID:H05-W0123\n"
                         "HV:-150.5\n"
                         "Tarvo version:3.2.1\n"
                         "Other:kept out\n"
                         "Width:abc\n"
                         "\n"
                         "[Frame 1, 0.000000, 1.000000 s]\n"
                         "70000\t5\n"
                         "not a pixel\n"
                         "7\t-1\n"
                         "\n");
    // There is no index here, so the frame is found by search. The line that is not a pixel must
    // be passed over without ending the frame, since the line for pixel 7 comes after it.
    ASSERT_EQ(px->load(p.c_str(), 0), 0);
    EXPECT_EQ(px->width(), 256u);  // not a number: 256
    std::vector<u16> pix = loadedPixels(px);
    // 70000 - 65536 = 4464. In the same way the value -1 becomes 65535.
    EXPECT_EQ(pix[4464], 5);       // 70000 kept in 16 bits
    EXPECT_EQ(pix[7], 0xFFFF);
    char id[32] = {};
    ASSERT_EQ(px->metaDataRaw("ChipboardID", id, sizeof(id)), 0);
    EXPECT_STREQ(id, "H05-W0123");
    // The size is that of the nine characters without a terminating zero. The string comparison
    // above works because the buffer was zero-filled.
    EXPECT_EQ(px->metaData("ChipboardID")->size(), 9u);
    double hv = 0;
    ASSERT_EQ(px->metaDataRaw("HV", &hv, sizeof(hv)), 0);
    EXPECT_EQ(hv, -150.5);
    EXPECT_STREQ(px->metaData("HV")->desc(), "High voltage [V]");
    EXPECT_TRUE(px->hasMetaData("Tarvo version"));
    EXPECT_FALSE(px->hasMetaData("Other"));
}

TEST_F(PlogTest, CraftedLogsGiveErrors)
{
    // a huge frame size must not size the pixel buffer
    for (const char* size : {"Width:999999999\nHeight:999999999\n", "Width:-5\n", "Width:65536\nHeight:65536\n"}) {
        // The third size matters because 65536 x 65536 is 2^32, which becomes 0 in 32-bit
        // arithmetic and would pass a plain upper limit.
        const std::string p = path("huge.plog");
        TestTarvo::writeFile(p, std::string("[File Meta Data]\n") + size + "\n[Frame 1, 0, 0 s]\n1\t1\n\n");
        TpxPixels r(0, &host);
        EXPECT_EQ(r.load(p.c_str(), 0), -1012) << size;
        EXPECT_EQ(r.width(), 256u);
    }
    EXPECT_TRUE(host.hostLog().contains("Invalid frame size 999999999 x 999999999"));

    // long lines are skipped whole: a header inside one is not a header
    const std::string longKey(20000, 'k');
    std::string text = "[File Meta Data]\n" + longKey + ":v\nWidth:16\nHeight:16\n\n";
    // No line break follows the 15000 digits, so the second header is part of that long line and
    // disappears with it. The pixel line after it then belongs to frame 1, hence a count of 1 and
    // both pixels set in the same frame.
    text += "[Frame 1, 0, 0 s]\n1\t1\n" + std::string(15000, '9') + "[Frame 2, 0, 0 s]\n2\t2\n\n";
    const std::string l = path("long.plog");
    TestTarvo::writeFile(l, text);
    TpxPixels r(0, &host);
    EXPECT_EQ(r.getCountInFile(l.c_str()), 1);
    ASSERT_EQ(r.load(l.c_str(), 0), 0);
    EXPECT_EQ(r.width(), 16u);
    std::vector<u16> pix = loadedPixels(&r);
    ASSERT_EQ(pix.size(), 256u);
    EXPECT_EQ(pix[1], 1);
    EXPECT_EQ(pix[2], 2);

    // more pixel lines than the frame holds are not stored
    std::string many = "[File Meta Data]\nWidth:2\nHeight:2\n\n[Frame 1, 0, 0 s]\n";
    // 100 lines meet a frame of 2 x 2. Four entries of 4 bytes are kept, so the record ends at 16.
    for (int i = 0; i < 100; ++i)
        many += "1\t" + std::to_string(i) + "\n";
    TestTarvo::writeFile(l, many);
    TpxPixels small(0, &host);
    ASSERT_EQ(small.load(l.c_str(), 0), 0);
    TpxPixelFrameInfo info;
    ASSERT_TRUE(small.frameInfo(0, &info));
    EXPECT_EQ(info.end, 16u);

    // index entries past the log or not a position at all
    addThree();
    const std::string a = path("a.plog");
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    // The second entry lies far beyond the end of the log, and the third does not fit a signed
    // 64-bit file position. They fail with different codes, -1011 and -1010.
    writeIndex(a + ".idx", {0, 1u << 30, ~0ull});
    TpxPixels r2(0, &host);
    EXPECT_EQ(r2.load(a.c_str(), 1), -1011);
    // The message gives the zero-based index passed to load(), not the number in the header.
    EXPECT_TRUE(host.hostLog().contains("Frame 1 not found in file " + a));
    EXPECT_EQ(r2.load(a.c_str(), 2), -1010);
    EXPECT_TRUE(host.hostLog().contains("Cannot read log file: " + a));
    EXPECT_EQ(r2.load(a.c_str(), 1000), -1010);
    EXPECT_EQ(r2.load(path("missing.plog").c_str(), 0), -1010);
}

// No return value is checked: damaged input may load or fail, and the test passes if every call
// returns. The fixed seed makes each run use the same files.
TEST_F(PlogTest, TruncatedAndRandomLogsAreSafe)
{
    addThree();
    const std::string a = path("t.plog");
    ASSERT_EQ(px->save(a.c_str(), 0, 0), 0);
    const std::string full = TestTarvo::readFile(a);
    const std::string idx = TestTarvo::readFile(a + ".idx");
    std::mt19937 rng(9);
    // The full text has 158 bytes, so the cuts run from 0 to 154 in steps of 7 and land inside
    // headers, numbers and pixel lines alike.
    for (size_t cut = 0; cut <= full.size(); cut += 7) {
        TestTarvo::writeFile(a, full.substr(0, cut));
        for (bool indexed : {true, false}) {
            if (indexed)
                TestTarvo::writeFile(a + ".idx", idx.substr(0, rng() % (idx.size() + 1)));
            else
                std::remove((a + ".idx").c_str());
            TpxPixels r(0, &host);
            r.getCountInFile(a.c_str());
            for (u64 k = 0; k < 4; ++k) {
                r.load(a.c_str(), k);
                // Asks for the record with the same number as the load, although a load fills
                // record 0, so indices that hold nothing are tried too.
                rv::IMpxFrame* f = r.frame(static_cast<size_t>(k));
                if (f)
                    f->destroy();
            }
        }
    }
    for (int round = 0; round < 20; ++round) {
        std::string junk(2000 + rng() % 3000, '\0');
        // The literal has 31 characters and its terminating zero, so index 31 is valid and also
        // puts zero bytes into the text.
        for (auto& c : junk)
            c = "[Frame 0123456789,.\t\n:WidthHeg-"[rng() % 32];
        TestTarvo::writeFile(a, junk);
        std::remove((a + ".idx").c_str());
        TpxPixels r(0, &host);
        r.getCountInFile(a.c_str());
        for (u64 k = 0; k < 3; ++k)
            r.load(a.c_str(), k);
    }
}

// Writes whole matrices straight to a log, without adding them to the container. Zero pixels are
// left out and the index runs on through the matrix, so the last value of the 4 x 2 matrix is
// written as pixel 7.
TEST_F(PlogTest, SaveFullMatrix)
{
    const std::string p = path("full.plog");
    std::map<std::string, MetaData*> metas;
    // Both times appear twice in the log: as metadata lines, and in six-decimal form in each frame
    // header.
    double acq = 0.5, start = 10.0;
    metas["Acq time"] = new MetaData("Acq time", "", DT_DOUBLE, &acq, sizeof(acq));
    metas["Start time"] = new MetaData("Start time", "", DT_DOUBLE, &start, sizeof(start));
    u16 m16[8] = {0, 3, 0, 0, 0, 0, 0, 65535};
    ASSERT_EQ(px->saveFrameToPixelLog(p.c_str(), m16, DT_U16, 4, 2, metas), 0);
    i16 mi[4] = {0, -2, 0, 0};
    // Later calls append to the same log and take the next number. The metadata block is not
    // written again, whatever the size of the new matrix.
    ASSERT_EQ(px->saveFrameToPixelLog(p.c_str(), mi, DT_I16, 2, 2, metas), 0);
    double md[2] = {0.0, 2.5};
    ASSERT_EQ(px->saveFrameToPixelLog(p.c_str(), md, DT_DOUBLE, 2, 1, metas), 0);
    float mf[2] = {1, 2};
    EXPECT_EQ(px->saveFrameToPixelLog(p.c_str(), mf, DT_FLOAT, 2, 1, metas), -1);
    EXPECT_EQ(TestTarvo::readFile(p), "[File Meta Data]\n"
                                      "Acq time:0.5\n"
                                      "Height:256\n"
                                      "Start time:10\n"
                                      "Width:256\n"
                                      "\n"
                                      "[Frame 1, 10.000000, 0.500000 s]\n1\t3\n7\t65535\n\n"
                                      "[Frame 2, 10.000000, 0.500000 s]\n1\t-2\n\n"
                                      "[Frame 3, 10.000000, 0.500000 s]\n1\t2.5\n\n"
                                      "[Frame 4, 10.000000, 0.500000 s]\n");
    EXPECT_EQ(readIndex(p + ".idx").size(), 4u);
    EXPECT_FALSE(px->hasMetaData("Width"));  // only the copy got the size items
    // The test still owns the items after passing the map to several saves, so it frees them
    // itself.
    for (auto& m : metas)
        delete m.second;
}

// Checks how each data type is turned into text. Array values are separated by spaces, and bytes
// are written as numbers. The names sort around Height and Width, which the save adds.
TEST_F(PlogTest, MetaDataValueTexts)
{
    const u8 bytes[] = {1, 255};
    const double doubles[] = {0.1, 1e-20};
    const float floats[] = {1.5f};
    const i16 shorts[] = {-3, 4};
    const i32 bools[] = {1, 0};
    const u64 big[] = {18446744073709551615ull};
    px->addMetaData("B", "", DT_BYTE, bytes, sizeof(bytes));
    px->addMetaData("C", "", DT_CHAR, "hello", 5);
    px->addMetaData("D", "", DT_DOUBLE, doubles, sizeof(doubles));
    px->addMetaData("F", "", DT_FLOAT, floats, sizeof(floats));
    px->addMetaData("I", "", DT_I16, shorts, sizeof(shorts));
    px->addMetaData("L", "", DT_BOOL, bools, sizeof(bools));
    // The 9 bytes include the inner zero and the closing one; the text ends at the first zero,
    // leaving "txt".
    px->addMetaData("S", "", DT_STRING, "txt\0junk", 9);
    px->addMetaData("U", "", DT_U64, big, sizeof(big));
    // These two lengths sit on either side of the limit: the text of 999 characters is written,
    // while the item with 1000 is left out of the log altogether.
    const std::string s999(999, 'x'), s1000(1000, 'y');
    px->addMetaData("X", "", DT_CHAR, s999.data(), s999.size());
    px->addMetaData("Y", "", DT_CHAR, s1000.data(), s1000.size());
    addThree();
    const std::string p = path("m.plog");
    ASSERT_EQ(px->save(p.c_str(), 0, 0), 0);
    const std::string text = TestTarvo::readFile(p);
    const std::string want = "[File Meta Data]\nB:1 255\nC:hello\nD:0.1 1e-20\nF:1.5\nHeight:256\nI:-3 4\nL:1 0\n"
                             "S:txt\nU:18446744073709551615\nWidth:256\nX:" + s999 + "\n\n[Frame 1,";
    EXPECT_EQ(text.substr(0, want.size()), want);
}
