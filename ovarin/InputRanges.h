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

} // namespace HwOvarin

#endif // OVARIN_INPUTRANGES_H
