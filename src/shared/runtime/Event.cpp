#include "runtime/Event.h"

#include "runtime/TimeUtils.h"

#include <cerrno>

Event::Event(bool initiallySet, bool manualReset, const char* /*name*/)
    : mSignalled(initiallySet), mManualReset(manualReset) {
    pthread_mutex_init(&mMutex, nullptr);
    // time-outs run on the steady clock: a step of the system time moves none
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event() {
    pthread_cond_destroy(&mCond);
    pthread_mutex_destroy(&mMutex);
}

bool Event::set() {
    if (pthread_mutex_lock(&mMutex) != 0)
        return false;
    mSignalled = true;
    const bool signalled = pthread_cond_signal(&mCond) == 0;
    const bool unlocked = pthread_mutex_unlock(&mMutex) == 0;
    return signalled && unlocked;
}

bool Event::reset() {
    if (pthread_mutex_lock(&mMutex) != 0)
        return false;
    mSignalled = false;
    return pthread_mutex_unlock(&mMutex) == 0;
}

bool Event::wait(unsigned int timeout) {
    if (pthread_mutex_lock(&mMutex) != 0)
        return false;
    if (!mSignalled && timeout != 0) {
        struct timespec deadline = {0, 0};
        if (timeout != RV_INFINITE)
            deadline = monotonicDeadline(timeout);
        while (!mSignalled) {
            const int rc = timeout == RV_INFINITE ? pthread_cond_wait(&mCond, &mMutex)
                                                  : pthread_cond_timedwait(&mCond, &mMutex, &deadline);
            if (rc != 0)
                break;  // time-out or error; a flag set meanwhile still counts below
        }
    }
    // Success whenever the flag is found set, also when it was set just as the
    // time limit ran out: the signal must not be consumed and then reported
    // as a time-out.
    const bool got = mSignalled;
    if (got && !mManualReset)
        mSignalled = false;
    pthread_mutex_unlock(&mMutex);
    return got;
}
