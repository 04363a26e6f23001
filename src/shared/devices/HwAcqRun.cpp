#include "devices/HwAcqRun.h"

#include <algorithm>
#include <cassert>

#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

const char* const HwAcqRun::BUSY_TEXT = "Cannot %s: an acquisition is running";

namespace {

// How long a run that is being ended still waits for a callback that holds
// the dispatcher: the host that ends the run may hold a lock of its own that
// the callback waits for.
constexpr unsigned int END_GRACE_MS = 5000;
// Slice of the waits that look at the run's flags between tries.
constexpr unsigned int SLICE_MS = 20;

} // namespace

struct HwAcqRunStart {
    std::shared_ptr<void> keep;
    std::function<void()> body;
};

HwAcqRun::HwAcqRun(HwEventDispatcher& dispatcher, ThreadSyncObject& devLock)
    : mDispatcher(dispatcher), mDevLock(devLock), mShared(std::make_shared<Shared>())
{
}

HwAcqRun::~HwAcqRun()
{
    // Destroyed on one of its threads (a callback destroying the device):
    // that thread is let go, the others are waited for.
    collect(true);
}

void HwAcqRun::entry(void* arg)
{
    std::unique_ptr<HwAcqRunStart> start(static_cast<HwAcqRunStart*>(arg));
    std::shared_ptr<Shared> shared = std::static_pointer_cast<Shared>(start->keep);
    start->body();
    start.reset();
    std::lock_guard<std::mutex> lk(shared->lock);
    if (shared->runThread.load() == getCurThreadId())
        shared->running.store(false, std::memory_order_release);
}

bool HwAcqRun::start(std::function<void()> body)
{
    collect(false);
    mStopEvent.reset();
    mStop.store(false, std::memory_order_release);
    mEnding.store(false, std::memory_order_release);
    mClosed.store(false, std::memory_order_release);
    mEndRaised.store(false, std::memory_order_release);
    auto* arg = new HwAcqRunStart{mShared, std::move(body)};
    std::lock_guard<std::mutex> handles(mLock);
    std::lock_guard<std::mutex> lk(mShared->lock); // the new thread sees its own id
    mShared->running.store(true, std::memory_order_release);
    const uint64_t id = createJoinableThread(&HwAcqRun::entry, arg);
    if (id == 0) {
        mShared->running.store(false, std::memory_order_release);
        delete arg;
        return false;
    }
    mShared->runThread.store(id);
    mThreads.push_back(id);
    return true;
}

void HwAcqRun::setStopHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lk(mHookLock);
    mStopHook = std::move(hook);
}

void HwAcqRun::requestStop()
{
    mStop.store(true, std::memory_order_release);
    mStopEvent.set();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(mHookLock);
        hook = mStopHook;
    }
    if (hook)
        hook();
}

bool HwAcqRun::sleepUnlessStopped(unsigned int ms)
{
    if (stopRequested())
        return true;
    return mStopEvent.wait(ms) || stopRequested();
}

bool HwAcqRun::isRunThread() const
{
    return running() && mShared->runThread.load() == getCurThreadId();
}

bool HwAcqRun::isOwnThread() const
{
    if (mDispatcher.isDispatchThread())
        return true;
    const uint64_t self = getCurThreadId();
    std::lock_guard<std::mutex> lk(mLock);
    if (std::find(mThreads.begin(), mThreads.end(), self) != mThreads.end())
        return true;
    return std::find(mOwnThreads.begin(), mOwnThreads.end(), self) != mOwnThreads.end();
}

void HwAcqRun::addOwnThread(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mLock);
    mOwnThreads.push_back(id);
}

void HwAcqRun::removeOwnThread(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mLock);
    auto it = std::find(mOwnThreads.begin(), mOwnThreads.end(), id);
    if (it != mOwnThreads.end())
        mOwnThreads.erase(it);
}

void HwAcqRun::collect(bool letSelfGo)
{
    std::vector<uint64_t> join;
    const uint64_t self = getCurThreadId();
    {
        std::lock_guard<std::mutex> lk(mLock);
        std::vector<uint64_t> kept;
        for (uint64_t t : mThreads) {
            if (t == self && !letSelfGo)
                kept.push_back(t); // cannot wait for itself: joined later
            else
                join.push_back(t);
        }
        mThreads.swap(kept);
    }
    // Joined without the lock: the thread may still call in here itself.
    // joinThread lets the calling thread itself go.
    for (uint64_t t : join)
        joinThread(t);
}

bool HwAcqRun::join()
{
    if (!isOwnThread())
        collect(false);
    return !running();
}

bool HwAcqRun::end()
{
    mEnding.store(true, std::memory_order_release);
    requestStop();
    return join();
}

bool HwAcqRun::close()
{
    mClosed.store(true, std::memory_order_release);
    return end();
}

bool HwAcqRun::holdsDeviceLock() const
{
    return mDevLock.owner() == getCurThreadId();
}

bool HwAcqRun::raise(unsigned int event, long arg, bool async)
{
    assert(!holdsDeviceLock() && "an event raised with the device lock held");
    const bool endEvent = event == 2 || event == 6;
    if (closed() && (!endEvent || mEndRaised.exchange(true)))
        return false;
    unsigned int graceLeft = END_GRACE_MS;
    for (;;) {
        if (mDispatcher.setEventWithin(event, arg, async, SLICE_MS))
            return true;
        if (ending()) {
            if (graceLeft <= SLICE_MS)
                return false;
            graceLeft -= SLICE_MS;
        }
    }
}

bool HwAcqRun::waitDelivered(unsigned int ms)
{
    if (mDispatcher.isDispatchThread() || !mDispatcher.isThreadRunning())
        return true;
    const double start = getPrecTime();
    double graceEnd = -1.0;
    for (;;) {
        if (mDispatcher.waitUntilDelivered(SLICE_MS))
            return true;
        if (closed())
            return false;
        const double now = getPrecTime();
        if (ending()) {
            if (graceEnd < 0)
                graceEnd = now + END_GRACE_MS / 1000.0;
            else if (now >= graceEnd)
                return false;
        }
        if (ms != RV_INFINITE && now - start >= ms / 1000.0)
            return false;
    }
}
