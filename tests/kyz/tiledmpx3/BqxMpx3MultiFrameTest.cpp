// The tiled Medipix3 multi-frame: frame sizes of the frame model, the write
// side of a burst, the event thread, host frames, and the raw-data files it
// saves to and loads from through the test host.
// ctest-labels: threaded
#include "TestTarvo.h"
#include "TestRawDataFile.h"
#include "tiledmpx3/BqxMpx3MultiFrame.h"
#include "tiledmpx3/BqxMpx3RawDataFormat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

using namespace HwKyz;

namespace {

constexpr u64 ROW = 655360; // one chip row of one counter

// Appends pixel row y of the five chip places of chip row r, counter c.
void appendPixelRow(std::vector<u8>& f, u32 r, u32 c, u32 y, u32 (*value)(u32, u32, u32))
{
    for (u32 k = 0; k < 5; k++)
        for (u32 x = 0; x < 256; x++) {
            u32 v = value(r * 5 + k, c, y * 256 + x);
            f.push_back(static_cast<u8>(v));
            f.push_back(static_cast<u8>(v >> 8));
        }
}

// A raw frame of the frame model: every word of chip place k of chip row r,
// counter c at pixel p is value(r * 5 + k, c, p).
std::vector<u8> makeFrame(u32 rows, u32 counters, u32 (*value)(u32, u32, u32))
{
    std::vector<u8> f;
    auto header = [&f] { f.insert(f.end(), {0, 0, 0, 0, 0, 0x10, 0, 0}); };
    header();
    for (u32 r = 0; r < rows; r++)
        for (u32 c = 0; c < counters; c++) {
            if (c == 1)
                header();
            for (u32 y = 0; y < 256; y++)
                appendPixelRow(f, r, c, y, value);
        }
    return f;
}

// A raw TDI frame: per pixel row y and counter c one header, then the
// words of pixel row y of every chip place of every chip row.
std::vector<u8> makeTdiFrame(u32 rows, u32 counters, u32 (*value)(u32, u32, u32))
{
    std::vector<u8> f;
    for (u32 y = 0; y < 256; y++)
        for (u32 c = 0; c < counters; c++) {
            f.insert(f.end(), {0, 0, 0, 0, 0, 0x10, 0, 0});
            for (u32 r = 0; r < rows; r++)
                appendPixelRow(f, r, c, y, value);
        }
    return f;
}

u32 framePattern(u32 chip, u32 counter, u32 pixel) { return (chip * 409 + counter * 1201 + pixel) % 4096; }

struct Fixture {
    TestTarvo host{"bqxmf"};
    std::mutex lock;
    std::vector<int> announced;
    BqxMpx3MultiFrame* mf = new BqxMpx3MultiFrame(&host, nullptr, [this](int i) {
        std::lock_guard<std::mutex> l(lock);
        announced.push_back(i);
    });
    ~Fixture() { mf->destroy(); }
    // Writes the frames into a buffer of room frames, as the device does.
    void fill(u32 rows, u32 chips, u32 mask, u32 counter, const std::vector<u8>& frame, unsigned frames, unsigned room,
              bool tdi = false)
    {
        ASSERT_EQ(0, mf->reinit(room * frame.size(), rows, chips, mask, counter, counter == 2 ? 24 : 12, tdi));
        ASSERT_EQ(frame.size(), mf->frameSize());
        mf->startProcessing();
        for (unsigned i = 0; i < frames; i++) {
            u8* at = mf->dataToWrite(frame.size());
            ASSERT_NE(nullptr, at);
            std::copy(frame.begin(), frame.end(), at);
            mf->dataWritten(frame.size());
        }
        mf->stopProcessing(false);
    }
    std::string path(const char* name) { return host.logPath(name); }
};

} // namespace

TEST(BqxMpx3MultiFrame, FrameSizesFollowTheFrameModel)
{
    struct Case {
        u32 rows, chips, counter;
        bool tdi;
        u64 frame;
        u32 perRow;
    } cases[] = {
        {2, 10, 1, false, 10 * 0x20000 + 8, 5},
        {2, 10, 2, false, 2 * (10 * 0x20000) + 24, 5}, // a header before each row's second counter
        {2, 10, 1, true, 256 * (8 + 2 * 2560), 5},     // both chip rows, one header per pixel row
        {1, 5, 2, true, 2 * 256 * (8 + 2560), 5},
        {1, 3, 1, false, ROW + 8, 3},                  // five places per chip row, whatever the chips
        {2, 8, 1, false, 2 * ROW + 8, 5},
        {0, 0, 1, false, 8, 0},
    };
    Fixture fx;
    for (const Case& c : cases) {
        EXPECT_EQ(0, fx.mf->reinit(16, c.rows, c.chips, 0x1F1F, c.counter, 12, c.tdi));
        EXPECT_EQ(c.frame, fx.mf->frameSize()) << c.rows << " " << c.chips << " " << c.counter << " " << c.tdi;
        EXPECT_EQ(c.perRow, fx.mf->chipsPerRow());
        EXPECT_EQ(c.perRow * 256, fx.mf->width());
        EXPECT_EQ(c.rows * 256, fx.mf->height());
    }
}

TEST(BqxMpx3MultiFrame, FrameSizesOfTheBoardsFrames)
{
    // n chip places of 256 rows of 512 bytes and an 8-byte header; in TDI 256
    // records of n x 512 + 8 bytes; both doubled for two counters
    struct Case {
        u32 rows, chips, counter;
        bool tdi;
        u64 frame;
    } cases[] = {
        {1, 5, 1, false, 5 * 131072 + 8},         {1, 5, 2, false, 2 * (5 * 131072 + 8)},
        {2, 10, 1, false, 10 * 131072 + 8},       {1, 5, 1, true, 256 * (5 * 512 + 8)},
        {1, 5, 2, true, 2 * 256 * (5 * 512 + 8)}, {2, 10, 1, true, 256 * (10 * 512 + 8)},
        {2, 10, 2, true, 2 * 256 * (10 * 512 + 8)},
    };
    Fixture fx;
    for (const Case& c : cases) {
        EXPECT_EQ(0, fx.mf->reinit(16, c.rows, c.chips, c.rows == 2 ? 0x1F1F : 0x1F, c.counter, 12, c.tdi));
        EXPECT_EQ(c.frame, fx.mf->frameSize()) << c.rows << " " << c.counter << " " << c.tdi;
    }
    // A chip row sends all five places, zeros where no chip sits; with both
    // counters outside TDI a header opens the frame and another precedes
    // each chip row's counter 1.
    struct Partial {
        u32 rows, chips, mask, counter;
        u64 frame;
    } partial[] = {
        {1, 3, 0x0B, 1, 5 * 131072 + 8},
        {1, 3, 0x0B, 2, 2 * (5 * 131072 + 8)},
        {2, 7, 0x1F03, 1, 10 * 131072 + 8},
        {2, 10, 0x1F1F, 2, 4 * 5 * 131072 + 3 * 8},
        {2, 7, 0x1F03, 2, 4 * 5 * 131072 + 3 * 8},
    };
    for (const Partial& c : partial) {
        EXPECT_EQ(0, fx.mf->reinit(16, c.rows, c.chips, c.mask, c.counter, 12, false));
        EXPECT_EQ(c.frame, fx.mf->frameSize()) << c.rows << " " << std::hex << c.mask << " " << c.counter;
    }
}

TEST(BqxMpx3MultiFrame, TwoRowTdiFramesKeepBothRowsThroughFiles)
{
    for (u32 counters : {1u, 2u}) {
        Fixture fx;
        std::vector<u8> frame = makeTdiFrame(2, counters, framePattern);
        // row 0: chips 0, 1 and 3; row 1: all five
        fx.fill(2, 8, 0x1F0B, counters, frame, 3, 3, true);
        ASSERT_EQ(3u, fx.mf->frameCount());
        auto expected = [counters](u32 place, u32 pixel) {
            u32 v = framePattern(place, 0, pixel);
            return counters == 2 ? v | framePattern(place, 1, pixel) << 12 : v;
        };
        auto check = [&](BqxMpx3MultiFrame* mf, u64 index) {
            rv::IMpxFrame* f = mf->asIMpxFrame(index);
            ASSERT_NE(nullptr, f);
            ASSERT_EQ(1280u, f->width());
            ASSERT_EQ(512u, f->height());
            const u32* px = f->pixelsU32();
            EXPECT_EQ(expected(3, 9 * 256 + 4), px[9 * 1280 + 2 * 256 + 4]) << counters;
            EXPECT_EQ(0u, px[9 * 1280 + 3 * 256 + 4]) << counters; // the first row's fourth place is empty
            EXPECT_EQ(expected(5, 0), px[256 * 1280]) << counters;
            EXPECT_EQ(expected(9, 255 * 256 + 255), px[511 * 1280 + 1279]) << counters;
            EXPECT_EQ(expected(7, 130 * 256 + 17), px[(256 + 130) * 1280 + 2 * 256 + 17]) << counters;
            f->destroy();
        };
        check(fx.mf, 2);

        const std::string path = fx.path("tdi2.raw");
        ASSERT_EQ(0, fx.mf->save(path.c_str(), 13, 0));
        const std::string bytes = TestTarvo::readFile(path);
        ASSERT_EQ(3 * frame.size(), bytes.size());
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), reinterpret_cast<const u8*>(bytes.data()) + 2 * frame.size()));
        EXPECT_EQ(3u, fx.mf->getCountInFile(path.c_str()));
        BqxMpx3MultiFrame loaded(&fx.host, nullptr, {});
        ASSERT_EQ(0, loaded.load(path.c_str(), 1));
        EXPECT_EQ(3u, loaded.frameCount());
        EXPECT_TRUE(loaded.tdi());
        ASSERT_NE(nullptr, loaded.frameData(1));
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), loaded.frameData(1)));
        check(&loaded, 2);
    }
}

TEST(BqxMpx3MultiFrame, WritesCountWholeFramesAndEveryOneIsAnnounced)
{
    Fixture fx;
    const u64 frame = ROW + 8;
    ASSERT_EQ(0, fx.mf->reinit(6 * frame, 1, 5, 0x1F, 1, 12, false));
    EXPECT_NE(nullptr, fx.mf->dataToWrite(6 * frame));
    EXPECT_EQ(nullptr, fx.mf->dataToWrite(6 * frame + 1));
    for (bool drop : {false, true}) {
        fx.mf->clear();
        fx.announced.clear();
        fx.mf->startProcessing();
        fx.mf->dataWritten(frame * 5 / 2); // 2.5 frames: 2
        fx.mf->dataWritten(frame / 2);     // each call counts its own whole frames: none
        fx.mf->dataWritten(3 * frame);     // 3 more
        fx.mf->stopProcessing(drop);
        std::lock_guard<std::mutex> l(fx.lock);
        EXPECT_EQ(std::vector<int>({0, 1, 2, 3, 4}), fx.announced) << drop;
        EXPECT_EQ(5u, fx.mf->frameCount());
    }
    EXPECT_EQ(nullptr, fx.mf->dataToWrite(6 * frame));
    EXPECT_EQ(nullptr, fx.mf->dataToWrite(frame + 1)); // 6 frames written in all, 6 frames of room
}

TEST(BqxMpx3MultiFrame, HostFramesAndTheirLimits)
{
    Fixture fx;
    std::vector<u8> frame = makeFrame(2, 1, framePattern);
    fx.fill(2, 8, 0x1F0B, 1, frame, 2, 3);
    ASSERT_EQ(2u, fx.mf->frameCount());
    fx.mf->setAcqTime(0.25);
    rv::IMpxFrame* f = fx.mf->asIMpxFrame(1);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(1280u, f->width());
    ASSERT_EQ(512u, f->height());
    const u32* px = f->pixelsU32();
    // row 0 carries chips 0, 1 and 3 packed into places 0-2; places 3 and 4 stay empty
    EXPECT_EQ(framePattern(0, 0, 0), px[0]);
    EXPECT_EQ(framePattern(1, 0, 5 * 256 + 9), px[5 * 1280 + 256 + 9]);
    EXPECT_EQ(framePattern(3, 0, 7), px[2 * 256 + 7]);
    EXPECT_EQ(0u, px[3 * 256 + 7]);
    EXPECT_EQ(framePattern(9, 0, 200 * 256 + 1), px[(256 + 200) * 1280 + 4 * 256 + 1]);
    double acq = 0;
    ASSERT_EQ(0, f->metaDataRaw("Acq time", &acq, sizeof acq));
    EXPECT_DOUBLE_EQ(0.25, acq);
    f->destroy();

    fx.host.hostLog().clear();
    EXPECT_EQ(nullptr, fx.mf->asIMpxFrame(2));
    EXPECT_TRUE(fx.host.hostLog().contains("Invalid frame index (2 > 2)"));
    // nothing outside the buffer: frames not (completely) there give no data
    EXPECT_NE(nullptr, fx.mf->frameData(1));
    EXPECT_EQ(nullptr, fx.mf->frameData(2));
    EXPECT_EQ(nullptr, fx.mf->frameData(~0ull));
}

TEST(BqxMpx3MultiFrame, RawFilesRoundTrip)
{
    Fixture fx;
    std::vector<u8> frame = makeFrame(1, 2, framePattern);
    fx.fill(1, 5, 0x1F, 2, frame, 3, 3);
    const std::string path = fx.path("three.raw");
    EXPECT_EQ(-1005, fx.mf->save(path.c_str(), 12, 0));
    EXPECT_EQ(0, fx.mf->save(path.c_str(), 13, 0));
    EXPECT_EQ(3u, fx.mf->getCountInFile(path.c_str()));
    EXPECT_EQ(3 * frame.size(), TestTarvo::readFile(path).size());

    BqxMpx3RawDataFormat format(&fx.host);
    EXPECT_STREQ("M3KYZF RAW DATA", format.dataFormatName());
    EXPECT_EQ(0x5DD6B480u, format.dataFormatID());
    auto* loaded = dynamic_cast<BqxMpx3MultiFrame*>(format.createData());
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(0, loaded->save(path.c_str(), 13, 0)); // never filled: nothing to save
    EXPECT_EQ(-1005, loaded->load(nullptr, 0));
    ASSERT_EQ(0, loaded->load(path.c_str(), 2));
    EXPECT_EQ(3u, loaded->frameCount());
    EXPECT_EQ(1u, loaded->rowCount());
    EXPECT_EQ(2u, loaded->counter());
    EXPECT_EQ(24u, loaded->bitDepth());
    EXPECT_EQ(0x1Fu, loaded->channelMask());
    ASSERT_NE(nullptr, loaded->frameData(1));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), loaded->frameData(1)));

    rv::IMpxFrame* f = loaded->asIMpxFrame(0);
    ASSERT_NE(nullptr, f);
    std::vector<rv::IMpxFrame*> subs = f->subFrames();
    ASSERT_EQ(2u, subs.size());
    const u32 p = 77 * 1280 + 3 * 256 + 5;
    EXPECT_EQ(framePattern(3, 0, 77 * 256 + 5) | framePattern(3, 1, 77 * 256 + 5) << 12, f->pixelsU32()[p]);
    EXPECT_EQ(u16(f->pixelsU32()[p]), subs[0]->pixelsU16()[p]);
    EXPECT_EQ(u16(f->pixelsU32()[p] >> 16), subs[1]->pixelsU16()[p]);
    f->destroy();
    EXPECT_EQ(nullptr, loaded->asIMpxFrame(3));
    EXPECT_EQ(-1010, loaded->load(fx.path("missing.raw").c_str(), 0));
    // a frame past the end of the file is a failed read
    fx.host.hostLog().clear();
    EXPECT_EQ(-1010, loaded->load(path.c_str(), 3));
    EXPECT_TRUE(fx.host.hostLog().contains("Cannot read data from file " + path + ", rc="));
    EXPECT_EQ(nullptr, loaded->frameData(3));
    loaded->destroy();
}

TEST(BqxMpx3MultiFrame, FilesOfAPartlyFilledSecondRowLoad)
{
    // two chip rows go to the file as ten places (ChipCnt 10) with eight chips in the mask
    Fixture fx;
    std::vector<u8> frame = makeFrame(2, 1, framePattern);
    fx.fill(2, 8, 0x1F0B, 1, frame, 2, 2);
    const std::string path = fx.path("partial.raw");
    ASSERT_EQ(0, fx.mf->save(path.c_str(), 13, 0));
    BqxMpx3MultiFrame loaded(&fx.host, nullptr, {});
    ASSERT_EQ(0, loaded.load(path.c_str(), 1));
    EXPECT_EQ(2u, loaded.frameCount());
    EXPECT_EQ(0x1F0Bu, loaded.channelMask());
    ASSERT_NE(nullptr, loaded.frameData(1));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), loaded.frameData(1)));
}

TEST(BqxMpx3MultiFrame, MetadataFailuresReachTheHostLog)
{
    Fixture fx;
    const double t = 1.5;
    ASSERT_EQ(0, fx.mf->addMetaData("Gain", "gain", DT_DOUBLE, &t, sizeof t));
    struct Case {
        const char* what;
        std::function<int()> op;
        int code;
        const char* text;
    };
    double out = 0;
    const Case cases[] = {
        {"add twice", [&] { return fx.mf->addMetaData("Gain", "gain", DT_DOUBLE, &t, sizeof t); }, -1028,
         "Frame metaData with name Gain already exists."},
        {"remove missing", [&] { return fx.mf->removeMetaData("Bias"); }, -1016,
         "Frame metaData with name Bias not found."},
        {"short buffer", [&] { return fx.mf->metaDataRaw("Gain", &out, 4); }, -1004, "Buffer size is small 4 < 8"},
        {"bad type", [&] { return fx.mf->addMetaData("X", "x", static_cast<_DataType>(40), &t, 1); }, -1005,
         "Invalid data type (40)"},
    };
    for (const Case& c : cases) {
        fx.host.hostLog().clear();
        EXPECT_EQ(c.code, c.op()) << c.what;
        auto entries = fx.host.hostLog().entries();
        ASSERT_EQ(1u, entries.size()) << c.what;
        EXPECT_EQ(c.text, entries[0].text) << c.what;
        EXPECT_EQ("kyz", entries[0].source) << c.what;
        EXPECT_EQ(0u, entries[0].type) << c.what;
    }
}

TEST(BqxMpx3MultiFrame, SavesAreIncrementalPerFile)
{
    Fixture fx;
    std::vector<u8> frame = makeFrame(1, 1, framePattern);
    const u64 size = frame.size();
    ASSERT_EQ(0, fx.mf->reinit(4 * size, 1, 5, 0x1F, 1, 12, false));
    const std::string a = fx.path("a.raw"), b = fx.path("b.raw");
    auto write = [&](u64 bytes) {
        u8* at = fx.mf->dataToWrite(bytes);
        ASSERT_NE(nullptr, at);
        for (u64 i = 0; i < bytes; i++)
            at[i] = frame[(fx.mf->bytesWritten() + i) % size];
        fx.mf->dataWritten(bytes);
    };
    write(size + size / 2);
    EXPECT_EQ(0, fx.mf->save(a.c_str(), 13, 0));
    std::remove(a.c_str());
    EXPECT_EQ(0, fx.mf->save(a.c_str(), 13, 0)); // nothing new: the file is not touched
    EXPECT_FALSE(TestTarvo::fileExists(a));
    write(size / 2);
    EXPECT_EQ(0, fx.mf->save(a.c_str(), 13, 0));
    EXPECT_EQ(2u, fx.mf->getCountInFile(a.c_str()));
    // another file gets every frame, not the tail after the first file's
    EXPECT_EQ(0, fx.mf->save(b.c_str(), 13, 0));
    EXPECT_EQ(2u, fx.mf->getCountInFile(b.c_str()));
    std::string bytes = TestTarvo::readFile(b);
    ASSERT_EQ(2 * size, bytes.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), reinterpret_cast<const u8*>(bytes.data()) + size));
    EXPECT_EQ(-1005, fx.mf->save(nullptr, 13, 0));
}

TEST(BqxMpx3MultiFrame, CraftedFilesAreRefused)
{
    Fixture fx;
    std::vector<u8> frame = makeFrame(1, 1, framePattern);
    fx.fill(1, 5, 0x1F, 1, frame, 1, 1);
    const std::string good = fx.path("good.raw");
    ASSERT_EQ(0, fx.mf->save(good.c_str(), 13, 0));
    const std::string params = TestTarvo::readFile(TestRawDataFile::paramsPath(good));

    struct Case {
        const char* name;
        u8 value;
    } cases[] = {
        {"RowCnt", 0}, {"RowCnt", 3}, {"ChipCnt", 11}, {"ChipCnt", 4}, // not the mask's chips
        {"Counter", 3}, {"BitDepth", 16},
    };
    for (const Case& c : cases) {
        // the side file keeps one parameter per line: name, type, count, flags, hex value
        std::string edited;
        size_t at = 0;
        while (at < params.size()) {
            size_t end = params.find('\n', at);
            std::string line = params.substr(at, end - at);
            if (line.compare(0, std::strlen(c.name) + 1, std::string(c.name) + "\t") == 0) {
                size_t tab = 0;
                for (int k = 0; k < 4; k++)
                    tab = line.find('\t', tab) + 1;
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c.value);
                line.replace(tab, 2, hex);
            }
            edited += line + "\n";
            at = end + 1;
        }
        const std::string bad = fx.path("bad.raw");
        TestTarvo::writeFile(bad, TestTarvo::readFile(good));
        TestTarvo::writeFile(TestRawDataFile::paramsPath(bad), edited);
        BqxMpx3MultiFrame loaded(&fx.host, nullptr, {});
        EXPECT_EQ(-1010, loaded.load(bad.c_str(), 0)) << c.name << "=" << int(c.value);
        EXPECT_EQ(0u, loaded.frameCount());
    }
    // a file without the layout arrays keeps the layout of one chip
    BqxMpx3MultiFrame loaded(&fx.host, nullptr, {});
    ASSERT_EQ(0, loaded.load(good.c_str(), 0));
    EXPECT_EQ(1u, loaded.chipLayout().width());
    EXPECT_EQ(1u, loaded.frameCount());
    EXPECT_EQ(nullptr, loaded.frameData(1)); // past the file's frames
    EXPECT_EQ(nullptr, loaded.asIMpxFrame(1));
    ASSERT_NE(nullptr, loaded.frameData(0)); // loaded again, not the failed read's leftovers
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), loaded.frameData(0)));
}
