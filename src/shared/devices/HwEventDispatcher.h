// Delivery of device events to the host's event callback, either at once in
// the reporting thread or later from the dispatcher's own thread
// ("hwe_dispatch"), so that acquisition threads never run host code.
//
// HwEventDispatcher keeps a single pending event: a newer queued event
// replaces one not yet delivered (suits progress-like events). Every callback,
// synchronous or from the thread, runs under the dispatcher lock, so
// callbacks never overlap; the lock is recursive, so a callback may raise
// further events on the same dispatcher.
//
// The thread is joinable: whoever waits for its end (stopThreadAndWait, the
// next startThread, the destructor) returns only once it has left the
// thread function, so no dispatcher code runs after its owner is gone. A
// callback may delete the dispatcher's owner: the delivery that called it
// then returns without touching the dispatcher.
#ifndef RV_HWEVENTDISPATCHER_H
#define RV_HWEVENTDISPATCHER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/osdepend.h"

// The host's event callback: event number, argument, user pointer.
typedef void (*HwEventFunc)(unsigned int event, long arg, void* user);

class HwEventDispatcher {
public:
    HwEventDispatcher();
    virtual ~HwEventDispatcher();
    HwEventDispatcher(const HwEventDispatcher&) = delete;
    HwEventDispatcher& operator=(const HwEventDispatcher&) = delete;

    // Starts the dispatch thread and returns once it runs. An event queued
    // while no thread ran is not delivered. Returns false, without waiting,
    // when the thread cannot be created; true when a thread runs (also when
    // it was already running).
    virtual bool startThread();
    // Asks the thread to end; does not wait. Harmless when no thread runs.
    virtual void stopThread();
    // Asks the thread to end and waits until it has. Called on the dispatch
    // thread itself (from a callback) it only asks: the thread ends once the
    // callback has returned.
    virtual void stopThreadAndWait();
    // async true: keep the event in the pending slot (replacing one not yet
    // delivered) for the thread; async false: call the callback now, in the
    // calling thread. Without a callback the event is dropped.
    virtual void setEvent(unsigned int event, long arg, bool async);
    // setEvent, but taking the dispatcher lock within timeout ms (a callback
    // being delivered holds it): false, with nothing done, when it could not.
    virtual bool setEventWithin(unsigned int event, long arg, bool async, unsigned int timeout);
    // Queues the event for the thread as setEvent(async) does, unless a
    // callback is being delivered at this moment: then nothing is queued
    // and false comes back at once (a producer that must not wait for the
    // host raises it again later).
    bool trySetEventAsync(unsigned int event, long arg);
    // Waits until no queued event is left for the thread and no queued
    // event's callback runs, so that a producer may raise its next event
    // knowing the last one was not replaced. True at once when no thread
    // runs or when called on the dispatch thread; false after timeout ms.
    bool waitUntilDelivered(unsigned int timeout);

    // Stores the callback (null drops events) and its user pointer.
    void setFunc(HwEventFunc func, void* user);
    // The closed flag of the run whose events this delivers: once it is
    // set, only end events (2, 6) reach the callback. Looked at under the
    // dispatcher lock just before each callback, so that an event raised
    // before a close is not delivered after it. Set before the dispatcher
    // delivers its first event.
    void setClosedFlag(std::shared_ptr<const std::atomic<bool>> closed) { mClosedFlag = std::move(closed); }

    // True while a dispatch thread runs (between startThread and its end).
    bool isThreadRunning() const { return !mStopped.load(); }
    // True when called on the dispatch thread (from inside a queued event's
    // callback).
    bool isDispatchThread() const;
    // True on a thread that is in a host callback of a device (any device's
    // event or log callback).
    static bool inCallback();
    // Counts the calling thread as in a host callback while it lives (the
    // log delivery's; event deliveries count themselves).
    class CallbackScope {
    public:
        CallbackScope();
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;
    };

protected:
    virtual void threadFunc();
    static void threadWrapFunc(void* arg);
    // Calls the callback, if any.
    void deliver(unsigned int event, long arg) const;
    // Takes mLock, giving up when the running flag drops meanwhile (a thread
    // that stops the dispatcher may hold the lock while it waits).
    bool lockWhileRunning();
    // Marks the dispatch thread as started (first step of threadFunc).
    void threadStarted();
    // Marks it as ended (last step of threadFunc).
    void threadEnded();
    // Waits until no dispatch thread runs: joins it (not on the dispatch
    // thread itself, which returns at once).
    void waitForEnd();
    // Joins the last thread started, also one that ended by itself; on the
    // dispatch thread itself (a destructor called from a callback) it lets
    // the thread go instead.
    void releaseThread();
    // A destructor's last step: a callback of this dispatcher may delete its
    // owner (a host deleting a device from its event callback). Marks the
    // dispatcher gone for the delivery that called that callback, and lets
    // go of lock as far as the calling thread holds it.
    void retireLock(ThreadSyncObject& lock);

    Event mFinished;
    std::atomic<void*> mUser;
    std::atomic<bool> mRunning;
    std::atomic<HwEventFunc> mFunc;
    Event mNewEvent;
    Event mStarted;
    ThreadSyncObject mLock{false}; // held across the host's call-backs
    unsigned int mPendingEvent;
    bool mHasPending = false; // an event queued and not yet taken by the thread
    long mPendingArg;
    std::atomic<bool> mStopped;
    std::atomic<uint64_t> mThreadId;
    std::mutex mJoinLock; // the thread handle, held while it is joined
    uint64_t mThread;     // handle of the last thread started, 0 once joined
    // False once the dispatcher is gone: a delivery takes a copy before it
    // calls the host and touches nothing of the dispatcher after a callback
    // that deleted it.
    std::shared_ptr<std::atomic<bool>> mAlive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<const std::atomic<bool>> mClosedFlag; // see setClosedFlag
};

#endif // RV_HWEVENTDISPATCHER_H
