// The Timepix chain board acquisition against the simulated board: normal
// frames (events, data, stop in a long shutter, read failure), bursts
// (batches, event order, storage, time-out with recovery, allocation
// failure), sparse frames (data, carry over reads, gap, trigger refusal, a
// board that overstates its FIFO, junk and loose markers) and the choice of
// the readout.
// ctest-labels: threaded
#include "../FailureProbe.h"
#include "HostParams.h"
#include "Mpx2DevRig.h"
#include "SlowStorageHost.h"

#include "rv/IPixels.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using HwKyz::Mpx2Dev;

namespace {

const unsigned WAIT_MS = 30000;

std::vector<u16> sparseCounts(unsigned seed, size_t hits)
{
    std::vector<u16> c(65536, 0);
    for (size_t k = 0; k < hits; k++)
        c[(k * 7919 + seed * 104729) % 65536] = static_cast<u16>(1 + (k + seed) % 1000);
    return c;
}

std::vector<u16> frameData(rv::IMpxFrame* frame)
{
    if (!frame || !frame->dataU16())
        return {};
    return std::vector<u16>(frame->dataU16(), frame->dataU16() + frame->pixelCount());
}

class Mpx2DevAcq : public ::testing::Test {
protected:
    void SetUp() override
    {
        rig.host.devEvents().setHook([this](u32 id, long) {
            if (id == 9)
                rig.dev->doSoftwareTrigger(0);
            if (id == 1 && keepFrames) {
                rv::IData* d = rig.dev->lastData();
                auto* f = dynamic_cast<rv::IMpxFrame*>(d);
                frames.push_back(frameData(f));
                if (d)
                    d->destroy();
            }
        });
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(0.01);
    }
    bool waitEnd() { return rig.host.devEvents().waitFor(2, WAIT_MS) || rig.host.devEvents().count(6) > 0; }
    bool waitFinal()
    {
        auto& ev = rig.host.devEvents();
        for (unsigned i = 0; i < WAIT_MS / 10; i++) {
            if (ev.count(2) || ev.count(6))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<u32> idsWithout7()
    {
        std::vector<u32> out;
        for (u32 id : rig.host.devEvents().ids())
            if (id != 7)
                out.push_back(id);
        return out;
    }
    void setParam(const char* name, const std::string& value) { ASSERT_EQ(0, hostWrite(rig.param(name), value)); }
    // The ACQCNT of the last series and whether it was a sparse one.
    std::pair<u32, bool> seriesSetup() const
    {
        u32 acqcnt = 0;
        u32 parStg = 0;
        for (auto& w : rig.board.registerWrites()) {
            if (w.first == SimFpBoard::regAddr(6, 6))
                acqcnt = w.second;
            if (w.first == SimFpBoard::regAddr(5, 0) && (w.second == 3 || w.second == 7))
                parStg = w.second;
        }
        return {acqcnt, parStg == 7};
    }
    long argOf(u32 id)
    {
        for (auto& e : rig.host.devEvents().events())
            if (e.id == id)
                return e.arg;
        return -100;
    }

    Mpx2DevRig rig{1};
    bool keepFrames = true;
    std::vector<std::vector<u16>> frames; // written by the worker, read after the final event
};

// ---- Normal ------------------------------------------------------------------------------

TEST_F(Mpx2DevAcq, NormalFramesEqualTheBoardCounts)
{
    std::vector<std::vector<u16>> sets = {sparseCounts(1, 5000), sparseCounts(2, 60000), sparseCounts(3, 10)};
    for (auto& s : sets)
        rig.board.queueCounts(s);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.2));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{7, 7, 1, 7, 7, 1, 7, 7, 1, 2}), rig.host.devEvents().ids());
    auto ev = rig.host.devEvents().events();
    EXPECT_EQ(1, ev[0].arg);
    EXPECT_EQ(0, ev[1].arg);
    EXPECT_EQ(0, ev[2].arg);
    EXPECT_EQ(1, ev[5].arg);
    EXPECT_EQ(2, ev[8].arg);
    ASSERT_EQ(3u, frames.size());
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(sets[i], frames[i]) << i;
}

TEST_F(Mpx2DevAcq, StopInALongShutterWritesStopAndEndsWithSix)
{
    for (bool drop : {false, true}) {
        rig.board.setTimeScale(1.0);
        rig.board.dropStopFrame(drop);
        rig.host.devEvents().clear();
        frames.clear();
        unsigned stops = rig.board.stopCount();
        unsigned starts = rig.board.startCount();
        // a shutter far beyond the wait: only the stop ends this series in time
        ASSERT_EQ(0, rig.dev->startAcquisition(2, 1000.0));
        // stopped once the board exposes (a loaded host may take a while to
        // get there; a stop before it writes no STOP)
        for (unsigned t = 0; t < WAIT_MS && rig.board.startCount() == starts; t += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_LT(starts, rig.board.startCount());
        ASSERT_EQ(0, rig.dev->stopAcquisition());
        ASSERT_TRUE(waitFinal());
        EXPECT_EQ(stops + 1, rig.board.stopCount());
        // the frame in progress is read when the board sent it
        std::vector<u32> expected = drop ? std::vector<u32>{6} : std::vector<u32>{1, 6};
        EXPECT_EQ(expected, idsWithout7()) << drop;
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

TEST_F(Mpx2DevAcq, NormalReadFailureGivesFourWithTheFrame)
{
    rig.board.stallPipe(true);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7());
    EXPECT_EQ(0, rig.host.devEvents().events()[1].arg);
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Reading matrix failed")) << rig.dev->lastError();
}

// Every way the frame read can fail names the failure with event 4 (logged
// once; a start from event 4 is refused) and ends the series with event 2.
TEST_F(Mpx2DevAcq, NormalReadFaultsEndWithATextThenTwo)
{
    const std::pair<const char*, int> faults[] = {
        {"no answer", ok_Timeout}, {"-1", ok_Failed}, {"short read", 4096}};
    for (const auto& f : faults) {
        rig.host.devEvents().clear();
        FailureProbe probe;
        probe.lastError = [&] { return std::string(rig.dev->lastError()); };
        probe.start = [&] { return rig.dev->startAcquisition(1, 0.01); };
        // the board fails once the frame is under way (busy), not in the
        // erase read of the start, which would leave its own text
        bool armed = false;
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            probe.onEvent(id, arg);
            if (id == 7 && arg == 1 && !armed) {
                armed = true;
                rig.board.failCall(SimFpBoard::Call::PipeOut, f.second, 0);
            }
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01)) << f.first;
        ASSERT_TRUE(waitFinal()) << f.first;
        rig.board.clearFaults();
        EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7()) << f.first;
        const std::vector<std::string> seen = probe.seen();
        ASSERT_EQ(1u, seen.size()) << f.first;
        EXPECT_EQ(0u, seen[0].find("Reading matrix failed")) << f.first << ": " << seen[0];
        EXPECT_EQ(1u, timesLogged(rig.host.devLog(), seen[0])) << f.first << ": " << seen[0];
        EXPECT_NE(0, probe.startAnswers()[0]) << f.first;
        EXPECT_FALSE(rig.dev->isBusy()) << f.first;
        rig.host.devEvents().setHook(nullptr);
    }
}

TEST_F(Mpx2DevAcq, SecondStartWhileRunningIsRefused)
{
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 10.0));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 0.01));
    EXPECT_STREQ("Cannot start an acquisition: an acquisition is running", rig.dev->lastError());
    rig.dev->stopAcquisition();
    ASSERT_TRUE(waitFinal());
}

// The series' board-side start (clocks, counters emptied) is its run's
// first step: a stop right after the start still reaches the series.
TEST_F(Mpx2DevAcq, AStopRightAfterTheStartEndsTheSeries)
{
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 3600.0));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS)) << "the stop was lost: the series exposes for hours";
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
}

TEST_F(Mpx2DevAcq, PreShutterClocksAreWrittenAtTheStart)
{
    keepFrames = false;
    rig.board.setTimeScale(0);
    struct Case {
        const char* delay;
        const char* count;
        const char* divider;
        u32 pswait, preclk;
    };
    // the parameters' defaults, then values that tell the fields apart
    const Case cases[] = {{nullptr, nullptr, nullptr, 100, 0x00640005}, {"300", "7", "9", 300, 0x00070009}};
    auto acq = [](u32 reg) { return SimFpBoard::regAddr(SimTpxBoard::PERIF_ACQ, reg); };
    for (const Case& c : cases) {
        if (c.delay) {
            setParam("PreShutterDelayClockCount", c.delay);
            setParam("PreShutterClockCount", c.count);
            setParam("PreShutterClockDivider", c.divider);
        }
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
        ASSERT_TRUE(waitFinal());
        EXPECT_EQ(c.pswait, rig.board.reg(acq(SimTpxBoard::ACQ_PSWAIT))) << c.pswait;
        EXPECT_EQ(c.preclk, rig.board.reg(acq(SimTpxBoard::ACQ_PRECLK))) << c.pswait;
        EXPECT_EQ(0x100005u, rig.board.reg(acq(SimTpxBoard::ACQ_POSTCLK))) << c.pswait;
    }
}

// ---- Burst -------------------------------------------------------------------------------

TEST_F(Mpx2DevAcq, BurstFillsTheMultiFrameInBatches)
{
    keepFrames = false;
    rig.board.setTimeScale(0);
    rig.board.setTestCounts(5, true);
    rig.host.devEvents().clear();
    unsigned starts = rig.board.startCount();
    ASSERT_EQ(0, rig.dev->startAcquisition(250, 0.001));
    ASSERT_TRUE(waitFinal());
    auto ev = rig.host.devEvents().events();
    std::vector<long> ones;
    for (auto& e : ev)
        if (e.id == 1)
            ones.push_back(e.arg);
    ASSERT_EQ(300u, ones.size());
    for (long i = 0; i < 300; i++)
        ASSERT_EQ(i, ones[size_t(i)]);
    EXPECT_EQ(2u, ev.back().id);
    // the last frame is delivered on the acquisition thread, like the final event
    auto lastOne = std::find_if(ev.rbegin(), ev.rend(), [](const RecordedEvent& e) { return e.id == 1; });
    EXPECT_EQ(ev.back().thread, lastOne->thread);
    EXPECT_NE(ev.back().thread, ev[1].thread);

    auto* multi = dynamic_cast<rv::IHostMultiFrame*>(rig.dev->lastData());
    ASSERT_NE(nullptr, multi);
    // each hand-out carries its own reference
    EXPECT_EQ(2, multi->refCount());
    ASSERT_EQ(multi, rig.dev->lastData());
    EXPECT_EQ(3, multi->refCount());
    multi->destroy();
    EXPECT_EQ(300u, multi->frameCount());
    EXPECT_GE(multi->capacity(), 301u * 131088);
    const u8* raw = multi->rawData();
    for (size_t f : {size_t(0), size_t(99), size_t(100), size_t(299)}) {
        const u8* px = raw + 8 + f * 131088 + 8;
        size_t bad = 0;
        for (size_t i = 0; i < 65536; i++)
            bad += (px[2 * i] | px[2 * i + 1] << 8) != SimTpxBoard::generatedCount(5, f, i);
        EXPECT_EQ(0u, bad) << "frame " << f;
        // the host's frame holds the record's pixels, not its head or tail
        rv::IMpxFrame* frame = multi->asIMpxFrame(f);
        std::vector<u16> values = frameData(frame);
        ASSERT_EQ(65536u, values.size()) << "frame " << f;
        EXPECT_EQ(SimTpxBoard::generatedCount(5, f, 0), values[0]) << "frame " << f;
        EXPECT_EQ(SimTpxBoard::generatedCount(5, f, 65535), values[65535]) << "frame " << f;
        frame->destroy();
    }
    EXPECT_EQ(3u, rig.board.startCount() - starts); // three batches
    EXPECT_EQ(std::make_pair(100u, false), seriesSetup());
    multi->destroy();
}

TEST_F(Mpx2DevAcq, BurstTimeOutRecoversTheBoard)
{
    keepFrames = false;
    rig.board.setTimeScale(0);
    rig.board.stallPipe(true);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(20, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7());
    EXPECT_EQ(0, rig.host.devEvents().events()[1].arg);
    EXPECT_TRUE(rig.host.devLog().contains("Device time out! Recovering..."));
    EXPECT_TRUE(rig.host.devLog().contains("Device recovered."));
    EXPECT_TRUE(rig.dev->isConnected());
    rig.board.stallPipe(false);
    std::vector<u16> m(65536);
    EXPECT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), false));
}

// A board that stops taking writes as the first frame of a burst comes,
// stopped from that frame's callback: the burst's STOP is not taken either,
// and the stopped series ends with that failure, event 4 and then 6.
TEST_F(Mpx2DevAcq, BurstStopOfABoardThatTakesNoWritesFails)
{
    keepFrames = false;
    rig.board.setTimeScale(1.0);
    std::string failure; // read in the event-4 callback
    std::atomic<int> stops{0};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1 && stops++ == 0) {
            rig.board.setWriteStall(true);
            rig.dev->stopAcquisition();
        }
        if (id == 4)
            failure = rig.dev->lastError();
    });
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(500, 0.005)); // a burst of 2.5 s
    const bool ended = waitFinal();
    rig.host.devEvents().setHook(nullptr);
    rig.board.setWriteStall(false);
    ASSERT_TRUE(ended);
    const std::vector<u32> ids = idsWithout7();
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ((std::vector<u32>{4, 6}), std::vector<u32>(ids.end() - 2, ids.end()));
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", failure);
}

TEST_F(Mpx2DevAcq, BurstWithoutMemoryOrBatchSize)
{
    keepFrames = false;
    rig.board.setTimeScale(0);
    rig.host.data().setMultiFrameAllocateLimit(1000);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(20, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7());
    EXPECT_EQ(0, rig.host.devEvents().events()[0].arg);
    EXPECT_TRUE(rig.host.devLog().contains("Cannot allocate memory for data buffer (frameCount=100)."));

    rig.host.data().setMultiFrameAllocateLimit(0);
    // no batch size: refused with a text that names the setting
    setParam("BurstFrameCount", "0");
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(20, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7());
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("BurstFrameCount")) << rig.dev->lastError();
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST(Mpx2DevBurstStorage, StopWhileTheHostSizesTheStorageEndsTheRunAtOnce)
{
    Mpx2DevRigOf<SlowStorageHost> rig(1);
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    ASSERT_EQ(0, hostWrite(rig.param("BurstFrameCount"), "100"));
    auto& ev = rig.host.devEvents();
    ev.clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(200, 0.001)); // 300 frames, 39 MB
    ASSERT_TRUE(rig.host.waitAllocating(WAIT_MS));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // the run ends while the host's storage is still unfilled: no frame, no
    // failure, nothing started on the board
    const bool ended = ev.waitFor(6, WAIT_MS);
    EXPECT_EQ(0u, rig.host.sized());
    rig.host.open();
    ASSERT_TRUE(ended);
    EXPECT_EQ(0u, ev.count(1));
    EXPECT_EQ(0u, ev.count(4));
    EXPECT_EQ(0u, ev.count(2));
    EXPECT_EQ(0u, rig.board.startCount());

    // the next series waits for nothing of the stopped one and fills its frames
    for (int i = 0; i < int(WAIT_MS) && rig.dev->acquiring(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ev.clear();
    int rc = 1;
    for (int i = 0; i < int(WAIT_MS) && (rc = rig.dev->startAcquisition(200, 0.001)) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(ev.waitFor(2, WAIT_MS));
    EXPECT_EQ(300u, ev.count(1));
}

// ---- Sparse ------------------------------------------------------------------------------

class Mpx2DevSparse : public Mpx2DevAcq {
protected:
    void SetUp() override
    {
        Mpx2DevAcq::SetUp();
        keepFrames = false;
        rig.dev->setAcqMode(0x10);
        setParam("PixelBuffSize", "8");
        rig.board.setTimeScale(0);
        rig.host.devEvents().clear();
    }
    std::vector<std::vector<u16>> pixelFrames()
    {
        std::vector<std::vector<u16>> out;
        auto* px = dynamic_cast<rv::ITpxPixels*>(rig.dev->lastData());
        if (!px)
            return out;
        for (u64 i = 0; i < px->frameCount(); i++) {
            rv::IMpxFrame* f = px->asIMpxFrame(i);
            out.push_back(frameData(f));
            if (f)
                f->destroy();
        }
        px->destroy();
        return out;
    }
};

TEST_F(Mpx2DevSparse, FramesEqualTheHitsOfTheBoard)
{
    struct Case {
        const char* what;
        size_t hits;
        size_t junk;
        bool loose;
        double rate;
    };
    // few hits (read once the board is done), full frames (read while the
    // board still sends, frames split across reads), junk and loose markers,
    // a board that delivers slowly
    const Case cases[] = {{"small", 50, 0, false, 0},
                          {"large", 65536, 0, false, 0},
                          {"junk", 300, 13, true, 0},
                          {"paced", 65536, 0, false, 20e6}};
    for (const Case& c : cases) {
        rig.host.devEvents().clear();
        rig.board.setSparseJunk(c.junk);
        rig.board.setSparseLooseStart(c.loose);
        rig.board.setSparseRate(c.rate);
        std::vector<std::vector<u16>> sets;
        for (unsigned k = 0; k < 4; k++) {
            sets.push_back(sparseCounts(k + 1, c.hits));
            rig.board.queueCounts(sets.back());
        }
        ASSERT_EQ(0, rig.dev->startAcquisition(4, 0.001)) << c.what;
        ASSERT_TRUE(waitFinal()) << c.what;
        EXPECT_EQ((std::vector<u32>{1, 1, 1, 1, 2}), idsWithout7()) << c.what;
        EXPECT_EQ(sets, pixelFrames()) << c.what;
    }
}

// The board streams the series' frames until told otherwise: a stopped
// stream left running would fill the next series with its frames.
TEST_F(Mpx2DevSparse, AStopStopsTheBoardsStream)
{
    rig.board.setTimeScale(1.0);
    // full first frames: the stream is read once the board holds more than a
    // few kilobytes, which empty frames reach only after many of them
    for (unsigned k = 0; k < 4; k++)
        rig.board.queueCounts(sparseCounts(k + 1, 60000));
    // a thousand frames a second, each made whole by the simulated board: a
    // sanitizer build on a loaded machine makes them far slower than that
    const unsigned slowBoardMs = 300000;
    ASSERT_EQ(0, rig.dev->startAcquisition(1000000, 0.001)); // 1000 s of frames
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, slowBoardMs));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, slowBoardMs));
    EXPECT_EQ(6u, idsWithout7().back());
    EXPECT_FALSE(rig.board.seriesRunning());
}

TEST_F(Mpx2DevSparse, GapInTheStreamTimesOut)
{
    rig.board.setSparseGap(true);
    rig.board.setTestCounts(3);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{1, 4, 6}), idsWithout7());
    EXPECT_EQ(-1, argOf(4));
    EXPECT_TRUE(rig.host.devLog().contains("Reading matrix failed, timeout."));
}

TEST_F(Mpx2DevSparse, TriggersAreRefused)
{
    rig.dev->setAcqMode(0x11);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{4, 2}), idsWithout7());
    EXPECT_EQ(0, rig.host.devEvents().events()[0].arg);
    EXPECT_STREQ("Triggers are not supported in data compression mode.", rig.dev->lastError());
    EXPECT_FALSE(rig.dev->acquiring());
}

TEST_F(Mpx2DevSparse, OverstatedFifoNeverOverrunsTheBuffer)
{
    // the reads are capped at the free buffer: the frames still arrive
    rig.board.setInfifoExtra(200u << 20);
    std::vector<std::vector<u16>> sets;
    for (unsigned k = 0; k < 3; k++) {
        sets.push_back(sparseCounts(k + 5, 100));
        rig.board.queueCounts(sets.back());
    }
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(waitFinal());
    EXPECT_EQ((std::vector<u32>{1, 1, 1, 2}), idsWithout7());
    EXPECT_EQ(sets, pixelFrames());

    // a buffer that fills without a frame ends as a read failure
    rig.host.devEvents().clear();
    rig.board.setSparseGap(true);
    rig.board.setTestCounts(2);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(waitFinal());
    std::vector<u32> ids = idsWithout7();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ((std::vector<u32>{4, 6}), std::vector<u32>(ids.end() - 2, ids.end()));
    EXPECT_LE(rig.host.devEvents().count(1), 1u);
    EXPECT_EQ(-1, argOf(4));
    EXPECT_TRUE(rig.host.devLog().contains("Reading matrix failed."));
    EXPECT_FALSE(rig.host.devLog().contains("Reading matrix failed, timeout.")); // not the time-out
}

// ---- Choice of the readout -----------------------------------------------------------------

TEST_F(Mpx2DevAcq, ReadoutChoice)
{
    keepFrames = false;
    rig.board.setTimeScale(0);
    setParam("BurstFrameCount", "5");
    struct Case {
        u32 mode;
        int fastAcq;
        double time;
        u32 count;
        u32 acqcnt; // 1 normal, 5 burst
        bool sparse;
    };
    const Case cases[] = {
        {0x00, 0, 0.005, 10, 5, false}, {0x00, 0, 0.005, 1, 1, false}, {0x00, 1, 0.05, 2, 5, false},
        {0x00, 2, 0.005, 10, 1, false}, {0x10, 0, 0.02, 2, 1, false},  {0x10, 0, 0.005, 2, 2, true},
        {0x14, 1, 0.005, 2, 1, false},
    };
    for (const Case& c : cases) {
        rig.dev->setAcqMode(c.mode);
        setParam("FastAcq", std::to_string(c.fastAcq));
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(c.count, c.time));
        ASSERT_TRUE(waitFinal()) << c.mode << " " << c.fastAcq << " " << c.time;
        EXPECT_EQ(std::make_pair(c.acqcnt, c.sparse), seriesSetup()) << c.mode << " " << c.fastAcq << " " << c.time;
        for (int i = 0; i < 200 && rig.dev->acquiring(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Mpx2DevClose, FromTheFrameCallbackEndsTheRunAndTheDeviceOpensAgain)
{
    // the event-1 callback runs on the acquisition thread: the close there
    // cannot wait for that thread, and returns at once
    Mpx2DevRig rig;
    std::atomic<bool> closeOnFrame{true};
    std::atomic<int> closed{-1};
    std::atomic<double> closeSeconds{-1.0};
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id == 1 && arg == 0 && closeOnFrame.exchange(false)) {
            auto t0 = std::chrono::steady_clock::now();
            closed = rig.dev->closeDevice();
            closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    });
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0.01);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(0, closed.load());
    EXPECT_LT(closeSeconds.load(), 10.0);
    EXPECT_FALSE(rig.dev->isConnected());
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));

    // opened again by the host, the device runs the next series on a new thread
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->initDevice());
    rig.board.setTimeScale(0.01);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(2u, rig.host.devEvents().count(1));
}

TEST(Mpx2DevUnplugged, BurstTimeOutWithoutBoardLeavesTheDeviceDisconnected)
{
    Mpx2DevRig rig(1);
    ASSERT_EQ(0, rig.init());
    rig.board.unplug();
    ASSERT_EQ(0, rig.dev->startAcquisition(10, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 30000));
    EXPECT_EQ(1u, rig.host.devEvents().count(4));
    EXPECT_FALSE(rig.dev->isConnected());
    std::vector<u16> m(65536);
    EXPECT_EQ(1, rig.dev->readMatrix(m.data(), m.size(), false));
    EXPECT_EQ(1, rig.dev->startAcquisition(1, 0.01));
}

} // namespace
