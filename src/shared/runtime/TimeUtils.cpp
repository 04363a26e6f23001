#include "runtime/TimeUtils.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace {
// Upper bound of one sleep: about 292 000 years, far beyond any real wait,
// and safely inside the range of the integer conversions below.
constexpr double MAX_SLEEP_US = 9.0e18;
}  // namespace

uint64_t sleepMicroseconds(double seconds) {
    if (!(seconds > 0.0))  // also NaN
        return 0;
    const double us = std::trunc(seconds * 1000000.0);
    if (!(us < MAX_SLEEP_US))
        return static_cast<uint64_t>(MAX_SLEEP_US);
    return static_cast<uint64_t>(us);
}

void sleepThread(double seconds) {
    const uint64_t us = sleepMicroseconds(seconds);
    if (us == 0)
        return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(us / 1000000);
    left.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double getPrecTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}
