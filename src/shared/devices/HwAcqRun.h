// One device's acquisition run: its thread, its stop, its end and the
// events it raises to the host.
//
// A host may call back into a device from any thread, holding locks of its
// own: from an event callback (on the run's thread, on the dispatcher's
// "hwe_dispatch" thread, on a helper thread of the run such as a
// multi-frame's event thread), or from a thread of its own while the run
// goes on. HwAcqRun gives every device one answer to that:
//
// - start() runs the acquisition body on a joinable thread of its own and
//   joins the previous run's thread first.
// - requestStop() only asks: it sets the stop flag, wakes the run's waits and
//   runs the stop hook (e.g. aborting the transport's pending transfer). It
//   never waits, so it is safe from a callback and under any host lock.
// - end() asks and then waits for the run's thread, unless the caller is one
//   of the run's own threads (the run thread, the dispatcher's thread or a
//   registered helper thread): a thread cannot wait for itself, nor for a
//   thread that may be waiting for it, so there it only asks and returns;
//   the next end() or start() from another thread, or the destructor,
//   collects the thread.
// - close() marks the run closed before ending it: from then on the run
//   raises no event but its end event (2 or 6, once), and the run's waits
//   for the host give up.
// - raise() passes an event to the dispatcher and checks that the caller
//   does not hold the device lock (asserted where assertions are on): a host
//   callback may call any operation, so no device lock is ever held across
//   one.
// - Host calls during a run follow one rule: either the call takes the same
//   link lock as the reading thread, one whole transaction at a time, or it
//   is refused with BUSY_CODE and BUSY_TEXT (see refuseDuringRun).
#ifndef RV_HWACQRUN_H
#define RV_HWACQRUN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/HwEventDispatcher.h"
#include "runtime/Event.h"
#include "runtime/ThreadSyncObject.h"

class HwAcqRun {
public:
    // The answer to a host call that cannot run beside the acquisition.
    static constexpr int BUSY_CODE = -1019;
    // Its text; %s names the operation ("read the ADC").
    static const char* const BUSY_TEXT;

    HwAcqRun(HwEventDispatcher& dispatcher, ThreadSyncObject& devLock);
    // Collects a thread left over (lets it go when destroyed on that thread).
    ~HwAcqRun();
    HwAcqRun(const HwAcqRun&) = delete;
    HwAcqRun& operator=(const HwAcqRun&) = delete;

    // Runs body on a new joinable thread. The previous run's thread is joined
    // first (on that thread itself it is handed on to the next join). Clears
    // the stop, ending and closed flags. False when no thread could start.
    bool start(std::function<void()> body);

    // Asks the run to end: sets the stop flag, wakes sleepUnlessStopped and
    // runs the stop hook. Never waits; any thread.
    void requestStop();
    bool stopRequested() const { return mStop.load(std::memory_order_acquire); }
    // Sleeps up to ms; true (at once) when a stop is or becomes asked.
    bool sleepUnlessStopped(unsigned int ms);
    // Called by requestStop, outside every lock of the run (may be empty).
    void setStopHook(std::function<void()> hook);

    // Waits for the run's thread to return, without asking it to stop,
    // unless the caller is one of the run's own threads (then it returns at
    // once). True when no run thread is left running after it.
    bool join();
    // Asks the run to end and waits for its thread as join() does.
    bool end();
    // closeDevice: marks the run closed, then end().
    bool close();
    bool closed() const { return mClosed.load(std::memory_order_acquire); }
    // end() or close() was called since the last start.
    bool ending() const { return mEnding.load(std::memory_order_acquire); }

    // The run's thread has been started and has not returned yet.
    bool running() const { return mShared->running.load(std::memory_order_acquire); }
    // The calling thread is the run's thread.
    bool isRunThread() const;
    // The calling thread is the run's thread, the dispatcher's thread or a
    // registered helper thread.
    bool isOwnThread() const;
    // Helper threads of the run (a multi-frame's event thread, a module's
    // reading thread): a close from them must not wait for the run.
    void addOwnThread(uint64_t id);
    void removeOwnThread(uint64_t id);

    // Raises an event through the dispatcher: async queues it for the
    // dispatcher's thread, otherwise the callback runs in the calling thread.
    // The caller must not hold the device lock. After close() only the first
    // end event (2 or 6) passes. A queued event waits while a callback is
    // being delivered, but gives up once the run is ending (the host that
    // ends it may hold the lock that callback waits for). False when the
    // event was dropped.
    bool raise(unsigned int event, long arg, bool async = false);
    // Waits until the dispatcher has delivered what was queued (at most ms);
    // gives up when the run is ending or closed. True at once on the
    // dispatcher's own thread and when no dispatcher thread runs.
    bool waitDelivered(unsigned int ms = RV_INFINITE);

    // True while a run is active: a host call that cannot share the reading
    // thread's link lock answers BUSY_CODE with BUSY_TEXT.
    bool refuseDuringRun() const { return running(); }

    // True when the calling thread holds the device lock.
    bool holdsDeviceLock() const;

private:
    // What the run's thread still touches after its body returned: the
    // device (and this object) may be gone by then.
    struct Shared {
        std::mutex lock;
        std::atomic<bool> running{false};
        std::atomic<uint64_t> runThread{0};
    };
    static void entry(void* start);
    // Joins the threads started, but the calling one: that one is kept for
    // a later join, or let go (letSelfGo: the destructor on its own thread).
    void collect(bool letSelfGo);

    HwEventDispatcher& mDispatcher;
    ThreadSyncObject& mDevLock;
    std::function<void()> mBody;
    std::function<void()> mStopHook;
    std::mutex mHookLock;
    Event mStopEvent{false, true};
    std::atomic<bool> mStop{false};
    std::atomic<bool> mEnding{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mEndRaised{false};
    std::shared_ptr<Shared> mShared;
    mutable std::mutex mLock;          // the handles and the helper threads
    std::vector<uint64_t> mThreads;    // started and not yet joined
    std::vector<uint64_t> mOwnThreads; // registered helper threads
};

#endif // RV_HWACQRUN_H
