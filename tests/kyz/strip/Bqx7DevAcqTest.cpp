// ctest-labels: threaded
// Acquisition on the strip: normal frames, stops, read failures, TDI images
// with their row times, and the guards around a running acquisition.
#include "Bqx7Rig.h"
#include "../BadStartRows.h"
#include "../FailureProbe.h"
#include "../HeldWriteBoard.h"

#include "rv/IData.h"
#include "runtime/TimeUtils.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

using HwKyz::Bqx7Dev;

namespace {
const unsigned WAIT_MS = 20000;

// Fetches every frame inside its event-1 callback, as hosts do.
struct Fetcher {
    std::mutex lock;
    std::vector<std::vector<u16>> frames;
    std::vector<std::vector<double>> acqTimes, startTimes;
    std::atomic<int> nulls{0};

    // `after` runs after each fetch, `before` (with the frame's index) before it.
    void install(Bqx7DevRig& rig, std::function<void()> after = nullptr, std::function<void(long)> before = nullptr)
    {
        Bqx7Dev* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev, after, before](u32 id, long arg) {
            if (id != 1)
                return;
            if (before)
                before(arg);
            rv::IData* data = dev->lastData();
            if (!data) {
                nulls++;
                return;
            }
            auto* frame = dynamic_cast<rv::IMpxFrame*>(data);
            if (!frame)
                return;
            rv::RefDataBuff<u16> buf;
            frame->pixelBuffer(&buf, 0);
            std::vector<u16> px(buf.data(), buf.data() + buf.size());
            std::vector<double> acq(256, -1.0), start(256, -1.0);
            data->metaDataRaw("RowAcqTimes", acq.data(), 2048);
            data->metaDataRaw("RowStartTimes", start.data(), 2048);
            frame->destroy();
            {
                std::lock_guard<std::mutex> lk(lock);
                frames.push_back(std::move(px));
                acqTimes.push_back(std::move(acq));
                startTimes.push_back(std::move(start));
            }
            if (after)
                after();
        });
    }
};

std::vector<u32> withoutBusy(const std::vector<RecordedEvent>& events)
{
    std::vector<u32> ids;
    for (const RecordedEvent& e : events)
        if (e.id != 7)
            ids.push_back(e.id);
    return ids;
}
} // namespace

TEST(Bqx7DevAcq, NormalFramesReachTheHostInOrder)
{
    Bqx7DevRig rig;
    rig.board.setFrameCounts({stripCounts(1), stripCounts(2), stripCounts(3)});
    Fetcher fetch;
    ASSERT_EQ(rig.init(), 0);
    fetch.install(rig);
    unsigned before = rig.board.exposures();
    ASSERT_EQ(rig.dev->startAcquisition(3, 0.001), 0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(lastWrite(rig.board, reg(5, 4)), 100800);
    EXPECT_EQ(lastWrite(rig.board, reg(5, 5)), 0);
    EXPECT_EQ(lastWrite(rig.board, reg(5, 17)), 100 << 16 | 5);

    std::vector<RecordedEvent> events = rig.host.devEvents().events();
    EXPECT_EQ(withoutBusy(events), (std::vector<u32>{1, 1, 1, 2}));
    std::vector<RecordedEvent> frames;
    std::thread::id worker;
    for (const RecordedEvent& e : events) {
        if (e.id == 1)
            frames.push_back(e);
        if (e.id == 2)
            worker = e.thread;
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NE(frames[0].thread, worker) << "frame 0 asynchronous";
    EXPECT_NE(frames[1].thread, worker) << "frame 1 asynchronous";
    EXPECT_EQ(frames[2].thread, worker) << "last frame synchronous";
    for (long i = 0; i < 3; i++)
        EXPECT_EQ(frames[size_t(i)].arg, i);

    ASSERT_EQ(fetch.frames.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(fetch.frames[i] == rig.board.frameCounts(before + i)) << "frame " << i;
    EXPECT_NEAR(rig.dev->lastAcqTime(), 0.001, 1e-6);
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.dev->isAcquiring());
}

TEST(Bqx7DevAcq, StopDuringAnExposure)
{
    for (bool boardKeepsFrame : {true, false}) {
        Bqx7DevRig rig;
        rig.board.setStopKeepsFrame(boardKeepsFrame);
        Fetcher fetch;
        ASSERT_EQ(rig.init(), 0);
        fetch.install(rig);
        ASSERT_EQ(rig.dev->startAcquisition(2, 30.0), 0);
        // wait for the exposure to begin
        for (int i = 0; i < 2000 && lastWrite(rig.board, reg(5, 1)) < 0; i++)
            sleepThread(0.001);
        sleepThread(0.02);
        EXPECT_EQ(rig.dev->stopAcquisition(), 0);
        ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
        EXPECT_EQ(lastWrite(rig.board, reg(5, 2)), 0);
        std::vector<u32> ids = withoutBusy(rig.host.devEvents().events());
        if (boardKeepsFrame) {
            EXPECT_EQ(ids, (std::vector<u32>{1, 6}));
            EXPECT_EQ(fetch.frames.size(), 1u);
            EXPECT_GT(rig.dev->lastAcqTime(), 0.0);
            EXPECT_LT(rig.dev->lastAcqTime(), 30.0);
        } else {
            // no frame from the board: nothing stale is announced
            EXPECT_EQ(ids, (std::vector<u32>{6}));
        }
    }
}

TEST(Bqx7DevAcq, ReadFailureZeroFramesAndSecondStart)
{
    {
        Bqx7DevRig rig;
        ASSERT_EQ(rig.init(), 0);
        ASSERT_EQ(rig.dev->startAcquisition(1, 0.05), 0);
        EXPECT_EQ(rig.dev->startAcquisition(1, 0.05), HwAcqRun::BUSY_CODE);
        EXPECT_STREQ(rig.dev->lastError(), "Cannot start an acquisition: an acquisition is running");
        rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        std::vector<RecordedEvent> events = rig.host.devEvents().events();
        EXPECT_EQ(withoutBusy(events), (std::vector<u32>{4, 2}));
        for (const RecordedEvent& e : events) {
            if (e.id == 4) {
                EXPECT_EQ(e.arg, -1);
            }
        }
        EXPECT_NE(std::string(rig.dev->lastError()).find("Cannot read matrix"), std::string::npos);
    }
    {
        Bqx7DevRig rig;
        ASSERT_EQ(rig.init(), 0);
        ASSERT_EQ(rig.dev->startAcquisition(0, 0.001), 0);
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        EXPECT_EQ(withoutBusy(rig.host.devEvents().events()), (std::vector<u32>{2}));
    }
}

TEST(Bqx7DevAcq, TdiFramesCarryTheirRowTimes)
{
    Bqx7DevRig rig;
    rig.board.setFrameCounts({stripCounts(7), stripCounts(8)});
    // the second frame streams only once the host has the first one (the
    // device never holds the stream back for a slow host)
    rig.board.setTdiRowLimit(258);
    Fetcher fetch;
    ASSERT_EQ(rig.init(), 0);
    SimStripBoard* board = &rig.board;
    fetch.install(rig, [board] { board->setTdiRowLimit(0); });
    rig.dev->setAcqMode(0x20);
    unsigned before = rig.board.exposures();
    ASSERT_EQ(rig.dev->startAcquisition(2, 0.001), 0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << rig.dev->lastError();
    EXPECT_EQ(lastWrite(rig.board, reg(5, 4)), 393);
    EXPECT_EQ(lastWrite(rig.board, reg(5, 6)), 512);
    EXPECT_EQ(lastWrite(rig.board, reg(5, 7)), 1013);
    EXPECT_EQ(lastWrite(rig.board, reg(4, 3)), 3591);
    EXPECT_EQ(withoutBusy(rig.host.devEvents().events()), (std::vector<u32>{1, 1, 2}));

    ASSERT_EQ(fetch.frames.size(), 2u);
    EXPECT_TRUE(fetch.frames[0] == rig.board.frameCounts(before));
    EXPECT_TRUE(fetch.frames[1] == rig.board.frameCounts(before + 1));
    double t = 0.0;
    for (unsigned r = 0; r < 256; r++) {
        double row = rig.board.tdiRowTicks(r) / 1.008e8;
        EXPECT_NEAR(fetch.startTimes[0][r], t, 1e-12) << r;
        t += row;
        EXPECT_NEAR(fetch.acqTimes[0][r], t, 1e-12) << r;
    }
    // second frame: the last 256 rows up to each row
    double window = t;
    for (unsigned r = 0; r < 256; r++) {
        EXPECT_NEAR(fetch.startTimes[1][r], t, 1e-12) << r;
        double row = rig.board.tdiRowTicks(256 + r) / 1.008e8;
        t += row;
        window += row - rig.board.tdiRowTicks(r) / 1.008e8;
        EXPECT_NEAR(fetch.acqTimes[1][r], window, 1e-12) << r;
    }
    rv::IParam* counter = rig.param("EncoderPulseCounter");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->getU32(), 512u * 1013u);
}

// A host whose callback of the first frame is slow still gets that frame in
// it, and every later one in order: a read from another thread beside the
// run, and the second frame read from the board meanwhile, replace none.
struct SlowCallbackCase {
    const char* name;
    bool tdi;
};

class Bqx7DevSlowCallback : public testing::TestWithParam<SlowCallbackCase> {};

TEST_P(Bqx7DevSlowCallback, TheFirstFrameStaysItsCallbacks)
{
    Bqx7DevRig rig;
    rig.board.setFrameCounts({stripCounts(4), stripCounts(5)});
    ASSERT_EQ(rig.init(), 0);
    if (GetParam().tdi)
        rig.dev->setAcqMode(0x20);
    SimStripBoard* board = &rig.board;
    Bqx7Dev* dev = rig.dev.get();
    const unsigned before = board->exposures();
    const bool tdi = GetParam().tdi;
    int besideRc = -1;
    Fetcher fetch;
    fetch.install(rig, nullptr, [&](long frame) {
        if (frame != 0)
            return;
        std::thread beside([&] {
            std::vector<u16> m(7 * 65536);
            besideRc = dev->readMatrix(m.data(), m.size(), true);
        });
        beside.join();
        // until the board has made the second frame and the device has read it
        const double end = steadyTime() + WAIT_MS / 1000.0;
        while (steadyTime() < end && !(tdi ? board->tdiRowsSent() == 512 && board->outputFifoBytes() == 0
                                           : board->exposures() == before + 2))
            sleepThread(0.01);
        sleepThread(0.3);
    });
    ASSERT_EQ(rig.dev->startAcquisition(2, 0.001), 0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << rig.dev->lastError();
    EXPECT_EQ(besideRc, 0);
    EXPECT_EQ(withoutBusy(rig.host.devEvents().events()), (std::vector<u32>{1, 1, 2}));
    ASSERT_EQ(fetch.frames.size(), 2u);
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(fetch.frames[i] == rig.board.frameCounts(before + i)) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, Bqx7DevSlowCallback, testing::Values(SlowCallbackCase{"Normal", false}, SlowCallbackCase{"Tdi", true}),
                         [](const testing::TestParamInfo<SlowCallbackCase>& i) { return std::string(i.param.name); });

TEST(Bqx7DevAcq, TdiGuards)
{
    FailureProbe probe; // outlives the rig, whose events it sees
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    rig.dev->setAcqMode(0x20);
    rig.param("EncoderPulseCount")->setDouble(0.0);
    EXPECT_EQ(rig.dev->startAcquisition(1, 0.001), rv::ERR_INVALID_ARG);
    rig.param("EncoderPulseCount")->setDouble(64.695);

    rig.board.cpu().setStatusWord('2');
    EXPECT_EQ(rig.dev->deviceStatus(), 2);

    // a board that goes away mid-stream ends the acquisition with event 4,
    // whose text names the transfer that failed: logged once, not at every
    // turn of the stream's loop
    probe.lastError = [&] { return std::string(rig.dev->lastError()); };
    rig.host.devEvents().setHook([&](u32 id, long arg) { probe.onEvent(id, arg); });
    rig.board.setTdiRowPeriod(0.05);
    ASSERT_EQ(rig.dev->startAcquisition(1, 0.001), 0);
    // while acquiring, status and microcontroller values come from memory
    unsigned long spi = rig.board.cpu().commandCount(2) + rig.board.cpu().commandCount(6);
    rig.board.cpu().setStatusWord('0');
    EXPECT_EQ(rig.dev->deviceStatus(), 2) << "the reading before the start";
    sleepThread(0.11);
    rig.param("Temperature[C]")->getFloat();
    EXPECT_EQ(rig.board.cpu().commandCount(2) + rig.board.cpu().commandCount(6), spi);
    std::vector<u16> pixels(7 * 65536);
    EXPECT_EQ(rig.dev->readMatrix(pixels.data(), pixels.size(), true), 0); // no row times asked for
    rig.board.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 0);
    rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    rig.board.clearFaults();
    const std::vector<std::string> seen = probe.seen();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(0u, seen[0].find("Acquisition failed (Could not receive register (rc = ")) << seen[0];
    EXPECT_EQ(1u, timesLogged(rig.host.devLog(), seen[0])) << seen[0];
    size_t failures = 0;
    for (const RecordedLog& e : rig.host.devLog().entries())
        failures += e.text.compare(0, 18, "Acquisition failed") == 0 ? 1 : 0;
    EXPECT_EQ(1u, failures);
    rig.host.devEvents().setHook(nullptr);
}

// A board that fails during a series ends it: event 4 with a text that
// names the failure (logged once; a start from event 4 is refused), then
// event 2, idle, and the device starts again.
TEST(Bqx7DevAcq, BoardFaultEndsTheSeriesWithFourThenTwo)
{
    struct Case {
        const char* what;
        SimFpBoard::Call call;
        int code; // a non-negative code makes a short pipe transfer
        bool unplug;
        const char* text; // the start of the failure text
    };
    const Case cases[] = {
        {"frame read -1", SimFpBoard::Call::PipeOut, ok_Failed, false, "Cannot read matrix"},
        {"frame read no answer", SimFpBoard::Call::PipeOut, ok_Timeout, false, "Cannot read matrix"},
        {"frame read short", SimFpBoard::Call::PipeOut, 4096, false, "Cannot read matrix"},
        {"status and frame refused", SimFpBoard::Call::ReadRegister, ok_Failed, false,
         "Cannot read the acquisition status"},
        {"unplugged", SimFpBoard::Call::PipeOut, ok_Failed, true, "Cannot "},
    };
    for (const Case& c : cases) {
        FailureProbe probe; // outlives the rig, whose events it sees
        Bqx7DevRig rig;
        probe.lastError = [&] { return std::string(rig.dev->lastError()); };
        probe.start = [&] { return rig.dev->startAcquisition(1, 0.01); };
        rig.host.devEvents().setHook([&](u32 id, long arg) { probe.onEvent(id, arg); });
        ASSERT_EQ(rig.init(), 0) << c.what;
        ASSERT_EQ(rig.dev->startAcquisition(3, 0.05), 0) << c.what;
        if (c.unplug) {
            rig.board.unplug();
        } else {
            rig.board.failCall(c.call, c.code, 0);
            if (c.call == SimFpBoard::Call::ReadRegister)
                rig.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
        }
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.what;
        std::vector<u32> ids = withoutBusy(rig.host.devEvents().events());
        ASSERT_GE(ids.size(), 2u) << c.what;
        EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ids.end() - 2, ids.end())) << c.what;
        const std::vector<std::string> seen = probe.seen();
        ASSERT_EQ(1u, seen.size()) << c.what;
        EXPECT_EQ(0u, seen[0].find(c.text)) << c.what << ": " << seen[0];
        EXPECT_EQ(1u, timesLogged(rig.host.devLog(), seen[0])) << c.what << ": " << seen[0];
        EXPECT_NE(0, probe.startAnswers()[0]) << c.what;
        rig.host.devEvents().setHook(nullptr);
        EXPECT_FALSE(rig.dev->isBusy()) << c.what;
        EXPECT_FALSE(rig.dev->isAcquiring()) << c.what;
        EXPECT_EQ(rig.dev->stopAcquisition(), 0) << c.what;
        if (c.unplug)
            continue;
        rig.board.clearFaults();
        rig.host.devEvents().clear();
        ASSERT_EQ(rig.dev->startAcquisition(1, 0.01), 0) << c.what;
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.what;
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << c.what;
    }
}

TEST(Bqx7DevAcq, BadTimesAreRefusedAndTheNextStartRuns)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    // the 48-bit timer at 100.8 MHz
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), 281474976710655.0 / 1.008e8, 0.001, WAIT_MS);
}

// A stop asked while a start still prepares its series (held here in its
// first clock write) stops that series, however the two calls interleave:
// it ends with 6 and no frame.
TEST(Bqx7DevAcq, AStopDuringTheStartsPreparationStopsTheSeries)
{
    Bqx7DevRigOn<HeldWriteBoard<SimStripBoard>> rig;
    ASSERT_EQ(rig.init(), 0);
    // held in the wait before the shutter: the start's first clock write
    const StartAndStop r = stopWhileTheStartIsHeld(
        rig.board, reg(5, 16), WAIT_MS, [&] { return rig.dev->startAcquisition(100, 30.0); },
        [&] { return rig.dev->stopAcquisition(); });
    ASSERT_TRUE(r.held);
    ASSERT_EQ(0, r.started);
    EXPECT_EQ(0, r.stopped);
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(withoutBusy(rig.host.devEvents().events()), (std::vector<u32>{6}));
}

TEST(Bqx7DevAcq, CloseWhileAcquiringStopsFirst)
{
    Bqx7DevRig rig;
    ASSERT_EQ(rig.init(), 0);
    ASSERT_EQ(rig.dev->startAcquisition(5, 30.0), 0);
    sleepThread(0.05);
    EXPECT_EQ(rig.dev->closeDevice(), 0);
    EXPECT_FALSE(rig.dev->isAcquiring());
    EXPECT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    rig.dev.reset();
}

TEST(Bqx7DevAcq, ABoardThatStopsTakingWritesOrAnsweringEndsTheSeriesWithNoFalseFrame)
{
    // the board stalls once the host has its first frame: the series ends by
    // itself as a failure, and every frame the host got was exposed
    for (bool writes : {true, false}) {
        const char* what = writes ? "stops taking writes" : "stops answering";
        Bqx7DevRig rig;
        rig.board.setFrameCounts({stripCounts(1), stripCounts(2), stripCounts(3)});
        ASSERT_EQ(rig.init(), 0) << what;
        Fetcher fetch;
        std::atomic<bool> stalled{false};
        fetch.install(rig, [&] {
            if (!stalled.exchange(true))
                writes ? rig.board.setWriteStall(true) : rig.board.setReadStall(true);
        });
        const unsigned before = rig.board.exposures();
        ASSERT_EQ(rig.dev->startAcquisition(20, 0.05), 0) << what;
        const bool ended = rig.host.devEvents().waitFor(2, WAIT_MS);
        if (!ended) {
            rig.dev->stopAcquisition();
            rig.host.devEvents().waitFor(6, WAIT_MS);
        }
        rig.board.setWriteStall(false);
        rig.board.setReadStall(false);
        EXPECT_TRUE(ended) << what << ": the series went on without a board";
        std::vector<u32> ids = withoutBusy(rig.host.devEvents().events());
        ASSERT_GE(ids.size(), 2u) << what;
        EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ids.end() - 2, ids.end())) << what;
        EXPECT_NE(std::string(rig.dev->lastError()).find(writes ? "Cannot start the exposure" : "Cannot read"),
                  std::string::npos)
            << what << ": " << rig.dev->lastError();
        std::lock_guard<std::mutex> lk(fetch.lock);
        ASSERT_GE(fetch.frames.size(), 1u) << what;
        EXPECT_LE(fetch.frames.size(), 2u) << what; // the frame exposed as the board stalled, at most
        for (size_t i = 0; i < fetch.frames.size(); i++)
            EXPECT_TRUE(fetch.frames[i] == rig.board.frameCounts(before + unsigned(i))) << what << " frame " << i;
        EXPECT_FALSE(rig.dev->isAcquiring()) << what;
    }
}
