#include "runtime/TimeUtils.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>

namespace {
// Upper bound of one sleep: about 292 000 years, far beyond any real wait,
// and safely inside the range of the integer conversions below.
constexpr double MAX_SLEEP_US = 9.0e18;
// The shortest real time a sleep shrinks to on a faster clock [s].
constexpr double MIN_SCALED_SLEEP = 0.001;
// The largest scale a stand-in may give (its own limit is the same).
constexpr double MAX_SCALE = 1000.0;

double lookUpScale() {
    // Only the simulated boards' FrontPanel stand-in defines it; it fixes the
    // scale at its first read, so the value read once holds for the process.
    using ScaleFn = double (*)();
    void* sym = dlsym(RTLD_DEFAULT, "okSim_timeScale");
    if (!sym)
        return 1.0;
    const double scale = reinterpret_cast<ScaleFn>(sym)();
    return scale >= 1.0 && scale <= MAX_SCALE ? scale : 1.0;
}

double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
}  // namespace

double timeScale() {
    static const double scale = lookUpScale();
    return scale;
}

uint64_t sleepMicroseconds(double seconds) {
    if (!(seconds > 0.0))  // also NaN
        return 0;
    const double us = std::trunc(seconds * 1000000.0);
    if (!(us < MAX_SLEEP_US))
        return static_cast<uint64_t>(MAX_SLEEP_US);
    return static_cast<uint64_t>(us);
}

void sleepThread(double seconds) {
    // On a faster clock a sleep shrinks, but not below a millisecond of real
    // time (or its own length): a loop that polls every millisecond would
    // otherwise spin ten times as often and take the processors from the
    // work it waits for.
    double real = seconds / timeScale();
    if (real < seconds && real < MIN_SCALED_SLEEP)
        real = seconds < MIN_SCALED_SLEEP ? seconds : MIN_SCALED_SLEEP;
    const uint64_t us = sleepMicroseconds(real);
    if (us == 0)
        return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(us / 1000000);
    left.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double steadyTime() { return monotonicSeconds() * timeScale(); }

struct timespec monotonicDeadline(unsigned int ms) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    // at most 4.3e15 ns: exact in a double; on a faster clock not below a
    // millisecond of real time (see sleepThread)
    double real = static_cast<double>(ms) / 1000.0 / timeScale();
    if (ms > 0 && real < MIN_SCALED_SLEEP)
        real = MIN_SCALED_SLEEP;
    const long long nsec = static_cast<long long>(at.tv_nsec) + std::llround(real * 1e9);
    at.tv_sec += static_cast<time_t>(nsec / 1000000000LL);
    at.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    return at;
}

double getPrecTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}
