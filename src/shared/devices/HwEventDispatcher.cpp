#include "devices/HwEventDispatcher.h"

#include "runtime/ThreadLocal.h"
#include "runtime/TimeUtils.h"
#include "runtime/UnlockedCalls.h"

HwEventDispatcher::HwEventDispatcher()
    : mFinished(false, false, nullptr), mUser(nullptr), mRunning(false), mFunc(nullptr), mNewEvent(false, false, nullptr),
      mStarted(false, false, nullptr), mPendingEvent(0), mPendingArg(0), mStopped(true), mThreadId(0),
      mThread(0)
{
}

HwEventDispatcher::~HwEventDispatcher()
{
    HwEventDispatcher::stopThread();
    releaseThread();
    retireLock(mLock);
}

void HwEventDispatcher::retireLock(ThreadSyncObject& lock)
{
    mAlive->store(false);
    while (lock.owner() == getCurThreadId())
        lock.unlock();
}

void HwEventDispatcher::setFunc(HwEventFunc func, void* user)
{
    mUser.store(user);
    mFunc.store(func);
}

namespace {
// How many host callbacks the calling thread is in (nested ones count).
RV_THREAD_LOCAL int tCallbackDepth = 0;
} // namespace

HwEventDispatcher::CallbackScope::CallbackScope()
{
    tCallbackDepth++;
}

HwEventDispatcher::CallbackScope::~CallbackScope()
{
    tCallbackDepth--;
}

void HwEventDispatcher::deliver(unsigned int event, long arg) const
{
    HwEventFunc func = mFunc.load();
    if (!func)
        return;
    if (mClosedFlag && mClosedFlag->load(std::memory_order_acquire) && event != 2 && event != 6)
        return; // raised before its run was closed: the host hears only the end now
    CallbackScope scope;
    func(event, arg, mUser.load());
}

bool HwEventDispatcher::inCallback()
{
    return tCallbackDepth > 0;
}

bool HwEventDispatcher::isDispatchThread() const
{
    return mThreadId.load() == getCurThreadId();
}

void HwEventDispatcher::setEvent(unsigned int event, long arg, bool async)
{
    setEventWithin(event, arg, async, RV_INFINITE);
}

bool HwEventDispatcher::setEventWithin(unsigned int event, long arg, bool async, unsigned int timeout)
{
    unlockedcalls::runQueued(); // the messages logged before the event reach the host first
    if (!mLock.lock(timeout))
        return false;
    if (async) {
        mPendingEvent = event;
        mPendingArg = arg;
        mHasPending = true;
        mNewEvent.set();
    } else {
        const std::shared_ptr<std::atomic<bool>> alive = mAlive;
        deliver(event, arg);
        if (!alive->load())
            return true; // the callback deleted the dispatcher's owner
    }
    mLock.unlock();
    return true;
}

bool HwEventDispatcher::trySetEventAsync(unsigned int event, long arg)
{
    unlockedcalls::runQueued();
    if (!mLock.lock(0))
        return false;
    mPendingEvent = event;
    mPendingArg = arg;
    mHasPending = true;
    mNewEvent.set();
    mLock.unlock();
    return true;
}

bool HwEventDispatcher::waitUntilDelivered(unsigned int timeout)
{
    if (isDispatchThread())
        return true;
    const double end = steadyTime() + timeout / 1000.0;
    for (;;) {
        if (!mRunning.load())
            return true;
        // the callback runs under the lock: holding it means none runs
        if (mLock.lock(10)) {
            const bool idle = !mHasPending;
            mLock.unlock();
            if (idle)
                return true;
        }
        if (steadyTime() >= end)
            return false;
        sleepThread(0.001);
    }
}

bool HwEventDispatcher::startThread()
{
    if (!mStopped.load()) {
        if (mRunning.load())
            return true; // already running
        // A thread asked to stop is still ending: let it go first.
        if (isDispatchThread())
            return false;
    }
    // A thread that ended (or is ending) is joined before the next starts.
    waitForEnd();
    {
        std::lock_guard<std::mutex> handle(mJoinLock);
        mStopped.store(false);
        mRunning.store(true);
        mStarted.reset();
        mNewEvent.reset();
        mThread = createJoinableThread(threadWrapFunc, this);
        if (mThread == 0) {
            mRunning.store(false);
            mStopped.store(true);
            return false;
        }
    }
    while (!mStarted.wait(500) && !mStopped.load()) {
    }
    return true;
}

void HwEventDispatcher::threadWrapFunc(void* arg)
{
    setCurrentThreadName("hwe_dispatch");
    static_cast<HwEventDispatcher*>(arg)->threadFunc();
}

void HwEventDispatcher::threadStarted()
{
    mThreadId.store(getCurThreadId());
    mFinished.reset();
    mStarted.set();
}

void HwEventDispatcher::threadEnded()
{
    mThreadId.store(0);
    mFinished.set();
    mStopped.store(true);
}

bool HwEventDispatcher::lockWhileRunning()
{
    while (!mLock.lock(10)) {
        if (!mRunning.load())
            return false;
    }
    return true;
}

void HwEventDispatcher::threadFunc()
{
    const std::shared_ptr<std::atomic<bool>> alive = mAlive;
    threadStarted();
    while (mRunning.load()) {
        while (mRunning.load() && !mNewEvent.wait(500)) {
        }
        if (!mRunning.load() || !lockWhileRunning())
            break;
        if (!mRunning.load()) {
            mLock.unlock();
            break;
        }
        // An event stored since the wake-up is the pending one: delivered now.
        mNewEvent.reset();
        mHasPending = false;
        deliver(mPendingEvent, mPendingArg);
        if (!alive->load())
            return; // deleted from the callback: this thread was let go
        mLock.unlock();
    }
    threadEnded();
}

void HwEventDispatcher::stopThread()
{
    ThreadLock lock(&mLock);
    mRunning.store(false);
    mNewEvent.set();
}

void HwEventDispatcher::waitForEnd()
{
    if (isDispatchThread())
        return; // the thread cannot wait for itself
    releaseThread();
}

void HwEventDispatcher::releaseThread()
{
    std::lock_guard<std::mutex> handle(mJoinLock);
    if (mThread != 0)
        joinThread(mThread);
    mThread = 0;
}

void HwEventDispatcher::stopThreadAndWait()
{
    stopThread();
    waitForEnd();
}
