// The values of the ovarin boards' settings that their counters can hold
// (the acquisition time is checked by the start, against the device's range).
#ifndef OVARIN_INPUTRANGES_H
#define OVARIN_INPUTRANGES_H

#include "codecs/Mpx2DacStream.h"
#include "devices/ValueRange.h"

namespace HwOvarin {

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
