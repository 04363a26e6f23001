// The frame events of a run, queued in order for the host's callback and
// delivered from a thread of their own ("hwe_dispatch"), so that a burst's
// thread never waits for the host but through its frame buffer; beside the
// run's dispatcher, which keeps only one pending event. The failure and end
// events of the run go through the run (HwAcqRun::raise) once the queue has
// been delivered.
//
// The queue is one of the run's dispatchers: its thread counts as one of
// the run's own threads (a host that closes the device from one of these
// callbacks is answered at once, and the run ends without waiting for the
// callback it is called from), and what waits in it when the run is closed
// is dropped. After a close nothing more is queued.
#ifndef OVARIN_RUNFRAMEEVENTS_H
#define OVARIN_RUNFRAMEEVENTS_H

#include "devices/HwAcqRun.h"
#include "devices/HwMultiEventDispatcher.h"

#include <atomic>
#include <functional>

namespace HwOvarin {

class RunFrameEvents {
public:
    explicit RunFrameEvents(HwAcqRun& run) : mRun(run) { mRun.addDispatcher(&mQueue); }
    ~RunFrameEvents()
    {
        mQueue.stopThreadAndWait(true);
        mRun.removeDispatcher(&mQueue);
    }
    RunFrameEvents(const RunFrameEvents&) = delete;
    RunFrameEvents& operator=(const RunFrameEvents&) = delete;

    // Called on the queue's thread after each event the host's callback was
    // given, with no lock held (set before the first start): a frame's
    // buffer goes back to the run once its event has been delivered.
    void setAfterDelivery(std::function<void(unsigned int event, long arg)> after) { mAfter = std::move(after); }
    // Whether the host takes its events through a callback: its frames are
    // then released after their events, not by the reads of them.
    bool delivers() const { return mFunc.load() != nullptr; }

    void setFunc(HwEventFunc func, void* user)
    {
        mFunc = func;
        mUser = user;
        mQueue.setFunc(func ? &RunFrameEvents::deliver : nullptr, this);
    }

    // Starts the delivering thread.
    bool start() { return mQueue.startThread(); }
    // Queues an event for the host; nothing once the run is closed.
    void queue(unsigned int event, long arg)
    {
        if (!mRun.closed())
            mQueue.setEvent(event, arg, true);
    }
    // Ends the thread after it has delivered what is queued (only the
    // delivery in progress when the run is being ended or closed) and waits
    // for it; on the thread itself, or within one of its callbacks, it only
    // asks.
    void finish() { mQueue.stopThreadAndWait(mRun.ending()); }
    // Ends the thread after the delivery in progress (a close, a device
    // going); waits unless called from that thread.
    void drop() { mQueue.stopThreadAndWait(true); }
    bool isOwnThread() const { return mQueue.isDispatchThread(); }

private:
    static void deliver(unsigned int event, long arg, void* self)
    {
        auto* me = static_cast<RunFrameEvents*>(self);
        HwEventFunc func = me->mFunc.load();
        if (func) {
            func(event, arg, me->mUser.load());
            if (me->mAfter)
                me->mAfter(event, arg);
        }
    }
    HwAcqRun& mRun;
    std::atomic<HwEventFunc> mFunc{nullptr};
    std::atomic<void*> mUser{nullptr};
    std::function<void(unsigned int, long)> mAfter;
    HwMultiEventDispatcher mQueue;
};

} // namespace HwOvarin

#endif // OVARIN_RUNFRAMEEVENTS_H
