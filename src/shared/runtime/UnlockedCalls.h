// Calls that must run while the calling thread holds no lock of the
// framework: host call-backs (log messages) made from code that may hold a
// device lock, a command manager's lock or the log lock.
//
// Every ThreadSyncObject (but those made with countsAsHeld false) counts, per
// thread, the times it was taken and not yet released. callUnlocked runs
// the call at once when that count is 0; otherwise it queues it for the
// thread itself, which runs its queue (in order) the moment it releases its
// last counted lock, right after the mutex was released. A call queued by a
// thread that ends still holding a lock is never run.
#ifndef RV_UNLOCKEDCALLS_H
#define RV_UNLOCKEDCALLS_H

#include <functional>

namespace unlockedcalls {

// Runs call now when the calling thread holds no counted lock, else once it
// has released the last one.
void callUnlocked(std::function<void()> call);
// Runs the calling thread's queued calls now, whatever locks of its own it
// holds, but never under a device lock (asserted): an event to the host
// follows the messages logged before it (the event dispatchers call it
// before they pass an event on).
void runQueued();
// Counted locks the calling thread holds (recursive takes count each).
int locksHeld();

// Kept by ThreadSyncObject: a counted lock was taken / released by the
// calling thread. lockReleased runs the queue when the count drops to 0.
void lockTaken();
void lockReleased();

} // namespace unlockedcalls

#endif // RV_UNLOCKEDCALLS_H
