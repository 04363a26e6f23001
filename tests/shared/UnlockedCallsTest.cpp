// Calls held back while the calling thread holds a framework lock, run by
// that thread once it has released its last one.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadSyncObject.h"
#include "runtime/UnlockedCalls.h"

TEST(UnlockedCalls, RunAtOnceWithoutALockElseAfterTheLastRelease)
{
    ThreadSyncObject a, b;
    std::vector<std::string> ran;
    unlockedcalls::callUnlocked([&] { ran.push_back("free"); });
    EXPECT_EQ(ran, std::vector<std::string>{"free"});
    ran.clear();

    a.lock();
    a.lock(); // recursive
    b.lock();
    EXPECT_EQ(3, unlockedcalls::locksHeld());
    unlockedcalls::callUnlocked([&] { ran.push_back(a.isLocked() || b.isLocked() ? "locked" : "first"); });
    unlockedcalls::callUnlocked([&] { ran.push_back("second"); });
    b.unlock();
    a.unlock();
    EXPECT_TRUE(ran.empty());
    a.unlock(); // the last one: both run, in order, with no lock held
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(0, unlockedcalls::locksHeld());
}

TEST(UnlockedCalls, ACallThatLocksAndQueuesAgainIsServedToo)
{
    ThreadSyncObject lock;
    std::vector<int> ran;
    lock.lock();
    unlockedcalls::callUnlocked([&] {
        ran.push_back(1);
        ThreadLock again(&lock);
        unlockedcalls::callUnlocked([&] { ran.push_back(2); });
    });
    lock.unlock();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// A lock held across host call-backs (the event dispatcher's) does not hold
// the calls back; another thread's locks do not either.
TEST(UnlockedCalls, UncountedLocksAndOtherThreadsLocksDoNotHoldBack)
{
    ThreadSyncObject dispatcherLike(false);
    ThreadSyncObject other;
    int ran = 0;
    dispatcherLike.lock();
    unlockedcalls::callUnlocked([&] { ran++; });
    EXPECT_EQ(1, ran);
    dispatcherLike.unlock();
    std::thread holder([&] {
        ThreadLock lk(&other);
        std::thread([&] { unlockedcalls::callUnlocked([&] { ran++; }); }).join();
    });
    holder.join();
    EXPECT_EQ(2, ran);
}

// An event passed on while the thread still holds a lock: the messages
// queued before it are run first.
TEST(UnlockedCalls, RunQueuedRunsTheQueueUnderTheLock)
{
    ThreadSyncObject lock;
    int ran = 0;
    lock.lock();
    unlockedcalls::callUnlocked([&] { ran++; });
    unlockedcalls::runQueued();
    EXPECT_EQ(1, ran);
    lock.unlock();
    EXPECT_EQ(1, ran);
}

// A device's lock counts per thread as a device lock, of whichever device:
// while the thread holds one, no queued host call may run (the host may
// call any device back, the one whose lock is held included).
TEST(UnlockedCalls, DeviceLocksOfAnyDeviceHoldBackTheQueuedHostCalls)
{
    ThreadSyncObject devA(ThreadSyncObject::DEVICE_LOCK);
    ThreadSyncObject devB(ThreadSyncObject::DEVICE_LOCK);
    ThreadSyncObject plain;
    plain.lock();
    EXPECT_EQ(0, ThreadSyncObject::deviceLocksHeld());
    devA.lock();
    devA.lock(); // recursive
    EXPECT_TRUE(devB.lock(10));
    EXPECT_EQ(3, ThreadSyncObject::deviceLocksHeld());
    int otherThread = -1;
    std::thread([&] { otherThread = ThreadSyncObject::deviceLocksHeld(); }).join();
    EXPECT_EQ(0, otherThread);
    devA.unlock();
    devA.unlock();
    EXPECT_EQ(1, ThreadSyncObject::deviceLocksHeld());
    devB.unlock();
    EXPECT_EQ(0, ThreadSyncObject::deviceLocksHeld());
    unlockedcalls::runQueued(); // under a plain lock only: allowed
    plain.unlock();
#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            devB.lock();
            unlockedcalls::runQueued();
        },
        "device lock held");
#endif
}
