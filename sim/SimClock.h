// The simulated boards' time base: seconds of the steady clock, run at the
// time scale the FrontPanel stand-in holds (okSim_timeScale: 1 unless a test
// program sets a faster one), so that boards and the plug-ins' own clock
// keep one time.
#ifndef SIM_SIMCLOCK_H
#define SIM_SIMCLOCK_H

#include "okSimBoard.h"

#include <chrono>
#include <thread>

inline double simTimeScale()
{
    static const double scale = okSim_timeScale();
    return scale;
}

// Board time in seconds.
inline double simNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count() * simTimeScale();
}

// Board time as a steady_clock instant, for boards that keep time points.
inline std::chrono::steady_clock::time_point simSteadyNow()
{
    using namespace std::chrono;
    const duration<double> t = steady_clock::now().time_since_epoch();
    return steady_clock::time_point(duration_cast<steady_clock::duration>(t * simTimeScale()));
}

// Real time that `seconds` of board time take.
template <class Rep, class Period>
inline std::chrono::duration<double> simRealDuration(std::chrono::duration<Rep, Period> d)
{
    return std::chrono::duration<double>(d) / simTimeScale();
}

// Sleeps for `d` of board time.
template <class Rep, class Period>
inline void simSleep(std::chrono::duration<Rep, Period> d)
{
    std::this_thread::sleep_for(simRealDuration(d));
}

#endif // SIM_SIMCLOCK_H
