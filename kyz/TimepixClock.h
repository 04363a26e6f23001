// The Timepix clock of the kyz boards: 150 MHz divided by a whole number
// that the board holds in a 32-bit register. A request is rounded to the
// nearest divider; one above 300 MHz would round to divider 0, one below
// the smallest the register holds would wrap it, and NaN or an infinity has
// no divider at all, so each is refused before anything reaches a board.
#ifndef KYZ_TIMEPIXCLOCK_H
#define KYZ_TIMEPIXCLOCK_H

#include "devices/ValueRange.h"

namespace HwKyz {

constexpr double TIMEPIX_CLOCK_BASE_MHZ = 150.0;
constexpr double TIMEPIX_CLOCK_MAX_MHZ = 2.0 * TIMEPIX_CLOCK_BASE_MHZ; // divider 1
constexpr double TIMEPIX_CLOCK_MIN_MHZ = TIMEPIX_CLOCK_BASE_MHZ / 4294967295.0; // the register's largest

// The refusal's text: the clock asked, then the range (printf, three doubles).
constexpr const char* TIMEPIX_CLOCK_REFUSED = "Invalid Timepix clock %g MHz (out of range %g to %g MHz)";

// The divider for a clock in TIMEPIX_CLOCK_MIN_MHZ .. TIMEPIX_CLOCK_MAX_MHZ.
inline u32 timepixClockDivider(double mhz) { return static_cast<u32>(TIMEPIX_CLOCK_BASE_MHZ / mhz + 0.5); }

// 0 when the boards take mhz; else rv::ERR_INVALID_ARG, logged by dev with
// the text "Invalid Timepix clock <f> MHz (out of range <min> to <max> MHz)".
template <class Dev>
int refuseTimepixClock(Dev& dev, const double* mhz)
{
    const double f = mhz ? *mhz : 0.0;
    if (mhz && valueInRange(f, TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, TIMEPIX_CLOCK_REFUSED, f, TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ);
}

} // namespace HwKyz

#endif // KYZ_TIMEPIXCLOCK_H
