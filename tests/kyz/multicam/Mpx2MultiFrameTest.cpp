// The multi-frame of the multi-camera device: frames in the detector's
// layout, the qmf file (header, incremental saving, loading, hostile
// headers), single host frames stored in qmf files, the info file, and the
// file type.
#include "multicam/Mpx2MultiFrame.h"

#include "TestDev.h"
#include "TestTarvo.h"
#include "rv/ITarvo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using HwKyz::Mpx2MultiFrame;
// Bytes of one record, a single channel's part of one frame: 8 before the pixels, 0x20000 for
// 65536 pixels of 16 bits, and 8 after them.
constexpr u64 R = 0x20010;

// Pixel value of (channel, frame, pixel): differs between all three.
u16 pixelValue(u32 c, u64 k, u32 p) { return static_cast<u16>(c * 7919 + k * 131 + p * 3); }

// Fills frames [0, n) of every channel: pixels from pixelValue, pre- and
// post-header bytes 0x11 and 0x22.
void fill(Mpx2MultiFrame& mf, u64 n)
{
    for (u32 c = 0; c < mf.channels(); ++c)
        for (u64 k = 0; k < n; ++k) {
            // In memory each channel has its own run of records, so frame k starts k * R bytes
            // into it. The object needs room for n frames before it is filled.
            u8* rec = mf.rawData(c) + k * R;
            std::memset(rec, 0x11, 8);
            std::memset(rec + 8 + 0x20000, 0x22, 8);
            u16* px = reinterpret_cast<u16*>(rec + 8);
            for (u32 p = 0; p < 65536; ++p)
                px[p] = pixelValue(c, k, p);
        }
    // Writing through rawData does not change the number of frames, so it is set by hand once the
    // records are there.
    mf.setFrameCount(n);
}

std::vector<u8> readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, which the size checks of the callers
    // then catch.
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<u8>& bytes)
{
    // Opening truncates an older file of that name, and the stream closes on return, so the bytes
    // are complete for the next reader.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void putU32(std::vector<u8>& b, size_t at, u32 v)
{
    // The lowest byte goes first: 257 becomes 1, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}

// A version-2 header of `channels` channels in a w x h layout (identity
// order), followed by `records` records of R bytes.
std::vector<u8> header(u32 channels, u32 w, u32 h, size_t records = 0)
{
    std::vector<u8> b(1000 + records * R, 0);
    std::memcpy(b.data(), "QMF", 3);
    b[3] = 2;
    // Five numbers of 4 bytes follow the magic and version: channels at 4, bytes before the pixels
    // at 8, bytes after them at 12, then width and height in tiles at 16 and 20.
    putU32(b, 4, channels);
    putU32(b, 8, 8);
    putU32(b, 12, 8);
    putU32(b, 16, w);
    putU32(b, 20, h);
    // The order table has 256 one-byte entries from offset 24, so the loop stops there even for a
    // header of 257 channels.
    for (u32 i = 0; i < channels && i < 256; ++i)
        b[24 + i] = static_cast<u8>(i);
    // The 464 bytes from 536 fill the header up to its 1000 bytes.
    std::memset(b.data() + 536, 0xFF, 464);
    return b;
}

// Fixture that keeps each object from make() until TearDown, so a test need not release them
// itself. Frames from asIMpxFrame are not in that list and must be destroyed by the test.
class MultiFrame : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return host.rootDir() + "/" + name; }
    // A new object of `channels` channels with room for `frames` frames.
    Mpx2MultiFrame* make(u32 channels, u64 frames, u64 combine = 2)
    {
        auto* mf = new Mpx2MultiFrame(&host);
        mf->setLogMsgFunc(&LogRecorder::callback, &log);
        // The buffer size is given in bytes for one channel. Objects meant for loading are made
        // with 0 frames and get their size from the file.
        EXPECT_EQ(0, mf->init(frames * R, combine, channels, 8, 8));
        owned.push_back(mf);
        return mf;
    }
    void TearDown() override
    {
        // destroy returns 0 when the last reference goes, so the loop also clears references a
        // test has left over.
        for (auto* mf : owned)
            while (mf->destroy() != 0) {
            }
    }
    // Frame `index` as a host frame, checked against the channels' pixels in
    // a channels x 1 layout.
    void expectFrame(rv::IData* data, u32 channels, u64 frameIndex)
    {
        auto* frame = dynamic_cast<rv::IMpxFrame*>(data);
        ASSERT_NE(nullptr, frame);
        ASSERT_EQ(channels * 256, frame->width());
        ASSERT_EQ(256u, frame->height());
        const u16* px = frame->dataU16();
        // The step of 257 goes one row down and one column right, which samples the diagonal. With
        // three channels, pixel 257 of channel 2 is expected at 768 + 512 + 1 = 1281.
        for (u32 c = 0; c < channels; ++c)
            for (u32 p = 0; p < 65536; p += 257)
                ASSERT_EQ(pixelValue(c, frameIndex, p), px[(p / 256) * channels * 256 + c * 256 + p % 256])
                    << "channel " << c << " pixel " << p;
    }

    TestTarvo host{"multiframe"};
    LogRecorder log;
    std::vector<Mpx2MultiFrame*> owned;
};

TEST_F(MultiFrame, FramesFollowTheDeviceLayoutWithTurnedChips)
{
    TestDev dev;
    dev.setLayout(2, 2, {0, 1, 2, 3}, {0, 0, 2, 2});
    Mpx2MultiFrame* mf = make(4, 2);
    mf->setDevice(&dev);
    fill(*mf, 2);
    rv::IMpxFrame* frame = mf->asIMpxFrame(1);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(512u, frame->width());
    ASSERT_EQ(512u, frame->height());
    const u16* px = frame->dataU16();
    for (u32 r = 0; r < 256; r += 17)
        for (u32 col = 0; col < 256; col += 13) {
            // The lower chips are turned by 180 degrees, so row and column both run backwards:
            // pixel 0 of chip 2 lands at 511 * 512 + 255, the last column of its tile's last row.
            const u32 p = r * 256 + col;
            EXPECT_EQ(pixelValue(0, 1, p), px[r * 512 + col]);
            EXPECT_EQ(pixelValue(1, 1, p), px[r * 512 + 256 + col]);
            EXPECT_EQ(pixelValue(2, 1, p), px[(511 - r) * 512 + 255 - col]);
            EXPECT_EQ(pixelValue(3, 1, p), px[(511 - r) * 512 + 511 - col]);
        }
    EXPECT_TRUE(frame->hasMetaData("Acq time"));
    EXPECT_TRUE(frame->hasMetaData("Start time"));
    frame->destroy();

    // the same frame from the saved file
    ASSERT_EQ(0, mf->save(path("turned.qmf").c_str(), Mpx2MultiFrame::FILE_TYPE.id(), 0));
    // This object starts with one channel and no device, so the four channels and the turned tiles
    // can only come from the file.
    Mpx2MultiFrame* loaded = make(1, 0);
    ASSERT_EQ(0, loaded->load(path("turned.qmf").c_str(), 0));
    EXPECT_EQ(2u, loaded->frameCount());
    rv::IMpxFrame* again = loaded->asIMpxFrame(1);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(pixelValue(2, 1, 5 * 256 + 9), again->dataU16()[(511 - 5) * 512 + 255 - 9]);
    again->destroy();

    // With two frames the valid indices are 0 and 1; the count itself is already refused.
    EXPECT_EQ(nullptr, mf->asIMpxFrame(2));
    EXPECT_EQ("Invalid frame index (2 > 2)", log.last());
}

TEST_F(MultiFrame, HostLayoutsThatDoNotFitTheChannelsFallBackToOneRow)
{
    struct Case {
        u32 w, h;
        std::vector<u32> order, angles;
    };
    const std::vector<Case> cases = {
        {3, 3, {0, 1, 2, 9, 0, 0, 0, 0, 0}, std::vector<u32>(9, 0)}, // order entry past the channels
        {1, 2, {0, 1}, {0, 0}},                                      // fewer tiles than channels
        {2, 2, {0, 1, 2, 0}, {0, 7, 0, 0}},                          // no such angle
    };
    for (const Case& c : cases) {
        TestDev dev;
        dev.setLayout(c.w, c.h, c.order, c.angles);
        Mpx2MultiFrame* mf = make(3, 1);
        mf->setDevice(&dev);
        // Three channels side by side are the fallback, whatever the device's own width and height
        // were.
        EXPECT_EQ(3u, mf->layoutWidth());
        EXPECT_EQ(1u, mf->layoutHeight());
        fill(*mf, 1);
        rv::IMpxFrame* frame = mf->asIMpxFrame(0);
        expectFrame(frame, 3, 0);
        frame->destroy();
    }
    // more tiles than channels: the spare tile stays empty
    TestDev dev;
    // The spare entry repeats channel 0. That is in range, unlike the 9 in the first case above,
    // so the layout is kept.
    dev.setLayout(2, 2, {0, 1, 2, 0}, {0, 0, 0, 0});
    Mpx2MultiFrame* mf = make(3, 1);
    mf->setDevice(&dev);
    EXPECT_EQ(2u, mf->layoutWidth());
    EXPECT_EQ(2u, mf->layoutHeight());
}

TEST_F(MultiFrame, SavesAHeaderAndAppendsOnlyNewFrames)
{
    Mpx2MultiFrame* mf = make(3, 6);
    fill(*mf, 6);
    // All six frames are in memory, but the save writes just as many as the frame count says.
    mf->setFrameCount(2);
    const std::string file = path("series.qmf");
    const u32 qmf = Mpx2MultiFrame::FILE_TYPE.id();
    ASSERT_EQ(0, mf->save(file.c_str(), qmf, 0));

    std::vector<u8> bytes = readFile(file);
    // The file stores the channels of a frame one after the other, so record number is frame *
    // channels + channel, and two frames of three channels make six records.
    ASSERT_EQ(1000 + 2 * 3 * R, bytes.size());
    std::vector<u8> head = header(3, 3, 1);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << "header differs";
    EXPECT_EQ(0, bytes[24]);
    EXPECT_EQ(1, bytes[25]);
    EXPECT_EQ(2, bytes[26]);
    EXPECT_EQ(0xFF, bytes[536]);
    // frame 1, channel 2 is the sixth record
    EXPECT_EQ(0, std::memcmp(bytes.data() + 1000 + 5 * R, mf->rawData(2) + R, R));
    EXPECT_EQ(2u, mf->getCountInFile(file.c_str()));

    // four more frames: only they are appended
    mf->setFrameCount(6);
    // A null path means the file of the last save.
    ASSERT_EQ(0, mf->save(nullptr, qmf, 0));
    bytes = readFile(file);
    ASSERT_EQ(1000 + 6 * 3 * R, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data() + 1000 + (5 * 3 + 1) * R, mf->rawData(1) + 5 * R, R));

    // another path starts again with a header and every frame
    const std::string other = path("other.qmf");
    ASSERT_EQ(0, mf->save(other.c_str(), qmf, 0));
    // Equal bytes show that a file written in two steps does not differ from one written at once.
    EXPECT_EQ(bytes, readFile(other));

    // a count of 0 frames per write is taken as 1
    Mpx2MultiFrame* single = make(3, 6, 0);
    fill(*single, 6);
    ASSERT_EQ(0, single->save(path("single.qmf").c_str(), qmf, 0));
    EXPECT_EQ(bytes, readFile(path("single.qmf")));

    // An id other than that of the file type is refused.
    EXPECT_EQ(-1005, mf->save(file.c_str(), qmf + 1, 0));
    mf->clear();
    EXPECT_EQ(0, mf->save(nullptr, qmf, 0)); // no path remembered after clear
}

TEST_F(MultiFrame, SavingIsDeferredWhileIgnored)
{
    Mpx2MultiFrame* mf = make(2, 3);
    fill(*mf, 3);
    mf->setIgnoreSavingCall(true);
    const std::string file = path("later.qmf");
    // The answer is 0 although nothing is written; the path is kept for the save with a null path
    // below.
    ASSERT_EQ(0, mf->save(file.c_str(), Mpx2MultiFrame::FILE_TYPE.id(), 0));
    EXPECT_FALSE(std::ifstream(file).good());
    mf->setIgnoreSavingCall(false);
    ASSERT_EQ(0, mf->save(nullptr, Mpx2MultiFrame::FILE_TYPE.id(), 0));
    EXPECT_EQ(1000 + 3 * 2 * R, readFile(file).size());
}

TEST_F(MultiFrame, ReadsVersionOneAndCountsWholeFramesOnly)
{
    std::vector<u8> v1 = header(2, 2, 1, 3); // 1.5 frames of 2 channels
    v1[3] = 1;
    // Version 1 has its fields at other offsets, so the version 2 values are cleared first: one
    // number for all extra bytes, 16, then width and height at 12 and 16, and the order table at
    // 20.
    std::fill(v1.begin() + 8, v1.begin() + 536, 0);
    putU32(v1, 8, 16);
    putU32(v1, 12, 2);
    putU32(v1, 16, 1);
    v1[20] = 1; // chip order {1, 0}
    v1[21] = 0;
    // channel 1 of frame 0 holds the value 0x4455 from its ninth byte on
    for (size_t i = 0; i < 0x20000; i += 2) {
        // Record 1 is channel 1 of frame 0, its pixels begin 8 bytes in, and the low byte comes
        // first, so 0x55 and 0x44 read as 0x4455.
        v1[1000 + R + 8 + i] = 0x55;
        v1[1000 + R + 8 + i + 1] = 0x44;
    }
    writeFile(path("v1.qmf"), v1);
    Mpx2MultiFrame* mf = make(1, 0);
    ASSERT_EQ(0, mf->load(path("v1.qmf").c_str(), 0));
    // Three records hold one whole frame of two channels; the odd record is not counted.
    EXPECT_EQ(1u, mf->frameCount());
    EXPECT_EQ(R, mf->recordSize());
    EXPECT_EQ(2u, mf->channels());
    rv::IMpxFrame* frame = mf->asIMpxFrame(0);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(0x4455, frame->dataU16()[0]);   // tile 0 shows channel 1
    EXPECT_EQ(0, frame->dataU16()[256 + 3]);  // tile 1 shows channel 0
    frame->destroy();
    EXPECT_EQ(1u, mf->getCountInFile(path("v1.qmf").c_str()));
}

TEST_F(MultiFrame, RefusesHostileHeaders)
{
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    // The header is taken by value, so each case changes a copy of its own.
    auto with = [](std::vector<u8> b, size_t at, u32 v) {
        putU32(b, at, v);
        return b;
    };
    std::vector<u8> badMagic = header(1, 1, 1, 1);
    badMagic[0] = 'X';
    std::vector<u8> version3 = header(1, 1, 1, 1);
    version3[3] = 3;
    std::vector<u8> badOrder = header(2, 2, 1, 2);
    const std::vector<u8> full = header(1, 1, 1);
    badOrder[25] = 2;
    // Apart from the named fault each entry is built like a valid file, so that fault decides. 17
    // x 16 gives 272 tiles, above 256, and 0x10000 x 0x10000 is 2^32, which becomes 0 in 32 bits
    // and would look small.
    const std::vector<Case> cases = {
        {"magic", badMagic},
        {"version 3", version3},
        {"no channels", with(header(1, 1, 1, 1), 4, 0)},
        {"257 channels", with(header(1, 257, 1, 1), 4, 257)},
        {"fewer tiles than channels", header(3, 2, 1, 3)},
        {"more than 256 tiles", header(2, 17, 16, 2)},
        {"tiles overflowing 32 bits", header(2, 0x10000, 0x10000, 2)},
        {"order entry past the channels", badOrder},
        {"pre-header above 4096", with(header(1, 1, 1, 1), 8, 4097)},
        {"post-header near 4 GiB", with(header(1, 1, 1, 1), 12, 0xFFFFFFF0u)},
        {"cut short", std::vector<u8>(full.begin(), full.begin() + 100)},
    };
    for (const Case& c : cases) {
        const std::string file = path("hostile.qmf");
        writeFile(file, c.bytes);
        Mpx2MultiFrame* mf = make(1, 0);
        // The log is emptied so that the text found afterwards comes from this load.
        log.clear();
        EXPECT_EQ(-1010, mf->load(file.c_str(), 0)) << c.what;
        EXPECT_EQ("Invalid file content.", log.last()) << c.what;
        EXPECT_EQ(0u, mf->getCountInFile(file.c_str())) << c.what;
        // Both ways of counting must agree with the load and report no frames for such a file.
        EXPECT_EQ(0u, Mpx2MultiFrame::FILE_TYPE.frameCountInFile(file.c_str())) << c.what;
    }
    Mpx2MultiFrame* mf = make(1, 0);
    // A missing path is an argument error with its own code, while a file that cannot be opened
    // shares its code with bad content and differs in the log text.
    EXPECT_EQ(-1005, mf->load(nullptr, 0));
    EXPECT_EQ(-1010, mf->load(path("missing.qmf").c_str(), 0));
    EXPECT_EQ("Cannot open file.", log.last());
    // a header of exactly 1000 bytes holds no frame
    writeFile(path("empty.qmf"), header(1, 1, 1));
    EXPECT_EQ(0, mf->load(path("empty.qmf").c_str(), 0));
    EXPECT_EQ(0u, mf->frameCount());
}

TEST_F(MultiFrame, InfoFileKeepsItemsUpTo999Bytes)
{
    Mpx2MultiFrame* mf = make(1, 1);
    fill(*mf, 1);
    // The terminating zero counts: 998 characters take 999 bytes and are kept, while 999
    // characters take 1000 and are left out.
    std::string small(998, 'a'), large(999, 'b');
    ASSERT_EQ(0, mf->addMetaData("Small", "", DT_STRING, small.c_str(), 999));
    ASSERT_EQ(0, mf->addMetaData("Large", "", DT_STRING, large.c_str(), 1000));
    const double t[2] = {1.5, 0.125};
    ASSERT_EQ(0, mf->addMetaData("Times", "", DT_DOUBLE, t, sizeof(t)));
    const u8 b[3] = {1, 2, 255};
    ASSERT_EQ(0, mf->addMetaData("Bytes", "", DT_BYTE, b, sizeof(b)));
    ASSERT_EQ(0, mf->save(path("meta.qmf").c_str(), Mpx2MultiFrame::FILE_TYPE.id(), 0));
    std::vector<u8> info = readFile(path("meta.qmf.info"));
    const std::string text(info.begin(), info.end());
    // The items appear sorted by name and not in the order they were added; numbers are separated
    // by spaces, and bytes are printed as numbers too.
    EXPECT_EQ("[File Meta Data]\nBytes:1 2 255\nSmall:" + small + "\nTimes:1.5 0.125\n\n", text);
}

TEST_F(MultiFrame, MetadataAndReferences)
{
    Mpx2MultiFrame* mf = make(1, 1);
    const u32 v = 7;
    EXPECT_EQ(0.0, mf->startTime());
    ASSERT_EQ(0, mf->addMetaData("V", "value", DT_U32, &v, 4));
    // A name that is already there is refused, not overwritten.
    EXPECT_EQ(-1028, mf->addMetaData("V", "value", DT_U32, &v, 4));
    u8 small[3];
    EXPECT_EQ(-1004, mf->metaDataRaw("V", small, 3));
    EXPECT_EQ("Buffer size is small 3 < 4", log.last());
    EXPECT_EQ(-1016, mf->removeMetaData("W"));
    const double start = 12.5;
    ASSERT_EQ(0, mf->addMetaData("Start time", "", DT_DOUBLE, &start, 8));
    // The start time is read from the metadata item of that name, which is why it was 0 before the
    // item was added.
    EXPECT_EQ(12.5, mf->startTime());

    // This object stays out of the fixture's list because the test releases it itself; a second
    // release in TearDown would touch freed memory.
    auto* shared = new Mpx2MultiFrame(&host);
    shared->incRefCount();
    // The count goes from 2 to 1, so destroy answers -1. The next call frees the object and
    // answers 0, and just that one sends the host a notice.
    EXPECT_EQ(-1, shared->destroy());
    EXPECT_EQ(1, shared->refCount());
    const size_t before = host.data().releaseNotices().size();
    EXPECT_EQ(0, shared->destroy());
    EXPECT_EQ(before + 1, host.data().releaseNotices().size());
}

TEST_F(MultiFrame, FileTypeStoresHostFramesAndRefusesOtherFormats)
{
    HwKyz::MultiChanMultiFrame& type = Mpx2MultiFrame::FILE_TYPE;
    type.setTarvo(&host);
    rv::IMpxFrame* frame = host.data().createMpxFrame(512, 256, 2);
    ASSERT_NE(nullptr, frame);
    u16* px = frame->pixelsU16();
    for (u32 i = 0; i < 512 * 256; ++i)
        px[i] = static_cast<u16>(i * 5);
    const std::string file = path("frames.qmf");
    ASSERT_EQ(0, type.saveData(frame, file.c_str(), 0));
    // Saving to the same path again appends a frame, so the file ends with two frames of two
    // channels, or four records.
    ASSERT_EQ(0, type.saveData(frame, file.c_str(), 0));
    EXPECT_EQ(2u, type.frameCountInFile(file.c_str()));
    EXPECT_EQ(1000 + 2 * 2 * R, readFile(file).size());
    rv::IData* back = type.loadData(file.c_str(), 1);
    auto* backFrame = dynamic_cast<rv::IMpxFrame*>(back);
    ASSERT_NE(nullptr, backFrame);
    ASSERT_EQ(512u, backFrame->width());
    // The 512 pixels of width are split into two channels when saved and must come back joined in
    // the same places.
    EXPECT_EQ(0, std::memcmp(px, backFrame->dataU16(), 512 * 256 * 2));
    back->destroy();

    // a file of another channel count takes no frame
    rv::IMpxFrame* wide = host.data().createMpxFrame(768, 256, 2);
    // A width of 768 makes three channels, which do not fit a file of two, and the refusal must
    // leave the file as it was.
    EXPECT_EQ(-1010, type.saveData(wide, file.c_str(), 0));
    EXPECT_EQ(2u, type.frameCountInFile(file.c_str()));
    wide->destroy();
    frame->destroy();

    // any other data format
    struct OtherFormat : Mpx2MultiFrame {
        using Mpx2MultiFrame::Mpx2MultiFrame;
        // Overriding the format number is enough to pose as another kind of data, as the refusal
        // depends on this value.
        u32 dataFormat() const override { return 3; }
    } other(&host);
    EXPECT_EQ(-1033, type.saveData(&other, file.c_str(), 0));
    EXPECT_TRUE(host.hostLog().contains("Qmf file does not support saving of this data format (3)."));
    EXPECT_EQ(nullptr, type.loadData(path("missing.qmf").c_str(), 0));
}

} // namespace
