// A time limit on the steady clock for a loop that waits for an answer.
#ifndef RV_DEADLINE_H
#define RV_DEADLINE_H

#include "runtime/TimeUtils.h"

// It runs out only once the loop has looked again after its time: a thread
// that the machine did not run for a while (a loaded host) gets one more look
// at what has arrived before it calls a time-out, in place of giving up on
// an answer that is already there.
//     Deadline limit(timeout);
//     while (limit.pending()) { read; if (complete) break; }
class Deadline {
public:
    // `seconds` of steadyTime() from now.
    explicit Deadline(double seconds) : mAt(steadyTime() + seconds) {}

    // True before the limit, and for one more look after it.
    bool pending()
    {
        if (steadyTime() < mAt)
            return true;
        if (mLookedAgain)
            return false;
        mLookedAgain = true;
        return true;
    }
    // Time left, never below zero.
    double left() const
    {
        const double t = mAt - steadyTime();
        return t > 0 ? t : 0.0;
    }
    // A new limit `seconds` from now (an answer that goes on arriving).
    void restart(double seconds)
    {
        mAt = steadyTime() + seconds;
        mLookedAgain = false;
    }
    // Moves the limit to `seconds` from now when that is sooner.
    void shorten(double seconds)
    {
        const double at = steadyTime() + seconds;
        if (at < mAt)
            mAt = at;
    }

private:
    double mAt;
    bool mLookedAgain = false;
};

#endif
