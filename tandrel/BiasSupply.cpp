/*
 * Checks, applies and reads back a sensor bias over the board link without keeping state: the
 * limits, the kept readings and the error callback belong to the caller, and what the callback
 * returns becomes the result. set does no range check, so refuse has to come first.
 */
#include "BiasSupply.h"

#include "rv/IHwDev.h"
#include "runtime/StrUtils.h"

#include <cmath>

namespace HwTandrel {

int BiasSupply::refuse(double lo, double hi, double volts, const ErrorFn& error)
{
    // Limits within 0.1 mV of zero count as no range.
    if (std::fabs(lo) < 1e-4 && std::fabs(hi) < 1e-4)
        return error(-1, "Cannot set the bias: the board's flash gives no bias range");
    if (!(volts >= lo && volts <= hi)) // also not a number
        return error(rv::ERR_INVALID_ARG, str::format("Bias %g V out of range (%g to %g V)", volts, lo, hi));
    return 0;
}

int BiasSupply::set(FpgaLink& link, double volts, double* set, const ErrorFn& error)
{
    int rc = link.setBiasVoltage(volts);
    if (rc < 0)
        return error(rc, "Failed setting bias (" + link.lastError() + ")");
    if (set)
        *set = volts;
    return 0;
}

int BiasSupply::sense(FpgaLink* link, bool connected, bool running, double& keptVolts, double& keptAmperes,
                      double* volts, double* amperes, const ErrorFn& error)
{
    if (connected && !running && link) {
        keptVolts = link->biasVoltageSense();
        keptAmperes = link->biasCurrentSense();
    }
    if (volts)
        *volts = keptVolts;
    if (amperes)
        *amperes = keptAmperes;
    // One non-zero value is enough: 100 V with 0 A succeeds. The outputs are already filled in
    // when the error is returned.
    if (std::fabs(keptVolts) >= 1e-6 || std::fabs(keptAmperes) >= 1e-6)
        return 0;
    return error(-1, std::string("Cannot sense the bias: ") +
                         (running     ? "an acquisition is running and nothing was sensed before it"
                          : connected ? "the board gave no voltage and no current"
                                      : "the device is not connected"));
}

} // namespace HwTandrel
