// The four-chip Timepix3 device measuring against the simulated four-chip
// board: frames of all chips (events, each chip's block equal to its counts,
// overflow repeats) and the merged data-driven stream (hits delivered equal
// the hits sent, with their chip; overflow status; a full ring; bad sizes).
// ctest-labels: threaded
#include "HostParams.h"
#include "PipeOutCountingBoard.h"
#include "Tpx3QuadRig.h"
#include "Tpx3FrameFaults.h"
#include "Tpx3RunStarts.h"
#include "../BadStartRows.h"
#include "Tpx3TestData.h"
#include "codecs/Tpx3Luts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

const unsigned QUAD_WAIT_MS = 20000;

// The four-chip board whose stream, once hits have left, holds the next
// pipe-out read until the host says it is handling a block (at most
// QUAD_WAIT_MS): a further block can then only be read while the host holds
// its block, however late the block's event reaches the host.
class HeldStreamQuadBoard : public SimTpx3QuadBoard {
public:
    using SimTpx3QuadBoard::SimTpx3QuadBoard;
    void release()
    {
        std::lock_guard<std::mutex> l(m_gateMutex);
        m_released = true;
        m_gate.notify_all();
    }

protected:
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override
    {
        if (endpoint == PIPE_OUT && hitsSent() > 0) {
            std::unique_lock<std::mutex> l(m_gateMutex);
            m_gate.wait_for(l, std::chrono::milliseconds(QUAD_WAIT_MS), [this] { return m_released; });
        }
        return SimTpx3QuadBoard::onPipeOut(endpoint, data, length);
    }

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gate;
    bool m_released = false;
};

} // namespace

// ---- Frames ------------------------------------------------------------------------------

class QuadFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        HwKyz::Tpx3DevQuad* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev](u32 id, long) {
            if (id != 1)
                return;
            auto* frame = dynamic_cast<rv::IMpxFrame*>(dev->lastData());
            if (!frame)
                return;
            rv::RefDataBuff<u64> buf;
            frame->pixelBuffer(&buf, 0);
            frames.emplace_back(buf.data(), buf.data() + buf.size());
            frame->destroy();
        });
        ASSERT_EQ(0, rig.setMode(false));
    }
    Tpx3QuadRig rig{0x9}; // chips in positions 0 and 3
    std::vector<std::vector<u64>> frames;
};

TEST_F(QuadFrames, EachChipsBlockHoldsItsCounts)
{
    auto c0 = countSet(1), c3 = countSet(2);
    rig.board.setCounts(0, c0);
    rig.board.setCounts(3, c3);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 1, 1, 2}), rig.host.devEvents().ids());
    ASSERT_EQ(2u, frames.size());
    for (const auto& f : frames) {
        ASSERT_EQ(2u * 65536, f.size()); // 512 x 256
        for (unsigned i = 0; i < 65536; i += 251) {
            ASSERT_EQ(frameValue(c0[i]), f[i]) << i;
            ASSERT_EQ(frameValue(c3[i]), f[65536 + i]) << i; // position 3 is logical chip 1
        }
    }
    EXPECT_EQ(2u, rig.board.shutterCount());
}

TEST_F(QuadFrames, OverflowIsRepeatedThenFails)
{
    rig.board.overflowReadouts(2);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_EQ(3u, rig.board.shutterCount());

    rig.host.devEvents().clear();
    rig.board.overflowReadouts(100);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_TRUE(rig.host.devLog().contains("Failed reading data - data overflow."));
    EXPECT_EQ(3u + 6u, rig.board.shutterCount());
}

// A board that stops taking writes as a frame ends, stopped from that
// frame's callback: 4, then 6.
TEST_F(QuadFrames, StopOfABoardThatTakesNoWritesFails)
{
    expectStopOfABoardThatTakesNoWritesFails(rig, QUAD_WAIT_MS);
}

// A frame read that fails ends the series as a failure: 4, then 2.
TEST_F(QuadFrames, FailedFrameReadEndsWithFourThenTwo)
{
    expectFailedFrameReadsEndTheSeries(rig, QUAD_WAIT_MS);
}

TEST_F(QuadFrames, ATriggerModeSetDuringARunIsTheNextStarts)
{
    expectATriggerModeSetDuringARunIsTheNextStarts(rig, QUAD_WAIT_MS);
}

TEST_F(QuadFrames, BadTimesAreRefusedAndTheNextStartRuns)
{
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), 281474976710655.0 / 4e7, 0.001, QUAD_WAIT_MS);
}

TEST_F(QuadFrames, NegativePolarityOpensADummyShutterFirst)
{
    rig.dev->setPolarity(0, false);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_EQ(2u, rig.board.shutterCount());
    EXPECT_EQ(1u, frames.size());
    EXPECT_GT(rig.dev->lastAcqTime(), 0.0);
}

TEST_F(QuadFrames, AStopRightAfterTheStartEndsTheRun)
{
    expectAStopRightAfterTheStartEndsTheRun(rig, QUAD_WAIT_MS);
}

TEST_F(QuadFrames, ASecondStartIsRefusedAsBusy)
{
    expectASecondStartIsRefusedAsBusy(rig, QUAD_WAIT_MS);
}

// The stop's STOP goes to a board whose shutter is not yet open: the frame
// awaiting its trigger must then send no START, or the board would expose
// for the hour after the run has ended with 6.
TEST_F(QuadFrames, AStopBeforeTheShutterOpensLeavesTheBoardIdle)
{
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 3600.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, QUAD_WAIT_MS));
    const unsigned shutters = rig.board.shutterCount(); // a dummy shutter of the start's
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, QUAD_WAIT_MS));
    EXPECT_EQ(shutters, rig.board.shutterCount());
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
}

TEST(QuadTestPulses, ShutterEndsWithThePulsesAndKeepsEachChipsPolarity)
{
    Tpx3QuadRig rig(0x3);
    ASSERT_EQ(0, rig.init());
    rig.dev->setEventFunc(&EventRecorder::callback, &rig.host.devEvents());
    rv::_Tpx3GeneralConfig cfg{};
    cfg.polarity = 0b01; // chip 0 positive (polarity bit 0), chip 1 negative
    cfg.opMode = 2;
    cfg.tpend = 1;
    ASSERT_EQ(0, rig.dev->setGeneralConfig(cfg));
    u8 ctpr[32] = {0};
    ASSERT_EQ(0, rig.dev->setTestPulseCfg(4, 1e-5, 0, true, false, ctpr));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 5.0)); // the pulses end it, not the time
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.board.chipPeriphery(0).genCfg & 1u);
    EXPECT_EQ(1u, rig.board.chipPeriphery(1).genCfg & 1u);
    EXPECT_LT(rig.dev->lastAcqTime(), 1.0);
}

// ---- Data-driven -------------------------------------------------------------------------

template <class Board>
class QuadStreamOn : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        HwKyz::Tpx3DevQuad* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev](u32 id, long) {
            if (id == 3 && forward)
                dev->lastData()->onEvent(3);
        });
        ASSERT_EQ(0, rig.setMode(true));
        ASSERT_EQ(0, hostWrite(rig.param("DDBlockSize"), "1"));
        ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), "8"));
        rig.board.setLinkRate(20e6);
    }
    std::vector<HitKey> delivered()
    {
        HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
        std::vector<rv::_RawTpx3Pixel> raw(px->pixelCount());
        if (!raw.empty())
            px->rawPixels(raw.data(), raw.size());
        std::vector<HitKey> out;
        for (const rv::_RawTpx3Pixel& r : raw)
            out.emplace_back(r.index, r.toa, r.tot, r.ftoa);
        std::sort(out.begin(), out.end());
        return out;
    }
    void addSent(const std::vector<SimTpx3Hit>& hits, u32 logicalChip, std::vector<HitKey>& out)
    {
        const u8* shift = tpx3ColShiftTable(rig.dev->commandManager()->pllCfg().phShiftNum);
        for (const SimTpx3Hit& h : hits)
            out.emplace_back(h.x + 256u * h.y + 65536u * logicalChip, h.toa, h.tot, h.ftoa + shift[h.x]);
    }
    // The hits of the chips in positions 1 and 3, sorted.
    std::vector<HitKey> sortedSent(const std::vector<SimTpx3Hit>& h1, const std::vector<SimTpx3Hit>& h3)
    {
        std::vector<HitKey> sent;
        addSent(h1, 0, sent);
        addSent(h3, 1, sent);
        std::sort(sent.begin(), sent.end());
        return sent;
    }

    Tpx3QuadRigOn<Board> rig{0xA}; // chips in positions 1 and 3
    std::atomic<bool> forward{true};
};
using QuadStream = QuadStreamOn<SimTpx3QuadBoard>;
using QuadStreamHeld = QuadStreamOn<HeldStreamQuadBoard>;
using QuadStreamCounted = QuadStreamOn<PipeOutCountingBoard<SimTpx3QuadBoard>>;

TEST_F(QuadStream, DeliversExactlyTheHitsOfEveryChip)
{
    auto h1 = makeHits(30000, 1, 28), h3 = makeHits(20000, 5, 28);
    rig.board.loadHits(1, h1);
    rig.board.loadHits(3, h3);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    auto ids = rig.host.devEvents().ids();
    EXPECT_EQ(8u, ids.front());
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), std::vector<u32>(ids.end() - 3, ids.end()));
    EXPECT_EQ(h1.size() + h3.size(), rig.board.hitsSent());
    EXPECT_EQ(sortedSent(h1, h3), delivered());
    EXPECT_GE(rig.param("BlockCount")->getU32(), 1u);
    EXPECT_EQ(static_cast<rv::IData*>(rig.dev->pixels()), rig.dev->lastData());
}

TEST_F(QuadStreamHeld, TheBoardIsReadOnWhileTheHostHandlesABlockAndEveryHitArrivesOnceInOrder)
{
    auto h1 = makeHits(150000, 1, 28), h3 = makeHits(100000, 5, 28);
    rig.board.loadHits(1, h1);
    rig.board.loadHits(3, h3);
    HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
    // The host holds the first block until one more block has come into the
    // ring; the board reads nothing more before the host holds it.
    std::atomic<bool> readOn{false};
    auto first = std::make_shared<bool>(true); // dispatch thread only
    HeldStreamQuadBoard& board = rig.board;
    rig.host.devEvents().setHook([px, &board, &readOn, first](u32 id, long) {
        if (id != 3)
            return;
        if (*first) {
            *first = false;
            DataDrivenBuff<unsigned char>& ring = px->dataRing();
            const size_t wanted = ring.unreadCount() + ring.blockSize();
            board.release();
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUAD_WAIT_MS);
            while (ring.unreadCount() < wanted && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            readOn = ring.unreadCount() >= wanted;
        }
        px->onEvent(3);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    EXPECT_TRUE(readOn);
    ASSERT_EQ(h1.size() + h3.size(), rig.board.hitsSent());
    // the board's merged order: the chips take turns, one hit each
    std::vector<HitKey> sent;
    for (size_t i = 0; i < h1.size(); i++) {
        addSent({h1[i]}, 0, sent);
        if (i < h3.size())
            addSent({h3[i]}, 1, sent);
    }
    EXPECT_EQ(0, misplacedHits(px, sent));
}

// Host calls from another thread during a stream: those that need the chips
// are refused (their answers would come between the hits), the board and
// chip-ADC readings share the link one transaction at a time; every hit the
// board sent arrives, and the run ends as a success.
TEST_F(QuadStream, CallsBesideTheStreamAreRefusedOrAnsweredAndLoseNoHit)
{
    using HwKyz::Tpx3DevQuad;
    using Call = CallBesideStream<Tpx3DevQuad>;
    std::vector<u8> cfg(2 * Tpx3DevQuad::MATRIX_PIXELS);
    const Call calls[] = {
        {"getShutterStartTime", "read the shutter start time", [](Tpx3DevQuad& d) { return d.getShutterStartTime(); },
         -1.0},
        {"senseDac", "sense a DAC", [](Tpx3DevQuad& d) { return double(d.senseDac(1, 3)); }},
        {"setDac", "set a DAC", [](Tpx3DevQuad& d) { return double(d.setDac(1, 3, 100)); }},
        {"readPixelCfg", "read the pixel configuration",
         [&cfg](Tpx3DevQuad& d) { return double(d.readPixelCfg(cfg.data(), cfg.size())); }},
        {"initDevice", "initialise the device", [](Tpx3DevQuad& d) { return double(d.initDevice()); }},
        {"adcValue", nullptr, [](Tpx3DevQuad& d) { return d.adcValue(6); }},
        {"analogValue", nullptr, [](Tpx3DevQuad& d) { double v = -1; d.analogValue(1, &v); return v; }},
        {"temperature", nullptr, [](Tpx3DevQuad& d) { return d.temperature(); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        rig.host.devEvents().clear();
        auto h1 = makeHits(100000, 1, 28), h3 = makeHits(100000, 5, 28);
        rig.board.loadHits(1, h1);
        rig.board.loadHits(3, h3);
        rig.board.setHitRate(400000); // about half a second of hits
        const double before = c.refused ? 0.0 : c.call(*rig.dev);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5));
        const std::vector<CallResult> results = callBesideStream(*rig.dev, c, 40);
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        expectCallsBesideStream(c, results, before);
        EXPECT_EQ(h1.size() + h3.size(), rig.board.hitsSent());
        EXPECT_EQ(sortedSent(h1, h3), delivered());
    }
}

TEST_F(QuadStream, StopEndsWithEventSixAndOverflowIsReported)
{
    rig.board.loadHits(1, makeHits(1000, 2, 28));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, QUAD_WAIT_MS));
    rig.board.raiseStreamOverflow(0x8);
    ASSERT_TRUE(rig.host.devEvents().waitFor(8, QUAD_WAIT_MS, 2));
    bool status100 = false;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        status100 |= e.id == 8 && e.arg == 100;
    EXPECT_TRUE(status100);
    EXPECT_STREQ("Data overflow", rig.dev->deviceStatusText());
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, QUAD_WAIT_MS));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(1000u, rig.dev->pixels()->pixelCount());
}

// A stop while a block is on its way from a slow link: the run ends without
// waiting for the rest of the block (the board hands out less than one
// block in all, the replies to the commands included), and every hit it
// sent reaches the host.
TEST_F(QuadStreamCounted, AStopDuringABlocksTransferEndsWithoutTheRestOfTheBlock)
{
    ASSERT_EQ(0, hostWrite(rig.param("DDBlockSize"), "8"));
    ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), "16"));
    const uint64_t block = 8u << 20;
    // 1 MiB a second: the whole block would take eight seconds
    rig.board.setLinkRate(1 << 20);
    auto h1 = makeHits(20000, 1, 28), h3 = makeHits(10000, 5, 28);
    rig.board.loadHits(1, h1);
    rig.board.loadHits(3, h3);
    // the hits are due as the shutter opens: they leave with the stream's
    // first megabyte, and the stop comes once it has arrived (the replies
    // before it are a few bytes)
    const uint64_t before = rig.board.pipeOutBytes();
    const uint64_t stopAt = before + (1u << 20);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUAD_WAIT_MS);
    while (rig.board.pipeOutBytes() < stopAt && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(rig.board.pipeOutBytes(), stopAt);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, QUAD_WAIT_MS));
    EXPECT_LT(rig.board.pipeOutBytes() - before, block);
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
    EXPECT_EQ(h1.size() + h3.size(), rig.board.hitsSent());
    EXPECT_EQ(sortedSent(h1, h3), delivered());
}

// Event 4 names the full ring; a start from it is refused.
TEST_F(QuadStream, FullRingEndsWithError)
{
    forward = false; // nobody decodes: the ring fills up
    ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), "2"));
    rig.board.setLinkRate(0);
    rig.board.setGeneratedHits(1, 10000000);
    FailureProbe probe;
    probe.lastError = [&] { return std::string(rig.dev->lastError()); };
    probe.start = [&] { return rig.dev->startAcquisition(1, 0.001); };
    {
        FailureProbeHook hook(rig.host.devEvents(), probe);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 10.0));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, QUAD_WAIT_MS));
    }
    auto ids = rig.host.devEvents().ids();
    EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ids.end() - 2, ids.end()));
    EXPECT_EQ(0u, rig.host.devEvents().count(6));
    EXPECT_EQ(std::vector<std::string>{"Buffer full !!"}, probe.seen());
    EXPECT_NE(0, probe.startAnswers().at(0));
    EXPECT_FALSE(rig.dev->isAcquiring());
}

TEST_F(QuadStream, CloseFromABlockEventEndsTheMeasurementWithoutDeadlock)
{
    rig.board.loadHits(1, makeHits(1000, 2, 28));
    HwKyz::Tpx3DevQuad* dev = rig.dev.get();
    std::atomic<bool> closed{false};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 3 && !closed.exchange(true)) {
            EXPECT_EQ(0, dev->closeDevice());
        }
    });
    ASSERT_EQ(0, dev->startAcquisition(1, 30.0));
    for (int i = 0; i < 2000 && (dev->isAcquiring() || dev->isConnected()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(dev->isAcquiring());
    EXPECT_FALSE(dev->isConnected());
    EXPECT_EQ(-1, dev->setDac(0, 0, 1));
    // nothing but the end event after the close
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<u32> ids = rig.host.devEvents().ids();
    const auto close = std::find(ids.begin(), ids.end(), 3u);
    EXPECT_EQ((std::vector<u32>{6}), std::vector<u32>(close + 1, ids.end()));
}

TEST_F(QuadStream, BlockSizesThatLeaveNoBlockAreRefused)
{
    for (const char* sizes : {"0/8", "9/8"}) {
        std::string s(sizes);
        ASSERT_EQ(0, hostWrite(rig.param("DDBlockSize"), s.substr(0, s.find('/'))));
        ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), s.substr(s.find('/') + 1)));
        EXPECT_EQ(-1005, rig.dev->startAcquisition(1, 0.01)) << sizes;
        EXPECT_FALSE(rig.dev->isAcquiring());
    }
}
