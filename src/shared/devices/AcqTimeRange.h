// The acquisition time a start is given, against the range the device's
// timer takes (its info's acqTimeMax): a negative, NaN or infinite time, or
// one past the timer's range, would reach the board as a wrapped tick count
// and start a run nobody asked for. Such a start is refused before anything
// is sent and before any event.
#ifndef RV_ACQTIMERANGE_H
#define RV_ACQTIMERANGE_H

#include "rv/IHwDev.h"

// 0 when seconds lies in 0 .. maxSeconds; else rv::ERR_INVALID_ARG, logged
// by dev with the text "Acquisition time <t> s out of range (0 to <max> s)".
template <class Dev>
int refuseAcqTime(const Dev& dev, double seconds, double maxSeconds)
{
    if (seconds >= 0.0 && seconds <= maxSeconds)
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Acquisition time %.10g s out of range (0 to %g s)", seconds, maxSeconds);
}

#endif // RV_ACQTIMERANGE_H
