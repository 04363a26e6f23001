// ctest-labels: threaded
// The kyz Timepix3 hit container with its decoding thread running, as in a
// data-driven acquisition: the thread decodes the written blocks ahead of
// the host while the host copies out the hits of its last block event. The
// host still gets every record once and in the stream's order, however fast
// it is; a full hit buffer counts the hits decoded ahead, and decoding goes
// on once the host has taken its hits out; saves write every hit once.
#include "tpx3/Tpx3PixelsKyz.h"

#include "tpx3/Tpx3BlockEvents.h"

#include "data/Tpx3HitFileReader.h"
#include "runtime/TimeUtils.h"
#include "../../shared/Tpx3StreamBuilder.h"
#include "Tpx3RingBlocks.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using HwKyz::Tpx3BlockEvents;
using HwKyz::Tpx3PixelsKyz;

namespace {

const double WAIT_LIMIT = 30.0; // s: what a loaded machine may take, never a figure of speed

std::vector<ExpectedHit> wanted(const StreamBuilder& b)
{
    std::vector<ExpectedHit> want;
    for (const TestHit& h : b.hits)
        want.push_back(expected(h));
    return want;
}

// The stream's blocks written one after the other, as far as the ring takes them.
struct Feed {
    Tpx3PixelsRing& px;
    const std::vector<uint8_t>& stream;
    size_t next = 0;

    size_t blocks() const { return ringBlocksOf(px, stream); }
    bool done() const { return next >= blocks(); }
    // The next block; false when the stream is written or the ring is full.
    bool writeNext()
    {
        unsigned char* dst = done() ? nullptr : px.blockToWrite();
        return dst && writeRingBlock(px, stream, next++, dst);
    }
};

// Waits (at most WAIT_LIMIT) until done() holds.
bool waitFor(const std::function<bool()>& done)
{
    const double deadline = getPrecTime() + WAIT_LIMIT;
    while (!done()) {
        if (getPrecTime() > deadline)
            return false;
        sleepThread(0.0002);
    }
    return true;
}

// Writes the stream's blocks as the ring frees them while the decoding thread
// decodes them, until done() holds, checked with the thread stopped (it is
// started again between the checks, at most WAIT_LIMIT long).
::testing::AssertionResult decodeAheadUntil(Tpx3PixelsRing& px, Feed& feed, const std::function<bool()>& done)
{
    const double deadline = getPrecTime() + WAIT_LIMIT;
    for (;;) {
        while (feed.writeNext()) {
        }
        sleepThread(0.001);
        px.stopDecoding();
        if (done())
            return ::testing::AssertionSuccess();
        if (getPrecTime() > deadline)
            return ::testing::AssertionFailure() << px.hitsWaiting() << " hits decoded ahead";
        px.startDecoding();
    }
}

// The host's side of a block event: passes it on, copies out every hit held
// and empties the buffer.
void takeHits(Tpx3PixelsRing& px, std::vector<ExpectedHit>& got, const std::function<void()>& whileHeld = nullptr)
{
    px.onEvent(3);
    const u64 n = px.pixelCount();
    std::vector<rv::_RawTpx3Pixel> out(n + 1);
    ASSERT_EQ(px.rawPixels(out.data(), n), 0);
    for (u64 i = 0; i < n; ++i)
        got.push_back(fromRecord(out[i]));
    if (whileHeld)
        whileHeld();
    px.onEvent(4);
}

struct Tpx3PixelsKyzDecodingTest : ::testing::Test {
    TestTarvo host{"kyzdecoding"};
    std::string path(const std::string& name) const { return host.rootDir() + "/" + name; }
};

} // namespace

TEST_F(Tpx3PixelsKyzDecodingTest, EveryRecordReachesAFastAndASlowHostOnceAndInOrder)
{
    const StreamBuilder b = randomStream(false, 20000, 31);
    const std::vector<ExpectedHit> want = wanted(b);
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "slow host" : "fast host");
        Tpx3PixelsKyz px(&host, false);
        px.reinit(32 * 1024, 1024); // 32 blocks, room for 2520 hits (about 20 blocks)
        px.startDecoding();
        ASSERT_TRUE(px.isDecodingThreadRunning());

        // The acquisition thread: blocks as fast as the ring takes them, a
        // block event after each (one pending event, as the dispatcher
        // keeps), and one more while the ring is full; the decoding thread
        // stopped after the last block.
        std::atomic<bool> pending{false}, written{false};
        std::thread acq([&] {
            Feed feed{px, b.bytes};
            const double deadline = getPrecTime() + WAIT_LIMIT;
            while (!feed.done() && getPrecTime() < deadline) {
                const bool wrote = feed.writeNext();
                pending = true;
                if (!wrote)
                    std::this_thread::yield(); // the ring is full
            }
            px.stopDecoding();
            written = true;
        });

        // The host: a slow one keeps the hits it copied out for a while,
        // and from its second event on lets the thread decode a block
        // meanwhile, when there is one.
        std::vector<ExpectedHit> got;
        unsigned events = 0;
        u64 ahead = 0; // blocks decoded ahead before the event
        auto hold = [&] {
            if (!slow || events < 2)
                return;
            EXPECT_TRUE(waitFor([&] {
                return px.blocksDecodedAhead() > ahead || px.dataRing().unreadCount() == 0 ||
                       !px.isDecodingThreadRunning(); // the last block was written
            }));
            sleepThread(0.0002);
        };
        while (!written || pending) {
            if (!pending.exchange(false)) {
                std::this_thread::yield();
                continue;
            }
            ++events;
            ahead = px.blocksDecodedAhead();
            takeHits(px, got, hold);
        }
        acq.join();
        // the last block events, after the thread stopped, as the device raises them
        Tpx3BlockEvents::raiseLast(&px, [&] { takeHits(px, got); });
        EXPECT_FALSE(px.isDecodingThreadRunning());
        EXPECT_EQ(px.dataRing().unreadCount(), 0u);
        EXPECT_EQ(px.hitsWaiting(), 0u);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        if (slow) {
            EXPECT_GT(px.blocksDecodedAhead(), 0u);
        }
    }
}

TEST_F(Tpx3PixelsKyzDecodingTest, FullBufferCountsTheHitsDecodedAheadAndDecodingResumesOnceTheyAreTaken)
{
    Tpx3PixelsKyz px(&host, false);
    px.reinit(8 * 1024, 1024); // 8 blocks, room for 630 hits
    const StreamBuilder b = randomStream(false, 3000, 32);
    const std::vector<ExpectedHit> want = wanted(b);
    Feed feed{px, b.bytes};
    auto writeNext = [&] { return feed.writeNext(); };
    px.startDecoding();

    // Two block events decoded and kept: the thread may now decode ahead,
    // into the room the held hits leave.
    ASSERT_TRUE(writeNext());
    ASSERT_EQ(px.processRawData(), 0);
    ASSERT_TRUE(writeNext());
    ASSERT_EQ(px.processRawData(), 0);
    const u64 held = px.pixelCount();
    ASSERT_GT(held, 0u);
    while (writeNext()) {
    }
    ASSERT_FALSE(feed.done()) << "the stream must outgrow the ring";

    // Held and decoded-ahead hits fill the buffer: the host gets the first
    // 630 hits and -1035, the rest stays in the ring.
    EXPECT_EQ(px.processRawData(), -1035);
    EXPECT_TRUE(host.hostLog().contains("Pixel buffer full"));
    ASSERT_EQ(px.pixelCount(), px.pixelCapacity());
    EXPECT_GT(px.dataRing().unreadCount(), 0u);
    std::vector<ExpectedHit> got;
    const u64 ahead = px.blocksDecodedAhead();
    // The host takes the hits out: without another block event, the thread
    // decodes on from where decoding stopped.
    takeHits(px, got);
    EXPECT_TRUE(waitFor([&] { return px.blocksDecodedAhead() > ahead; }));

    // The rest of the stream through block events.
    for (;;) {
        const bool more = writeNext();
        takeHits(px, got);
        if (!more && feed.done() && px.dataRing().unreadCount() == 0)
            break;
    }
    px.stopDecoding();
    takeHits(px, got);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(Tpx3PixelsKyzDecodingTest, HitFileSaveStartedWhileTheThreadDecodesWritesEveryHitOnce)
{
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text ? "t3pa" : "t3p");
        Tpx3PixelsKyz px(&host, false);
        px.reinit(64 * 1024, 1024);
        const StreamBuilder b = randomStream(false, 6000, 33);
        const std::string f = path(text ? "ahead.t3pa" : "ahead.t3p");
        Feed feed{px, b.bytes};
        auto writeNext = [&] { return feed.writeNext(); };
        px.startDecoding();

        // The host reads the hits of its first two block events; then more
        // blocks come, and it starts saving once the thread decodes them.
        std::vector<ExpectedHit> got;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(writeNext());
            takeHits(px, got);
        }
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(writeNext());
        ASSERT_TRUE(waitFor([&] { return px.blocksDecodedAhead() > 0; }));
        ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
        while (!feed.done()) {
            ASSERT_TRUE(writeNext());
            px.onEvent(3); // saving: nothing decoded
            ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
        }
        px.stopDecoding();
        ASSERT_EQ(px.save(f.c_str(), 0, 0), 0); // nothing new

        Tpx3HitFileReader rd;
        std::vector<Tpx3FileHit> lines;
        ASSERT_EQ(text ? rd.loadT3pa(f.c_str(), lines) : rd.loadT3p(f.c_str(), lines), 0) << rd.lastError();
        for (const Tpx3FileHit& l : lines)
            if (l.last < 10) // no marker lines
                got.push_back(ExpectedHit{l.index, l.toa, l.ftoa, l.tot, l.last});
        EXPECT_TRUE(got == wanted(b));
        EXPECT_EQ(px.dataRing().unreadCount(), 0u);
        EXPECT_EQ(px.hitsWaiting(), 0u);
    }
}

TEST_F(Tpx3PixelsKyzDecodingTest, HostSavingTheRawStreamGetsEveryBlockInItsFile)
{
    // Whether the host saves before or after passing its first block event
    // on, the thread decodes nothing: a block decoded ahead would be
    // missing from the raw file.
    for (const bool saveFirst : {true, false}) {
        SCOPED_TRACE(saveFirst ? "save, then event 3" : "event 3, then save");
        Tpx3PixelsKyz px(&host, false);
        px.reinit(64 * 1024, 1024);
        const StreamBuilder b = randomStream(false, 3000, 34);
        const std::string f = path(saveFirst ? "first.t3r" : "second.t3r");
        px.startDecoding();
        for (size_t i = 0; i < ringBlocksOf(px, b.bytes); ++i) {
            unsigned char* dst = px.blockToWrite();
            ASSERT_NE(dst, nullptr);
            writeRingBlock(px, b.bytes, i, dst);
            if (saveFirst) {
                ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
            }
            px.onEvent(3);
            if (!saveFirst) {
                ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
            }
        }
        px.stopDecoding();
        EXPECT_EQ(px.blocksDecodedAhead(), 0u);

        std::vector<ExpectedHit> got;
        for (u64 i = 0; i < px.pixelCount(); ++i) // the first block, when event 3 came first
            got.push_back(fromRecord(px.hitData()[i]));
        EXPECT_EQ(got.empty(), saveFirst);
        Tpx3HitFileReader rd;
        Tpx3RawFileHeader header;
        std::vector<rv::_RawTpx3Pixel> raw;
        ASSERT_EQ(rd.loadT3r(f.c_str(), header, raw), 0) << rd.lastError();
        for (const auto& r : raw)
            got.push_back(fromRecord(r));
        EXPECT_TRUE(got == wanted(b));
    }
}

TEST_F(Tpx3PixelsKyzDecodingTest, ReinitAndDestructionStopTheThread)
{
    const StreamBuilder b = randomStream(false, 2000, 35);
    auto* px = new Tpx3PixelsKyz(&host, false);
    for (int round = 0; round < 2; ++round) {
        px->reinit(16 * 1024, 1024);
        EXPECT_FALSE(px->isDecodingThreadRunning());
        EXPECT_EQ(px->blocksDecodedAhead(), 0u);
        px->startDecoding();
        std::vector<ExpectedHit> got;
        for (size_t i = 0; i < 8; ++i) {
            unsigned char* dst = px->blockToWrite();
            ASSERT_NE(dst, nullptr);
            writeRingBlock(*px, b.bytes, i, dst);
            if (i < 2)
                takeHits(*px, got);
        }
        // reinit (round 0) or deletion (round 1) while the thread may be
        // decoding the blocks after the first two
    }
    delete px;
}

TEST_F(Tpx3PixelsKyzDecodingTest, HitSaveWritesTheHitsDecodedAheadThatFoundNoRoomInStreamOrder)
{
    // The host took its hits out (the thread may fill the whole capacity
    // behind them) but did not empty them before it saved: what the thread
    // decoded beyond the room they leave goes to the file after them.
    Tpx3PixelsKyz px(&host, false);
    px.reinit(8 * 1024, 1024); // 8 blocks, room for 630 hits
    const StreamBuilder b = randomStream(false, 3000, 36);
    const std::string f = path("noroom.t3p");
    Feed feed{px, b.bytes};
    auto writeNext = [&] { return feed.writeNext(); };
    px.startDecoding();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(writeNext());
        ASSERT_EQ(px.processRawData(), 0);
    }
    const u64 held = px.pixelCount();
    std::vector<rv::_RawTpx3Pixel> out(held);
    ASSERT_EQ(px.rawPixels(out.data(), held), 0);
    // The thread decodes the blocks written as the ring frees them, until it
    // has decoded more than the room the held hits leave (counted with the
    // thread stopped).
    ASSERT_TRUE(decodeAheadUntil(px, feed, [&] { return px.hitsWaiting() > px.pixelCapacity() - held; }));

    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    EXPECT_EQ(px.hitsWaiting(), 0u);
    while (!feed.done()) {
        if (!writeNext()) {
            ASSERT_EQ(px.save(f.c_str(), 0, 0), 0); // the ring is full
        }
    }
    ASSERT_EQ(px.save(f.c_str(), 0, 0), 0);
    Tpx3HitFileReader rd;
    std::vector<Tpx3FileHit> recs;
    ASSERT_EQ(rd.loadT3p(f.c_str(), recs), 0) << rd.lastError();
    std::vector<ExpectedHit> got;
    for (const Tpx3FileHit& r : recs)
        got.push_back(ExpectedHit{r.index, r.toa, r.ftoa, r.tot, r.last});
    EXPECT_TRUE(got == wanted(b));
}

// The block events that end a measurement: a ring full of hits, with hits
// decoded ahead waiting, holds more than one event can hand over. The events
// go on while the host takes its hits, and end at the first event that took
// nothing when it keeps them or does not pass the events on.
TEST_F(Tpx3PixelsKyzDecodingTest, LastBlockEventsGoOnWhileTheHostTakesItsHits)
{
    enum Host { Takes, Keeps, Ignores };
    for (const Host kind : {Takes, Keeps, Ignores}) {
        SCOPED_TRACE(kind == Takes ? "host takes its hits" : kind == Keeps ? "host keeps its hits" : "host ignores");
        Tpx3PixelsKyz px(&host, false);
        px.reinit(8 * 1024, 1024); // 8 blocks, room for 630 hits
        const StreamBuilder b = randomStream(false, 3000, 37);
        Feed feed{px, b.bytes};
        auto writeNext = [&] { return feed.writeNext(); };
        std::vector<ExpectedHit> got;

        // Two block events taken; then the thread decodes into the whole
        // capacity while the ring fills behind it.
        px.startDecoding();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(writeNext());
            takeHits(px, got);
        }
        ASSERT_TRUE(decodeAheadUntil(
            px, feed, [&] { return px.hitsWaiting() == px.pixelCapacity() && px.blockToWrite() == nullptr; }));

        unsigned events = 0;
        Tpx3BlockEvents::raiseLast(&px, [&] {
            ++events;
            if (kind == Takes)
                takeHits(px, got);
            else if (kind == Keeps)
                px.onEvent(3);
        });
        if (kind != Takes) {
            // a host that keeps its hits takes those decoded ahead on the first
            EXPECT_EQ(events, kind == Keeps ? 2u : 1u);
            EXPECT_TRUE(px.undelivered().any());
            continue;
        }
        EXPECT_GE(events, 3u); // the hits waiting, then the ring's 8 blocks of about 128 hits each
        EXPECT_FALSE(px.undelivered().any());

        // The rest of the stream, then the end once more: every hit once, in order.
        while (writeNext())
            takeHits(px, got);
        ASSERT_TRUE(feed.done());
        Tpx3BlockEvents::raiseLast(&px, [&] { takeHits(px, got); });
        ASSERT_EQ(got.size(), wanted(b).size());
        EXPECT_TRUE(got == wanted(b));
    }
}

// A host that resizes the hit buffer (setPixDataSize) while hits decoded
// ahead wait for it drops the hits it held, as the resize says, but not
// those: it still gets them, then the rest of the stream, in order.
TEST_F(Tpx3PixelsKyzDecodingTest, HitsDecodedAheadOutliveAResizeOfTheHitBuffer)
{
    Tpx3PixelsKyz px(&host, false);
    px.reinit(8 * 1024, 1024); // 8 blocks, room for 630 hits
    const StreamBuilder b = randomStream(false, 3000, 38);
    const std::vector<ExpectedHit> want = wanted(b);
    Feed feed{px, b.bytes};
    std::vector<ExpectedHit> got;
    px.startDecoding();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(feed.writeNext());
        takeHits(px, got);
    }
    ASSERT_TRUE(decodeAheadUntil(px, feed, [&] { return px.hitsWaiting() > 0; }));
    const u64 waiting = px.hitsWaiting();
    ASSERT_EQ(px.setPixDataSize(2000), 0);
    EXPECT_EQ(px.hitsWaiting(), waiting);

    while (!feed.done() || px.undelivered().any()) {
        feed.writeNext();
        takeHits(px, got);
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}
