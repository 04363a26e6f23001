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
//   joins the previous run's thread first (on one of the run's own threads
//   it cannot wait: the thread is handed on and joined later). It is the
//   only call that clears the stop flag.
// - requestStop() only asks: it sets the stop flag, wakes the run's waits and
//   runs the stop hook (e.g. aborting the transport's pending transfer). It
//   never waits, so it is safe from a callback and under any host lock.
//   stopRequested() is the run's one stop flag.
// - end(), join() and close() ask (end, close) and then wait for the run's
//   thread, from any number of threads at once: each returns only once the
//   run's thread has returned, also when another caller is joining it. On
//   one of the run's own threads (the run thread, the dispatcher's thread or
//   a registered helper thread) they only ask and return: a thread cannot
//   wait for itself, nor for a thread that may be waiting for it; the next
//   call from another thread, or the destructor, collects the thread.
// - close() marks the run closed before ending it: from then on the run
//   raises no event but its end event (2 or 6, once), and the run's waits
//   for the host give up.
// - closeRun(release) is the device's close: close(), then release (the
//   board, the transport, the managers) exactly once per open, never while
//   the run may still use them. See there; reopen() re-arms it.
// - acquiring() is the run's state as the host sees it: true from start()
//   until raiseEnd() (cleared before the end event is delivered), so that a
//   start from the end-event callback, or from another thread right after
//   it, is accepted.
// - raise() passes an event to the dispatcher and checks that the caller
//   holds no device lock, of this device or any other (asserted where
//   assertions are on): a host callback may call any operation of any
//   device, so no device lock is ever held across one.
// - Host calls during a run follow one rule: either the call takes the same
//   link lock as the reading thread, one whole transaction at a time, or it
//   is refused with BUSY_CODE and BUSY_TEXT (the device base's refuseBusy).
#ifndef RV_HWACQRUN_H
#define RV_HWACQRUN_H

#include <atomic>
#include <condition_variable>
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
    // first (on one of the run's own threads, e.g. from the end-event
    // callback, it is handed on to a later join). Clears the stop, ending and
    // closed flags and sets acquiring(). False when no thread could start,
    // or when a close has begun (startFailure() says which).
    bool start(std::function<void()> body);
    // A start that prepares the board before the run's thread starts takes
    // stopMark() as its preparation begins and hands it to start: a stop
    // asked since (while it prepared; the host's stopAcquisition may have
    // returned already) is not lost with the clearing, the run begins
    // stopped.
    uint64_t stopMark() const { return mStops.load(std::memory_order_acquire); }
    bool start(std::function<void()> body, uint64_t stopMark);

    // Asks the run to end: sets the stop flag, wakes sleepUnlessStopped and
    // runs the stop hook. Never waits; any thread. The flag stays set until
    // the next start().
    void requestStop();
    bool stopRequested() const { return mStop.load(std::memory_order_acquire); }
    // The same flag, for waits that poll one (a transport's packet wait, a
    // trigger wait, a shutter wait): a stop ends them as it ends the run.
    const std::atomic<bool>* stopFlag() const { return &mStop; }
    // How many runs start() has begun: a stop that waits for its run's step
    // tells by it that the run ended and another one began meanwhile.
    uint64_t starts() const { return mStarts.load(std::memory_order_acquire); }
    // Sleeps up to ms; true (at once) when a stop is or becomes asked.
    bool sleepUnlessStopped(unsigned int ms);
    // Called by requestStop, outside every lock of the run (may be empty).
    void setStopHook(std::function<void()> hook);

    // Waits for the run's thread to return, without asking it to stop,
    // unless the caller is one of the run's own threads (then it returns at
    // once). Several threads may join at once: each returns once the thread
    // has returned. True when no run thread is left running after it.
    bool join();
    // Asks the run to end and waits for its thread as join() does.
    bool end();
    // Marks the run closed, then end().
    bool close();

    // The device's close: marks the run closed, asks it to stop, waits for
    // it as join() does, then calls release, once per open: a second closer
    // (at once or later) does not release again; it waits until the first
    // has released, then returns. On one of the run's own threads (a close
    // from an event or log callback) it does not wait: release runs once the
    // run's body has returned, on the run's thread right after the body (at
    // once when no body runs); a second closer there returns at once.
    void closeRun(std::function<void()> release);
    // A new open (initDevice): the next closeRun releases again. Waits for a
    // release still running on another thread (not on the run's own threads).
    // On the run's thread after its end event was raised (a close, then an
    // open, from the end event's callback) a release left to that thread
    // runs now, before the open, instead of after the body on the new open.
    void reopen();
    // The device is about to be deleted (after its close): waits for the run
    // and a release left to it, as closeRun does; on the run thread itself a
    // release left to it runs now (its body returns into a deleted device
    // and must touch nothing after the callback that deleted it).
    void retire();
    // The device is deleted from a callback on one of the run's own threads
    // (its thread, its dispatcher's) while the body runs (the body goes on
    // past that callback, or waits for it): the run's thread
    // calls destroy once the body has returned and a release left to it has
    // run, and is itself joined by the library's close (joinKeptThreads).
    // True when so left; false anywhere else (the caller retires and
    // deletes).
    bool retireLater(std::function<void()> destroy);
    // A device's destroy(): retireLater where that applies, else retire,
    // then deleteDevice (which deletes this object with the device).
    void retireAndDelete(const std::function<void()>& deleteDevice);

    // True from start() until the run raises its end event (raiseEnd(), or
    // raise() of 2 or 6), or until its body returns without one.
    bool acquiring() const { return mShared->acquiring.load(std::memory_order_acquire); }
    // Every kind's rule for a start (asked first, with no lock held): true
    // (to be refused with BUSY_CODE and BUSY_TEXT) while a run acquires,
    // except that a host thread's start after a stop (the stop may return
    // before the run has ended) waits for the stopped run and goes on. On
    // the run's own threads a running run cannot be waited for; its end
    // event's callback, and any thread after it, may start.
    bool startRefused();
    // A start's claim on the run, for a start that lets the device lock go
    // between its check and start() (taken after startRefused): true for one
    // start only, which makes acquiring() true from here on (the host sees
    // the run as started). Never waits: also under the device lock. The
    // claim goes with the run that start() then begins, or with a start()
    // that fails; a preparation that fails before start() gives it back with
    // unclaim().
    bool claim();
    // Gives a claim back that no start() took (nothing when none is held).
    void unclaim();
    // The run's end event: 6 when stopped or a stop was requested, else 2.
    // Clears acquiring() first, so that the callback may start a new run.
    bool raiseEnd(bool stopped);
    bool closed() const { return mClosed->load(std::memory_order_acquire); }
    // The text of a start that found no thread: the close that has begun
    // beside it, or the thread that could not be made.
    const char* startFailure() const;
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
    // A further dispatcher that delivers the run's events (frame events
    // through a queue of their own): its thread counts as one of the run's
    // own, and once the run is closed it delivers only end events, as the
    // run's own dispatcher does. Added before it delivers its first event,
    // removed before it goes.
    void addDispatcher(HwEventDispatcher* dispatcher);
    void removeDispatcher(const HwEventDispatcher* dispatcher);

    // Raises an event through the dispatcher: async queues it for the
    // dispatcher's thread, otherwise the callback runs in the calling thread.
    // The caller must hold no device lock (of any device). After close() only the first
    // end event (2 or 6) passes. A queued event waits while a callback is
    // being delivered, but gives up once the run is ending (the host that
    // ends it may hold the lock that callback waits for). False when the
    // event was dropped.
    bool raise(unsigned int event, long arg, bool async = false);
    // Whether the calling thread is in an event callback that a device
    // raised on the host's own thread inside one of its calls (busy or
    // status during a start, say): the host may not delete that device
    // there, the call is still in it.
    static bool inEventOfAHostCall();
    // Marks, while it lives, a callback delivered on the host's own thread
    // inside one of its calls (inEventOfAHostCall() is then true), when
    // `inside`: the log callback of a message a device call writes.
    class HostCallScope {
    public:
        explicit HostCallScope(bool inside);
        ~HostCallScope();
        HostCallScope(const HostCallScope&) = delete;
        HostCallScope& operator=(const HostCallScope&) = delete;

    private:
        const bool mInside;
    };
    // The same for a producer that must not wait for the host (hit events
    // of a stream): queued only when no callback is being delivered; false
    // when one is (raise it again later) or the run is closed (dropped).
    bool tryRaise(unsigned int event, long arg);
    // Waits until the dispatcher has delivered what was queued (at most ms);
    // gives up when the run is ending or closed. True at once on the
    // dispatcher's own thread and when no dispatcher thread runs.
    bool waitDelivered(unsigned int ms = RV_INFINITE);

    // True while a run is active: a host call that cannot share the reading
    // thread's link lock answers BUSY_CODE with BUSY_TEXT. Not on the run's
    // own thread once its end event is raised (a call from the end event's
    // callback, an initDevice's start-up there): the body, which that
    // thread is, touches the board no more.
    bool refuseDuringRun() const { return running() && (acquiring() || !isRunThread()); }

    // True when the calling thread holds the device lock.
    bool holdsDeviceLock() const;

private:
    // What the run's thread still touches after its body returned: the
    // device (and this object) may be gone by then.
    enum class CloseState { Open, Closing, Closed };
    struct Shared {
        std::mutex lock;
        std::condition_variable closedCv; // closeState became Closed
        std::atomic<bool> running{false};
        std::atomic<bool> acquiring{false};
        bool claimed = false; // under lock: a start claimed the run and has not started it yet
        std::atomic<uint64_t> runThread{0};
        CloseState closeState = CloseState::Open; // under lock
        std::function<void()> release;           // left to the run's thread
        std::function<void()> destroy;           // the device's deletion, left to the run's thread
    };
    struct ThreadRec {
        uint64_t id;
        std::shared_ptr<std::atomic<bool>> done; // set as the thread returns
        bool kept = false; // it deletes the device: joined by the library's close (keepForJoin)
    };
    enum class Collect {
        Wait,     // join every thread but the calling one, wait for other joiners
        Finished, // join only threads that have returned already
        LetSelfGo // as Wait, and let the calling thread itself go
    };
    static void entry(void* start);
    // start, with the stop mark when the start prepared the board first
    bool startFrom(std::function<void()> body, const uint64_t* stopMark);
    void collect(Collect how);
    // Calls release outside the locks, then marks the run Closed.
    static void runRelease(const std::shared_ptr<Shared>& shared, std::function<void()>& release);
    void markClosing();

    HwEventDispatcher& mDispatcher;
    ThreadSyncObject& mDevLock;
    std::function<void()> mBody;
    std::function<void()> mStopHook;
    std::mutex mHookLock;
    Event mStopEvent{false, true};
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mStarts{0};
    std::atomic<uint64_t> mStops{0}; // requestStop calls, for stopMark
    std::atomic<bool> mEnding{false};
    // shared with the dispatcher, which drops what a close overtook
    const std::shared_ptr<std::atomic<bool>> mClosed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> mEndRaised{false};
    std::shared_ptr<Shared> mShared;
    mutable std::mutex mLock;          // the handles and the helper threads
    std::condition_variable mJoinedCv; // a thread of mJoining was joined
    std::vector<ThreadRec> mThreads;   // started and not yet joined
    std::vector<uint64_t> mJoining;    // being joined by some caller
    std::vector<uint64_t> mOwnThreads; // registered helper threads
    std::vector<const HwEventDispatcher*> mDispatchers; // further dispatchers of the run's events
};

#endif // RV_HWACQRUN_H
