// ctest-labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/osdepend.h"

namespace {

// Holds a lock in another thread until released.
class Holder {
public:
    // Returns only once the other thread holds the lock, so a test can count on a busy lock right
    // away. The owner is stored before mLocked is set and is therefore valid by then. Locking and
    // unlocking both happen in the new thread, as the lock belongs to the thread that took it.
    explicit Holder(ThreadSyncObject* sync) {
        mThread = std::thread([this, sync] {
            sync->lock();
            mOwner = getCurThreadId();
            mLocked.set();
            mRelease.wait();
            sync->unlock();
        });
        mLocked.wait();
    }
    ~Holder() { release(); }
    void release() {
        // Makes a second call do nothing: a test may release early, and the destructor calls this
        // again.
        if (mThread.joinable()) {
            mRelease.set();
            mThread.join();
        }
    }
    uint64_t owner() const { return mOwner; }

private:
    Event mLocked, mRelease;
    std::atomic<uint64_t> mOwner{0};
    std::thread mThread;
};

double since(double start) { return getPrecTime() - start; }

}  // namespace

TEST(ThreadSyncObject, RecursiveLockTracksOwnerAndCount) {
    ThreadSyncObject sync;
    EXPECT_FALSE(sync.isLocked());
    EXPECT_EQ(sync.owner(), 0u);
    ASSERT_TRUE(sync.lock());
    ASSERT_TRUE(sync.lock(0));  // the holder succeeds at once, with or without a limit
    EXPECT_EQ(sync.recursionCount(), 2);
    EXPECT_EQ(sync.owner(), getCurThreadId());
    // The first unlock only lowers the count from 2 to 1, so the lock stays with this thread.
    EXPECT_TRUE(sync.unlock());
    EXPECT_TRUE(sync.isLocked());
    EXPECT_EQ(sync.owner(), getCurThreadId());
    EXPECT_TRUE(sync.unlock());
    EXPECT_FALSE(sync.isLocked());
    EXPECT_EQ(sync.owner(), 0u);
}

TEST(ThreadSyncObject, TimedLockAgainstAnotherHolder) {
    ThreadSyncObject sync;
    // Declared after the lock, so it is destroyed first and its thread has unlocked and ended
    // before the lock goes away.
    Holder holder(&sync);
    EXPECT_TRUE(sync.isLocked());
    EXPECT_EQ(sync.owner(), holder.owner());

    double t0 = getPrecTime();
    EXPECT_FALSE(sync.lock(0));  // one attempt, no sleeping
    EXPECT_LT(since(t0), 0.05);

    t0 = getPrecTime();
    EXPECT_FALSE(sync.lock(30));  // about 30 retries 1 ms apart
    // A little below the 30 ms asked for, to leave room for timer tolerance.
    EXPECT_GE(since(t0), 0.025);
    EXPECT_EQ(sync.owner(), holder.owner());

    {
        ThreadLockTimeout guard(&sync, 5);
        EXPECT_FALSE(guard.locked());
    }  // must not unlock what it did not get
    EXPECT_TRUE(sync.isLocked());
    EXPECT_EQ(sync.owner(), holder.owner());

    // a limit long enough to outlast the holder obtains the lock
    std::thread releaser([&] {
        // The delay lets the main thread start waiting on the busy lock. 20 ms is far below its
        // limit of 5000 ms, so the wait should end by getting the lock and not by timing out.
        sleepThread(0.02);
        holder.release();
    });
    {
        ThreadLockTimeout guard(&sync, 5000);
        EXPECT_TRUE(guard.locked());
        EXPECT_EQ(sync.owner(), getCurThreadId());
    }
    EXPECT_FALSE(sync.isLocked());
    releaser.join();
}

TEST(ThreadSyncObject, UnlockByAnotherThreadIsRefused) {
    ThreadSyncObject sync;
    sync.lock();
#ifdef NDEBUG
    // In builds with NDEBUG the refused unlock returns false and leaves the owner as it was. In
    // the other builds it ends the process, which the death test below expects.
    bool result = true;
    std::thread other([&] { result = sync.unlock(); });
    other.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(sync.isLocked());
    EXPECT_EQ(sync.owner(), getCurThreadId());
#endif
    sync.unlock();
#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
    // This style runs the death test in a freshly started process instead of a plain fork of this
    // one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(sync.unlock(), "does not hold it");
#endif
}

TEST(ThreadLockManual, LockAndUnlockFollowTheHeldFlag) {
    ThreadSyncObject sync;
    {
        // The second argument says whether the guard takes the lock at once.
        ThreadLockManual guard(&sync, false);
        EXPECT_FALSE(guard.unlock());  // not held: nothing changes
        EXPECT_FALSE(sync.isLocked());
        guard.lock();
        guard.lock();  // already held: does nothing
        // A count of 1 shows that the second lock call did not nest. Otherwise the single unlock
        // below would leave the lock held.
        EXPECT_EQ(sync.recursionCount(), 1);
        EXPECT_TRUE(guard.unlock());
        EXPECT_FALSE(sync.isLocked());
        guard.lock();
    }  // released because still held
    EXPECT_FALSE(sync.isLocked());
    {
        ThreadLockManual guard(&sync, true);
        EXPECT_TRUE(guard.held());
        EXPECT_TRUE(guard.unlock());
    }
    EXPECT_FALSE(sync.isLocked());
}

TEST(ThreadLock, GuardsSharedStateAcrossThreads) {
    ThreadSyncObject sync;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // 4 threads x 5000 rounds give the 20000 expected below; a lost increment would make
            // the sum smaller.
            for (int i = 0; i < 5000; ++i) {
                ThreadLock outer(&sync);
                ThreadLock inner(&sync);  // recursive
                ++counter;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_FALSE(sync.isLocked());
}

TEST(Event, AutoAndManualReset) {
    // A default event starts unset and resets itself when a wait succeeds.
    Event autoEv;
    EXPECT_FALSE(autoEv.wait(0));
    EXPECT_TRUE(autoEv.set());
    EXPECT_TRUE(autoEv.wait(0));
    EXPECT_FALSE(autoEv.wait(0));  // consumed

    // The arguments are the initial state, manual reset and a name.
    Event manual(false, true, "manual");
    EXPECT_TRUE(manual.set());
    // A manual event stays set through any number of waits, for a mere poll (0) as well as for a
    // timed wait.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(manual.wait(i == 0 ? 0 : 10));
    EXPECT_TRUE(manual.reset());
    EXPECT_FALSE(manual.wait(0));

    // Already set, so even the wait without a limit returns at once, and it uses up the set.
    Event initially(true, false, nullptr);
    EXPECT_TRUE(initially.wait(RV_INFINITE));
    EXPECT_FALSE(initially.wait(0));
}

TEST(Event, TimedWaitLastsTheFullTime) {
    Event ev;
    // a 200 ms wait begun 0.9 s into a second: the deadline falls in the next second
    for (double offset : {0.1, 0.9}) {
        double now = getPrecTime();
        double frac = now - std::floor(now);
        // Sleeps to the chosen point within a second, in the next second if that point has passed:
        // at 0.5 with offset 0.1 it sleeps 1.0 - 0.5 + 0.1 = 0.6 s.
        sleepThread(frac < offset ? offset - frac : 1.0 - frac + offset);
        const double t0 = getPrecTime();
        EXPECT_FALSE(ev.wait(200));
        const double elapsed = since(t0);
        EXPECT_GE(elapsed, 0.199) << "offset " << offset;
        EXPECT_LT(elapsed, 2.0);
    }
}

TEST(Event, SetWakesWaiterAndOneSetReleasesOneWaiter) {
    Event ev;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (ev.wait(5000))
                ++woken;
        });
    // Gives both threads time to block in wait before the first set.
    sleepThread(0.05);
    ev.set();
    const double t0 = getPrecTime();
    while (woken.load() == 0 && since(t0) < 5.0)
        sleepThread(0.001);
    // A second waiter woken by the same set would need a moment to show up in the count.
    sleepThread(0.05);
    EXPECT_EQ(woken.load(), 1);
    ev.set();
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(woken.load(), 2);
    // Both sets were used up by the two waiters, so nothing is left over.
    EXPECT_FALSE(ev.wait(0));
}

// A set that races with the time-out must never be lost: either the wait
// reports it, or the event is still set afterwards. The setter aims at the
// waiter's deadline, spread over the usual wake-up delay after it.
TEST(Event, SetRacingTheTimeoutIsNeverLost) {
    for (int i = 0; i < 1500; ++i) {
        Event ev;
        // 0.0 means the waiter has not started yet; the setter spins on it.
        std::atomic<double> start{0.0};
        bool got = false;
        std::thread waiter([&] {
            // Stored just before the wait, so the deadline lies about 1 ms after this time.
            start = getPrecTime();
            got = ev.wait(1);
        });
        std::thread setter([&] {
            while (start.load() == 0.0) {
            }
            // Aims 40 to 164 microseconds past the deadline, in 32 steps of 4, so that some rounds
            // hit the moment in which the waiter gives up.
            const double at = start.load() + 0.001 + (40 + (i % 32) * 4) * 1e-6;
            while (getPrecTime() < at) {
            }
            ev.set();
        });
        waiter.join();
        setter.join();
        const bool pending = ev.wait(0);
        // Exactly one of the two must be true. Both false means a lost set, both true a set that
        // was counted twice. The joins above make the plain bool readable here.
        ASSERT_NE(got, pending) << "iteration " << i << ": the set was " << (got ? "counted twice" : "lost");
    }
}

namespace {
// The thread fills the plain fields before it sets done, and the test reads them only after its
// wait on done has succeeded.
struct ThreadProbe {
    Event done;
    std::atomic<uint64_t> id{0};
    std::string name;
    int nameResult = -1;
};
void probeEntry(void* p) {
    ThreadProbe* probe = static_cast<ThreadProbe*>(p);
    probe->nameResult = setCurrentThreadName("hwe_dispatch");
    probe->name = getCurrentThreadName();
    probe->id = getCurThreadId();
    probe->done.set();
}
}  // namespace

TEST(Thread, CreateThreadRunsEntryAndNamesThread) {
    ThreadProbe probe;
    const uint64_t id = createThread(probeEntry, &probe);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(probe.done.wait(5000));
    // The id returned to the creator is the one the thread sees for itself.
    EXPECT_EQ(probe.id.load(), id);
    EXPECT_NE(probe.id.load(), getCurThreadId());
    EXPECT_EQ(probe.nameResult, 0);
    EXPECT_EQ(probe.name, "hwe_dispatch");
    // Without an entry function no thread starts, and 0 is the id that stands for failure.
    EXPECT_EQ(createThread(nullptr, nullptr), 0u);
}

TEST(Thread, LongNamesAreCutToFifteen) {
    Event done;
    int rc = -1;
    std::string name;
    std::thread t([&] {
        rc = setCurrentThreadName("a_very_long_thread_name");
        name = getCurrentThreadName();
    });
    t.join();
    // Cutting the name counts as success.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(name, "a_very_long_thr");
}

TEST(Thread, CallableFormRunsAndReleasesItsCopy) {
    auto token = std::make_shared<int>(7);
    Event done;
    std::atomic<int> seen{0};
    // token is captured by value, so its use count shows how long the thread's copy of the
    // callable lives.
    createThread([token, &done, &seen] {
        seen = *token;
        done.set();
    });
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(seen.load(), 7);
    const double t0 = getPrecTime();
    // The copy is destroyed only after the callable has returned, which is later than done.set(),
    // so the count may take a moment to fall to 1.
    while (token.use_count() > 1 && since(t0) < 5.0)
        sleepThread(0.001);
    EXPECT_EQ(token.use_count(), 1);
}

namespace {
struct JoinProbe {
    int steps = 0;  // plain: the join must order the thread's write before the read
};

void joinEntry(void* p) {
    // Without this delay, a join that does not wait could still find steps at 3 by luck.
    sleepThread(0.02);
    static_cast<JoinProbe*>(p)->steps = 3;
}

struct SelfJoin {
    std::atomic<int> result{-1};
    Event done;
};

void joinSelfEntry(void* p) {
    SelfJoin* s = static_cast<SelfJoin*>(p);
    // Ends as 1 or 0 for the join's answer; the initial -1 would mean that the thread never got
    // here.
    s->result = joinThread(getCurThreadId()) ? 1 : 0;
    s->done.set();
}
}  // namespace

TEST(Thread, JoinWaitsUntilTheThreadHasReturned) {
    JoinProbe probe;
    const uint64_t id = createJoinableThread(joinEntry, &probe);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(joinThread(id));
    EXPECT_EQ(probe.steps, 3);
    EXPECT_FALSE(joinThread(0));
    EXPECT_EQ(createJoinableThread(nullptr, nullptr), 0u);

    // A thread cannot wait for itself: it is let go and runs on to its end.
    static SelfJoin self;  // outlives the thread, which touches it after done is set
    ASSERT_NE(createJoinableThread(joinSelfEntry, &self), 0u);
    ASSERT_TRUE(self.done.wait(5000));
    EXPECT_EQ(self.result.load(), 0);
}

TEST(TimeUtils, SleepConversionTruncatesAndClamps) {
    // Fractions of a microsecond are dropped, so 1.5 becomes 1. Negative times and NaN become 0.
    struct Case {
        double seconds;
        uint64_t micros;
    } cases[] = {
        {0.0000015, 1}, {-1.0, 0}, {0.0, 0}, {NAN, 0}, {1.0, 1000000},
        {5000.0, 5000000000ull},  // beyond 32 bits of microseconds: no wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(sleepMicroseconds(c.seconds), c.micros) << c.seconds;
    // For times too large to convert only a lower bound is checked: the result must be a very long
    // sleep and not a small wrapped number.
    EXPECT_GE(sleepMicroseconds(1e300), 5000000000ull);
    EXPECT_GE(sleepMicroseconds(INFINITY), 5000000000ull);
}

TEST(TimeUtils, SleepAndClock) {
    double t0 = getPrecTime();
    // The clock counts seconds since the epoch, as time() does, which cuts off the fraction.
    EXPECT_NEAR(t0, static_cast<double>(time(nullptr)), 2.0);
    // A negative time must return at once and not turn into a huge unsigned sleep.
    sleepThread(-1);
    sleepThread(0.0000015);
    EXPECT_LT(since(t0), 0.05);
    t0 = getPrecTime();
    sleepThread(0.02);
    EXPECT_GE(since(t0), 0.0199);
}
