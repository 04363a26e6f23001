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
#include "devices/HwMultiEventDispatcher.h"
#include "runtime/Event.h"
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
    ThreadSyncObject devLock{ThreadSyncObject::DEVICE_LOCK};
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

// An event raised just before a close, whose delivery waited for another
// thread's callback that closed the run, is dropped: the host hears nothing
// but the end after its close.
TEST(HwAcqRun, AnEventTheCloseOvertookIsNotDelivered)
{
    RunRig rig;
    std::atomic<bool> raising{false};
    std::thread other;
    rig.events.hook = [&](unsigned event) {
        if (event != 1)
            return;
        // the other thread's event waits for this callback (the dispatcher lock)
        other = std::thread([&] {
            raising = true;
            rig.run.raise(7, 1);
        });
        while (!raising)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.run.close();
    };
    std::thread first([&] { rig.run.raise(1, 0); });
    first.join();
    other.join();
    EXPECT_EQ(std::vector<unsigned>{1}, rig.events.snapshot());
    EXPECT_TRUE(rig.run.raise(2, 0));
    EXPECT_EQ((std::vector<unsigned>{1, 2}), rig.events.snapshot());
}

// A further dispatcher of the run's events (a frame queue of its own)
// delivers only end events once the run is closed, as the run's own one
// does: frames queued before a close from its own callback are dropped.
TEST(HwAcqRun, ARegisteredDispatcherDeliversOnlyTheEndOnceClosed)
{
    RunRig rig;
    HwMultiEventDispatcher queue;
    rig.run.addDispatcher(&queue);
    RunEvents got;
    got.hook = [&](unsigned event) {
        if (event == 1)
            rig.run.close(); // on the queue's thread: one of the run's own, returns at once
    };
    queue.setFunc(&RunEvents::func, &got);
    ASSERT_TRUE(queue.startThread());
    for (long frame = 0; frame < 5; ++frame)
        queue.setEvent(1, frame, true);
    queue.setEvent(6, 0, true);
    queue.stopThreadAndWait(false); // after the whole queue
    rig.run.removeDispatcher(&queue);
    EXPECT_EQ((std::vector<unsigned>{1, 6}), got.snapshot());
}

// A stream's hit event raised without waiting for the host: queued while
// the run is open, dropped (false, nothing delivered) once it is closed.
TEST(HwAcqRun, ATriedEventIsDroppedOnceClosed)
{
    RunRig rig;
    ASSERT_TRUE(rig.dispatcher.startThread());
    ASSERT_TRUE(rig.run.tryRaise(3, 0));
    ASSERT_TRUE(rig.events.waitFor(1));
    rig.run.close();
    EXPECT_FALSE(rig.run.tryRaise(3, 0));
    EXPECT_TRUE(rig.run.raise(6, 0, true));
    ASSERT_TRUE(rig.events.waitFor(2));
    EXPECT_EQ((std::vector<unsigned>{3, 6}), rig.events.snapshot());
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

// A start that prepares before its run starts: a stop asked since its mark
// (the host's stopAcquisition has returned) stops the run it begins; a stop
// of the run before, asked before the mark, does not.
TEST(HwAcqRun, AStopWhileAStartPreparesIsTheRunsItBegins)
{
    RunRig rig;
    struct Case {
        bool stopBeforeMark;
        bool stopAfterMark;
        bool runStopped;
    };
    for (const Case& c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, true},
                          Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "before " << c.stopBeforeMark << ", after " << c.stopAfterMark);
        if (c.stopBeforeMark)
            rig.run.requestStop();
        const uint64_t mark = rig.run.stopMark();
        if (c.stopAfterMark)
            rig.run.requestStop(); // while the start prepares the board
        std::atomic<bool> sawStop{false};
        ASSERT_TRUE(rig.run.start([&] { sawStop = rig.run.stopRequested(); }, mark));
        ASSERT_TRUE(rig.run.join());
        EXPECT_EQ(c.runStopped, sawStop.load());
        EXPECT_EQ(c.runStopped, rig.run.stopRequested()); // a later stop would set it again
    }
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

// Several host threads ending, joining and closing one run at once: each
// returns only once the run's body has returned, not only the one that
// happens to join the thread.
TEST(HwAcqRun, EveryThreadEndingTheRunWaitsForIt)
{
    RunRig rig;
    Event gate(false, true);
    std::atomic<bool> bodyReturned{false};
    ASSERT_TRUE(rig.run.start([&] {
        rig.run.sleepUnlessStopped(RV_INFINITE);
        gate.wait(); // the body goes on for a while after the stop
        bodyReturned = true;
    }));
    std::atomic<int> early{0};
    std::vector<std::thread> enders;
    for (int i = 0; i < 3; i++)
        enders.emplace_back([&, i] {
            if (i == 0)
                rig.run.end();
            else if (i == 1)
                rig.run.close();
            else {
                rig.run.requestStop();
                rig.run.join();
            }
            if (!bodyReturned)
                early++;
        });
    // the enders meet the run still going; one that does not wait returns now
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.set();
    for (std::thread& t : enders)
        t.join();
    EXPECT_EQ(0, early.load());
    EXPECT_FALSE(rig.run.running());
}

// closeRun from three host threads at once: the release runs once, after
// the body has returned, and every closer returns only after it; a reopen
// arms it for the next open.
TEST(HwAcqRun, CloseRunReleasesOnceAfterTheRun)
{
    RunRig rig;
    for (int open = 1; open <= 2; open++) {
        SCOPED_TRACE(open);
        std::atomic<bool> bodyReturned{false};
        std::atomic<int> released{0};
        std::atomic<bool> releasedBeforeBody{false};
        ASSERT_TRUE(rig.run.start([&] {
            rig.run.sleepUnlessStopped(RV_INFINITE);
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // still using the board
            bodyReturned = true;
        }));
        std::atomic<int> early{0};
        std::vector<std::thread> closers;
        for (int i = 0; i < 3; i++)
            closers.emplace_back([&] {
                rig.run.closeRun([&] {
                    if (!bodyReturned)
                        releasedBeforeBody = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a slow release
                    released++;
                });
                if (released != 1)
                    early++;
            });
        for (std::thread& t : closers)
            t.join();
        EXPECT_EQ(1, released.load());
        EXPECT_EQ(0, early.load());
        EXPECT_FALSE(releasedBeforeBody);
        // a later close of the same open releases nothing
        rig.run.closeRun([&] { released++; });
        EXPECT_EQ(1, released.load());
        rig.run.reopen();
    }
}

// A start on another thread while a close releases the board (its wait
// for the run over already) is refused: a run begun then would use what the
// release deletes. After the reopen, starts are taken again.
TEST(HwAcqRun, AStartBesideACloseThatReleasesIsRefused)
{
    RunRig rig;
    std::mutex m;
    std::condition_variable cv;
    bool releasing = false, startTried = false;
    std::atomic<bool> bodyRan{false};
    std::thread closer([&] {
        rig.run.closeRun([&] {
            std::unique_lock<std::mutex> lk(m);
            releasing = true;
            cv.notify_all();
            cv.wait(lk, [&] { return startTried; }); // the board is still being let go
        });
    });
    bool started;
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return releasing; });
    }
    started = rig.run.start([&] { bodyRan = true; });
    const std::string why = rig.run.startFailure();
    {
        std::lock_guard<std::mutex> lk(m);
        startTried = true;
        cv.notify_all();
    }
    closer.join();
    EXPECT_FALSE(started);
    EXPECT_EQ("Cannot start an acquisition: the device is being closed", why);
    rig.run.join();
    EXPECT_FALSE(bodyRan);
    rig.run.reopen();
    EXPECT_EQ("Cannot start the acquisition thread", std::string(rig.run.startFailure()));
    ASSERT_TRUE(rig.run.start([&] { bodyRan = true; }));
    rig.run.join();
    EXPECT_TRUE(bodyRan);
}

// A close from a callback of the run (on the run's thread, or on the
// dispatcher's thread) returns at once; the release runs once the body has
// returned, and a host thread closing at the same time returns only after
// that release.
TEST(HwAcqRun, CloseFromACallbackReleasesAfterTheBody)
{
    for (int where = 0; where < 2; where++) {
        SCOPED_TRACE(where);
        RunRig rig;
        const bool async = where == 1;
        if (async) {
            ASSERT_TRUE(rig.dispatcher.startThread());
        }
        std::atomic<bool> bodyReturned{false};
        std::atomic<bool> releasedBeforeBody{false};
        std::atomic<int> released{0};
        std::atomic<bool> hostReturnedEarly{false};
        std::thread host;
        std::atomic<bool> closedIt{false};
        rig.events.hook = [&](unsigned event) {
            if (event != 1 || closedIt.exchange(true))
                return;
            rig.run.closeRun([&] {
                if (!bodyReturned)
                    releasedBeforeBody = true;
                released++;
            });
            host = std::thread([&] {
                rig.run.closeRun([&] { released++; });
                if (released != 1)
                    hostReturnedEarly = true;
            });
        };
        ASSERT_TRUE(rig.run.start([&] {
            rig.run.raise(1, 0, async);
            while (!rig.run.sleepUnlessStopped(1)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // still using the board
            bodyReturned = true;
        }));
        ASSERT_TRUE(rig.events.waitFor(1));
        while (!closedIt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // the host thread is started inside the callback: wait for the callback
        rig.run.join();
        rig.dispatcher.stopThreadAndWait();
        host.join();
        EXPECT_EQ(1, released.load());
        EXPECT_FALSE(releasedBeforeBody);
        EXPECT_FALSE(hostReturnedEarly);
    }
}

// A host thread closes first and is already joining the run when the run's
// callback closes too: the callback's close returns at once (it cannot wait
// for the host's close, which waits for it), and the release runs once,
// after the body.
TEST(HwAcqRun, CloseFromACallbackWhileAHostCloseJoinsTheRun)
{
    RunRig rig;
    std::atomic<bool> inCallback{false};
    std::atomic<bool> hostClosing{false};
    std::atomic<bool> bodyReturned{false};
    std::atomic<bool> releasedBeforeBody{false};
    std::atomic<int> released{0};
    std::atomic<bool> callbackReturned{false};
    rig.events.hook = [&](unsigned event) {
        if (event != 1)
            return;
        inCallback = true;
        while (!hostClosing)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the host is joining by now
        rig.run.closeRun([&] { released++; });
        callbackReturned = true;
    };
    ASSERT_TRUE(rig.run.start([&] {
        rig.run.raise(1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // still using the board
        bodyReturned = true;
    }));
    std::thread host([&] {
        while (!inCallback)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hostClosing = true;
        rig.run.closeRun([&] {
            if (!bodyReturned)
                releasedBeforeBody = true;
            released++;
        });
    });
    host.join();
    EXPECT_TRUE(callbackReturned);
    EXPECT_EQ(1, released.load());
    EXPECT_FALSE(releasedBeforeBody);
}

// acquiring() drops before the end event, so that a start from the end
// callback, or from a host thread that saw the end event, is taken.
TEST(HwAcqRun, AStartFromTheEndCallbackOrRightAfterItIsAccepted)
{
    RunRig rig;
    std::atomic<int> runs{0};
    std::atomic<int> acquiringAtEnd{0};
    std::function<void()> body = [&] {
        runs++;
        rig.run.raise(1, 0);
        rig.run.raiseEnd(false);
    };
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    rig.events.hook = [&](unsigned event) {
        if (event != 2)
            return;
        if (rig.run.acquiring())
            acquiringAtEnd++;
        {
            std::lock_guard<std::mutex> lk(m);
            ends++;
        }
        cv.notify_all();
        if (runs < 50) {
            EXPECT_TRUE(rig.run.start(body)); // from the run's own thread
        }
    };
    ASSERT_TRUE(rig.run.start(body));
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return ends >= 50; }));
    }
    rig.run.join();
    EXPECT_EQ(50, runs.load());
    // from a host thread, right after each end event
    rig.events.hook = [&](unsigned event) {
        if (event == 2 && rig.run.acquiring())
            acquiringAtEnd++;
        if (event == 2) {
            std::lock_guard<std::mutex> lk(m);
            ends++;
            cv.notify_all();
        }
    };
    for (int i = 0; i < 50; i++) {
        int before;
        {
            std::lock_guard<std::mutex> lk(m);
            before = ends;
        }
        ASSERT_TRUE(rig.run.start(body));
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return ends > before; }));
        EXPECT_FALSE(rig.run.acquiring());
    }
    rig.run.join();
    EXPECT_EQ(100, runs.load());
    EXPECT_EQ(0, acquiringAtEnd.load());
}

// An end event raised as an event (2 or 6 through raise) ends the run for
// the host as raiseEnd does.
TEST(HwAcqRun, AnEndRaisedAsAnEventEndsTheRunForTheHost)
{
    for (unsigned end : {2u, 6u}) {
        RunRig rig;
        std::atomic<int> acquiringAtEnd{-1};
        rig.events.hook = [&](unsigned event) {
            if (event == end)
                acquiringAtEnd = rig.run.acquiring() ? 1 : 0;
        };
        ASSERT_TRUE(rig.run.start([&] { rig.run.raise(end, 0); }));
        rig.run.join();
        EXPECT_EQ(0, acquiringAtEnd.load()) << end;
    }
}

// Not only the run's own device lock: under any device's lock an event is a
// fault (its callback may call that other device).
TEST(HwAcqRun, AnEventUnderAnyDevicesLockIsAFault)
{
#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RunRig rig;
    ThreadSyncObject otherDevice(ThreadSyncObject::DEVICE_LOCK);
    EXPECT_DEATH(
        {
            otherDevice.lock();
            rig.run.raise(7, 0);
        },
        "device lock held");
    EXPECT_DEATH(
        {
            otherDevice.lock();
            rig.run.tryRaise(1, 0);
        },
        "device lock held");
#else
    GTEST_SKIP() << "assertions are off in this build";
#endif
}

// A start's claim is the run's state from the claim on: one claim at a time,
// given back by a failed preparation, and a claim from the end event's
// callback outlives the ended body (whose return would otherwise clear it).
TEST(HwAcqRun, AClaimIsTheRunsStateUntilItsRunEnds)
{
    RunRig rig;
    ASSERT_TRUE(rig.run.claim());
    EXPECT_TRUE(rig.run.acquiring());
    EXPECT_FALSE(rig.run.claim());
    rig.run.unclaim();
    EXPECT_FALSE(rig.run.acquiring());

    std::atomic<bool> claimedAtEnd{false};
    rig.events.hook = [&](unsigned event) {
        if (event == 2)
            claimedAtEnd = rig.run.claim();
    };
    ASSERT_TRUE(rig.run.claim());
    ASSERT_TRUE(rig.run.start([&] { rig.run.raiseEnd(false); }));
    rig.run.join();
    ASSERT_TRUE(claimedAtEnd.load());
    EXPECT_TRUE(rig.run.acquiring()); // the body has returned: the claim stays
    EXPECT_FALSE(rig.run.claim());
    rig.events.hook = nullptr;
    ASSERT_TRUE(rig.run.start([&] { rig.run.raiseEnd(false); }));
    rig.run.join();
    EXPECT_FALSE(rig.run.acquiring());
    EXPECT_TRUE(rig.run.claim());
    rig.run.unclaim();
}
