// Sleeping and wall-clock time.
#ifndef RV_TIMEUTILS_H
#define RV_TIMEUTILS_H

#include <cstdint>

// Suspends the calling thread for `seconds`, truncated to whole microseconds.
// Zero, negative or NaN values return at once; very long times are clamped
// (never wrapped into a short sleep).
void sleepThread(double seconds);
// The microsecond count that sleepThread sleeps for `seconds`.
uint64_t sleepMicroseconds(double seconds);

// Wall-clock time in seconds since the epoch, microsecond resolution.
double getPrecTime();

#endif
