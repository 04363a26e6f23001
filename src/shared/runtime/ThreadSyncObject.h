// Recursive lock with an optional time limit, and the three guards that
// take it: ThreadLock (scope), ThreadLockManual (explicit lock/unlock) and
// ThreadLockTimeout (scope, time limit).
//
// Each lock taken counts for the calling thread (see UnlockedCalls.h): a
// host call-back queued with unlockedcalls::callUnlocked while the thread
// holds one runs right after the thread has released its last one.
//
// A device's lock (made with ThreadSyncObject::DEVICE_LOCK) also counts per
// thread as a device lock: deviceLocksHeld() is how many the calling thread
// holds, of any device. No host call (event, log message) is made while it
// is above 0.
#ifndef RV_THREADSYNCOBJECT_H
#define RV_THREADSYNCOBJECT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Time limit meaning "wait as long as needed" (locks and events).
constexpr unsigned int RV_INFINITE = 0xFFFFFFFFu;

class ThreadSyncObject {
public:
    // countsAsHeld false: holding this lock does not hold back the calling
    // thread's unlocked calls (a lock that is itself held across host
    // call-backs, such as the event dispatcher's).
    explicit ThreadSyncObject(bool countsAsHeld = true);
    // A device's lock: counted as any lock, and as a device lock.
    struct DeviceLockTag {};
    static constexpr DeviceLockTag DEVICE_LOCK{};
    explicit ThreadSyncObject(DeviceLockTag);
    virtual ~ThreadSyncObject();

    ThreadSyncObject(const ThreadSyncObject&) = delete;
    ThreadSyncObject& operator=(const ThreadSyncObject&) = delete;

    // Takes the lock. timeout in ms; RV_INFINITE blocks, any other value makes
    // one attempt and then retries every 1 ms up to `timeout` times. The thread
    // that already holds the lock always succeeds at once. True when obtained.
    bool lock(unsigned int timeout = RV_INFINITE);
    // Releases the lock once. Only the holding thread may call it; a call from
    // any other thread is a programming error (asserted; in release builds the
    // call is refused and returns false, leaving the lock untouched).
    bool unlock();
    // True while some thread holds the lock (a hint for other threads).
    bool isLocked() const { return mCount.load(std::memory_order_acquire) > 0; }

    // Thread holding the lock (getCurThreadId of that thread), 0 when free.
    uint64_t owner() const { return mOwner.load(std::memory_order_acquire); }
    // How many times the owner has taken the lock and not yet released it.
    int32_t recursionCount() const { return mCount.load(std::memory_order_acquire); }

    // Device locks (of any device) the calling thread holds; recursive takes
    // count each.
    static int deviceLocksHeld();

private:
    ThreadSyncObject(bool countsAsHeld, bool deviceLock);

    pthread_mutex_t mMutex;
    std::atomic<uint64_t> mOwner{0};
    std::atomic<int32_t> mCount{0};
    const bool mCountsAsHeld;
    const bool mDeviceLock;
};

// Holds the lock, without a time limit, for its whole life.
class ThreadLock {
public:
    explicit ThreadLock(ThreadSyncObject* sync);
    ~ThreadLock();
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

private:
    ThreadSyncObject* mSync;
};

// Guard that can release the lock before the end of its scope and take it again.
class ThreadLockManual {
public:
    explicit ThreadLockManual(ThreadSyncObject* sync, bool lockNow = true);
    ~ThreadLockManual();
    ThreadLockManual(const ThreadLockManual&) = delete;
    ThreadLockManual& operator=(const ThreadLockManual&) = delete;

    // Takes the lock without a time limit unless this guard already holds it.
    void lock();
    // Releases the lock when held and returns true; false (nothing changes) otherwise.
    bool unlock();
    bool held() const { return mHeld; }

private:
    bool mHeld;
    ThreadSyncObject* mSync;
};

// Scope guard that tries to take the lock within a time limit (ms).
class ThreadLockTimeout {
public:
    ThreadLockTimeout(ThreadSyncObject* sync, unsigned int timeout);
    ~ThreadLockTimeout();
    ThreadLockTimeout(const ThreadLockTimeout&) = delete;
    ThreadLockTimeout& operator=(const ThreadLockTimeout&) = delete;

    // True when the constructor obtained the lock.
    bool locked() const { return mLocked; }

private:
    ThreadSyncObject* mSync;
    bool mLocked;
};

#endif
