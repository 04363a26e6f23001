/*
 * Wraps a recursive pthread mutex with an owner id and a recursion count, both written only while
 * the mutex is held, so that other threads can read them without locking. A successful lock takes
 * the mutex first, then updates count, owner, the thread's device-lock counter and UnlockedCalls.
 * An unlock reports to UnlockedCalls last, with the mutex already free, because queued host calls
 * may run there. The guards pair these two calls over a scope.
 */
#include "runtime/ThreadSyncObject.h"

#include "runtime/Deadline.h"

#include <cassert>
#include <ctime>

#include "runtime/Thread.h"
#include "runtime/ThreadLocal.h"
#include "runtime/UnlockedCalls.h"

namespace {
// device locks the thread holds (a plain value: see UnlockedCalls.cpp)
RV_THREAD_LOCAL int tDeviceLocks = 0;
} // namespace

int ThreadSyncObject::deviceLocksHeld() { return tDeviceLocks; }

ThreadSyncObject::ThreadSyncObject(DeviceLockTag) : ThreadSyncObject(true, true) {}

ThreadSyncObject::ThreadSyncObject(bool countsAsHeld) : ThreadSyncObject(countsAsHeld, false) {}

ThreadSyncObject::ThreadSyncObject(bool countsAsHeld, bool deviceLock)
    : mCountsAsHeld(countsAsHeld), mDeviceLock(deviceLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Lets the holder lock again without blocking itself; mCount mirrors the depth that the mutex
    // keeps internally.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

ThreadSyncObject::~ThreadSyncObject() {
    pthread_mutex_destroy(&mMutex);
}

bool ThreadSyncObject::lock(unsigned int timeout) {
    if (timeout == RV_INFINITE) {
        if (pthread_mutex_lock(&mMutex) != 0)
            return false;
    } else {
        // With timeout 0 this is the only attempt. It also succeeds for the thread that already
        // holds the mutex.
        bool obtained = pthread_mutex_trylock(&mMutex) == 0;
        if (!obtained && timeout > 0) {
            // tried every millisecond of the steady clock until the time is up
            Deadline limit(timeout / 1000.0);
            while (!obtained && limit.pending()) {
                sleepThread(0.001);
                obtained = pthread_mutex_trylock(&mMutex) == 0;
            }
        }
        if (!obtained)
            return false;
    }
    mCount.fetch_add(1, std::memory_order_acq_rel);
    mOwner.store(getCurThreadId(), std::memory_order_release);
    if (mDeviceLock)
        tDeviceLocks++;
    if (mCountsAsHeld)
        unlockedcalls::lockTaken();
    return true;
}

bool ThreadSyncObject::unlock() {
    // Needs no mutex: only the calling thread stores its own id, so another thread's change cannot
    // produce a false match.
    const bool isOwner = mOwner.load(std::memory_order_acquire) == getCurThreadId();
    assert(isOwner && "ThreadSyncObject unlocked by a thread that does not hold it");
    if (!isOwner)
        return false;
    const int32_t left = mCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    assert(left >= 0 && "ThreadSyncObject recursion count below zero");
    if (left <= 0) {
        if (left < 0)
            mCount.store(0, std::memory_order_release);
        // Cleared before the mutex is released, since afterwards it could wipe the id stored by
        // the next holder. After two takes, the first unlock leaves 1 and keeps the owner.
        mOwner.store(0, std::memory_order_release);
    }
    // nothing of this object is read once it is unlocked: the next holder
    // may delete it (the last reference to a shared object let go)
    const bool countsAsHeld = mCountsAsHeld;
    if (mDeviceLock && tDeviceLocks > 0)
        tDeviceLocks--;
    pthread_mutex_unlock(&mMutex);
    if (countsAsHeld)
        unlockedcalls::lockReleased(); // may run the thread's queued calls
    return true;
}

ThreadLock::ThreadLock(ThreadSyncObject* sync) : mSync(sync) {
    assert(mSync && "ThreadLock needs a lock object");
    if (mSync)
        mSync->lock(RV_INFINITE);
}

ThreadLock::~ThreadLock() {
    if (mSync)
        mSync->unlock();
}

ThreadLockManual::ThreadLockManual(ThreadSyncObject* sync, bool lockNow) : mHeld(false), mSync(sync) {
    assert(mSync && "ThreadLockManual needs a lock object");
    if (lockNow)
        lock();
}

ThreadLockManual::~ThreadLockManual() { unlock(); }

void ThreadLockManual::lock() {
    // A guard owns at most one take, however often this is called, so a single unlock balances it.
    if (mHeld || !mSync)
        return;
    mHeld = mSync->lock(RV_INFINITE);
}

bool ThreadLockManual::unlock() {
    if (!mHeld)
        return false;
    mSync->unlock();
    mHeld = false;
    return true;
}

ThreadLockTimeout::ThreadLockTimeout(ThreadSyncObject* sync, unsigned int timeout) : mSync(sync), mLocked(false) {
    assert(mSync && "ThreadLockTimeout needs a lock object");
    if (mSync)
        mLocked = mSync->lock(timeout);
}

ThreadLockTimeout::~ThreadLockTimeout() {
    // After a time-out there is no take to give back.
    if (mLocked)
        mSync->unlock();
}
