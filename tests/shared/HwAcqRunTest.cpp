// ctest-labels: threaded
// A device's run: ended and joined from the host's thread, from the run's
// own thread, from the dispatcher's thread and from a helper thread without
// waiting for itself; events after a close; waits that give up when the run
// ends; per-object copies of a text read by one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/HwAcqRun.h"
#include "runtime/ThreadTextCopy.h"

namespace {

struct RunEvents {
    std::mutex m;
    std::condition_variable cv;
    std::vector<unsigned> got;
    std::function<void(unsigned)> hook;
    static void func(unsigned int event, long, void* user)
    {
        auto* self = static_cast<RunEvents*>(user);
        if (self->hook)
            self->hook(event);
        std::lock_guard<std::mutex> lk(self->m);
        self->got.push_back(event);
        self->cv.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.size() >= n; });
    }
    std::vector<unsigned> snapshot()
    {
        std::lock_guard<std::mutex> lk(m);
        return got;
    }
};

struct RunRig {
    HwEventDispatcher dispatcher;
    ThreadSyncObject devLock;
    HwAcqRun run{dispatcher, devLock};
    RunEvents events;
    RunRig() { dispatcher.setFunc(&RunEvents::func, &events); }
    ~RunRig() { dispatcher.stopThreadAndWait(); }
    // A run raising frames (event 1) until stopped, then 6 (or 2 when it ran out).
    void startFrames(bool async, int frames = 1000000)
    {
        ASSERT_TRUE(run.start([this, async, frames] {
            for (int i = 0; i < frames; i++) {
                if (run.stopRequested()) {
                    run.raise(6, 0, async);
                    return;
                }
                run.raise(1, i, async);
                if (async)
                    run.waitDelivered();
                run.sleepUnlessStopped(1);
            }
            run.raise(2, 0, async);
        }));
    }
};

} // namespace

TEST(HwAcqRun, EndFromTheHostJoinsTheRun)
{
    RunRig rig;
    rig.startFrames(false);
    ASSERT_TRUE(rig.events.waitFor(3));
    EXPECT_TRUE(rig.run.end());
    EXPECT_FALSE(rig.run.running());
    const std::vector<unsigned> got = rig.events.snapshot();
    EXPECT_EQ(6u, got.back());
}

// A close from a callback, on the run's thread, the dispatcher's thread or a
// helper thread of the run, returns at once; no event but the end event
// follows it; the next end from the host (or the destructor) collects it.
TEST(HwAcqRun, CloseFromTheRunsOwnThreadsDoesNotWaitForItself)
{
    for (int where = 0; where < 3; where++) {
        SCOPED_TRACE(where);
        RunRig rig;
        const bool async = where == 1;
        if (async) {
            ASSERT_TRUE(rig.dispatcher.startThread());
        }
        std::atomic<bool> closedIt{false};
        std::thread helper;
        std::atomic<bool> helperReturned{false};
        rig.events.hook = [&](unsigned event) {
            if (event != 1 || closedIt.exchange(true))
                return;
            if (where < 2) {
                rig.run.close();
                return;
            }
            // a helper thread of the run closes it while this callback waits
            helper = std::thread([&] {
                rig.run.addOwnThread(getCurThreadId());
                rig.run.close();
                rig.run.removeOwnThread(getCurThreadId());
                helperReturned = true;
            });
            while (!helperReturned)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        rig.startFrames(async);
        ASSERT_TRUE(rig.events.waitFor(2)); // the frame, then the end event
        EXPECT_TRUE(rig.run.join());
        if (helper.joinable())
            helper.join();
        EXPECT_TRUE(rig.run.closed());
        EXPECT_EQ((std::vector<unsigned>{1, 6}), rig.events.snapshot());
    }
}

// RunEvents raised after a close are dropped but the first end event.
TEST(HwAcqRun, AfterACloseOnlyOneEndEventPasses)
{
    RunRig rig;
    rig.run.close();
    EXPECT_FALSE(rig.run.raise(1, 0));
    EXPECT_FALSE(rig.run.raise(4, -1));
    EXPECT_TRUE(rig.run.raise(2, 0));
    EXPECT_FALSE(rig.run.raise(6, 0));
    EXPECT_EQ(std::vector<unsigned>{2}, rig.events.snapshot());
    // a new run raises again
    ASSERT_TRUE(rig.run.start([&] { rig.run.raise(1, 0); }));
    rig.run.join();
    EXPECT_EQ((std::vector<unsigned>{2, 1}), rig.events.snapshot());
}

// A host that ends the run while holding a lock that its callback waits for:
// the run's wait for that delivery and its queued end event give up, so the
// end returns.
TEST(HwAcqRun, EndingGivesUpOnACallbackThatWaitsForTheHost)
{
    RunRig rig;
    ASSERT_TRUE(rig.dispatcher.startThread());
    std::mutex hostLock;
    std::atomic<bool> inCallback{false};
    rig.events.hook = [&](unsigned event) {
        if (event == 1) {
            inCallback = true;
            std::lock_guard<std::mutex> lk(hostLock); // the host holds it while it ends the run
        }
    };
    std::atomic<bool> delivered{true};
    {
        // the host holds its lock from before the run starts, so the
        // callback always meets it
        std::lock_guard<std::mutex> lk(hostLock);
        ASSERT_TRUE(rig.run.start([&] {
            rig.run.raise(1, 0, true);
            delivered = rig.run.waitDelivered();
            rig.run.raise(6, 0, true);
        }));
        while (!inCallback)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(rig.run.end());
    }
    EXPECT_FALSE(delivered);
}

TEST(HwAcqRun, StopWakesTheRunsSleepAndRunsTheHook)
{
    RunRig rig;
    std::atomic<int> hooks{0};
    rig.run.setStopHook([&] { hooks++; });
    std::atomic<bool> woke{false};
    ASSERT_TRUE(rig.run.start([&] { woke = rig.run.sleepUnlessStopped(RV_INFINITE); }));
    rig.run.requestStop();
    rig.run.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(1, hooks.load());
}

TEST(HwAcqRun, ARunRestartedFromItsOwnCallbackIsJoinedLater)
{
    RunRig rig;
    std::atomic<int> restarts{0};
    rig.events.hook = [&](unsigned event) {
        if (event == 2 && ++restarts < 3)
            rig.startFrames(false, 2); // from the ending run's own thread
    };
    rig.startFrames(false, 2);
    ASSERT_TRUE(rig.events.waitFor(9)); // three runs of 1, 1, 2
    EXPECT_TRUE(rig.run.join());
    EXPECT_FALSE(rig.run.running());
    EXPECT_EQ((std::vector<unsigned>{1, 1, 2, 1, 1, 2, 1, 1, 2}), rig.events.snapshot());
}

TEST(ThreadTextCopy, TwoObjectsReadInOneStatementKeepTheirTexts)
{
    ThreadTextCopy a, b;
    const char* ta = a.copy("first device");
    const char* tb = b.copy("second device");
    char line[64];
    std::snprintf(line, sizeof line, "%s / %s", ta, tb);
    EXPECT_STREQ("first device / second device", line);
}
