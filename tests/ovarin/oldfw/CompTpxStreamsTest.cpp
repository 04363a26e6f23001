// Compressed frame streams: the frame search over reads that split frames,
// the run-length decoding and its limits, frames decoded into host frames,
// and saving and loading frames with their index, corrupt files included.
#include "oldfw/CompTpxStreams.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/FileUtils.h"
#include "TestDataMgr.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using HwOvarin::CompTpxStreams;

void putU32(std::vector<u8>& v, u32 x)
{
    for (int b = 0; b < 4; ++b)
        v.push_back(static_cast<u8>(x >> (8 * b)));
}

std::vector<u8> frame6(u8 cmd, u8 a, u8 b, u8 c) { return {0x55, cmd, a, b, c, static_cast<u8>(cmd ^ a ^ b ^ c)}; }

// One block as the parallel board sends it: the "Read Matrix" acknowledge,
// run-length records of the chip's parallel stream, CounterH, CounterL and
// the closing frame.
std::vector<u8> boardBlock(const std::vector<u16>& counts)
{
    std::vector<u16> states(counts);
    convertCountsMpx2(states.data(), states.size(), false);
    std::vector<u8> stream(MPX2_MATRIX_BYTES);
    serializeSingleMpx2Parallel(states.data(), stream.data());
    std::vector<u8> out = frame6(0x20, 0, 0, 0);
    for (size_t p = 0; p < stream.size();) {
        size_t q = p + 4;
        while (q < stream.size() && std::equal(stream.begin() + long(q), stream.begin() + long(q + 4),
                                               stream.begin() + long(p)))
            q += 4;
        putU32(out, static_cast<u32>((q - p) / 4 - 1));
        out.insert(out.end(), stream.begin() + long(p), stream.begin() + long(p + 4));
        p = q;
    }
    for (u8 b : frame6(0x16, 0, 0, 1))
        out.push_back(b);
    for (u8 b : frame6(0x17, 0, 2, 3))
        out.push_back(b);
    for (u8 b : frame6(0x20, 0xFF, 0xFF, 0xFF))
        out.push_back(b);
    return out;
}

std::vector<u16> pattern(u16 seed)
{
    std::vector<u16> counts(MPX2_PIXELS, 0);
    for (size_t i = 0; i < counts.size(); i += 97)
        counts[i] = static_cast<u16>((i * 7 + seed) % 11000);
    return counts;
}

std::vector<u16> pixels(rv::IMpxFrame* f)
{
    EXPECT_NE(nullptr, f);
    if (!f)
        return {};
    const u16* p = f->dataU16();
    std::vector<u16> v(p, p + MPX2_PIXELS);
    f->destroy();
    return v;
}

class CompTpxStreamsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(streams.reinit(4 << 20)); }

    // Appends bytes as one read of the acquisition thread.
    bool feed(const std::vector<u8>& bytes)
    {
        size_t free = 0;
        u8* at = streams.dataToWrite(&free);
        EXPECT_GE(free, bytes.size());
        std::copy(bytes.begin(), bytes.end(), at);
        return streams.processNewData(bytes.size());
    }
    std::string path(const char* name) const { return host.appDataPath(name); }

    TestTarvo host{"comptpx"};
    TestDataMgr dataMgr;
    CompTpxStreams streams{&dataMgr, 1};
};

TEST_F(CompTpxStreamsTest, FramesFoundAcrossReads)
{
    const std::vector<u8> a = boardBlock(pattern(1)), b = boardBlock(pattern(2)), c = boardBlock(pattern(3));
    // a frame split across two reads is listed once the second read completes it
    EXPECT_FALSE(feed(std::vector<u8>(a.begin(), a.begin() + 100)));
    EXPECT_EQ(0u, streams.count());
    EXPECT_TRUE(feed(std::vector<u8>(a.begin() + 100, a.end())));
    EXPECT_TRUE(streams.waitForNewFrame(0.0));
    // two frames in one read, and the start of a third: both listed, one signal
    std::vector<u8> two(b);
    two.insert(two.end(), c.begin(), c.end());
    two.insert(two.end(), a.begin(), a.begin() + 50);
    EXPECT_TRUE(feed(two));
    EXPECT_TRUE(streams.waitForNewFrame(1.0));
    EXPECT_FALSE(streams.waitForNewFrame(0.0));
    ASSERT_EQ(3u, streams.count());

    // each stream is the block with its length header; the last ends behind its closing frame
    const std::vector<u8>* blocks[] = {&a, &b, &c};
    for (u64 i = 0; i < 3; ++i) {
        rv::RefDataBuff<u8> s;
        ASSERT_EQ(0, streams.stream(i, &s));
        const std::vector<u8>& blk = *blocks[i];
        ASSERT_EQ(blk.size(), s.size()) << i;
        EXPECT_EQ(blk.size() - 4, u32(s.data()[0] | s.data()[1] << 8 | s.data()[2] << 16 | s.data()[3] << 24));
        EXPECT_EQ(0x55, s.data()[4]);
        EXPECT_EQ(0x54, s.data()[5]);
        EXPECT_TRUE(std::equal(blk.begin() + 6, blk.end(), s.data() + 6));
        EXPECT_EQ(pattern(static_cast<u16>(i + 1)), pixels(streams.streamAsMpxFrame(i))) << i;
    }
    rv::RefDataBuff<u8> s;
    EXPECT_EQ(-1, streams.stream(3, &s));
    EXPECT_EQ(nullptr, streams.streamAsMpxFrame(3));
    EXPECT_EQ(3u, streams.frameCount());

    streams.clear();
    EXPECT_EQ(0u, streams.count());
}

// Every start-up leaves the whole buffer holding the byte 1, whatever the
// runs before it wrote, at the same size and at another.
TEST_F(CompTpxStreamsTest, StartUpFillsTheBufferAgain)
{
    auto allOnes = [this](size_t bytes) {
        size_t free = 0;
        const u8* at = streams.dataToWrite(&free);
        EXPECT_EQ(bytes, free);
        return at && std::all_of(at, at + free, [](u8 b) { return b == 1; });
    };
    EXPECT_TRUE(allOnes(4 << 20));
    const std::vector<u8> a = boardBlock(pattern(1));
    for (size_t bytes : {size_t(4) << 20, size_t(4) << 20, size_t(3) << 20, size_t(3) << 20}) {
        SCOPED_TRACE(bytes);
        feed(a);
        feed(std::vector<u8>(5000, 0xA5));
        streams.clear();
        feed(std::vector<u8>(100, 0x5A)); // a second run, shorter than the first
        streams.clear();
        ASSERT_FALSE(streams.reinit(bytes));
        EXPECT_TRUE(allOnes(bytes));
    }
}

TEST_F(CompTpxStreamsTest, RunLengthDecoding)
{
    auto rec = [](std::vector<u8>& v, u32 r, u8 g) {
        putU32(v, r);
        for (int k = 0; k < 4; ++k)
            v.push_back(static_cast<u8>(g + k));
    };
    struct Case {
        u32 r;
        size_t groups; // groups written by the record before a closing one-group record
        bool closing;  // the record after it is still decoded
    } cases[] = {{0, 1, true}, {399999, 400000, true}, {400000, 0, false}, {0xFFFFFFFFu, 0, true}};
    for (const Case& c : cases) {
        std::vector<u8> src;
        rec(src, c.r, 0x10);
        rec(src, 0, 0x40);
        src.push_back(0x99); // a partial record is ignored
        std::vector<char> dst(4 * 400002, 0);
        EXPECT_EQ(0, CompTpxStreams::decompress(src.data(), src.size(), dst.data(), dst.size()));
        size_t used = 0;
        while (used < dst.size() && dst[used])
            ++used;
        EXPECT_EQ(4 * (c.groups + (c.closing ? 1 : 0)), used) << c.r;
        if (c.groups) {
            EXPECT_EQ(0x13, dst[4 * c.groups - 1]);
        }
        if (c.closing) {
            EXPECT_EQ(0x40, dst[4 * c.groups]);
        }
    }
    // groups that do not fit the output are dropped
    std::vector<u8> src;
    rec(src, 9, 0x10);
    std::vector<char> dst(11, 0x7F);
    CompTpxStreams::decompress(src.data(), src.size(), dst.data(), 10);
    EXPECT_EQ(0x13, dst[7]);
    EXPECT_EQ(0x7F, dst[8]);
    // no output at all: nothing is written, not even zero bytes to a null buffer
    std::vector<u8> same;
    rec(same, 3, 0x22);
    for (int k = 1; k < 4; ++k)
        same[4 + k] = 0x22;
    EXPECT_EQ(0, CompTpxStreams::decompress(same.data(), same.size(), nullptr, 0));
    EXPECT_EQ(0, CompTpxStreams::decompress(src.data(), src.size(), nullptr, 0));
}

TEST_F(CompTpxStreamsTest, SaveAppendsOnlyNewFramesAndLoadReadsThem)
{
    const std::string file = path("streams.bin"), idx = file + ".idx";
    const std::vector<u8> a = boardBlock(pattern(1)), b = boardBlock(pattern(2)), c = boardBlock(pattern(3));
    std::vector<u8> ab(a);
    ab.insert(ab.end(), b.begin(), b.end());
    ab.insert(ab.end(), c.begin(), c.begin() + 30);
    feed(ab);
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    EXPECT_EQ(static_cast<long long>(1 + a.size() + b.size()), getFileSize(file.c_str()));
    EXPECT_EQ(2u, streams.getCountInFile(file.c_str()));
    // nothing new: nothing written
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    EXPECT_EQ(16, getFileSize(idx.c_str()));
    // a third frame: appended with its entry
    feed(std::vector<u8>(c.begin() + 30, c.end()));
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    EXPECT_EQ(3u, streams.getCountInFile(file.c_str()));

    std::ifstream in(idx, std::ios::binary);
    std::vector<u64> entries(3);
    in.read(reinterpret_cast<char*>(entries.data()), 24);
    EXPECT_EQ((std::vector<u64>{1, 1 + a.size(), 1 + a.size() + b.size()}), entries);

    CompTpxStreams other(&dataMgr, 1);
    for (u64 i = 0; i < 3; ++i) {
        ASSERT_EQ(0, other.load(file.c_str(), i)) << other.lastError();
        EXPECT_EQ(pattern(static_cast<u16>(i + 1)), pixels(other.loadedMpxFrame())) << i;
    }
}

TEST_F(CompTpxStreamsTest, NewDataFileGetsANewIndexBesideAStaleOne)
{
    const std::string file = path("fresh.bin"), idx = file + ".idx";
    {
        std::ofstream o(idx, std::ios::binary);
        const u64 stale[3] = {1, 500, 900};
        o.write(reinterpret_cast<const char*>(stale), sizeof stale);
    }
    feed(boardBlock(pattern(4)));
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    EXPECT_EQ(8, getFileSize(idx.c_str()));
    EXPECT_EQ(1u, streams.getCountInFile(file.c_str()));
    CompTpxStreams other(&dataMgr, 1);
    ASSERT_EQ(0, other.load(file.c_str(), 0)) << other.lastError();
    EXPECT_EQ(pattern(4), pixels(other.loadedMpxFrame()));
}

TEST_F(CompTpxStreamsTest, SaveThatCannotWriteTheIndexWritesNothing)
{
    const std::string file = path("blocked.bin"), idx = file + ".idx";
    feed(boardBlock(pattern(1)));
    ASSERT_EQ(0, createDirs(idx.c_str()));
    EXPECT_EQ(-1010, streams.save(file.c_str(), 0, 0));
    EXPECT_FALSE(fileExists(file) && getFileSize(file.c_str()) > 0);
    deleteFileDir(idx);
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    EXPECT_EQ(1u, streams.getCountInFile(file.c_str()));
    EXPECT_EQ(static_cast<long long>(1 + boardBlock(pattern(1)).size()), getFileSize(file.c_str()));
}

TEST_F(CompTpxStreamsTest, BadFilesAreRefused)
{
    const std::string file = path("bad.bin"), idx = file + ".idx";
    feed(boardBlock(pattern(1)));
    ASSERT_EQ(0, streams.save(file.c_str(), 0, 0));
    const long long size = getFileSize(file.c_str());

    EXPECT_EQ(-1010, streams.load(path("none.bin").c_str(), 0));
    EXPECT_EQ("File " + path("none.bin") + " does not exist", streams.lastError());

    auto writeIdx = [&](std::vector<u64> e) {
        std::ofstream o(idx, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(e.data()), std::streamsize(e.size() * 8));
    };
    struct Case {
        std::vector<u64> entries;
        u64 index;
    } cases[] = {
        {{1}, 1},                          // index past the entries
        {{0}, 0},                          // the version byte is no frame
        {{5, 5}, 0},                       // empty block
        {{9, 3}, 0},                       // end before start
        {{1, u64(size) + 10}, 0},          // end past the file
        {{u64(size) - 10}, 0},             // shorter than a frame's frame bytes
    };
    for (const Case& c : cases) {
        writeIdx(c.entries);
        EXPECT_EQ(-1013, streams.load(file.c_str(), c.index)) << c.entries[0];
        EXPECT_EQ("Corrupted index file.", streams.lastError());
    }

    writeIdx({1});
    {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.put(2);
    }
    EXPECT_EQ(-1013, streams.load(file.c_str(), 0));
    EXPECT_EQ("Unknown file (" + file + ") version (2)", streams.lastError());

    std::remove(idx.c_str());
    EXPECT_EQ(-1010, streams.load(file.c_str(), 0));
    EXPECT_EQ(u64(-1010), streams.getCountInFile(file.c_str()));
    EXPECT_EQ("Index file " + idx + " does not exist", streams.lastError());
}

TEST_F(CompTpxStreamsTest, HostOutOfFrames)
{
    feed(boardBlock(pattern(1)));
    dataMgr.setFrameCreation(false);
    EXPECT_EQ(nullptr, streams.streamAsMpxFrame(0));
    CompTpxStreams noHost(nullptr, 1);
    const std::vector<u8> b = boardBlock(pattern(1));
    EXPECT_EQ(nullptr, noHost.bufferAsMpxFrame(b.data() + 6, b.size() - 24));
}

} // namespace
