// Waitable event: a flag guarded by its own mutex, with automatic or manual reset.
#ifndef RV_EVENT_H
#define RV_EVENT_H

#include <pthread.h>

#include "runtime/ThreadSyncObject.h"

class Event {
public:
    // initiallySet: the flag starts set; manualReset: a successful wait leaves
    // the flag set (true) or clears it (false). The name is not kept.
    explicit Event(bool initiallySet = false, bool manualReset = false, const char* name = nullptr);
    ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the flag and wakes one waiting thread. True when every call succeeded.
    bool set();
    // Clears the flag. True when every call succeeded.
    bool reset();
    // Waits until the flag is set. timeout in ms of steadyTime(): 0 only tests, RV_INFINITE
    // waits without limit. True when the flag was (or became) set - also when
    // it was set just as the time limit ran out; false on time-out or error.
    bool wait(unsigned int timeout = RV_INFINITE);

private:
    pthread_cond_t mCond;
    pthread_mutex_t mMutex;
    bool mSignalled;
    bool mManualReset;
};

#endif
