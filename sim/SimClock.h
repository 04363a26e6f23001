// The simulated boards' time base: seconds of the steady clock.
#ifndef SIM_SIMCLOCK_H
#define SIM_SIMCLOCK_H

#include <chrono>

inline double simNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#endif // SIM_SIMCLOCK_H
