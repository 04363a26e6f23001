// The bias voltages the kyz devices take from the host. A voltage past the
// supply's calibrated range is taken as its nearest end, but one that no
// supply comes near (beyond BIAS_VOLTS_LIMIT either way), NaN or an
// infinity is a caller's mistake, refused before anything is sent.
#ifndef KYZ_BIASVOLTAGE_H
#define KYZ_BIASVOLTAGE_H

#include "devices/ValueRange.h"

namespace HwKyz {

constexpr double BIAS_VOLTS_LIMIT = 10000.0;

// 0 when volts lies in -BIAS_VOLTS_LIMIT .. BIAS_VOLTS_LIMIT; else
// rv::ERR_INVALID_ARG, logged by dev with the text
// "Invalid bias voltage <v> V (out of range <-limit> to <limit> V)".
template <class Dev>
int refuseBiasVoltage(Dev& dev, double volts)
{
    if (valueInRange(volts, -BIAS_VOLTS_LIMIT, BIAS_VOLTS_LIMIT))
        return 0;
    return dev.logError(rv::ERR_INVALID_ARG, "Invalid bias voltage %g V (out of range %g to %g V)", volts,
                        -BIAS_VOLTS_LIMIT, BIAS_VOLTS_LIMIT);
}

} // namespace HwKyz

#endif // KYZ_BIASVOLTAGE_H
