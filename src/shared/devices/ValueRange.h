// Values a host hands to a device that no board can take, refused before
// anything is sent and before any event, with rv::ERR_INVALID_ARG and a text
// that names the value.
//
// A bias voltage that is not a number or infinite (finite values keep each
// device's own clamping to its supply's range). The acquisition time is the
// start's own check (HwRunSteps::refuseStart).
#ifndef RV_VALUERANGE_H
#define RV_VALUERANGE_H

#include "rv/IHwDev.h"

#include <cmath>
#include <cstddef>

// True when value lies in lo .. hi (not a number lies in no range; an
// infinity only in one that is open on its side).
inline bool valueInRange(double value, double lo, double hi) { return value >= lo && value <= hi; }

// 0 for a finite voltage; else rv::ERR_INVALID_ARG, logged by dev with the
// text "Invalid bias voltage (<v> V)".
template <class Dev>
int refuseBias(Dev& dev, double volts)
{
    if (std::isfinite(volts))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid bias voltage (%g V)", volts);
}

// 0 when a device of `chips` chips of `perChip` DACs each takes `count`
// values (all of its chips at once); else `code`, logged by dev with the
// text "Set DACs: <count> DAC values given, <needed> needed".
template <class Dev>
int refuseDacCount(Dev& dev, const void* values, size_t count, size_t chips, size_t perChip, int code)
{
    const size_t needed = chips * perChip;
    if (values && count == needed)
        return 0;
    return dev.logError(code, "Set DACs: %zu DAC values given, %zu needed", values ? count : size_t(0), needed);
}

#endif // RV_VALUERANGE_H
