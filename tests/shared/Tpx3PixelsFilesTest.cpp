// Timepix3 hit files written by the container ("t3pa", "t3p", ".info") and
// read back.
#include "data/Tpx3HitFileReader.h"
#include "data/Tpx3Pixels.h"

#include "Tpx3StreamBuilder.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

// Checks what the hit container writes to disk and what the reader makes of it. The tests put
// hand-made records into the fixture's container, save them under a path whose ending picks the
// text or the 16-byte record format, and compare the bytes or load them back through
// Tpx3HitFileReader. The container remembers which hits it has saved, so the order of adding,
// saving and event 4 decides what a later save appends. The last two tests give the loaders
// damaged or random content and check the codes they return. The derived struct only opens up the
// line counter.
struct Pixels : Tpx3Pixels {
    using Tpx3Pixels::Tpx3Pixels;
    void setLineIndex(u64 v) { lineIndex = v; }
};

struct Tpx3PixelsFilesTest : ::testing::Test {
    // Declared before px and so destroyed after it, because px is given a pointer to the host.
    TestTarvo host{"tpx3files"};
    Pixels px{&host};
    std::string path(const std::string& name) const { return host.rootDir() + "/" + name; }
    // A failing ASSERT leaves only this helper, not the calling test, which goes on with a hit too
    // few.
    void add(const rv::_RawTpx3Pixel& r) { ASSERT_EQ(px.addPixels(&r, 1), 0); }
    static void expectHit(const Tpx3FileHit& h, u32 index, u64 toa, u32 tot, u32 ftoa, u32 last)
    {
        EXPECT_EQ(h.index, index);
        EXPECT_EQ(h.toa, toa);
        EXPECT_EQ(h.tot, tot);
        EXPECT_EQ(h.ftoa, ftoa);
        EXPECT_EQ(h.last, last);
    }
};

// The first column is the running number of the hit, the second the pixel's position in the
// matrix.
const char* const HEADER = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";

} // namespace

TEST_F(Tpx3PixelsFilesTest, TextFileGrowsByRepeatedSaves)
{
    px.setPixDataSize(16);
    add(makeRecord(65535, 1000, 20, 3, 0));
    const double temp = 100.0;
    px.addMetaData("Temp", "Temperature", DT_DOUBLE, &temp, sizeof temp);
    const std::string f = path("run/a.t3pa");
    // The directory "run" does not exist yet; save() creates it.
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(f), std::string(HEADER) + "0\t65535\t1000\t20\t3\t0\n");
    // Numbers are followed by a space, the last one too, and an empty line closes the item.
    const std::string info = "[FileInfo]\n\"Temp\" (\"Temperature\"):\ndouble[1]\n100.000000 \n\n";
    EXPECT_EQ(TestTarvo::readFile(f + ".info"), info);

    // new hits only; the metadata file is left as the first save wrote it
    add(makeRecord(1, 2000, 1023, 31, 1));
    // Takes the first four bytes of the double; their value is irrelevant because this item must
    // not reach the info file.
    px.addMetaData("Other", "x", DT_U32, &temp, 4);
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(f), std::string(HEADER) + "0\t65535\t1000\t20\t3\t0\n1\t1\t2000\t1023\t31\t1\n");
    EXPECT_EQ(TestTarvo::readFile(f + ".info"), info);

    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> hits;
    ASSERT_EQ(rd.loadT3pa(f.c_str(), hits), 0) << rd.lastError();
    ASSERT_EQ(hits.size(), 2u);
    // expectHit() does not compare the line number, so it is checked separately.
    EXPECT_EQ(hits[1].line, 1u);
    expectHit(hits[1], 1, 2000, 1023, 31, 1);
}

TEST_F(Tpx3PixelsFilesTest, RecordFileBytes)
{
    px.setPixDataSize(4);
    add(makeRecord(65535, 1000, 20, 3, 0));
    const std::string f = path("b.t3p");
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    // Little-endian layout: bytes 0-3 pixel index (65535), 4-11 ToA (0x3E8 = 1000), 12 overflow,
    // 13 fine ToA (3), 14-15 ToT (0x14 = 20).
    const unsigned char want[16] = {0xFF, 0xFF, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x14, 0x00};
    EXPECT_EQ(TestTarvo::readFile(f), std::string(reinterpret_cast<const char*>(want), 16));
    EXPECT_TRUE(TestTarvo::fileExists(f + ".info"));

    // This ToA needs 33 bits, so a reader or writer that handled only the low half of the field
    // would fail here.
    add(makeRecord(3, 0x123456789ull, 1000, 17, 1));
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0); // appended after the first record
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> hits;
    ASSERT_EQ(rd.loadT3p(f.c_str(), hits), 0) << rd.lastError();
    ASSERT_EQ(hits.size(), 2u);
    expectHit(hits[0], 65535, 1000, 20, 3, 0);
    expectHit(hits[1], 3, 0x123456789ull, 1000, 17, 1);
}

TEST_F(Tpx3PixelsFilesTest, LineNumbersKeepAll64Bits)
{
    px.setPixDataSize(2);
    add(makeRecord(5, 6, 7, 8));
    // 2^32 + 5 = 4294967301; a counter cut to 32 bits on its way to the text would print 5.
    px.setLineIndex((1ull << 32) + 5);
    const std::string f = path("c.t3pa");
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    EXPECT_EQ(TestTarvo::readFile(f), std::string(HEADER) + "4294967301\t5\t6\t7\t8\t0\n");
}

TEST_F(Tpx3PixelsFilesTest, InfoFileItems)
{
    const u32 u[3] = {1, 2, 3};
    const char name[] = "chip";
    const char empty[] = "";
    px.addMetaData("U", "three", DT_U32, u, sizeof u);
    // Length 4 leaves out the terminating NUL. Characters come out as one word, without the spaces
    // put after numbers.
    px.addMetaData("Name", "text", DT_CHAR, name, 4);
    px.addMetaData("Empty", "no text", DT_CHAR, empty, 0); // empty value text: left out
    ASSERT_EQ(px.createInfoFile(path("d.t3pa").c_str()), 0);
    // Items are written in name order, not in the order they were added, which is why "U" is
    // items[1] below.
    EXPECT_EQ(TestTarvo::readFile(path("d.t3pa.info")),
              "[FileInfo]\n\"Name\" (\"text\"):\nchar[4]\nchip\n\n\"U\" (\"three\"):\nu32[3]\n1 2 3 \n\n");

    Tpx3HitFileReader rd;
    std::vector<Tpx3InfoItem> items;
    ASSERT_EQ(rd.loadInfo(path("d.t3pa.info").c_str(), items), 0) << rd.lastError();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].name, "U");
    EXPECT_EQ(items[1].desc, "three");
    EXPECT_EQ(items[1].type, DT_U32);
    EXPECT_EQ(items[1].count, 3u);
    EXPECT_EQ(items[1].text, "1 2 3 ");

    // Unlike save(), createInfoFile() does not create missing directories.
    EXPECT_EQ(px.createInfoFile(path("no/such/dir/e.t3pa").c_str()), -1010);
    EXPECT_TRUE(host.hostLog().contains("Cannot save data to info file"));
}

TEST_F(Tpx3PixelsFilesTest, OtherEndingsAndUnwritablePaths)
{
    px.setPixDataSize(2);
    add(makeRecord(1, 1, 1, 1));
    // An ending that names no hit format is no error: save() makes the directories and returns 0,
    // but leaves no file of that name.
    EXPECT_EQ(px.save(path("sub/dir/f.txt").c_str(), 0, 0), 0);
    struct stat st;
    EXPECT_EQ(stat(path("sub/dir").c_str(), &st), 0);
    EXPECT_FALSE(TestTarvo::fileExists(path("sub/dir/f.txt")));

    ASSERT_EQ(mkdir(path("g.t3pa").c_str(), 0755), 0); // a directory cannot be opened as a file
    EXPECT_EQ(px.save(path("g.t3pa").c_str(), 0, 0), -1010);
    EXPECT_TRUE(host.hostLog().contains("Cannot save data to file"));

    // a full disk is reported, not passed off as success
    if (TestTarvo::fileExists("/dev/full")) {
        // Writes to /dev/full fail with "no space left". The link gives the device a name ending
        // in .t3pa, so that save() picks the text format.
        ASSERT_EQ(symlink("/dev/full", path("full.t3pa").c_str()), 0);
        // Resizing has to drop the hit added above: with it still held, the last of the 4000 adds
        // would not fit and add() would fail.
        px.setPixDataSize(4000);
        for (int i = 0; i < 4000; ++i)
            add(makeRecord(u32(i), u64(i), 1, 1));
        EXPECT_EQ(px.save(path("full.t3pa").c_str(), 0, 0), -1010);
    }
}

TEST_F(Tpx3PixelsFilesTest, BaseWriterWritesOnlyNewHits)
{
    px.setPixDataSize(4);
    add(makeRecord(1, 1, 1, 1));
    const std::string f = path("h.t3p");
    // The three saves write one, no and one record, so the file ends at 32 bytes.
    px.save(f.c_str(), 0, 0);
    px.save(f.c_str(), 0, 0); // nothing new
    add(makeRecord(2, 2, 2, 2));
    px.save(f.c_str(), 0, 0);
    EXPECT_EQ(TestTarvo::readFile(f).size(), 2 * 16u);
    // the whole buffer, whatever was saved before
    FILE* all = std::fopen(path("all.t3p").c_str(), "wb");
    ASSERT_NE(all, nullptr);
    // With false as second argument the saved mark is ignored and both hits are written. The
    // caller opens and closes the file itself.
    EXPECT_EQ(px.savePixelDataToPixelFile(all, false), 0);
    std::fclose(all);
    EXPECT_EQ(TestTarvo::readFile(path("all.t3p")).size(), 2 * 16u);

    // event 4 empties the saved hits; the hits that refill the buffer are
    // all saved, not skipped as if the first two of them were written already
    px.onEvent(4);
    add(makeRecord(3, 3, 3, 3));
    add(makeRecord(4, 4, 4, 4));
    px.save(f.c_str(), 0, 0);
    const std::string bytes = TestTarvo::readFile(f);
    // Two records from before the event plus two after it. It is an ASSERT because the lines below
    // index into the string.
    ASSERT_EQ(bytes.size(), 4 * 16u);
    EXPECT_EQ(bytes[2 * 16], 3); // index of the third record
    EXPECT_EQ(bytes[3 * 16], 4);
}

TEST_F(Tpx3PixelsFilesTest, LoadersRejectTruncatedAndCorruptFiles)
{
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> hits;
    std::vector<Tpx3InfoItem> items;
    std::vector<rv::_RawTpx3Pixel> raw;
    Tpx3RawFileHeader header;
    // A file that cannot be opened gives -1010; one that opens but has bad content gives -1012.
    // Callers can tell the two apart.
    EXPECT_EQ(rd.loadT3pa(path("missing.t3pa").c_str(), hits), -1010);
    EXPECT_NE(rd.lastError().find("missing.t3pa"), std::string::npos);

    // One file content with the code expected from three of the loaders; the expected code for
    // loadT3p follows from the length.
    struct Case {
        const char* name;
        std::string content;
        int t3pa, info, t3r; // t3p: -1012 unless a whole number of records
    };
    const std::string hdr(HEADER);
    const Case cases[] = {
        {"empty", "", -1012, -1012, -1012},
        {"no header", "0\t1\t2\t3\t4\t0\n", -1012, -1012, -1012},
        {"cut line", hdr + "0\t1\t2\t3\n", -1012, -1012, -1012},
        {"letters", hdr + "0\t1\tx\t3\t4\t0\n", -1012, -1012, -1012},
        {"index too big", hdr + "0\t16777216\t2\t3\t4\t0\n", -1012, -1012, -1012},
        {"no item", "[FileInfo]\nnot an item\n", -1012, -1012, -1012},
        {"cut item", "[FileInfo]\n\"a\" (\"b\"):\nu32[", -1012, -1012, -1012},
        {"bad type", "[FileInfo]\n\"a\" (\"b\"):\nu33[1]\n1 \n\n", -1012, -1012, -1012},
        {"short raw header", std::string("\xDA\x01\x01USB3", 7), -1012, -1012, -1012},
        {"raw kind", std::string("\xDA\x02\x01USB3\x04\0\0\0\0\0\0\0", 16), -1012, -1012, -1012},
        {"raw shift", std::string("\xDA\x01\x01USB3\x05\0\0\0\0\0\0\0", 16), -1012, -1012, -1012},
        {"raw cut word", std::string("\xDA\x01\x01USB3\x04\0\0\0\0\0\0\0\xB0\0\0\0\0\0", 22), -1012, -1012,
         -1012},
        // the acquisition ended after the first half of a packet: no hit, no error
        {"raw half packet", std::string("\xDA\x01\x01USB3\x04\0\0\0\0\0\0\0\xB0\0\0\0", 20), -1012, -1012, 0},
    };
    for (const Case& c : cases) {
        const std::string f = path("bad");
        ASSERT_TRUE(TestTarvo::writeFile(f, c.content));
        EXPECT_EQ(rd.loadT3pa(f.c_str(), hits), c.t3pa) << c.name;
        // For record files only the length counts here: the empty content and the 16-byte raw
        // headers return 0, although other loaders refuse them.
        const int t3p = rd.loadT3p(f.c_str(), hits);
        EXPECT_EQ(t3p, c.content.size() % 16 ? -1012 : 0) << c.name;
        EXPECT_EQ(rd.loadInfo(f.c_str(), items), c.info) << c.name;
        EXPECT_EQ(rd.loadT3r(f.c_str(), header, raw), c.t3r) << c.name;
        // Holds for the last case too, where loadT3r has just returned 0 after the others failed.
        // A non-empty text is therefore no sign that the latest load failed; the return code is.
        EXPECT_FALSE(rd.lastError().empty());
    }
}

TEST_F(Tpx3PixelsFilesTest, LoadersSurviveRandomAndTruncatedInput)
{
    // A valid file of each kind, cut at every length, then random bytes.
    px.setPixDataSize(64);
    // Values stay within their fields while reaching far: index up to 19 * 997 = 18943, ToT up to
    // 950, fine ToA up to 19, and ToA beyond 32 bits from the second hit on.
    for (u32 i = 0; i < 20; ++i)
        add(makeRecord(i * 997, u64(i) << 33, i * 50, i, i & 1));
    const u32 v = 7;
    px.addMetaData("V", "seven", DT_U32, &v, 4);
    px.save(path("full.t3pa").c_str(), 0, 0);
    FILE* t3p = std::fopen(path("full.t3p").c_str(), "wb"); // the hits again (save writes only new ones)
    ASSERT_NE(t3p, nullptr);
    px.savePixelDataToPixelFile(t3p, false);
    std::fclose(t3p);
    const std::string files[] = {TestTarvo::readFile(path("full.t3pa")), TestTarvo::readFile(path("full.t3p")),
                                 TestTarvo::readFile(path("full.t3pa.info"))};
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> hits;
    std::vector<Tpx3InfoItem> items;
    std::vector<rv::_RawTpx3Pixel> raw;
    Tpx3RawFileHeader header;
    ASSERT_EQ(rd.loadT3p(path("full.t3p").c_str(), hits), 0);
    EXPECT_EQ(hits.size(), 20u);
    // A fixed seed makes a failing round repeatable.
    std::mt19937 rng(1);
    for (int round = 0; round < 400; ++round) {
        std::string content;
        // The first 300 rounds give each of the three files 100 turns; the last 100 use up to 199
        // random bytes.
        if (round < 300) {
            const std::string& src = files[round % 3];
            // The + 1 allows the uncut file as well and keeps the divisor above zero.
            content = src.substr(0, rng() % (src.size() + 1));
            // In some rounds one byte is also overwritten. The check for empty content avoids a
            // modulo by zero.
            if (round % 7 == 0 && !content.empty())
                content[rng() % content.size()] = char(rng());
        } else {
            content.resize(rng() % 200);
            for (auto& c : content)
                c = char(rng());
        }
        const std::string f = path("fuzz");
        ASSERT_TRUE(TestTarvo::writeFile(f, content));
        // The file exists, so -1010 would be wrong here as well: damaged content may only give 0
        // or -1012.
        for (int rc : {rd.loadT3pa(f.c_str(), hits), rd.loadT3p(f.c_str(), hits), rd.loadInfo(f.c_str(), items),
                       rd.loadT3r(f.c_str(), header, raw)})
            EXPECT_TRUE(rc == 0 || rc == -1012) << rc;
    }
}
