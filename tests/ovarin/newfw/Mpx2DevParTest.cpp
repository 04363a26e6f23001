// ctest-labels: threaded
// The parallel Timepix device of the newer firmware on its simulated board:
// start-up, parallel read-out, bursts, and the compressed acquisition into a
// TpxPixels object with its refusals, split reads and a stalled stream.
#include <cmath>
#include "newfw/Mpx2DevPar.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "ftdi/SimFtdiBoardSet.h"

#include "data/TpxPixels.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using HwOvarin::Mpx2DevPar;

namespace {

const char* const NAME = "Brastel Kolvex KL4A: 0007";

std::vector<u16> hitsMatrix(const std::vector<SimKl4Board::Hit>& hits)
{
    std::vector<u16> m(65536, 0);
    for (const auto& h : hits)
        m[h.first] = h.second;
    return m;
}

// The KL4 board unplugged by itself once it has ended the shutter of its
// n-th compressed frame (counted over its life): the rest of the series never
// comes, whenever the host takes the frames. The unplug comes at the end of
// the host read in which that shutter ended, with no board lock held.
class UnpluggedKl4Board : public SimKl4Board {
public:
    explicit UnpluggedKl4Board(SimFtdiBoardSet& set) : mSet(set) {}
    void unplugAfterFrames(unsigned n)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        mUnplugAfter = n;
    }
    int hostRead(unsigned char* buf, int len) override
    {
        const int n = SimKl4Board::hostRead(buf, len);
        if (mUnplugNow.exchange(false))
            mSet.setPlugged(*this, false);
        return n;
    }

protected:
    void endShutter(uint64_t ticks) override
    {
        if (mCompressed && mUnplugAfter > 0) {
            if (mShutters >= mUnplugAfter)
                return; // gone: nothing more of the run
            if (++mShutters == mUnplugAfter)
                mUnplugNow = true;
        }
        SimKl4Board::endShutter(ticks);
    }

private:
    SimFtdiBoardSet& mSet;
    unsigned mUnplugAfter = 0; // 0: stays
    unsigned mShutters = 0;
    std::atomic<bool> mUnplugNow{false};
};

class Kl4 : public ::testing::Test {
protected:
    void SetUp() override { setUpOn(boards.add<SimKl4Board>(NAME)); }
    void setUpOn(SimKl4Board& added)
    {
        board = &added;
        board->setTimeScale(0.01);
        board->setTestCounts(3, true);
        dev.reset(new Mpx2DevPar(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A"));
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        ASSERT_EQ(0, dev->initDevice());
        events.clear();
    }
    void TearDown() override
    {
        dev->closeDevice();
        dev.reset();
    }
    std::vector<std::pair<u32, long>> nonBusy()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : events.events())
            if (e.id != 7)
                out.emplace_back(e.id, e.arg);
        return out;
    }
    std::vector<std::pair<u32, long>> framesThenFinished(long n)
    {
        std::vector<std::pair<u32, long>> out;
        for (long i = 0; i < n; i++)
            out.emplace_back(1, i);
        out.emplace_back(2, 0);
        return out;
    }
    // Every frame of the pixel object equals the hits the board sent.
    void expectFramesEqualHits(TpxPixels* px)
    {
        ASSERT_NE(nullptr, px);
        std::vector<std::vector<SimKl4Board::Hit>> sent = board->compressedFrames();
        ASSERT_EQ(sent.size(), px->frameCount());
        for (size_t i = 0; i < sent.size(); i++) {
            rv::IMpxFrame* f = px->frame(i);
            ASSERT_NE(nullptr, f);
            std::vector<u16> got(f->dataU16(), f->dataU16() + 65536);
            EXPECT_EQ(hitsMatrix(sent[i]), got) << "frame " << i;
            f->destroy();
        }
    }

    SimFtdiBoardSet boards;
    SimKl4Board* board = nullptr;
    TestTarvo host{"kl4"};
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<Mpx2DevPar> dev;
};

TEST_F(Kl4, StartsUpAsOneParallelChip)
{
    EXPECT_EQ("Firmware 1.5 KLA (01.06.2016)", dev->firmware());
    EXPECT_EQ(0u, host.guiObject().count());
    EXPECT_EQ(1u, dev->chipCount());
    bool clkTest = false;
    for (const SimPacket& p : board->packets())
        clkTest |= p.perif == 1 && p.cmd == 3 && p.word() == 0x701C;
    EXPECT_TRUE(clkTest);
    rv::_DevMpxInfo info{};
    dev->devMpxInfo(&info);
    EXPECT_EQ(0x13u, info.acqModes);
    EXPECT_EQ(4u, info.dataFormats[1]);
}

TEST_F(Kl4, NegativeOrNanAcquisitionTimeIsRefusedWithAText)
{
    for (double t : {-1.0, std::nan("")}) {
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev->startAcquisition(1, t)) << t;
        EXPECT_NE(std::string(dev->lastError()).find("out of range (4e-08 to"), std::string::npos) << t;
    }
    EXPECT_EQ(0, dev->startAcquisition(1, 0.01)); // the device is still idle
    EXPECT_TRUE(events.waitFor(2, 60000));
}

TEST_F(Kl4, BurstFramesAreTheBoardsCountsAndReadsAreCapped)
{
    std::mutex m;
    std::vector<std::vector<u16>> frames;
    events.setHook([&](u32 id, long) {
        if (id != 1)
            return;
        // a host array longer than the chip: only 65536 values are written
        std::vector<u16> buf(2 * 65536, 0xBEEF);
        int rc = dev->readMatrix(buf.data(), buf.size(), true);
        std::lock_guard<std::mutex> l(m);
        frames.push_back(rc == 0 ? buf : std::vector<u16>());
    });
    ASSERT_EQ(0, dev->startAcquisition(3, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ(framesThenFinished(3), nonBusy());
    ASSERT_EQ(3u, frames.size());
    for (size_t i = 0; i < 3; i++) {
        std::vector<u16> want(65536);
        for (size_t p = 0; p < want.size(); p++)
            want[p] = SimKh2Board::shutterCount(3, i, 0, p);
        ASSERT_EQ(2 * 65536u, frames[i].size());
        EXPECT_EQ(want, std::vector<u16>(frames[i].begin(), frames[i].begin() + 65536)) << "frame " << i;
        EXPECT_EQ(std::vector<u16>(65536, 0xBEEF), std::vector<u16>(frames[i].begin() + 65536, frames[i].end()));
    }
}

TEST_F(Kl4, CompressedFramesArriveInOrderThroughSplitReads)
{
    board->setReadCap(1000); // the stream comes in small pieces
    dev->setAcqMode(0x11);
    EXPECT_EQ(1u, dev->triggerMode());
    dev->setAcqMode(0x10);
    ASSERT_TRUE(dev->compressedMode());
    ASSERT_EQ(0, dev->startAcquisition(100, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ(framesThenFinished(100), nonBusy());

    // the host gets one reference per measurement, with the first hand-out;
    // releasing it once leaves the device's own
    auto* px = static_cast<TpxPixels*>(dev->lastData());
    ASSERT_NE(nullptr, px);
    EXPECT_EQ(2, px->refCount());
    EXPECT_EQ(px, dev->lastData());
    EXPECT_EQ(2, px->refCount());
    expectFramesEqualHits(px);
    px->destroy();
    EXPECT_EQ(1, px->refCount());
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    // the next measurement hands out a reference of its own
    EXPECT_EQ(px, dev->lastData());
    EXPECT_EQ(px, dev->lastData());
    EXPECT_EQ(2, px->refCount());
    px->destroy();
    EXPECT_EQ(framesThenFinished(2), nonBusy());
}

TEST_F(Kl4, ChangesAreRefusedOnlyDuringACompressedAcquisition)
{
    board->setTimeScale(1.0);
    dev->setAcqMode(0x10);
    // a series that outlasts the test (about three hours): it is still
    // running at the calls however slowly they come, and only the stop ends it
    ASSERT_EQ(0, dev->startAcquisition(1000000, 0.01));
    ASSERT_TRUE(events.waitFor(1, 60000));
    EXPECT_EQ(-1, dev->setBias(50));
    EXPECT_EQ("Cannot change bias during compressed data measurement.", log.last());
    double mhz = 10;
    EXPECT_EQ(-1, dev->setTimepixClock(&mhz));
    EXPECT_EQ("Cannot change Timepix clock during compressed data measurement.", log.last());
    std::vector<u16> dacs(14, 100);
    EXPECT_EQ(-1, dev->setMpx2Dacs(dacs.data(), dacs.size(), 0, 0, 0, 0, 0));
    EXPECT_EQ("Cannot change DACs during compressed data measurement.", log.last());
    std::vector<u16> m(65536);
    EXPECT_EQ(-1, dev->readMatrix(m.data(), m.size(), true));
    EXPECT_EQ("Cannot read matrix during acquisition", log.last());
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, 60000));

    // a normal acquisition takes the bias
    dev->setAcqMode(0);
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(1, 0.5));
    EXPECT_EQ(0, dev->setBias(50));
    ASSERT_TRUE(events.waitFor(2, 60000));
}

// A stop from the run's busy event comes after the run's start has gone
// and before its thread sends the board's START: the stop's ACQ STOP finds
// the board idle, so the series must not be started after it (the board
// would stream it on, for hours here, after the run has ended).
TEST_F(Kl4, StopBeforeTheCompressedStartLeavesTheBoardIdle)
{
    board->setTimeScale(1.0);
    dev->setAcqMode(0x10);
    std::atomic<bool> stopped{false};
    events.setHook([&](u32 id, long arg) {
        if (id == 7 && arg == 1 && !stopped.exchange(true))
            dev->stopAcquisition();
    });
    ASSERT_EQ(0, dev->startAcquisition(1000000, 0.01));
    ASSERT_TRUE(events.waitFor(6, 60000));
    EXPECT_TRUE(stopped);
    EXPECT_EQ(0u, events.count(2));
    EXPECT_EQ(0u, board->compressedRuns());
    EXPECT_FALSE(board->running());
    events.setHook(nullptr);
}

TEST_F(Kl4, StalledStreamRestartsForTheRestWithoutACorruptFrame)
{
    board->setStallAfter(4); // frame 5 comes half, then nothing
    dev->setAcqMode(0x10);
    ASSERT_EQ(0, dev->startAcquisition(20, 0.01));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_TRUE(log.contains("Reading matrix failed, timeout."));
    EXPECT_EQ(framesThenFinished(20), nonBusy());
    EXPECT_EQ(2u, board->compressedRuns());
    std::vector<SimPacket> starts;
    for (const SimPacket& p : board->packets())
        if (p.perif == 5 && p.cmd == 1)
            starts.push_back(p);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(15u, starts.back().word() & 0xFFFFFF); // the frames still missing
    auto* px = static_cast<TpxPixels*>(dev->lastData());
    expectFramesEqualHits(px);
    if (px)
        px->destroy();
}

// The board is gone in the middle of a compressed series, with or without a
// stalled stream first: the restart fails, and the series ends as the failure
// it is: event 4 with a text naming what failed, then event 2.
TEST_F(Kl4, BoardGoneEndsWithFourAndItsTextThenTwo)
{
    for (bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "stalled, then gone" : "gone");
        TearDown();
        boards.clear();
        events.clear();
        log.clear();
        UnpluggedKl4Board& going = boards.add<UnpluggedKl4Board>(NAME, boards);
        setUpOn(going);
        if (HasFatalFailure())
            return;
        dev->setReconnectWait(0.001);
        // frames 0-4 whole; then frame 5 half (a stall) or whole, and the
        // board is gone when its shutter has ended, 34 frames before the end
        if (stall)
            board->setStallAfter(4);
        going.unplugAfterFrames(6);
        std::string textAtFour;
        events.setHook([&](u32 id, long) {
            if (id == 4)
                textAtFour = dev->lastError();
        });
        dev->setAcqMode(0x10);
        ASSERT_EQ(0, dev->startAcquisition(40, 0.05));
        ASSERT_TRUE(events.waitFor(2, 60000) || events.count(6) > 0);
        auto got = nonBusy();
        ASSERT_GE(got.size(), 2u);
        using Events = std::vector<std::pair<u32, long>>;
        EXPECT_EQ((Events{{4, -1}, {2, 0}}), Events(got.end() - 2, got.end()));
        EXPECT_EQ(0u, events.count(6));
        EXPECT_EQ(1u, events.count(4));
        EXPECT_NE(std::string::npos, textAtFour.find("Reading matrix failed")) << textAtFour;
        events.setHook(nullptr);
    }
}

// ---- the frame finder -------------------------------------------------------------------------------

std::vector<u8> frameBytes(u64 ticks, const std::vector<u8>& pixels)
{
    std::vector<u8> out = {0x55, 0x05, u8(ticks >> 32), u8(ticks >> 24), u8(ticks >> 16), u8(ticks >> 8), u8(ticks),
                           0xAA};
    for (u8 v : pixels) // (insert of the range draws a false -Warray-bounds from GCC 12 at -O2)
        out.push_back(v);
    const u8 end[8] = {0x55, 0x01, 0, 0, 9, 9, 9, 0xAA};
    out.insert(out.end(), end, end + 8);
    return out;
}

TEST(FindCompressedFrames, TakesWholeFramesAndLeavesThePartialOne)
{
    std::vector<u8> a = frameBytes(50000000, {1, 0, 2, 0});
    std::vector<u8> b = frameBytes(100, {});
    std::vector<u8> c = frameBytes(7, {3, 0, 4, 0, 5, 0, 6, 0});
    std::vector<u8> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end() - 5); // c is cut off
    TpxPixelFrameInfo infos[4];
    size_t len = all.size(), count = 4;
    EXPECT_EQ(0, HwOvarin::findCompressedFrames(all.data(), &len, infos, &count, 10.0));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(a.size() + b.size(), len);
    EXPECT_EQ(8u, infos[0].first);
    EXPECT_EQ(12u, infos[0].end);
    EXPECT_DOUBLE_EQ(1.0, infos[0].acqTime);
    EXPECT_DOUBLE_EQ(9.0, infos[0].startTime);
    EXPECT_EQ(infos[1].first, infos[1].end); // a frame without hits

    // junk before a frame is skipped; a full table stops the search
    std::vector<u8> junk = {0x11, 0x22, 0x55, 0x33};
    junk.insert(junk.end(), a.begin(), a.end());
    junk.insert(junk.end(), b.begin(), b.end());
    len = junk.size();
    count = 1;
    EXPECT_EQ(-1, HwOvarin::findCompressedFrames(junk.data(), &len, infos, &count, 10.0));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(4 + a.size(), len);
    EXPECT_EQ(12u, infos[0].first);

    // nothing whole: nothing consumed
    len = 8;
    count = 4;
    EXPECT_EQ(0, HwOvarin::findCompressedFrames(a.data(), &len, infos, &count, 0.0));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0u, count);
}

// ---- the format helpers -----------------------------------------------------------------------

TEST(Mpx2DevParFormat, DeserializeTransposesEachRow)
{
    const size_t rows = Mpx2DevPar::RAW_ROWS;
    std::vector<u8> in((rows + 1) * 32, 0), out(in.size(), 0xEE);
    in[0] = 0x80;      // byte 0 (j / 8 = 0, k = 0), bit 7: output byte 0, bit 7
    in[4] = 0x01;      // byte 4 (j / 8 = 0, k = 1), bit 0: output byte 7, bit 6
    in[31] = 0xFF;     // byte 31 (j / 8 = 3, k = 7): output bytes 24-31, bit 0
    in[32 + 1] = 0x40; // row 1, byte 1 (j / 8 = 1, k = 0), bit 6: output byte 9 of row 1, bit 7
    in[rows * 32] = 0xFF; // past the last row: not taken
    ASSERT_EQ(0, Mpx2DevPar::deserialize(in.data(), out.data(), in.size()));
    std::vector<u8> want(rows * 32, 0);
    want[0] = 0x80;
    want[7] = 0x40;
    for (size_t j = 24; j < 32; j++)
        want[j] = 0x01;
    want[32 + 9] = 0x80;
    EXPECT_EQ(want, std::vector<u8>(out.begin(), out.begin() + long(rows * 32)));
    EXPECT_EQ(std::vector<u8>(32, 0xEE), std::vector<u8>(out.begin() + long(rows * 32), out.end()));

    // only whole rows of the given size
    std::vector<u8> part(40, 0xEE);
    ASSERT_EQ(0, Mpx2DevPar::deserialize(in.data(), part.data(), 40));
    EXPECT_EQ(0x80, part[0]);
    EXPECT_EQ(std::vector<u8>(8, 0xEE), std::vector<u8>(part.begin() + 32, part.end()));
    EXPECT_EQ(rv::ERR_INVALID_ARG, Mpx2DevPar::deserialize(nullptr, part.data(), 40));
}

// The device with its command manager in reach, to read the board's
// compressed stream by hand.
struct Kl4Probe : Mpx2DevPar {
    using Mpx2DevPar::Mpx2DevPar;
    HwOvarin::CmdMgr* mgr() const { return mCmdMgr; }
};

TEST(Mpx2DevParFormat, DecompressGivesTheBoardsCompressedFrame)
{
    SimFtdiBoardSet boards;
    SimKl4Board& board = boards.add<SimKl4Board>(NAME);
    board.setTimeScale(0.01);
    TestTarvo host("kl4fmt");
    Kl4Probe dev(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A");
    ASSERT_EQ(0, dev.initDevice());
    ASSERT_EQ(0, dev.setTimer(0.01));
    ASSERT_EQ(0, dev.startCompressAcq(1));
    std::vector<u8> stream;
    TpxPixelFrameInfo info;
    size_t len = 0, found = 0;
    for (int pass = 0; pass < 1000 && found == 0; pass++) {
        std::vector<char> chunk(65536);
        size_t n = chunk.size();
        ASSERT_EQ(0, dev.mgr()->receiveRawAll(chunk.data(), &n));
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + long(n));
        len = stream.size();
        found = 1;
        HwOvarin::findCompressedFrames(stream.data(), &len, &info, &found, 0.0);
        if (found == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(1u, found);
    std::vector<u16> matrix(65536, 0);
    ASSERT_EQ(0, Mpx2DevPar::decompress(stream.data() + info.first, info.end - info.first, matrix.data()));
    ASSERT_EQ(1u, board.compressedFrames().size());
    EXPECT_EQ(hitsMatrix(board.compressedFrames()[0]), matrix);
    dev.closeDevice();
}

TEST(Mpx2DevParFormat, DecompressPlacesEachValueAtItsIndex)
{
    // (value, index) pairs, little-endian; a trailing partial record is ignored
    const std::vector<u8> src = {0x34, 0x12, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x05, 0x00, 0x01};
    std::vector<u16> dst(65536, 0);
    ASSERT_EQ(0, Mpx2DevPar::decompress(src.data(), src.size(), dst.data()));
    EXPECT_EQ(7u, dst[5]); // the later record wins
    EXPECT_EQ(0xFFFFu, dst[65535]);
    EXPECT_EQ(65534, std::count(dst.begin(), dst.end(), 0));
    EXPECT_EQ(rv::ERR_INVALID_ARG, Mpx2DevPar::decompress(src.data(), src.size(), nullptr));
}

} // namespace
