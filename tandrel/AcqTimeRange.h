// The acquisition times a Tandrel camera's start takes: a finite number of
// seconds from 0 to the most its shutter timer (or the software timing a
// long shutter) can count.
#ifndef TANDREL_ACQTIMERANGE_H
#define TANDREL_ACQTIMERANGE_H

#include <cmath>

namespace HwTandrel {

// The refusal text of a time outside the range; %g the time, %g the most.
constexpr const char* ACQ_TIME_OUT_OF_RANGE = "Acquisition time %g s out of range (0 to %g s)";

// True when seconds is a start's time: not a number, infinite, negative or
// above most are not.
inline bool acqTimeInRange(double seconds, double most)
{
    return std::isfinite(seconds) && seconds >= 0.0 && seconds <= most;
}

} // namespace HwTandrel

#endif // TANDREL_ACQTIMERANGE_H
