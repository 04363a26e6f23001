#include "devices/HwMultiEventDispatcher.h"

#include "runtime/UnlockedCalls.h"

HwMultiEventDispatcher::HwMultiEventDispatcher() : mStopping(false), mDrop(false)
{
}

HwMultiEventDispatcher::~HwMultiEventDispatcher()
{
    // The thread runs this class's threadFunc: end it before the members go.
    HwEventDispatcher::stopThread();
    releaseThread();
    retireLock(mCallbackLock);
}

bool HwMultiEventDispatcher::startThread()
{
    mStopping.store(false);
    mDrop.store(false);
    return HwEventDispatcher::startThread();
}

void HwMultiEventDispatcher::setEvent(unsigned int event, long arg, bool async)
{
    setEventWithin(event, arg, async, RV_INFINITE);
}

bool HwMultiEventDispatcher::setEventWithin(unsigned int event, long arg, bool async, unsigned int timeout)
{
    unlockedcalls::runQueued(); // the messages logged before the event reach the host first
    // Only one of the two locks: holding the queue lock while waiting for a
    // queued delivery would deadlock with a callback that queues an event.
    ThreadSyncObject& lock = async ? mLock : mCallbackLock;
    if (!lock.lock(timeout))
        return false;
    if (async) {
        mQueue.emplace_back(event, arg);
        mNewEvent.set();
    } else {
        const std::shared_ptr<std::atomic<bool>> alive = mAlive;
        deliver(event, arg);
        if (!alive->load())
            return true; // the callback deleted the dispatcher's owner
    }
    lock.unlock();
    return true;
}

size_t HwMultiEventDispatcher::queuedCount()
{
    ThreadLock lock(&mLock);
    return mQueue.size();
}

void HwMultiEventDispatcher::threadFunc()
{
    const std::shared_ptr<std::atomic<bool>> alive = mAlive;
    threadStarted();
    std::vector<HwEventInfo> batch;
    while (mRunning.load()) {
        while (mRunning.load() && !mStopping.load() && !mNewEvent.wait(50)) {
        }
        if (!lockWhileRunning())
            break;
        if (!mRunning.load() || (mQueue.empty() && mStopping.load())) {
            mLock.unlock();
            break;
        }
        batch.clear();
        batch.swap(mQueue);
        mNewEvent.reset();
        mLock.unlock();

        mCallbackLock.lock();
        for (const HwEventInfo& info : batch) {
            deliver(info.event, info.arg);
            if (!alive->load())
                return; // deleted from the callback: this thread was let go
            if (mStopping.load() && mDrop.load())
                break; // the rest of the batch is discarded
        }
        mCallbackLock.unlock();
    }
    threadEnded();
}

void HwMultiEventDispatcher::stopThreadAndWait()
{
    stopThreadAndWait(false);
}

void HwMultiEventDispatcher::stopThreadAndWait(bool drop)
{
    mDrop.store(drop);
    if (mStopped.load())
        return;
    mStopping.store(true);
    mNewEvent.set();
    // Inside a callback the thread needs this caller to return first.
    if (isDispatchThread() || mLock.owner() == getCurThreadId() || mCallbackLock.owner() == getCurThreadId())
        return;
    waitForEnd();
    mStopping.store(false);
}
