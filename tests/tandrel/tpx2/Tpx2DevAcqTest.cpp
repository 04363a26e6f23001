// ctest-labels: threaded
// Frame series of the Tandrel Timepix2 camera on the simulated camera: the
// events of a series, a software trigger, a stop during a frame, a start or a
// status read that fails, frames read from the event, and host calls while
// the series runs.
#include "Tpx2DevRig.h"
#include "TestSlowdown.h"
#include "../StallAtFirstFrame.h"

#include "HostParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using HwTandrel::Tpx2Dev;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

std::vector<std::pair<u32, long>> eventList(const EventRecorder& r)
{
    std::vector<std::pair<u32, long>> v;
    for (const auto& e : r.events())
        v.push_back({e.id, e.arg});
    return v;
}

using Events = std::vector<std::pair<u32, long>>;

// A series of 100-s frames on board time at the wall clock's pace, its
// first shutter open.
void startLongFrame(Tpx2DevRig& rig)
{
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 100.0));
    for (int i = 0; i < 5000 && rig.board.shutters() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1u, rig.board.shutters());
}

} // namespace

TEST(TandrelTpx2DevAcq, SeriesRaisesBusyFrameAndEndEventsAndFramesCount)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setShutterCounts(5, 1, 2, 3);
    ASSERT_EQ(0, rig.dev->setConfig(rv::_Tpx2Config{}));
    std::vector<u32> first;
    std::mutex m;
    std::vector<u32> words;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        std::vector<u32> frame(65536);
        ASSERT_EQ(0, rig.dev->readMatrix(frame.data(), frame.size(), true)); // as a host's lastData
        std::lock_guard<std::mutex> l(m);
        words.push_back(frame[1234]);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.5)); // 0.5 ms at the board's time scale
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {1, 0}, {7, 1}, {7, 0}, {1, 1}, {7, 1}, {7, 0}, {1, 2}, {2, 0}}),
              eventList(rig.host.devEvents()));
    EXPECT_EQ(3u, rig.board.shutters());
    EXPECT_EQ(25000000u, rig.board.shutterTicks());
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(3u, words.size());
    for (u32 k = 0; k < 3; k++) // counters reset at the start, then counted shutter by shutter
        EXPECT_EQ((3 * (k + 1)) % 16 << 24 | (2 * (k + 1)) << 20 | (k + 1) << 10 | 5 * (k + 1), words[k]) << k;
    EXPECT_FALSE(rig.dev->acquiring());
}

TEST(TandrelTpx2DevAcq, SoftwareTriggerComesFirst)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, 60000));
    EXPECT_EQ(0u, rig.board.shutters());
    ASSERT_EQ(0, rig.dev->doSoftwareTrigger(0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((Events{{7, 1}, {9, 0}, {7, 0}, {1, 0}, {2, 0}}), eventList(rig.host.devEvents()));
}

TEST(TandrelTpx2DevAcq, StopDuringAFrameAbortsTheShutter)
{
    Tpx2DevRig rig;
    startLongFrame(rig);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {1, 0}, {6, 0}}), eventList(rig.host.devEvents()));
    EXPECT_EQ(1u, rig.board.aborts());
}

// A stop while a start still resets the counters (its series not begun) is
// that series': the stop returns without waiting for the start, and the
// series ends stopped before its first shutter.
TEST(TandrelTpx2DevAcq, StopWhileTheStartResetsTheCountersEndsItsSeries)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.hold().arm(0xFA); // counter A's reset, the start's first
    auto start = std::async(std::launch::async, [&] { return rig.dev->startAcquisition(3, 0.5); });
    ASSERT_TRUE(rig.board.hold().waitHolding(60000));
    auto stop = std::async(std::launch::async, [&] { return rig.dev->stopAcquisition(); });
    const bool returnedWhileHeld = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    rig.board.hold().release();
    EXPECT_TRUE(returnedWhileHeld);
    EXPECT_EQ(0, start.get());
    EXPECT_EQ(0, stop.get());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    for (int i = 0; i < 5000 && rig.dev->acquiring(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ((Events{{6, 0}}), eventList(rig.host.devEvents()));
    EXPECT_EQ(0u, rig.board.shutters());
}

TEST(TandrelTpx2DevAcq, FailedStartOrStatusEndsTheSeriesWithoutTakingTheFrame)
{
    for (bool silentStatus : {false, true}) {
        Tpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        if (silentStatus)
            rig.board.setStatusSilent(true);
        else
            rig.board.setFailStart(true);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << silentStatus;
        EXPECT_EQ((Events{{7, 1}, {7, 0}, {4, 0}, {2, 0}}), eventList(rig.host.devEvents())) << silentStatus;
        // the failure is named, and the device is idle again
        const std::string text = rig.dev->lastError();
        EXPECT_NE(std::string::npos,
                  text.find(silentStatus ? "Reading the acquisition status failed" : "Cannot start the acquisition"))
            << text;
        EXPECT_FALSE(rig.dev->isBusy());
        EXPECT_EQ(0, rig.dev->stopAcquisition());
        rig.board.setStatusSilent(false);
        rig.board.setFailStart(false);
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << silentStatus;
        EXPECT_EQ(1u, rig.host.devEvents().count(1)) << silentStatus;
    }
}

TEST(TandrelTpx2DevAcq, HostCallsDuringASeriesDoNotMixWithTheStatusReads)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setAdc(0, 1000);
    ASSERT_EQ(0, rig.dev->startAcquisition(40, 0.2));
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done) {
            EXPECT_NEAR(1000 * Tpx2Dev::ADC_VOLTS_PER_CODE, rig.dev->adcValue(0), 1e-9);
            double v = 0;
            rig.dev->setTotClock(&(v = 10.0));
        }
    });
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    done = true;
    host.join();
    EXPECT_EQ(40u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
}

TEST(TandrelTpx2DevAcq, BoardCpuParametersAnswerStoredValuesWhileAcquiring)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rv::IParamMgr* pm = rig.dev->parameters();
    EXPECT_EQ("34.5", hostRead(pm, "TemperatureCpu"));
    rig.board.setCpuTemp(400);
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 100.0));
    for (int i = 0; i < 5000 && !rig.dev->acquiring(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t before = rig.board.cpuCommands().size();
    EXPECT_EQ("34.5", hostRead(pm, "TemperatureCpu"));
    hostRead(pm, "PowerSupplyVoltage");
    hostRead(pm, "Motohours");
    EXPECT_EQ(before, rig.board.cpuCommands().size());
    rig.dev->stopAcquisition();
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ("40", hostRead(pm, "TemperatureCpu"));
}

// A camera that stops taking commands as a frame ends, stopped from that
// frame's callback (between two frames, no shutter to abort): the stop's
// command is not taken either, and the stopped series ends with that
// failure, event 4 and then 6.
TEST(TandrelTpx2DevAcq, StopOfACameraThatTakesNoCommandsFails)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    StallAtFirstFrame<Tpx2DevRig> stall(rig);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    stall.release();
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {1, 0}, {4, -1}, {6, 0}}), eventList(rig.host.devEvents()));
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", stall.failure);
    EXPECT_FALSE(rig.dev->acquiring());
    // the camera takes commands again: the next series runs
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
}

// A camera that stops taking commands during a frame: the stop is answered
// after one send time-out (2 s) with event 4 naming the failed command,
// then 6; the commands that follow do not wait a second time-out.
TEST(TandrelTpx2DevAcq, StopOnAStalledCameraCostsOneSendTimeOut)
{
    Tpx2DevRig rig;
    startLongFrame(rig);
    if (HasFatalFailure())
        return;
    rig.board.setWriteStall(true);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 30000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 2.0 + 1.5 * TEST_SLOWDOWN); // two time-outs (4 s) before
    EXPECT_EQ((Events{{7, 1}, {7, 0}, {4, 0}, {6, 0}}), eventList(rig.host.devEvents()));
    // the status read or the abort, whichever met the stalled link first
    EXPECT_TRUE(rig.host.devLog().contains("Reading the acquisition status failed") ||
                rig.host.devLog().contains("Cannot abort the acquisition"));
    // the camera takes commands again: the next series runs
    rig.board.setWriteStall(false);
    rig.board.setTimeScale(0.001);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
}

// The host closes the device from its callback at the first event of one
// kind (the camera turning idle, a frame, the series' end): the close
// returns, nothing but one end event follows, and the camera opens again.
TEST(TandrelTpx2DevAcq, ClosingFromEachEventOfASeries)
{
    for (u32 at : {7u, 1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "close at event " << at);
        Tpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        std::atomic<int> closed{-1};
        std::atomic<size_t> mark{0};
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id == at && (id != 7 || arg == 0) && closed.load() == -1) {
                closed = -2;
                mark = rig.host.devEvents().count();
                closed = rig.dev->closeDevice();
            }
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.5));
        for (int i = 0; i < 2000 && (closed.load() < 0 || rig.dev->acquiring()); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, closed.load());
        ASSERT_FALSE(rig.dev->acquiring());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<RecordedEvent> all = rig.host.devEvents().events();
        std::vector<u32> after;
        for (size_t k = mark.load(); k < all.size(); k++)
            after.push_back(all[k].id);
        EXPECT_LE(after.size(), 1u) << ::testing::PrintToString(after);
        for (u32 id : after)
            EXPECT_TRUE(id == 2 || id == 6) << id;
        // closed from the run's callback: released right after its last step
        for (int i = 0; i < 4000 && rig.dev->isConnected(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(rig.dev->isConnected());
        // the same camera opens again in a new device
        rig.host.devEvents().setHook(nullptr);
        ASSERT_EQ(0, rig.init());
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ(2u, rig.host.devEvents().count(1));
    }
}

// Two host threads close the camera during a series, and again after it:
// every close returns, the camera is released once, the end event comes
// once, and the same camera opens again.
TEST(TandrelTpx2DevAcq, ClosedByTwoThreadsAtOnce)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, 60000));
    for (int round = 0; round < 2; round++) {
        std::thread a([&] { EXPECT_EQ(0, rig.dev->closeDevice()); });
        std::thread b([&] { EXPECT_EQ(0, rig.dev->closeDevice()); });
        a.join();
        b.join();
        EXPECT_FALSE(rig.dev->acquiring());
        EXPECT_FALSE(rig.dev->isConnected());
    }
    EXPECT_EQ(1u, rig.host.devEvents().count(6) + rig.host.devEvents().count(2));
    ASSERT_EQ(0, rig.init());
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(2u, rig.host.devEvents().count(1));
}
