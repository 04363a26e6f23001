// The values of the ovarin boards' settings that their counters can hold
// (the acquisition time is checked by the start, against the device's range).
#ifndef OVARIN_INPUTRANGES_H
#define OVARIN_INPUTRANGES_H

#include "codecs/Mpx2DacStream.h"
#include "devices/ValueRange.h"

namespace HwOvarin {

// A bias voltage is a finite number (values past the module's range are
// limited to it by the bias code); the refusal's text takes the value.
inline bool biasIsNumber(double volts) { return volts - volts == 0.0; }
constexpr const char* BIAS_REFUSED = "Invalid bias voltage %g V";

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

// An external (interface) DAC voltage: the text takes the value, then the
// DAC's range in volts.
constexpr const char* EXT_DAC_REFUSED = "Invalid external DAC voltage %g V (out of range 0 to %g V)";

// A pixel configuration holds one byte per pixel of the chain: the text
// takes the size given, then the size needed.
constexpr const char* PIXEL_CFG_SIZE_REFUSED = "Set pixel configuration: %zu bytes given, %zu needed";

// The DAC values of a whole chain: the refusal's text takes the count
// given, then the count needed.
constexpr const char* DAC_COUNT_REFUSED = "Set DACs: %u DAC values given, %u needed";
inline unsigned chainDacValues(unsigned chips, bool timepix)
{
    return chips * static_cast<unsigned>(timepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT);
}
// A count a chain takes: its own DACs, up to a Medipix2 chain's (the copy a
// board keeps of its start-up values has those).
inline bool chainDacCountTaken(size_t count, unsigned chips, bool timepix)
{
    return count >= chainDacValues(chips, timepix) && count <= size_t(chips) * MPX2_DAC_COUNT;
}

} // namespace HwOvarin

#endif // OVARIN_INPUTRANGES_H
