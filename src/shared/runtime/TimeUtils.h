// Sleeping, the steady clock of waits and deadlines, and wall-clock time.
#ifndef RV_TIMEUTILS_H
#define RV_TIMEUTILS_H

#include <cstdint>
#include <ctime>

// Suspends the calling thread for `seconds` of steadyTime() (on a faster
// clock at least a millisecond of real time, or `seconds` where shorter), truncated to
// whole microseconds. Zero, negative or NaN values return at once; very long
// times are clamped (never wrapped into a short sleep).
void sleepThread(double seconds);
// The microsecond count that sleepThread sleeps for `seconds` at a time
// scale of 1.
uint64_t sleepMicroseconds(double seconds);

// Seconds of the steady clock, the one every wait, time-out and deadline is
// measured on: no step of the system time moves it. Its origin is arbitrary:
// only differences mean anything.
// On simulated boards it may run faster than real time (timeScale()); with
// real boards it is the steady clock itself.
double steadyTime();
// How many seconds of steadyTime() pass in one real second: 1, unless the
// process runs simulated boards whose stand-in transport sets a scale
// (okSim_setTimeScale, looked up by name; real transports have none).
double timeScale();
// The CLOCK_MONOTONIC instant `ms` milliseconds of steadyTime() from now,
// for waits that take an absolute deadline (pthread_cond_timedwait on a
// condition variable whose clock is CLOCK_MONOTONIC).
struct timespec monotonicDeadline(unsigned int ms);

// Wall-clock time in seconds since the epoch, microsecond resolution: for
// time stamps written to data, files and logs, never for waits.
double getPrecTime();

#endif
