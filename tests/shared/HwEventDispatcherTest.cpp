// ctest-labels: threaded
// Event dispatchers: synchronous delivery, the single pending slot, the
// ordered queue, stopping with and without dropping, and stops issued from
// inside callbacks.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/HwEventDispatcher.h"
#include "devices/HwMultiEventDispatcher.h"

namespace {

// Records every callback; a callback may be made to block on a gate.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<unsigned, long>> events;
    std::vector<std::string> threadNames;
    std::vector<bool> onCaller;
    std::thread::id caller = std::this_thread::get_id();
    // Called inside the callback, before recording.
    std::function<void(unsigned, long)> hook;

    static void func(unsigned int id, long arg, void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        if (self->hook)
            self->hook(id, arg);
        std::lock_guard<std::mutex> lock(self->m);
        self->events.emplace_back(id, arg);
        self->threadNames.push_back(getCurrentThreadName());
        self->onCaller.push_back(std::this_thread::get_id() == self->caller);
        self->cv.notify_all();
    }
    bool waitFor(size_t n, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
    }
    std::vector<std::pair<unsigned, long>> snapshot()
    {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
};

// One-shot gate between threads.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    }
};

using Events = std::vector<std::pair<unsigned, long>>;

TEST(HwEventDispatcherTest, SynchronousDeliveryRunsInTheCallerWithOrWithoutThread)
{
    HwEventDispatcher d;
    d.setEvent(1, 5, false); // no callback: nothing happens
    Recorder r;
    d.setFunc(&Recorder::func, &r);
    d.setEvent(2, -7, false);
    ASSERT_EQ(1u, r.events.size());
    EXPECT_EQ(std::make_pair(2u, -7L), r.events[0]);
    EXPECT_TRUE(r.onCaller[0]);

    ASSERT_TRUE(d.startThread());
    d.setEvent(7, 1, false);
    EXPECT_EQ(2u, r.snapshot().size()); // delivered before setEvent returned
    d.stopThreadAndWait();
    d.setFunc(nullptr, nullptr);
    d.setEvent(3, 0, false);
    EXPECT_EQ(2u, r.snapshot().size());
}

TEST(HwEventDispatcherTest, AsynchronousEventsComeFromTheNamedThread)
{
    Recorder r;
    HwEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    d.stopThreadAndWait(); // never started: returns at once
    EXPECT_FALSE(d.isThreadRunning());
    ASSERT_TRUE(d.startThread());
    EXPECT_TRUE(d.isThreadRunning());
    EXPECT_TRUE(d.startThread()); // a second start keeps the one thread
    d.setEvent(3, 42, true);
    ASSERT_TRUE(r.waitFor(1));
    d.stopThreadAndWait();
    EXPECT_FALSE(d.isThreadRunning());
    EXPECT_EQ((Events{{3, 42}}), r.snapshot());
    EXPECT_EQ("hwe_dispatch", r.threadNames[0]);
    EXPECT_FALSE(r.onCaller[0]);

    // Restart after a stop works; an event queued while stopped is not delivered.
    d.setEvent(9, 9, true);
    ASSERT_TRUE(d.startThread());
    d.setEvent(4, 1, true);
    ASSERT_TRUE(r.waitFor(2));
    d.stopThreadAndWait();
    EXPECT_EQ((Events{{3, 42}, {4, 1}}), r.snapshot());
}

TEST(HwEventDispatcherTest, PendingSlotKeepsOnlyTheLatestEvent)
{
    Recorder r;
    HwEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    // While the thread delivers event 1 (under the dispatcher lock) two more
    // events are stored: the thread then delivers only the last one.
    r.hook = [&](unsigned id, long) {
        if (id == 1) {
            d.setEvent(10, 1, true);
            d.setEvent(11, 2, true);
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(1, 0, true);
    ASSERT_TRUE(r.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.stopThreadAndWait();
    EXPECT_EQ((Events{{1, 0}, {11, 2}}), r.snapshot());
}

TEST(HwEventDispatcherTest, ManyProducersNeverOverlapCallbacks)
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> calls{0};
    struct Ctx {
        std::atomic<int>* inside;
        std::atomic<bool>* overlap;
        std::atomic<int>* calls;
    } ctx{&inside, &overlap, &calls};
    auto func = [](unsigned, long, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (c->inside->fetch_add(1) != 0)
            c->overlap->store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        c->inside->fetch_sub(1);
        c->calls->fetch_add(1);
    };
    HwEventDispatcher d;
    d.setFunc(func, &ctx);
    ASSERT_TRUE(d.startThread());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&d, t] {
            for (int i = 0; i < 200; ++i)
                d.setEvent(1, i, (i + t) % 3 != 0);
        });
    for (auto& p : producers)
        p.join();
    d.stopThreadAndWait();
    EXPECT_FALSE(overlap.load());
    EXPECT_GE(calls.load(), 4 * 66); // every synchronous event at least
}

TEST(HwEventDispatcherTest, StopFromACallbackOnTheDispatchThreadDoesNotHang)
{
    Recorder r;
    HwEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    r.hook = [&](unsigned id, long) {
        if (id == 6)
            d.stopThreadAndWait();
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(6, 0, true);
    ASSERT_TRUE(r.waitFor(1));
    d.stopThreadAndWait(); // now waits for the thread's real end
    EXPECT_FALSE(d.isThreadRunning());
    EXPECT_EQ("hwe_dispatch", r.threadNames[0]);
}

TEST(HwEventDispatcherTest, StopFromASynchronousCallbackWhileTheThreadWaitsForTheLock)
{
    Recorder r;
    HwEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    r.hook = [&](unsigned id, long) {
        if (id == 2) {
            d.setEvent(3, 0, true); // wakes the thread, which then needs the lock we hold
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            d.stopThreadAndWait();
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(2, 0, false);
    EXPECT_FALSE(d.isThreadRunning());
}

TEST(HwEventDispatcherTest, DestructorEndsARunningThread)
{
    Recorder r;
    {
        HwEventDispatcher d;
        d.setFunc(&Recorder::func, &r);
        ASSERT_TRUE(d.startThread());
        d.setEvent(1, 1, true);
    }
    {
        HwMultiEventDispatcher m;
        m.setFunc(&Recorder::func, &r);
        ASSERT_TRUE(m.startThread());
        for (int i = 0; i < 100; ++i)
            m.setEvent(2, i, true);
    }
    SUCCEED();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves no address space for a new thread's stack, then tries to start the
// dispatcher: exit code 0 when it reported the failure and returned.
[[noreturn]] void startWithoutAddressSpace()
{
    HwEventDispatcher d;
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_AS, &rl);
    bool started = d.startThread();
    _exit(started || d.isThreadRunning() ? 1 : 0);
}

TEST(HwEventDispatcherDeathTest, StartThreadReturnsWhenNoThreadCanBeCreated)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(startWithoutAddressSpace(), ::testing::ExitedWithCode(0), "");
}
#endif

// ---------------------------------------------------------------- multi

TEST(HwMultiEventDispatcherTest, DeliversEveryQueuedEventInOrder)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    ASSERT_TRUE(d.startThread());
    Events expected;
    for (long i = 0; i < 500; ++i) {
        d.setEvent(3, i, true);
        expected.emplace_back(3, i);
    }
    ASSERT_TRUE(r.waitFor(500));
    d.stopThreadAndWait();
    EXPECT_EQ(expected, r.snapshot());
    EXPECT_EQ("hwe_dispatch", r.threadNames.back());
}

TEST(HwMultiEventDispatcherTest, StopWithoutDropDeliversTheWholeQueue)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    Gate gate;
    r.hook = [&](unsigned id, long) {
        if (id == 100)
            gate.pass();
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(100, 0, true); // keeps the thread busy while five more are queued
    while (d.queuedCount() != 0)
        std::this_thread::yield();
    for (long i = 1; i <= 5; ++i)
        d.setEvent(1, i, true);
    std::thread stopper([&] { d.stopThreadAndWait(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
    stopper.join();
    EXPECT_EQ((Events{{100, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}), r.snapshot());
    EXPECT_FALSE(d.isThreadRunning());
}

TEST(HwMultiEventDispatcherTest, StopWithDropEndsAfterTheCallbackInProgress)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    Gate first, second;
    std::atomic<bool> inSecond{false};
    r.hook = [&](unsigned id, long arg) {
        if (id == 100)
            first.pass();
        if (id == 1 && arg == 1) {
            inSecond.store(true);
            second.pass();
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(100, 0, true);
    while (d.queuedCount() != 0)
        std::this_thread::yield();
    for (long i = 1; i <= 5; ++i)
        d.setEvent(1, i, true);
    first.release(); // the thread now takes the batch of five and blocks in its first callback
    while (!inSecond.load())
        std::this_thread::yield();
    std::thread stopper([&] { d.stopThreadAndWait(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second.release();
    stopper.join();
    EXPECT_EQ((Events{{100, 0}, {1, 1}}), r.snapshot());
    EXPECT_FALSE(d.isThreadRunning());
}

TEST(HwMultiEventDispatcherTest, EventsQueuedBeforeStartComeWithTheNextOne)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    d.setEvent(1, 1, true);
    d.setEvent(1, 2, true);
    ASSERT_TRUE(d.startThread());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(r.snapshot().empty());
    d.setEvent(1, 3, true);
    ASSERT_TRUE(r.waitFor(3));
    d.stopThreadAndWait();
    EXPECT_EQ((Events{{1, 1}, {1, 2}, {1, 3}}), r.snapshot());
}

TEST(HwMultiEventDispatcherTest, PlainStopKeepsTheQueue)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    Gate gate;
    r.hook = [&](unsigned id, long) {
        if (id == 100)
            gate.pass();
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(100, 0, true);
    while (d.queuedCount() != 0)
        std::this_thread::yield();
    d.setEvent(1, 1, true);
    d.setEvent(1, 2, true);
    d.stopThread();
    gate.release();
    while (d.isThreadRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ((Events{{100, 0}}), r.snapshot());
    EXPECT_EQ(2u, d.queuedCount());
    d.stopThreadAndWait(); // not running: returns at once
}

TEST(HwMultiEventDispatcherTest, SynchronousEventsDoNotOverlapQueuedOnes)
{
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> calls{0};
    struct Ctx {
        std::atomic<int>* inside;
        std::atomic<bool>* overlap;
        std::atomic<int>* calls;
    } ctx{&inside, &overlap, &calls};
    auto func = [](unsigned, long, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (c->inside->fetch_add(1) != 0)
            c->overlap->store(true);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        c->inside->fetch_sub(1);
        c->calls->fetch_add(1);
    };
    HwMultiEventDispatcher d;
    d.setFunc(func, &ctx);
    ASSERT_TRUE(d.startThread());
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&d, t] {
            for (int i = 0; i < 200; ++i)
                d.setEvent(1, i, (i + t) % 2 != 0);
        });
    for (auto& p : producers)
        p.join();
    d.stopThreadAndWait(false);
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(800, calls.load()); // nothing lost
}

TEST(HwMultiEventDispatcherTest, StopFromInsideCallbacksDoesNotHang)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    // From a queued callback on the dispatch thread.
    r.hook = [&](unsigned id, long) {
        if (id == 6) {
            d.setEvent(7, 0, true);
            d.stopThreadAndWait(false);
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(6, 0, true);
    ASSERT_TRUE(r.waitFor(2));
    while (d.isThreadRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ((Events{{6, 0}, {7, 0}}), r.snapshot()); // the queue was still delivered

    // From a synchronous callback in another thread.
    r.hook = [&](unsigned id, long) {
        if (id == 8) {
            d.setEvent(9, 0, true);
            d.stopThreadAndWait(false);
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(8, 0, false);
    ASSERT_TRUE(r.waitFor(4));
    d.stopThreadAndWait(false);
    EXPECT_EQ((Events{{6, 0}, {7, 0}, {8, 0}, {9, 0}}), r.snapshot());
    EXPECT_FALSE(d.isThreadRunning());
}

TEST(HwMultiEventDispatcherTest, QueuedCallbackMayQueueWhileASynchronousEventWaits)
{
    Recorder r;
    HwMultiEventDispatcher d;
    d.setFunc(&Recorder::func, &r);
    Gate gate;
    std::atomic<bool> inFirst{false};
    r.hook = [&](unsigned id, long) {
        if (id == 1) {
            inFirst.store(true);
            gate.pass();
            d.setEvent(2, 0, true); // while another thread waits to deliver synchronously
        }
    };
    ASSERT_TRUE(d.startThread());
    d.setEvent(1, 0, true);
    while (!inFirst.load())
        std::this_thread::yield();
    std::thread sync([&] { d.setEvent(5, 0, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
    sync.join();
    ASSERT_TRUE(r.waitFor(3));
    d.stopThreadAndWait();
    auto events = r.snapshot();
    EXPECT_EQ(std::make_pair(1u, 0L), events[0]);
    EXPECT_EQ(3u, events.size());
}

// Marks a dispatch thread from its callback; the mark's destructor runs as
// the thread exits, after it has left the dispatcher's code, and takes its
// time, so that an owner that does not wait for the real end sees it missing.
std::atomic<int> threadsMarked{0};
std::atomic<int> threadsExited{0};
struct ExitMark {
    bool armed = false;
    ~ExitMark()
    {
        if (!armed)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        threadsExited++;
    }
};
thread_local ExitMark exitMark;

void markThisThread()
{
    if (!exitMark.armed) {
        exitMark.armed = true;
        threadsMarked++;
    }
}

// Once a stop that waits, or the destructor, has returned, the dispatch
// thread has exited, not merely marked itself as ending: the owner may then
// unload the code it ran. Also after a stop asked from inside a callback,
// where the thread ends by itself and the next start or the destructor
// collects it.
template <typename D>
void checkNoThreadOutlivesItsDispatcher()
{
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        Recorder r;
        {
            D d;
            d.setFunc(&Recorder::func, &r);
            const bool fromCallback = round % 3 == 2;
            r.hook = [&d, fromCallback](unsigned, long) {
                markThisThread();
                if (fromCallback)
                    d.stopThreadAndWait();
            };
            ASSERT_TRUE(d.startThread());
            d.setEvent(3, round, true);
            ASSERT_TRUE(r.waitFor(1));
            if (round % 3 == 0) {
                d.stopThreadAndWait();
                EXPECT_EQ(threadsMarked.load(), threadsExited.load());
                ASSERT_TRUE(d.startThread()); // and once more for the destructor
                d.setEvent(4, round, true);
                ASSERT_TRUE(r.waitFor(2));
            }
        }
        EXPECT_EQ(threadsMarked.load(), threadsExited.load());
    }
}

TEST(HwEventDispatcherTest, NoThreadOutlivesStopOrDestructor)
{
    checkNoThreadOutlivesItsDispatcher<HwEventDispatcher>();
}

TEST(HwMultiEventDispatcherTest, NoThreadOutlivesStopOrDestructor)
{
    checkNoThreadOutlivesItsDispatcher<HwMultiEventDispatcher>();
}

// A host may delete a device from its event callback, and with it the
// device's dispatcher: the delivery that called the callback touches nothing
// of the dispatcher afterwards, a synchronous one in the raising thread
// (also a nested one, raised from a callback) as well as a queued one on the
// dispatch thread, which then ends by itself.
template <typename D>
void checkDeletedFromItsCallback()
{
    for (int how = 0; how < 3; how++) {
        const bool queued = how == 2;
        const bool nested = how == 1;
        SCOPED_TRACE(queued ? "queued" : nested ? "nested synchronous" : "synchronous");
        const int exitedBefore = threadsExited.load();
        Recorder r;
        auto* d = new D;
        d->setFunc(&Recorder::func, &r);
        std::atomic<bool> deleted{false};
        Gate raised; // the raising thread has left the dispatcher (as a device's run has before it goes)
        r.hook = [&](unsigned event, long) {
            if (queued) {
                markThisThread();
                raised.pass();
            }
            if (event == 1) {
                d->setEvent(2, 0, false); // raised from inside a callback
            } else if (event == 2 || event == 3) {
                delete d;
                deleted = true;
            }
        };
        ASSERT_TRUE(d->startThread());
        if (queued) {
            d->setEvent(3, 0, true);
            raised.release();
        } else
            d->setEvent(nested ? 1 : 2, 0, false);
        ASSERT_TRUE(r.waitFor(1));
        EXPECT_TRUE(deleted.load());
        if (queued) {
            // the dispatch thread, let go by the destructor, ends by itself
            while (threadsExited.load() == exitedBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

TEST(HwEventDispatcherTest, DeletedFromItsOwnCallback)
{
    checkDeletedFromItsCallback<HwEventDispatcher>();
}

TEST(HwMultiEventDispatcherTest, DeletedFromItsOwnCallback)
{
    checkDeletedFromItsCallback<HwMultiEventDispatcher>();
}

// A producer that waits for the last event's delivery before raising the next
// loses none to the single slot, even when the callback is slow; the wait
// gives up while a callback blocks, and returns at once without a thread.
TEST(HwEventDispatcherTest, WaitUntilDeliveredKeepsEveryEventOfTheSingleSlot)
{
    HwEventDispatcher d;
    EXPECT_TRUE(d.waitUntilDelivered(0));
    Recorder r;
    r.hook = [](unsigned, long arg) {
        if (arg % 3 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    d.setFunc(&Recorder::func, &r);
    ASSERT_TRUE(d.startThread());
    Events want;
    for (long i = 0; i < 30; i++) {
        ASSERT_TRUE(d.waitUntilDelivered(5000));
        d.setEvent(1, i, true);
        want.emplace_back(1, i);
    }
    ASSERT_TRUE(d.waitUntilDelivered(5000));
    EXPECT_EQ(want, r.snapshot());

    Gate gate;
    r.hook = [&](unsigned, long) { gate.pass(); };
    d.setEvent(2, 0, true);
    EXPECT_FALSE(d.waitUntilDelivered(50));
    gate.release();
    EXPECT_TRUE(d.waitUntilDelivered(5000));
    d.stopThreadAndWait();
    EXPECT_TRUE(d.waitUntilDelivered(0));
}

} // namespace
