// Event dispatcher that queues every asynchronous event and delivers them in
// order from its thread ("hwe_dispatch"). Queued callbacks run under the
// callback lock only, so producers can keep queueing while the host handles
// an event; a synchronous event takes the callback lock as well, so
// synchronous and queued callbacks never overlap (a synchronous event may
// overtake events still in the queue). Any callback may raise further events
// on the same dispatcher.
#ifndef RV_HWMULTIEVENTDISPATCHER_H
#define RV_HWMULTIEVENTDISPATCHER_H

#include <vector>

#include "devices/HwEventDispatcher.h"

struct HwEventInfo {
    unsigned int event;
    long arg;
    HwEventInfo(unsigned int event_, long arg_) : event(event_), arg(arg_) {}
};

class HwMultiEventDispatcher : public HwEventDispatcher {
public:
    HwMultiEventDispatcher();
    // Stops the thread without delivering what is still queued.
    ~HwMultiEventDispatcher() override;

    // Starts the thread; events queued before are delivered with the next
    // queued event.
    bool startThread() override;
    // stopThreadAndWait(false).
    void stopThreadAndWait() override;
    // async true: append to the queue (nothing is lost); async false: call the
    // callback now, in the calling thread.
    void setEvent(unsigned int event, long arg, bool async) override;
    // setEvent, giving up after timeout ms on the lock it needs (the queue
    // lock is held only briefly; the callback lock for a whole delivery).
    bool setEventWithin(unsigned int event, long arg, bool async, unsigned int timeout) override;
    // Ends the thread after it has delivered the queue (drop false) or after
    // the delivery in progress (drop true), and waits. Called from a callback
    // of this dispatcher (on its thread, or a synchronous one) it cannot wait
    // without blocking the delivery it waits for: it then only asks, and the
    // thread ends by itself once the callback has returned.
    virtual void stopThreadAndWait(bool drop);

    // Number of events waiting for the thread.
    size_t queuedCount();

protected:
    void threadFunc() override;

    ThreadSyncObject mCallbackLock{false}; // held across the host's call-backs
    std::vector<HwEventInfo> mQueue;
    std::atomic<bool> mStopping;
    std::atomic<bool> mDrop;
};

#endif // RV_HWMULTIEVENTDISPATCHER_H
