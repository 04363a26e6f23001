#include "devices/HwAcqRun.h"

#include <algorithm>
#include <cassert>

#include "runtime/Thread.h"
#include "runtime/ThreadLocal.h"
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
    std::shared_ptr<std::atomic<bool>> done;
    std::function<void()> body;
};

HwAcqRun::HwAcqRun(HwEventDispatcher& dispatcher, ThreadSyncObject& devLock)
    : mDispatcher(dispatcher), mDevLock(devLock), mShared(std::make_shared<Shared>())
{
    mDispatcher.setClosedFlag(mClosed);
}

HwAcqRun::~HwAcqRun()
{
    // Destroyed on one of its threads (a callback destroying the device):
    // that thread is let go, the others are waited for.
    collect(Collect::LetSelfGo);
}

void HwAcqRun::entry(void* arg)
{
    std::unique_ptr<HwAcqRunStart> start(static_cast<HwAcqRunStart*>(arg));
    std::shared_ptr<Shared> shared = std::static_pointer_cast<Shared>(start->keep);
    std::shared_ptr<std::atomic<bool>> done = start->done;
    {
        // start() stores this thread's id under the lock once the thread is
        // created: the body's first steps already count as the run's own
        // (isRunThread), not as a host's call beside the run
        std::lock_guard<std::mutex> lk(shared->lock);
    }
    start->body();
    start.reset();
    std::function<void()> release, destroy;
    {
        std::lock_guard<std::mutex> lk(shared->lock);
        if (shared->runThread.load() == getCurThreadId()) {
            // a start claimed from the end event's callback is the next run's
            if (!shared->claimed)
                shared->acquiring.store(false, std::memory_order_release);
            shared->running.store(false, std::memory_order_release);
            // a close from a callback left the release to this thread, and
            // a delete from it the device's deletion
            release.swap(shared->release);
            destroy.swap(shared->destroy);
        }
    }
    if (release)
        runRelease(shared, release);
    done->store(true, std::memory_order_release);
    if (destroy)
        destroy(); // the run (this object) goes with the device: nothing of it is touched after
}

bool HwAcqRun::start(std::function<void()> body)
{
    return startFrom(std::move(body), nullptr);
}

bool HwAcqRun::start(std::function<void()> body, uint64_t stopMark)
{
    return startFrom(std::move(body), &stopMark);
}

bool HwAcqRun::startFrom(std::function<void()> body, const uint64_t* stopMark)
{
    collect(isOwnThread() ? Collect::Finished : Collect::Wait);
    std::lock_guard<std::mutex> handles(mLock);
    std::lock_guard<std::mutex> lk(mShared->lock); // the new thread sees its own id
    // A close has begun (on another thread, beside this start): its wait
    // for the run may be over already, and its release would go on beside
    // a new run. The start is refused; a close that begins after this
    // point finds the new thread and waits for it.
    // the claim, if any, goes with this start, started or not
    const bool claimed = mShared->claimed;
    mShared->claimed = false;
    if (mShared->closeState != CloseState::Open) {
        if (claimed)
            mShared->acquiring.store(false, std::memory_order_release);
        return false;
    }
    mStopEvent.reset();
    mStop.store(false, std::memory_order_release);
    // a stop asked while the start prepared stays: it was asked for this run
    // (one asked after the clearing sets the flag itself)
    if (stopMark && mStops.load(std::memory_order_acquire) != *stopMark) {
        mStop.store(true, std::memory_order_release);
        mStopEvent.set();
    }
    mEnding.store(false, std::memory_order_release);
    mClosed->store(false, std::memory_order_release);
    mEndRaised.store(false, std::memory_order_release);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto* arg = new HwAcqRunStart{mShared, done, std::move(body)};
    mShared->running.store(true, std::memory_order_release);
    mShared->acquiring.store(true, std::memory_order_release);
    const uint64_t id = createJoinableThread(&HwAcqRun::entry, arg);
    if (id == 0) {
        mShared->running.store(false, std::memory_order_release);
        mShared->acquiring.store(false, std::memory_order_release);
        delete arg;
        return false;
    }
    mShared->runThread.store(id);
    mThreads.push_back(ThreadRec{id, done});
    mStarts.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

const char* HwAcqRun::startFailure() const
{
    std::lock_guard<std::mutex> lk(mShared->lock);
    return mShared->closeState != CloseState::Open ? "Cannot start an acquisition: the device is being closed"
                                                   : "Cannot start the acquisition thread";
}

bool HwAcqRun::startRefused()
{
    if (!acquiring())
        return false;
    if (stopRequested() && !isOwnThread()) {
        join();
        return acquiring();
    }
    return true;
}

bool HwAcqRun::claim()
{
    std::lock_guard<std::mutex> lk(mShared->lock);
    if (acquiring()) // another start came first
        return false;
    mShared->claimed = true;
    mShared->acquiring.store(true, std::memory_order_release);
    return true;
}

void HwAcqRun::unclaim()
{
    std::lock_guard<std::mutex> lk(mShared->lock);
    if (!mShared->claimed)
        return;
    mShared->claimed = false;
    mShared->acquiring.store(false, std::memory_order_release);
}

void HwAcqRun::setStopHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lk(mHookLock);
    mStopHook = std::move(hook);
}

void HwAcqRun::requestStop()
{
    mStops.fetch_add(1, std::memory_order_acq_rel);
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
    for (const ThreadRec& t : mThreads)
        if (t.id == self)
            return true;
    for (const HwEventDispatcher* d : mDispatchers)
        if (d->isDispatchThread())
            return true;
    // a run thread that another caller is joining right now is still one of ours
    if (std::find(mJoining.begin(), mJoining.end(), self) != mJoining.end())
        return true;
    return std::find(mOwnThreads.begin(), mOwnThreads.end(), self) != mOwnThreads.end();
}

void HwAcqRun::addOwnThread(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mLock);
    mOwnThreads.push_back(id);
}

void HwAcqRun::addDispatcher(HwEventDispatcher* dispatcher)
{
    dispatcher->setClosedFlag(mClosed);
    std::lock_guard<std::mutex> lk(mLock);
    mDispatchers.push_back(dispatcher);
}

void HwAcqRun::removeDispatcher(const HwEventDispatcher* dispatcher)
{
    std::lock_guard<std::mutex> lk(mLock);
    mDispatchers.erase(std::remove(mDispatchers.begin(), mDispatchers.end(), dispatcher), mDispatchers.end());
}

void HwAcqRun::removeOwnThread(uint64_t id)
{
    std::lock_guard<std::mutex> lk(mLock);
    auto it = std::find(mOwnThreads.begin(), mOwnThreads.end(), id);
    if (it != mOwnThreads.end())
        mOwnThreads.erase(it);
}

void HwAcqRun::collect(Collect how)
{
    std::vector<uint64_t> join;
    const uint64_t self = getCurThreadId();
    std::unique_lock<std::mutex> lk(mLock);
    std::vector<ThreadRec> kept;
    for (ThreadRec& t : mThreads) {
        if (t.kept) {
            // deletes the device itself and is joined by the library's close
            if (how != Collect::LetSelfGo)
                kept.push_back(std::move(t));
            continue;
        }
        const bool mine = t.id == self;
        if ((mine && how != Collect::LetSelfGo) || (how == Collect::Finished && !t.done->load()))
            kept.push_back(std::move(t)); // cannot wait for it here: joined later
        else
            join.push_back(t.id);
    }
    mThreads.swap(kept);
    mJoining.insert(mJoining.end(), join.begin(), join.end());
    lk.unlock();
    // Joined without the lock: the thread may still call in here itself.
    // joinThread lets the calling thread itself go.
    for (uint64_t t : join)
        joinThread(t);
    lk.lock();
    for (uint64_t t : join)
        mJoining.erase(std::find(mJoining.begin(), mJoining.end(), t));
    if (!join.empty())
        mJoinedCv.notify_all();
    if (how == Collect::Finished)
        return;
    // Threads another caller is joining: this caller returns only once they
    // have returned too.
    mJoinedCv.wait(lk, [&] {
        for (uint64_t t : mJoining)
            if (t != self)
                return false;
        return true;
    });
}

bool HwAcqRun::join()
{
    collect(isOwnThread() ? Collect::Finished : Collect::Wait);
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
    mClosed->store(true, std::memory_order_release);
    return end();
}

void HwAcqRun::markClosing()
{
    mClosed->store(true, std::memory_order_release);
    mEnding.store(true, std::memory_order_release);
    requestStop();
}

void HwAcqRun::runRelease(const std::shared_ptr<Shared>& shared, std::function<void()>& release)
{
    if (release)
        release();
    release = nullptr;
    std::lock_guard<std::mutex> lk(shared->lock);
    if (shared->closeState == CloseState::Closing)
        shared->closeState = CloseState::Closed;
    shared->closedCv.notify_all();
}

void HwAcqRun::closeRun(std::function<void()> release)
{
    const bool own = isOwnThread();
    {
        std::unique_lock<std::mutex> lk(mShared->lock);
        if (mShared->closeState != CloseState::Open) {
            // A second closer: the first releases. Off the run's threads it
            // waits for that release and for the run's thread.
            lk.unlock();
            markClosing();
            if (own)
                return;
            lk.lock();
            mShared->closedCv.wait(lk, [&] { return mShared->closeState == CloseState::Closed; });
            lk.unlock();
            collect(Collect::Wait);
            return;
        }
        mShared->closeState = CloseState::Closing;
    }
    markClosing();
    if (own) {
        std::unique_lock<std::mutex> lk(mShared->lock);
        if (mShared->running.load()) {
            // The body is still running (this is one of its callbacks):
            // its thread releases right after it returns.
            mShared->release = std::move(release);
            return;
        }
        lk.unlock();
        collect(Collect::Finished);
        runRelease(mShared, release);
        return;
    }
    collect(Collect::Wait);
    runRelease(mShared, release);
}

void HwAcqRun::reopen()
{
    const bool own = isOwnThread(); // before the shared lock: mLock comes first
    std::unique_lock<std::mutex> lk(mShared->lock);
    if (mShared->closeState == CloseState::Closing && mShared->release && !acquiring() &&
        mShared->runThread.load() == getCurThreadId()) {
        // A close from the end event's callback left the release to this
        // thread, after the body; the open from the same callback comes
        // first. The body is done with the board once its end event is
        // raised: the release runs now, before the new open, and not later
        // on what that open made.
        std::function<void()> release;
        release.swap(mShared->release);
        lk.unlock();
        runRelease(mShared, release);
        lk.lock();
    }
    if (!own)
        mShared->closedCv.wait(lk, [&] { return mShared->closeState != CloseState::Closing; });
    mShared->closeState = CloseState::Open;
    mClosed->store(false, std::memory_order_release);
    mEnding.store(false, std::memory_order_release);
    mEndRaised.store(false, std::memory_order_release);
}

void HwAcqRun::retire()
{
    markClosing();
    if (!isRunThread()) {
        collect(Collect::Wait); // a release left to the run's thread has run
        return;
    }
    std::function<void()> release;
    {
        std::lock_guard<std::mutex> lk(mShared->lock);
        release.swap(mShared->release);
    }
    if (release)
        runRelease(mShared, release);
}

void HwAcqRun::retireAndDelete(const std::function<void()>& deleteDevice)
{
    if (retireLater(deleteDevice))
        return;
    retire();
    deleteDevice(); // nothing of this object is touched after
}

bool HwAcqRun::retireLater(std::function<void()> destroy)
{
    // the run's thread itself, or one it may be waiting for (its dispatcher's)
    if (!isOwnThread())
        return false;
    uint64_t runThread;
    {
        std::lock_guard<std::mutex> handles(mLock);
        std::lock_guard<std::mutex> lk(mShared->lock);
        runThread = mShared->runThread.load();
        if (!mShared->running.load() || runThread == 0)
            return false;
        for (ThreadRec& t : mThreads)
            if (t.id == runThread)
                t.kept = true;
        mShared->destroy = std::move(destroy);
    }
    keepForJoin(runThread);
    markClosing();
    return true;
}

bool HwAcqRun::raiseEnd(bool stopped)
{
    // raise ends the run for the host before the end event reaches it
    return raise(stopped || stopRequested() ? 6 : 2, 0);
}

bool HwAcqRun::holdsDeviceLock() const
{
    return mDevLock.owner() == getCurThreadId();
}

namespace {
// Callbacks of events raised on a host thread inside one of its calls that
// the thread is in now.
RV_THREAD_LOCAL int tHostCallEvents = 0;

} // namespace

bool HwAcqRun::inEventOfAHostCall() { return tHostCallEvents > 0; }

HwAcqRun::HostCallScope::HostCallScope(bool inside) : mInside(inside)
{
    if (mInside)
        tHostCallEvents++;
}

HwAcqRun::HostCallScope::~HostCallScope()
{
    if (mInside)
        tHostCallEvents--;
}

bool HwAcqRun::raise(unsigned int event, long arg, bool async)
{
    assert(ThreadSyncObject::deviceLocksHeld() == 0 && "an event raised with a device lock held");
    // delivered now on a thread that is none of the run's: the host's own,
    // inside the call that raised it
    HostCallScope scope(!async && !isOwnThread());
    const bool endEvent = event == 2 || event == 6;
    // the run is over for the host before its end event reaches it,
    // whichever way the end is raised: a start from the callback is taken
    if (endEvent)
        mShared->acquiring.store(false, std::memory_order_release);
    if (closed() && (!endEvent || mEndRaised.exchange(true)))
        return false;
    unsigned int graceLeft = END_GRACE_MS;
    for (;;) {
        if (mDispatcher.setEventWithin(event, arg, async, SLICE_MS))
            return true;
        // the callback it waited for may have closed the device: from then
        // on only the end event passes
        if (!endEvent && closed())
            return false;
        if (ending()) {
            if (graceLeft <= SLICE_MS)
                return false;
            graceLeft -= SLICE_MS;
        }
    }
}

bool HwAcqRun::tryRaise(unsigned int event, long arg)
{
    assert(ThreadSyncObject::deviceLocksHeld() == 0 && "an event raised with a device lock held");
    return !closed() && mDispatcher.trySetEventAsync(event, arg);
}

bool HwAcqRun::waitDelivered(unsigned int ms)
{
    if (mDispatcher.isDispatchThread() || !mDispatcher.isThreadRunning())
        return true;
    const double start = steadyTime();
    double graceEnd = -1.0;
    for (;;) {
        if (mDispatcher.waitUntilDelivered(SLICE_MS))
            return true;
        if (closed())
            return false;
        const double now = steadyTime();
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
