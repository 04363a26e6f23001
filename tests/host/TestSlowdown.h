// How much slower the sanitizers make the libraries: margins of time bounds
// in the suites grow by it, so that a bound meant to tell one time-out from
// two in the normal build does not fail a loaded sanitizer run.
#ifndef RV_TEST_SLOWDOWN_H
#define RV_TEST_SLOWDOWN_H

#if defined(__SANITIZE_THREAD__)
constexpr double TEST_SLOWDOWN = 4.0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double TEST_SLOWDOWN = 2.0;
#else
constexpr double TEST_SLOWDOWN = 1.0;
#endif

#endif
