// ctest-labels: threaded
// The Brastel tile, row and Medipix3 device with a host that calls back in:
// a close from the event callback at each event the run raises, ADC reads
// from another thread beside a frame series, and a stop on a board that
// stops taking writes in the middle of a series, and one from another
// thread while the start prepares the board; a start with a time the timer
// cannot take, and a bias that is no number; a log callback that reads the
// ADC.
#include "BadValueCheck.h"
#include "mpx3/Mpx3Rig.h"
#include "row/RowRig.h"
#include "tile/TileRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The events of a run, without the busy events (7).
std::vector<u32> runEvents(const EventRecorder& events)
{
    std::vector<u32> out;
    for (u32 id : events.ids())
        if (id != 7)
            out.push_back(id);
    return out;
}

// The host's handler of event 1 reads the frame: the tile, the row and a
// Medipix3 burst take the next frame only once it has.
template <class Dev>
void readFrame(Dev* dev)
{
    std::vector<u16> m(size_t(dev->chipCount()) * 65536);
    dev->readMatrix(m.data(), m.size(), true);
}
void readFrame(HwBrastel::Mpx3Dev* dev)
{
    std::vector<u32> m(size_t(dev->chipCount()) * 65536);
    dev->readMatrix(m.data(), m.size(), true);
}

template <class Rig>
void readFrames(Rig& rig)
{
    rig.host.devEvents().setHook([&rig](u32 id, long) {
        if (id == 1)
            readFrame(rig.dev);
    });
}

template <class Rig>
class BrastelCallIn : public ::testing::Test {};

using Rigs = ::testing::Types<TileRig, RowRig, Mpx3Rig>;
TYPED_TEST_SUITE(BrastelCallIn, Rigs);

// closeDevice from the event callback: at event 1 of a series (queued for
// the dispatcher's thread), at the event of a single frame (raised on the
// run's thread), at the end event 2, and at 6 after a stop. The close
// returns, nothing but the end event follows it, and the board opens again.
TYPED_TEST(BrastelCallIn, CloseFromTheEventCallback)
{
    struct Case {
        const char* what;
        u32 at;
        u32 frames;
        bool stop;
    } cases[] = {
        {"event 1 of a series", 1, 20, false},
        {"event 1 of one frame", 1, 1, false},
        {"event 2", 2, 2, false},
        {"event 6", 6, 100000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = std::make_unique<TypeParam>();
        ASSERT_EQ(0, rig->init()) << rig->dev->lastError();
        std::atomic<int> closed{1};
        std::atomic<bool> returned{false};
        std::atomic<size_t> before{0};
        TypeParam* r = rig.get();
        rig->host.devEvents().setHook([&, r](u32 id, long) {
            if (id != c.at || before.load() != 0) {
                if (id == 1 && before.load() == 0)
                    readFrame(r->dev);
                return;
            }
            before = rig->host.devEvents().count();
            closed = rig->dev->closeDevice();
            returned = true;
        });
        ASSERT_EQ(0, rig->dev->startAcquisition(c.frames, 0.01)) << rig->dev->lastError();
        if (c.stop) {
            ASSERT_TRUE(rig->host.devEvents().waitFor(1, 60000));
            EXPECT_EQ(0, rig->dev->stopAcquisition());
        }
        auto t0 = Clock::now();
        while (!returned && secondsSince(t0) < 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!returned) {
            ADD_FAILURE() << "closeDevice from the callback did not return";
            rig.release(); // its threads wait for each other: left behind
            return;
        }
        EXPECT_EQ(0, closed.load());
        // the end event, if it had not come yet, comes; then nothing more
        for (auto t1 = Clock::now(); secondsSince(t1) < 30;) {
            if (rig->host.devEvents().count(2) + rig->host.devEvents().count(6) > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<u32> ids = rig->host.devEvents().ids();
        ASSERT_LE(before.load(), ids.size());
        std::vector<u32> after(ids.begin() + static_cast<std::ptrdiff_t>(before.load()), ids.end());
        if (c.at == 2 || c.at == 6) {
            EXPECT_EQ(std::vector<u32>{}, after);
        } else {
            ASSERT_EQ(1u, after.size()) << "events after the close: " << ::testing::PrintToString(after);
            EXPECT_TRUE(after[0] == 2 || after[0] == 6) << after[0];
        }
        EXPECT_FALSE(rig->boards.isOpen(rig->board));
        rig->host.devEvents().setHook(nullptr);
        rig->dev->destroy();
        rig->dev = nullptr;
        // the board opens again
        ASSERT_EQ(0, rig->init()) << rig->dev->lastError();
    }
}

// ADC reads from another thread while a series runs: each gives the value
// read before the run or is refused (-1019, "Cannot read the ADC: an
// acquisition is running"); every frame still comes.
TYPED_TEST(BrastelCallIn, AdcReadsBesideAFrameSeries)
{
    TypeParam rig;
    rig.board.setAdcCode(0, 0x723);
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    const double before = rig.dev->adcValue(0);
    ASSERT_LT(0.1, before);
    readFrames(rig);
    const u32 frames = 30;
    ASSERT_EQ(0, rig.dev->startAcquisition(frames, 0.05)) << rig.dev->lastError();
    int refused = 0, read = 0;
    while (rig.host.devEvents().count(2) + rig.host.devEvents().count(6) == 0) {
        const double v = rig.dev->adcValue(0);
        if (v == -1019.0) {
            EXPECT_STREQ("Cannot read the ADC: an acquisition is running", rig.dev->lastError());
            refused++;
        } else {
            EXPECT_DOUBLE_EQ(before, v);
            read++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(frames, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
    EXPECT_LT(0, read + refused);
    EXPECT_DOUBLE_EQ(before, rig.dev->adcValue(0));
}

// A board that stops taking writes during a series; the stop comes half a
// second later. It is answered within the link's write time-out (2 s: the
// board's stop command, when the run has ended meanwhile, waits for it) and
// a margin wide enough for a loaded machine, and the end event within the
// run's last write and the stop's. The stop cuts the writes the board does
// not take, but the board's failure is not hidden by it: the frames, then
// event 4 with a text that names the failure (not one left from before),
// then 6.
TYPED_TEST(BrastelCallIn, StopOnABoardThatStopsTakingWrites)
{
    TypeParam rig;
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    std::string failure = "(no event 4)";
    rig.host.devEvents().setHook([&rig, &failure](u32 id, long) {
        if (id == 1)
            readFrame(rig.dev);
        if (id == 4)
            failure = rig.dev->lastError();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.01)) << rig.dev->lastError();
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, 60000, 2));
    const std::string before = rig.dev->lastError();
    rig.board.setWriteStall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double linkTimeout = 2.0, margin = 6.0;
    auto t0 = Clock::now();
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    EXPECT_GT(linkTimeout + margin, secondsSince(t0)) << "the stop was answered late";
    bool ended = rig.host.devEvents().waitFor(6, 60000) || rig.host.devEvents().count(2) > 0;
    EXPECT_TRUE(ended);
    EXPECT_GT(2 * linkTimeout + margin, secondsSince(t0)) << "the end came late";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<u32> ids = runEvents(rig.host.devEvents());
    ASSERT_LE(3u, ids.size()) << ::testing::PrintToString(ids);
    EXPECT_EQ(6u, ids.back());
    EXPECT_EQ(4u, ids[ids.size() - 2]) << ::testing::PrintToString(ids);
    for (size_t k = 0; k + 2 < ids.size(); k++)
        EXPECT_EQ(1u, ids[k]) << k;
    EXPECT_NE("", failure);
    EXPECT_NE(before, failure);
    rig.board.setWriteStall(false);
    rig.host.devEvents().setHook(nullptr);
}

// The preparation's first write waits on a board that takes none; a stop
// from another thread then, before the start has returned, ends the run
// before any exposure (or the preparation fails and the start says so):
// the series of long frames never runs.
TYPED_TEST(BrastelCallIn, StopWhileTheStartPreparesTheBoardEndsTheRun)
{
    TypeParam rig;
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    rig.board.setWriteStall(true);
    int rc = -100;
    std::thread starter([&] { rc = rig.dev->startAcquisition(1000, 1.0); });
    for (int n = 0; n < 60000 && !rig.dev->acquiring(); n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    rig.board.setWriteStall(false);
    starter.join();
    if (rc == 0) {
        EXPECT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    }
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.board.exposures());
    rig.dev->closeDevice();
}

TYPED_TEST(BrastelCallIn, TimesAndBiasesNoBoardTakesAreRefused)
{
    TypeParam rig;
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    readFrames(rig);
    expectBadBiasRefused(rig.dev);
    expectBadTimesRefused(rig.dev, rig.host.devEvents());
}

// The host's log callback reads the ADC, on the thread that logged and on a
// thread of its own that the callback waits for (a host that hands its log
// to its user-interface thread), while a series runs and the run logs under
// its locks. Another host thread's refused calls log. Every call returns:
// the log callback is never called with a lock of the device held.
struct AdcReadingLog {
    rv::IHwDevMpx* dev = nullptr;
    bool handOff = false;
    std::atomic<int> reads{0};

    static void callback(u32, const char*, void* user)
    {
        static thread_local bool inside = false; // the read's own refusal logs too
        auto* self = static_cast<AdcReadingLog*>(user);
        if (inside)
            return;
        inside = true;
        if (self->handOff)
            std::async(std::launch::async, [self] { return self->dev->adcValue(0); }).wait();
        else
            self->dev->adcValue(0);
        self->reads++;
        inside = false;
    }
};

TYPED_TEST(BrastelCallIn, LogCallbackThatReadsTheAdc)
{
    for (bool handOff : {false, true}) {
        SCOPED_TRACE(handOff ? "read on another host thread" : "read in the callback");
        TypeParam rig;
        ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
        readFrames(rig);
        AdcReadingLog log;
        log.dev = rig.dev;
        log.handOff = handOff;
        rig.dev->setLogMsgFunc(&AdcReadingLog::callback, &log);
        ASSERT_EQ(0, rig.dev->startAcquisition(40, 0.01)) << rig.dev->lastError();
        auto calls = std::async(std::launch::async, [&rig] {
            do {
                rig.dev->setBias(std::nan("")); // refused: logged
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } while (rig.host.devEvents().count(2) + rig.host.devEvents().count(6) == 0);
        });
        // a lock taken in two orders hangs both threads for good: no test
        // can go on (nor end) after that
        if (calls.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "the log callback's ADC read and the run hang\n");
            std::_Exit(1);
        }
        EXPECT_LT(0, log.reads.load());
        EXPECT_EQ(40u, rig.host.devEvents().count(1));
        rig.dev->setLogMsgFunc(nullptr, nullptr);
    }
}

} // namespace
