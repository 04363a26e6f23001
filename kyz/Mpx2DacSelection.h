// The DAC selection a Medipix2/Timepix DAC load carries besides the values:
// the chip whose record holds it, the DAC code routed to the analog output
// (four bits of the record) and the output mode (0 none, 1 sense, 2
// external DAC). Anything else would reach the chain cut to the record's
// bits, so it is refused before anything is sent.
#ifndef KYZ_MPX2DACSELECTION_H
#define KYZ_MPX2DACSELECTION_H

#include "rv/IHwDev.h"

namespace HwKyz {

constexpr int MPX2_SENSE_DAC_MAX = 15;
constexpr int MPX2_DAC_MODE_MAX = 2;

// 0 when a chain of `chips` chips takes the selection (chip -1 selects
// none); else rv::ERR_INVALID_ARG, logged by dev with a text that names the
// first value it cannot take and its range.
template <class Dev>
int refuseDacSelection(Dev& dev, int senseChip, int senseDac, int extDac, unsigned chips)
{
    if (senseChip < -1 || senseChip >= static_cast<int>(chips))
        return dev.logError(rv::ERR_INVALID_ARG, "Invalid sense chip %d (-1 to %d)", senseChip,
                            static_cast<int>(chips) - 1);
    if (senseDac < 0 || senseDac > MPX2_SENSE_DAC_MAX)
        return dev.logError(rv::ERR_INVALID_ARG, "Invalid sense DAC %d (0 to %d)", senseDac, MPX2_SENSE_DAC_MAX);
    if (extDac < 0 || extDac > MPX2_DAC_MODE_MAX)
        return dev.logError(rv::ERR_INVALID_ARG, "Invalid external DAC mode %d (0 to %d)", extDac,
                            MPX2_DAC_MODE_MAX);
    return 0;
}

} // namespace HwKyz

#endif // KYZ_MPX2DACSELECTION_H
