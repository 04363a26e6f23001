// ctest-labels: threaded
// Frame series of the Tandrel Timepix camera against the simulated camera:
// the multi-frame command of firmware 2, bursts and frame-by-frame series of
// firmware 1.2, software trigger, stop, recovery after a lost message, the
// long-exposure path and the refusals of a start.
#include "Mpx2DevRig.h"
#include "TestSlowdown.h"
#include "../StallAtFirstFrame.h"

#include "TestFrame.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using HwTandrel::Mpx2Dev;

namespace {

const unsigned WAIT_MS = 20000;

// Per exposure a different count set: frame k of chip c counts k * 10 + c + pixel % 7.
void queueDistinct(SimTandrelTpxBoard& board, unsigned chips, unsigned frames)
{
    for (unsigned k = 0; k < frames; k++) {
        std::vector<uint16_t> counts(chips * 65536);
        for (size_t i = 0; i < counts.size(); i++)
            counts[i] = static_cast<uint16_t>(k * 10 + i / 65536 + i % 7);
        board.queueCounts(counts);
    }
}

// The host reads every frame in its event-1 callback (as hosts do), after
// an optional delay.
struct FrameReader {
    FrameReader(Mpx2DevRig& rig, unsigned delayMs = 0) : rig(rig), delayMs(delayMs)
    {
        rig.host.devEvents().setHook([this](u32 id, long) {
            if (id != 1)
                return;
            if (this->delayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(this->delayMs));
            std::vector<u16> frame(this->rig.dev->getChipCount() * 65536);
            int rc = this->rig.dev->readMatrix(frame.data(), frame.size(), true);
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(rc);
            frames.push_back(frame);
        });
    }
    Mpx2DevRig& rig;
    unsigned delayMs;
    std::mutex mutex;
    std::vector<int> results;
    std::vector<std::vector<u16>> frames;
};

std::vector<u32> ids(const std::vector<RecordedEvent>& events, bool withBusy = false)
{
    std::vector<u32> out;
    for (const RecordedEvent& e : events)
        if (withBusy || e.id != 7)
            out.push_back(e.id);
    return out;
}

std::vector<long> frameArgs(const std::vector<RecordedEvent>& events)
{
    std::vector<long> out;
    for (const RecordedEvent& e : events)
        if (e.id == 1)
            out.push_back(e.arg);
    return out;
}

bool waitIdle(Mpx2Dev& dev)
{
    for (int i = 0; i < 2000 && dev.acquiring(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !dev.acquiring();
}

} // namespace

TEST(Mpx2DevAcq, MultiFrameSeriesIsOneCommandAndDeliversEveryFrame)
{
    struct Case {
        unsigned chips, frames, delayMs;
    };
    // a slow host holds both frame buffers; with a long series also more
    // frames than the device keeps for it, so that the stream waits
    const Case cases[] = {{1, 3, 0}, {1, 3, 150}, {2, 3, 0}, {2, 3, 150}, {1, 14, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chips << " chips, " << c.frames << " frames, delay " << c.delayMs);
        Mpx2DevRig rig(c.chips);
        ASSERT_EQ(0, rig.init());
        FrameReader reader(rig, c.delayMs);
        queueDistinct(rig.board, c.chips, c.frames);
        rig.board.clearCommands();

        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, 0.05));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        ASSERT_TRUE(waitIdle(*rig.dev));

        auto multi = rig.payloads(23);
        ASSERT_EQ(1u, multi.size());
        EXPECT_EQ(50000u, beWord(multi[0], 0, 4));
        EXPECT_EQ(c.chips * 114721u, beWord(multi[0], 4, 4));
        EXPECT_EQ(c.frames, beWord(multi[0], 8, 4));
        EXPECT_TRUE(rig.payloads(11).empty());

        auto events = rig.host.devEvents().events();
        std::vector<u32> wantIds(c.frames, 1);
        wantIds.push_back(2);
        std::vector<long> wantArgs;
        for (unsigned k = 0; k < c.frames; k++)
            wantArgs.push_back(static_cast<long>(k));
        EXPECT_EQ(wantIds, ids(events));
        EXPECT_EQ(wantArgs, frameArgs(events));
        auto exposures = rig.board.exposures();
        ASSERT_EQ(c.frames, exposures.size());
        ASSERT_EQ(c.frames, reader.frames.size());
        for (size_t k = 0; k < c.frames; k++) {
            EXPECT_EQ(0, reader.results[k]);
            EXPECT_TRUE(reader.frames[k] == exposures[k]) << "frame " << k;
        }
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

TEST(Mpx2DevAcq, BurstOnOlderFirmwareSendsOneShutterPerFrame)
{
    Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V12);
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig, 50);
    queueDistinct(rig.board, 1, 3);
    rig.board.clearCommands();

    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.05));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));

    auto shutters = rig.payloads(11);
    ASSERT_EQ(3u, shutters.size());
    for (const auto& p : shutters)
        EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0xC3, 0x50, 0x01}), p);
    EXPECT_TRUE(rig.payloads(23).empty());
    auto events = rig.host.devEvents().events();
    EXPECT_EQ((std::vector<u32>{1, 1, 1, 2}), ids(events));
    EXPECT_EQ((std::vector<long>{0, 1, 2}), frameArgs(events));
    auto exposures = rig.board.exposures();
    ASSERT_EQ(3u, reader.frames.size());
    for (size_t k = 0; k < 3; k++)
        EXPECT_TRUE(reader.frames[k] == exposures[k]) << "frame " << k;
}

TEST(Mpx2DevAcq, FrameByFrameHostReadsAfterEachFrame)
{
    Mpx2DevRig rig(2);
    ASSERT_EQ(0, rig.init());
    std::mutex m;
    std::vector<std::vector<u16>> frames;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        rv::IData* data = rig.dev->lastData();
        ASSERT_NE(nullptr, data);
        auto* frame = static_cast<TestFrame*>(data);
        const u16* px = reinterpret_cast<const u16*>(frame->bytes());
        std::lock_guard<std::mutex> lock(m);
        frames.emplace_back(px, px + 2 * 65536);
        data->destroy();
    });
    queueDistinct(rig.board, 2, 2);
    rig.board.clearCommands();
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));

    EXPECT_EQ(2u, rig.payloads(11).size());
    EXPECT_EQ((std::vector<u32>{1, 1, 2}), ids(rig.host.devEvents().events()));
    auto exposures = rig.board.exposures();
    ASSERT_EQ(2u, frames.size());
    for (size_t k = 0; k < 2; k++)
        EXPECT_TRUE(frames[k] == exposures[k]) << "frame " << k;
}

TEST(Mpx2DevAcq, SoftwareTriggerRunsShortExposuresFrameByFrame)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 9)
            rig.dev->doSoftwareTrigger(0);
    });
    rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER);
    rig.board.clearCommands();
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_EQ(2u, rig.payloads(11).size());
    EXPECT_TRUE(rig.payloads(23).empty());
    EXPECT_EQ((std::vector<u32>{9, 1, 9, 1, 2}), ids(rig.host.devEvents().events()));
}

TEST(Mpx2DevAcq, StopDuringMultiFrameWhileTheHostHoldsBothFrames)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0); // frames as fast as the host takes them
    // the host reads nothing: both frame buffers fill and the thread waits
    ASSERT_EQ(0, rig.dev->startAcquisition(50, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_EQ(1u, rig.board.multiAborts());
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
    EXPECT_EQ(2u, rig.host.devEvents().count(1));
    EXPECT_FALSE(rig.dev->isBusy());
    // the link is clean again
    std::vector<u16> m(65536);
    EXPECT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), true));
}

TEST(Mpx2DevAcq, MultiFrameStreamGoesOnOnceTheHostTakesAFrame)
{
    // The host takes frames only as the test allows: the device fills both
    // frame buffers and its own pending frames, then reads the camera's next
    // frame as soon as the host has taken one, not only once it has taken
    // them all.
    const unsigned frames = 30;
    const unsigned held = 2 + Mpx2Dev::PENDING_FRAMES;
    std::mutex m;
    std::condition_variable cv;
    unsigned allowed = 0, taken = 0;
    std::vector<std::vector<u16>> got;
    Mpx2DevRig rig; // after the above: its events may still come at its end
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    queueDistinct(rig.board, 1, frames);
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return taken < allowed; });
        std::vector<u16> frame(65536);
        EXPECT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size(), true));
        got.push_back(std::move(frame));
        taken++;
    });
    auto waitStreamed = [&](unsigned n) {
        for (int i = 0; i < 4000 && rig.board.framesStreamed() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return rig.board.framesStreamed();
    };
    ASSERT_EQ(0, rig.dev->startAcquisition(frames, 0.001));
    EXPECT_EQ(held, waitStreamed(held));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held, rig.board.framesStreamed());

    {
        std::lock_guard<std::mutex> lock(m);
        allowed = 1;
    }
    cv.notify_all();
    EXPECT_EQ(held + 1, waitStreamed(held + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(held + 1, rig.board.framesStreamed());

    {
        std::lock_guard<std::mutex> lock(m);
        allowed = frames;
    }
    cv.notify_all();
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    std::vector<long> wantArgs;
    for (unsigned k = 0; k < frames; k++)
        wantArgs.push_back(static_cast<long>(k));
    EXPECT_EQ(wantArgs, frameArgs(rig.host.devEvents().events()));
    auto exposures = rig.board.exposures();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(frames, got.size());
    ASSERT_EQ(frames, exposures.size());
    for (size_t k = 0; k < frames; k++)
        EXPECT_TRUE(got[k] == exposures[k]) << "frame " << k;
}

TEST(Mpx2DevAcq, LostMessageRecoversAndRetakesTheFrame)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.dropBgMessages(1);
    rig.board.clearCommands();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_TRUE(rig.host.devLog().contains("Device recovered"));
    EXPECT_EQ(2u, rig.payloads(11).size());
    EXPECT_EQ((std::vector<u32>{1, 2}), ids(rig.host.devEvents().events()));
}

TEST(Mpx2DevAcq, SplitMessageIsKeptWhole)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setBgMode(SimTandrelTpxBoard::BgMode::Split);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_FALSE(rig.host.devLog().contains("Recovering"));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    // the next answer is aligned
    EXPECT_EQ(0, rig.dev->eraseMatrix());
}

TEST(Mpx2DevAcq, LongExposureWithoutMessageClosesTheShutter)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    // time runs 100 s per look at the clock: the 61 s wait passes at once
    auto t = std::make_shared<std::atomic<long>>(0);
    rig.dev->setClock([t] { return 100.0 * static_cast<double>(++*t); });
    rig.board.setTimeScale(0.0001);
    rig.board.setBgMode(SimTandrelTpxBoard::BgMode::None);
    rig.board.clearCommands();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 60));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_EQ(1u, rig.payloads(12).size());
    EXPECT_EQ((std::vector<u32>{1, 2}), ids(rig.host.devEvents().events()));
}

TEST(Mpx2DevAcq, RefusedStarts)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    // a failed erase leaves the device idle
    rig.board.setBadStatus(2);
    EXPECT_EQ(-2, rig.dev->startAcquisition(1, 0.2));
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.dev->acquiring());
    rig.board.setBadStatus(0);
    for (double bad : {0.0, -1.0, static_cast<double>(NAN), 1e6, static_cast<double>(HUGE_VAL)})
        EXPECT_EQ(-1005, rig.dev->startAcquisition(1, bad)) << bad;

    // a start during a burst is refused, and nothing locks up
    rig.board.setTimeScale(0);
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 0.05));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 0.05));
    u16 dacs[14] = {};
    EXPECT_EQ(1, rig.dev->setMpx2Dacs(dacs, 14, -1, 0, 0, 0, 0));
    EXPECT_STREQ("Cannot perform operation - burst acquisiton is running", rig.dev->lastError());
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    // and the next series runs
    rig.host.devEvents().clear();
    FrameReader reader(rig);
    rig.board.setTimeScale(0.001);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.05));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(2u, reader.frames.size());
}

// A host that reads its frames in the frame callback: a read from another
// thread beside the series (here while the first frame's callback waits for
// it) is refused, as it would take a frame of the series (the chip's counts
// under an exposure, or a fast series' next frame), and so are an erase, a
// reset, a matrix write and DACs; the frames the callback reads stay those
// of the exposures.
TEST(Mpx2DevAcq, CallsThatTakeOrChangeTheChipsBesideTheSeriesAreRefused)
{
    struct Case {
        const char* name;
        unsigned frames;
        double time;
    };
    for (const Case& c : {Case{"frame by frame", 3, 0.3}, Case{"fast", 3, 0.05}}) {
        SCOPED_TRACE(c.name);
        Mpx2DevRig rig(2);
        ASSERT_EQ(0, rig.init());
        std::mutex m;
        std::condition_variable cv;
        bool inFirst = false, besideDone = false;
        std::vector<std::vector<u16>> frames;
        std::vector<int> results;
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id != 1)
                return;
            if (arg == 0) {
                std::unique_lock<std::mutex> lk(m);
                inFirst = true;
                cv.notify_all();
                cv.wait_for(lk, std::chrono::milliseconds(WAIT_MS), [&] { return besideDone; });
            }
            std::vector<u16> frame(2 * 65536);
            const int rc = rig.dev->readMatrix(frame.data(), frame.size(), true);
            std::lock_guard<std::mutex> lk(m);
            results.push_back(rc);
            frames.push_back(frame);
        });
        queueDistinct(rig.board, 2, c.frames);
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, c.time));
        {
            std::unique_lock<std::mutex> lk(m);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::milliseconds(WAIT_MS), [&] { return inFirst; }));
        }
        std::vector<u16> frame(2 * 65536, 1);
        std::vector<u16> dacs(2 * 14, 10);
        const std::vector<std::pair<std::string, std::function<int()>>> calls = {
            {"read the matrix", [&] { return rig.dev->readMatrix(frame.data(), frame.size(), true); }},
            {"erase the matrix", [&] { return rig.dev->eraseMatrix(); }},
            {"reset the chip", [&] { return rig.dev->resetMedipix(); }},
            {"write the matrix", [&] { return rig.dev->writeMatrix(frame.data(), frame.size(), true); }},
            {"set the DACs", [&] { return rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0); }},
        };
        for (const auto& call : calls) {
            // a multi-frame series refuses writes to the chips with a text of its own
            const bool multi = c.time < 0.1 && (call.first == "write the matrix" || call.first == "set the DACs");
            EXPECT_EQ(multi ? 1 : HwAcqRun::BUSY_CODE, call.second()) << call.first;
            EXPECT_EQ(multi ? std::string("Cannot perform operation - burst acquisiton is running")
                            : "Cannot " + call.first + ": an acquisition is running",
                      std::string(rig.dev->lastError()));
        }
        {
            std::lock_guard<std::mutex> lk(m);
            besideDone = true;
            cv.notify_all();
        }
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        ASSERT_TRUE(waitIdle(*rig.dev));
        const auto exposures = rig.board.exposures();
        std::lock_guard<std::mutex> lk(m);
        ASSERT_EQ(c.frames, frames.size());
        ASSERT_EQ(c.frames, exposures.size());
        for (size_t k = 0; k < c.frames; k++) {
            EXPECT_EQ(0, results[k]) << "frame " << k;
            EXPECT_TRUE(frames[k] == exposures[k]) << "frame " << k;
        }
    }
}

// A stop while a start still erases the matrix (its run not begun yet) is
// the new run's: the stop returns without waiting for the start, and the
// series ends stopped at once instead of exposing.
TEST(Mpx2DevAcq, StopDuringTheStartsEraseStopsItsRun)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1.0);
    rig.board.hold().arm(HwTandrel::CMD_CLEARMATRIX);
    auto start = std::async(std::launch::async, [&] { return rig.dev->startAcquisition(3, 30.0); });
    ASSERT_TRUE(rig.board.hold().waitHolding(WAIT_MS));
    auto stop = std::async(std::launch::async, [&] { return rig.dev->stopAcquisition(); });
    // the stop is asked, and returns, while the erase waits for its answer
    const bool returnedWhileHeld = stop.wait_for(std::chrono::milliseconds(WAIT_MS)) == std::future_status::ready;
    rig.board.hold().release();
    EXPECT_TRUE(returnedWhileHeld);
    EXPECT_EQ(0, start.get());
    EXPECT_EQ(0, stop.get());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_EQ((std::vector<u32>{6}), ids(rig.host.devEvents().events()));
}

TEST(Mpx2DevAcq, CloseDuringASeriesEndsIt)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig);
    rig.board.setTimeScale(0);
    ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS, 3));
    EXPECT_EQ(0, rig.dev->closeDevice());
    EXPECT_FALSE(rig.dev->acquiring());
    EXPECT_FALSE(rig.dev->isConnected());
}

// The host destroys the device during a multi-frame series without closing
// it first, and has not taken its frames: the series is stopped, not
// waited for (a hang here ends in the test's time-out).
TEST(Mpx2DevAcq, DestroyedDuringAMultiFrameSeriesStopsIt)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    ASSERT_EQ(0, rig.dev->startAcquisition(100, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rig.dev.reset();
    EXPECT_EQ(1u, rig.board.multiAborts());
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
}

TEST(Mpx2DevAcq, FailedRecoveryEndsTheSeriesWithAnError)
{
    struct Case {
        const char* firmware;
        double time;
    } cases[] = {{SimTandrelTpxBoard::FIRMWARE_V20, 0.2}, {SimTandrelTpxBoard::FIRMWARE_V12, 0.05}};
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, c.firmware);
        ASSERT_EQ(0, rig.init());
        // once the first frame is in (the device turns idle in its own
        // thread) the camera refuses every command
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id == 7 && arg == 0)
                rig.board.setBadStatus(7);
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(3, c.time));
        ASSERT_TRUE(rig.host.devEvents().waitFor(4, WAIT_MS)) << c.firmware;
        ASSERT_TRUE(waitIdle(*rig.dev));
        // event 4, then the end of the series
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.firmware;
        EXPECT_EQ((std::vector<u32>{1, 4, 2}), ids(rig.host.devEvents().events())) << c.firmware << " " << c.time;
        EXPECT_TRUE(rig.host.devLog().contains("Could not recover device"));
        EXPECT_FALSE(rig.dev->isConnected());
        EXPECT_FALSE(rig.dev->isBusy());
        EXPECT_FALSE(rig.dev->acquiring());
        // the closed device answers a stop
        EXPECT_EQ(1, rig.dev->stopAcquisition());
    }
}

// The camera stops answering amid a multi-frame series: the recovery fails
// and the link closes, but first the camera's stream is ended, so that once
// it answers again a new open finds it (its frames are not read as the
// answers to the open's commands).
TEST(Mpx2DevAcq, FailedRecoveryEndsTheCamerasMultiFrameStream)
{
    Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V20);
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.init());
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id == 1 && arg == 0)
            rig.board.setReadStall(true);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(40, 0.05));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 3 * WAIT_MS));
    EXPECT_EQ(1u, rig.host.devEvents().count(4));
    EXPECT_TRUE(rig.host.devLog().contains("Could not recover device"));
    EXPECT_FALSE(rig.board.multiRunning());
    rig.board.setReadStall(false);
    EXPECT_EQ(0, rig.init()) << rig.dev->lastError();
}

// The host reads each frame in its event-1 callback; after the first the
// camera refuses every command, so that neither the read nor the recovery
// works: the series ends with event 4 and then 2, not with 2 alone.
TEST(Mpx2DevAcq, FrameReadThatCannotRecoverEndsTheSeriesWithAnError)
{
    Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V20);
    ASSERT_EQ(0, rig.init());
    std::vector<int> results;
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        if (arg == 0)
            rig.board.setBadStatus(7);
        std::vector<u16> frame(65536);
        results.push_back(rig.dev->readMatrix(frame.data(), frame.size(), true));
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.1));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_TRUE(waitIdle(*rig.dev));
    EXPECT_EQ((std::vector<u32>{1, 4, 2}), ids(rig.host.devEvents().events()));
    EXPECT_EQ((std::vector<int>{1}), results);
    EXPECT_TRUE(rig.host.devLog().contains("Could not recover the device either"));
}

// A host whose callback holds a lock of its own while it takes the frame
// (as a host with one lock for its views does) meets the device in any
// order: the device raises no event while it holds its lock.
TEST(Mpx2DevAcq, HostCallbackHoldingItsLockTakesEveryFrame)
{
    struct Case {
        const char* firmware;
        double time;
    } cases[] = {{SimTandrelTpxBoard::FIRMWARE_V20, 0.2},
                 {SimTandrelTpxBoard::FIRMWARE_V12, 0.05},
                 {SimTandrelTpxBoard::FIRMWARE_V20, 0.05}};
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, c.firmware);
        ASSERT_EQ(0, rig.init());
        std::mutex hostLock;
        unsigned taken = 0;
        rig.host.devEvents().setHook([&](u32 id, long) {
            std::lock_guard<std::mutex> lock(hostLock);
            if (id != 1)
                return;
            rv::IData* data = rig.dev->lastData();
            if (data) {
                taken++;
                data->destroy();
            }
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(3, c.time));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.firmware << " " << c.time;
        ASSERT_TRUE(waitIdle(*rig.dev));
        std::lock_guard<std::mutex> lock(hostLock);
        EXPECT_EQ(3u, taken) << c.firmware << " " << c.time;
    }
}

// The recovery fails and closes the camera while the host still reads the
// last frame in its callback: the read gets the frame or a refusal, never
// a released command layer.
TEST(Mpx2DevAcq, FailedRecoveryWhileTheHostReadsAFrame)
{
    // A burst takes its third frame only once the host has released the
    // first; the multi-frame series holds at most ten frames the host has
    // not taken.
    struct Case {
        const char* firmware;
        u32 frames;
    } cases[] = {{SimTandrelTpxBoard::FIRMWARE_V12, 3}, {SimTandrelTpxBoard::FIRMWARE_V20, 100}};
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, c.firmware);
        ASSERT_EQ(0, rig.init());
        std::atomic<int> result{-100};
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id != 1 || arg != 0)
                return;
            // the camera refuses every command from now on, and goes away
            // for the multi-frame stream
            rig.board.setBadStatus(7);
            rig.boards.setPlugged(rig.board, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<u16> frame(65536);
            result = rig.dev->readMatrix(frame.data(), frame.size(), true);
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(c.frames, 0.05));
        ASSERT_TRUE(rig.host.devEvents().waitFor(4, WAIT_MS)) << c.firmware;
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.firmware;
        ASSERT_TRUE(waitIdle(*rig.dev));
        EXPECT_TRUE(result == 0 || result == 1) << c.firmware << ": " << result << " "
                                                << ::testing::PrintToString(ids(rig.host.devEvents().events(), true));
        EXPECT_FALSE(rig.dev->isConnected());
    }
}

// ---- hosts calling back in ----------------------------------------------------------------------

namespace {

// The three kinds of series: the multi-frame command (firmware 2, short
// frames), the burst (firmware 1.2, short frames) and frame by frame.
struct SeriesKind {
    const char* name;
    const char* firmware;
    double time;
};
const SeriesKind SERIES_KINDS[] = {{"multi-frame", SimTandrelTpxBoard::FIRMWARE_V20, 0.01},
                                   {"burst", SimTandrelTpxBoard::FIRMWARE_V12, 0.01},
                                   {"frame by frame", SimTandrelTpxBoard::FIRMWARE_V20, 0.2}};

// Waits for pred; a hang is reported and ends the program, so that a
// deadlock fails the test instead of holding up the suite.
template <class Pred>
void mustHappen(Pred pred, const char* what)
{
    for (unsigned t = 0; t < WAIT_MS; t += 5) {
        if (pred())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// After a close from a callback (the events recorded up to it: mark) the
// thread ends by itself; what it raises after the close is one end event at
// most.
void expectOnlyTheEndAfter(EventRecorder& events, size_t mark)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<u32> all = ids(events.events(), true);
    const std::vector<u32> after(all.begin() + static_cast<long>(mark), all.end());
    EXPECT_LE(after.size(), 1u) << ::testing::PrintToString(all);
    for (u32 id : after)
        EXPECT_TRUE(id == 2 || id == 6) << ::testing::PrintToString(all);
}

} // namespace

// The host closes the device from its callback at the first event of one
// kind (a frame, the series' end, the device turning idle): the close
// returns, nothing but one end event follows, and the camera opens again.
TEST(Mpx2DevAcq, ClosingFromEachEventOfEverySeries)
{
    for (const SeriesKind& kind : SERIES_KINDS) {
        for (u32 at : {1u, 2u, 7u}) {
            SCOPED_TRACE(testing::Message() << kind.name << ", close at event " << at);
            Mpx2DevRig rig(1, kind.firmware);
            ASSERT_EQ(0, rig.init());
            std::atomic<int> closed{-1};
            std::atomic<size_t> mark{0};
            rig.host.devEvents().setHook([&](u32 id, long arg) {
                if (id == at && (id != 7 || arg == 0) && closed.load() == -1) {
                    closed = -2;
                    mark = rig.host.devEvents().count();
                    closed = rig.dev->closeDevice();
                    return;
                }
                if (id == 1 && closed.load() == -1) {
                    std::vector<u16> frame(65536);
                    rig.dev->readMatrix(frame.data(), frame.size(), true);
                }
            });
            ASSERT_EQ(0, rig.dev->startAcquisition(20, kind.time));
            mustHappen([&] { return closed.load() >= 0 && !rig.dev->acquiring(); }, "close from a callback");
            EXPECT_EQ(0, closed.load());
            expectOnlyTheEndAfter(rig.host.devEvents(), mark.load());
            EXPECT_FALSE(rig.dev->isConnected());
            // the same camera opens again in a new device and takes a series
            rig.host.devEvents().setHook(nullptr);
            ASSERT_EQ(0, rig.init());
            rig.host.devEvents().clear();
            ASSERT_EQ(0, rig.dev->startAcquisition(2, kind.time));
            ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
            EXPECT_EQ(2u, rig.host.devEvents().count(1));
        }
    }
}

// The host closes the device from the last frame's callback of a fast
// series after a pause (the series has taken every frame by then): the
// series turns idle only once its frame events are delivered, so nothing
// but the end event follows the close.
TEST(Mpx2DevAcq, ClosingFromTheLastFrameAfterAPauseHearsOnlyTheEnd)
{
    for (const SeriesKind& kind : SERIES_KINDS) {
        if (kind.time > 0.1)
            continue; // frame by frame raises its events on its own thread
        SCOPED_TRACE(kind.name);
        Mpx2DevRig rig(1, kind.firmware);
        ASSERT_EQ(0, rig.init());
        std::atomic<int> closed{-1};
        std::atomic<size_t> mark{0};
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id == 1 && arg == 2 && closed.load() == -1) {
                mark = rig.host.devEvents().count();
                closed = -2;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                closed = rig.dev->closeDevice();
            } else if (id == 1 && closed.load() == -1) {
                std::vector<u16> frame(65536);
                rig.dev->readMatrix(frame.data(), frame.size(), true);
            }
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(3, kind.time));
        mustHappen([&] { return closed.load() >= 0 && !rig.dev->acquiring(); }, "close from the last frame");
        expectOnlyTheEndAfter(rig.host.devEvents(), mark.load());
    }
}

// The host calls the device from each frame's callback, before and after
// it reads the frame: every call returns (a value, or during the
// multi-frame stream the refusal -1019), and every frame arrives intact.
TEST(Mpx2DevAcq, CallsFromAFrameCallbackReturnAndTheFramesStayWhole)
{
    for (const SeriesKind& kind : SERIES_KINDS) {
        SCOPED_TRACE(kind.name);
        const unsigned frames = 6;
        Mpx2DevRig rig(1, kind.firmware);
        ASSERT_EQ(0, rig.init());
        const double adcBefore = rig.dev->adcValue(0);
        ASSERT_GT(adcBefore, 0.0);
        queueDistinct(rig.board, 1, frames);
        std::mutex lock;
        std::vector<std::vector<u16>> got;
        std::vector<int> refusals;
        std::vector<std::string> texts;
        std::atomic<int> wrong{0};
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 1)
                return;
            auto call = [&] {
                // a refusal (the camera streaming) is told by its code in place of the value
                const double v = rig.dev->adcValue(0);
                if (v <= 0.0) {
                    std::lock_guard<std::mutex> l(lock);
                    texts.push_back(rig.dev->lastError());
                    refusals.push_back(static_cast<int>(v));
                } else if (v != adcBefore) {
                    wrong++;
                }
                double a = 0;
                rig.dev->analogValue(0, &a);
                double bv = 0, bc = 0;
                rig.dev->biasVoltageCurrentSense(&bv, &bc);
            };
            call();
            std::vector<u16> frame(65536);
            const int rc = rig.dev->readMatrix(frame.data(), frame.size(), true);
            call();
            std::lock_guard<std::mutex> l(lock);
            if (rc == 0)
                got.push_back(frame);
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(frames, kind.time));
        mustHappen([&] { return rig.host.devEvents().count(2) + rig.host.devEvents().count(4) > 0; },
                   "calls from a frame callback");
        ASSERT_TRUE(waitIdle(*rig.dev));
        EXPECT_EQ(frames, rig.host.devEvents().count(1));
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        EXPECT_EQ(0, wrong.load());
        for (size_t i = 0; i < refusals.size(); i++) {
            EXPECT_EQ(-1019, refusals[i]) << texts[i];
            EXPECT_NE(std::string::npos, texts[i].find("an acquisition is running")) << texts[i];
        }
        const auto exposures = rig.board.exposures();
        ASSERT_EQ(frames, got.size());
        for (size_t k = 0; k < frames; k++)
            EXPECT_TRUE(got[k] == exposures.at(k)) << "frame " << k;
        // after the series the reading works again
        EXPECT_EQ(adcBefore, rig.dev->adcValue(0));
    }
}

// A camera that stops taking commands as a frame ends, stopped from that
// frame's callback, in the modes that send the camera nothing between two
// frames (frames taken one by one, the multi-frame stream): the stop's
// command is not taken either, and the stopped series ends with that
// failure, event 4 and then 6. The camera taking commands again, the next
// series runs (a stream the camera was not stopped in goes on, and is no
// such case).
TEST(Mpx2DevAcq, StopOfACameraThatTakesNoCommandsFails)
{
    struct Case {
        const char* mode;
        u32 count;
        double time;
        bool streams;
    } cases[] = {
        {"frame by frame", 3, 0.5, false},
        {"multi-frame", 100, 0.05, true},
    };
    for (const Case& c : cases) {
        Mpx2DevRig rig(1, SimTandrelTpxBoard::FIRMWARE_V20);
        ASSERT_EQ(0, rig.init()) << c.mode;
        StallAtFirstFrame<Mpx2DevRig> stall(rig);
        ASSERT_EQ(0, rig.dev->startAcquisition(c.count, c.time)) << c.mode;
        ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS)) << c.mode;
        ASSERT_TRUE(waitIdle(*rig.dev)) << c.mode;
        stall.release();
        std::vector<u32> events = ids(rig.host.devEvents().events());
        ASSERT_GE(events.size(), 3u) << c.mode;
        EXPECT_EQ((std::vector<u32>{4, 6}), std::vector<u32>(events.end() - 2, events.end())) << c.mode;
        EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", stall.failure) << c.mode;
        if (c.streams)
            continue;
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5)) << c.mode;
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.mode;
        EXPECT_EQ((std::vector<u32>{1, 2}), ids(rig.host.devEvents().events())) << c.mode;
    }
}

// A camera that stops taking writes, or stops answering, during a series of
// each mode (frames of a second taken one by one, a burst of short frames,
// the multi-frame stream): the stop returns at once and the series ends
// within the link's time-out (5 s) and a margin, with event 4 naming the
// failure, then the end event.
TEST(Mpx2DevAcq, StopOnASilentCameraEndsTheSeriesWithAFailure)
{
    struct Case {
        const char* mode;
        const char* fw;
        u32 count;
        double time;
    } cases[] = {
        {"frame by frame", SimTandrelTpxBoard::FIRMWARE_V20, 20, 1.0},
        {"burst", SimTandrelTpxBoard::FIRMWARE_V12, 100000, 0.05},
        {"multi-frame", SimTandrelTpxBoard::FIRMWARE_V20, 100000, 0.05},
    };
    for (const Case& c : cases)
        for (const bool writes : {true, false}) {
            const std::string what = std::string(c.mode) + (writes ? ", writes stalled" : ", reads stalled");
            Mpx2DevRig rig(1, c.fw);
            rig.board.setTimeScale(1.0);
            ASSERT_EQ(0, rig.init());
            std::string failure;
            std::vector<u16> frame(65536);
            rig.host.devEvents().setHook([&](u32 id, long) {
                if (id == 1)
                    rig.dev->readMatrix(frame.data(), frame.size(), true); // the host takes each frame
                if (id == 4)
                    failure = rig.dev->lastError();
            });
            ASSERT_EQ(0, rig.dev->startAcquisition(c.count, c.time)) << what;
            ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS)) << what;
            if (writes)
                rig.board.setWriteStall(true);
            else
                rig.board.setReadStall(true);
            sleepThread(0.5);
            const double t0 = getPrecTime();
            EXPECT_EQ(0, rig.dev->stopAcquisition()) << what;
            const double stopped = getPrecTime() - t0;
            const bool ended = rig.host.devEvents().waitFor(6, WAIT_MS);
            const double end = getPrecTime() - t0;
            EXPECT_TRUE(ended) << what;
            // one link time-out (5 s) and a margin
            EXPECT_LT(stopped, 5.0 + 2.0 * TEST_SLOWDOWN) << what;
            EXPECT_LT(end, 5.0 + 2.0 * TEST_SLOWDOWN) << what;
            EXPECT_FALSE(failure.empty()) << what << ": no event 4 with a text";
            std::vector<u32> last = ids(rig.host.devEvents().events(), true);
            ASSERT_GE(last.size(), 2u) << what;
            EXPECT_EQ((std::vector<u32>{4, 6}), std::vector<u32>(last.end() - 2, last.end())) << what;
            rig.board.setWriteStall(false);
            rig.board.setReadStall(false);
            rig.host.devEvents().setHook(nullptr);
        }
}
