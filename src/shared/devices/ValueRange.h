// Values a host hands to a device that no board can take, refused before
// anything is sent and before any event, with rv::ERR_INVALID_ARG and a text
// that names the value.
//
// A bias voltage that is not a number, infinite or beyond any supply
// (values near the supply keep each device's own clamping to its supply's
// range). The acquisition time is the start's own check
// (HwRunSteps::refuseStart).
#ifndef RV_VALUERANGE_H
#define RV_VALUERANGE_H

#include "codecs/Mpx2DacStream.h"
#include "rv/IHwDev.h"

#include <cmath>
#include <cstddef>
#include <limits>

// True when value lies in lo .. hi (not a number lies in no range; an
// infinity only in one that is open on its side).
template <class T>
inline bool valueInRange(T value, T lo, T hi) { return value >= lo && value <= hi; }
inline bool valueInRange(double value, double lo, double hi) { return value >= lo && value <= hi; }

// No bias supply of these boards comes near ten kilovolts: a voltage past
// that is a wrong number, not a setting to clamp into the supply's range.
constexpr double BIAS_VOLTS_LIMIT = 10000.0;

// True for a bias voltage a device takes (and clamps to its supply's range).
inline bool biasInRange(double volts) { return valueInRange(volts, -BIAS_VOLTS_LIMIT, BIAS_VOLTS_LIMIT); }

// 0 for a voltage within +-BIAS_VOLTS_LIMIT; else rv::ERR_INVALID_ARG,
// logged by dev with the text "Invalid bias voltage (<v> V, out of range
// <-limit> to <limit> V)".
template <class Dev>
int refuseBias(Dev& dev, double volts)
{
    if (biasInRange(volts))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid bias voltage (%g V, out of range %g to %g V)", volts,
                        -BIAS_VOLTS_LIMIT, BIAS_VOLTS_LIMIT);
}

// 0 when a device of `chips` chips of `perChip` DACs each takes `count`
// values (all of its chips at once); else `code`, logged by dev with the
// text "Set DACs: <count> DAC values given, out of range (<needed> needed)".
template <class Dev>
int refuseDacCount(Dev& dev, const void* values, size_t count, size_t chips, size_t perChip, int code)
{
    const size_t needed = chips * perChip;
    if (values && count == needed)
        return 0;
    return dev.logError(code, "Set DACs: %zu DAC values given, out of range (%zu needed)", values ? count : size_t(0),
                        needed);
}

// 0 for an external DAC voltage that is a finite number; else
// rv::ERR_INVALID_ARG, logged by dev with the text "Invalid external DAC
// voltage <v> V (not a finite number)".
template <class Dev>
int refuseExtDacVoltage(Dev& dev, double volts)
{
    if (std::isfinite(volts))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid external DAC voltage %g V (not a finite number)", volts);
}

// 0 when a matrix of `count` values (at `data`) is one value per pixel of
// the device's `pixels`; else rv::ERR_BUFFER, logged by dev with the text
// "Matrix of <count> values: the chips take <pixels>" (a shorter matrix
// would leave pixels as they were, a longer one overrun the chips' stream).
template <class Dev>
int refuseMatrixCount(Dev& dev, const void* data, size_t count, size_t pixels)
{
    if (data && count == pixels)
        return 0;
    return dev.logError(rv::ERR_BUFFER, "Matrix of %zu values: the chips take %zu", data ? count : size_t(0), pixels);
}

// 0 when a device whose chips take up to `most` DAC values each, loaded
// one after the other, is given 1 to `most` (null values are left to the
// caller); else rv::ERR_INVALID_ARG, logged by dev with the text "Set DACs:
// <count> DAC values given (out of range 1 to <most>)".
template <class Dev>
int refuseDacValueCount(Dev& dev, const void* values, size_t count, size_t most)
{
    if (!values || valueInRange(count, size_t(1), most))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: %zu DAC values given (out of range 1 to %zu)", count, most);
}

// The sense and external DAC selection a Medipix2/Timepix chain's DAC
// stream carries: the sensing chip (-1 for none, else below `chips`), the
// 4-bit DAC code it routes to its output and the external DAC mode (0 to 2).
constexpr int MPX2_SENSE_DAC_MAX = 15;
constexpr int MPX2_EXT_DAC_MODE_MAX = 2;

// 0 when the chain takes the selection; else rv::ERR_INVALID_ARG, logged by
// dev with a text that names the first value it cannot take and its range.
template <class Dev>
int refuseDacSense(Dev& dev, int senseChip, int senseDac, int extDac, unsigned chips)
{
    if (senseChip < -1 || (senseChip >= 0 && unsigned(senseChip) >= chips))
        return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: sense chip %d out of range (-1 to %d)", senseChip,
                            int(chips) - 1);
    if (!valueInRange(senseDac, 0, MPX2_SENSE_DAC_MAX))
        return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: sense DAC %d out of range (0 to %d)", senseDac,
                            MPX2_SENSE_DAC_MAX);
    if (!valueInRange(extDac, 0, MPX2_EXT_DAC_MODE_MAX))
        return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: external DAC %d out of range (0 to %d)", extDac,
                            MPX2_EXT_DAC_MODE_MAX);
    return 0;
}

// 0 when each of the `count` values of a Medipix2/Timepix DAC load
// (`perChip` a chip, in chip order) fits its DAC's bits; else
// rv::ERR_INVALID_ARG, logged by dev with the text "Set DACs: DAC <d> of
// chip <c> out of range (<value>, 0 to <max>)": a wider value would reach
// the chip cut short.
template <class Dev>
int refuseMpx2DacValues(Dev& dev, const u16* values, size_t count, size_t perChip, bool timepix)
{
    for (size_t i = 0; values && perChip && i < count; i++) {
        const int dac = static_cast<int>(i % perChip);
        const u32 max = mpx2DacMaxValue(dac, timepix);
        if (values[i] > max)
            return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: DAC %d of chip %zu out of range (%u, 0 to %u)", dac,
                                i / perChip, unsigned(values[i]), unsigned(max));
    }
    return 0;
}

// 0 when a DAC write addresses chip -1 (every chip) or one of `chips`
// chips; else rv::ERR_INVALID_ARG, logged by dev with the text "Set DACs:
// chip <chip> out of range (-1 to <chips - 1>)".
template <class Dev>
int refuseDacChip(Dev& dev, long long chip, unsigned chips)
{
    if (valueInRange<long long>(chip, -1, static_cast<long long>(chips) - 1))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Set DACs: chip %lld out of range (-1 to %d)", chip, int(chips) - 1);
}

// As refuseDacSense, for a ladder that hands the selection on to its
// members: it finds the sensing chip's member and that member's own chip
// through its chip map, which holds its chips 0 to chips - 1 and so no
// chip -1 (the sense DAC and external DAC go on as they are).
template <class Dev>
int refuseLadderDacSense(Dev& dev, int senseChip, int senseDac, int extDac, unsigned chips)
{
    if (senseChip < 0)
        return dev.logError(rv::ERR_INVALID_ARG,
                            "Set DACs: sense chip %d out of range (0 to %d: the ladder maps a chip of its own)",
                            senseChip, int(chips) - 1);
    return refuseDacSense(dev, senseChip, senseDac, extDac, chips);
}

// 0 when a matrix write (or a pixel configuration, `what`) gives exactly
// the `needed` values of every chip; else `code` for none or too few
// ("Invalid size for matrix (<count> < <needed>)") and rv::ERR_INVALID_ARG
// for too many, logged by dev with a text naming the count and the one
// needed: a longer buffer is no matrix of these chips, and its tail would
// be lost.
template <class Dev>
int refuseMatrixSize(Dev& dev, const void* values, size_t count, size_t needed, int code, const char* what = "matrix")
{
    if (values && count == needed)
        return 0;
    if (!values)
        return dev.logError(code, "No %s values given (%zu needed)", what, needed);
    if (count < needed)
        return dev.logError(code, "Invalid size for %s (%zu < %zu)", what, count, needed);
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid size for %s (%zu values, out of range: the chips take %zu)",
                        what, count, needed);
}

// 0 when mhz points to a clock above 0 within minMhz .. maxMhz (the clocks
// the board's divider makes); else rv::ERR_INVALID_ARG, logged by dev with
// the text "Invalid Timepix clock <c> MHz (out of range <min> to <max>
// MHz)" ("No Timepix clock given" for none; `what` names another of the
// chip's clocks in place of "Timepix clock").
// No Timepix chip is clocked faster than this.
constexpr double TIMEPIX_CLOCK_MAX_MHZ = 100.0;

template <class Dev>
int refuseTimepixClock(Dev& dev, const double* mhz, double minMhz, double maxMhz, const char* what = "Timepix clock")
{
    if (!mhz)
        return dev.logError(rv::ERR_INVALID_ARG, "No %s given", what);
    if (*mhz > 0.0 && valueInRange(*mhz, minMhz, maxMhz))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid %s %g MHz (out of range %g to %g MHz)", what, *mhz, minMhz,
                        maxMhz);
}

// Test pulses. The period's half is counted in a board counter (the text
// takes the period, then the longest the counter holds, in seconds); the
// height is the step of an interface DAC below its reference, so it spans
// that DAC's voltages (the text takes the height, then its range in volts);
// the count is loaded into a board counter of its own (the count, then the
// largest it takes).
constexpr const char* TEST_PULSE_PERIOD_REFUSED = "Invalid test pulse period %g s (out of range 0 to %g s)";
constexpr const char* TEST_PULSE_HEIGHT_REFUSED = "Invalid test pulse height %g V (out of range %g to %g V)";
constexpr const char* TEST_PULSE_COUNT_REFUSED = "Invalid test pulse count %u (out of range 0 to %u)";

// What one board's test pulses take.
struct TestPulseLimits {
    double periodMax; // s
    double heightMin; // V
    double heightMax; // V
    u32 countMax;
};

// 0 when the board takes the pulses; else rv::ERR_INVALID_ARG, logged by dev
// with the text that names the first value it cannot take.
template <class Dev>
int refuseTestPulses(Dev& dev, u32 count, double period, double height, const TestPulseLimits& lim)
{
    if (!valueInRange(period, 0.0, lim.periodMax))
        return dev.logError(rv::ERR_INVALID_ARG, TEST_PULSE_PERIOD_REFUSED, period, lim.periodMax);
    if (!valueInRange(height, lim.heightMin, lim.heightMax))
        return dev.logError(rv::ERR_INVALID_ARG, TEST_PULSE_HEIGHT_REFUSED, height, lim.heightMin, lim.heightMax);
    if (count > lim.countMax)
        return dev.logError(rv::ERR_INVALID_ARG, TEST_PULSE_COUNT_REFUSED, count, lim.countMax);
    return 0;
}

// 0 for a test pulse period of 0 or more (one longer than the board's
// counter takes is set to its longest); NaN, negative and infinite periods
// are rv::ERR_INVALID_ARG, logged by dev with TEST_PULSE_PERIOD_REFUSED.
template <class Dev>
int refuseTestPulsePeriod(Dev& dev, double seconds)
{
    const double longest = std::numeric_limits<double>::max();
    if (valueInRange(seconds, 0.0, longest))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, TEST_PULSE_PERIOD_REFUSED, seconds, longest);
}

// 0 when every bit of an acquisition mode is one the device declares in its
// capability record (the acqModes it takes; 0 is the plain mode); else
// rv::ERR_NOT_SUPPORTED (a mode the device does not have), logged by dev
// with the text "Acquisition mode <mode> not supported (bits <undeclared>
// are not modes of this device, which takes <declared>)".
template <class Dev>
int refuseAcqMode(Dev& dev, u32 mode, u32 declared)
{
    if ((mode & ~declared) == 0)
        return 0;
    return dev.logError(rv::ERR_NOT_SUPPORTED,
                        "Acquisition mode %u not supported (bits 0x%x are not modes of this device, which takes 0x%x)",
                        mode, mode & ~declared, declared);
}

#endif // RV_VALUERANGE_H
