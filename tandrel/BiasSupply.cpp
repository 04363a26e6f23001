#include "BiasSupply.h"

#include "rv/IHwDev.h"

#include <cmath>

namespace HwTandrel {

int BiasSupply::set(FpgaLink& link, double lo, double hi, double volts, double* set, const ErrorFn& error)
{
    if (std::fabs(lo) < 1e-4 && std::fabs(hi) < 1e-4)
        return -1;
    if (std::isnan(volts))
        return error(rv::ERR_INVALID_ARG, "Invalid bias voltage");
    volts = volts < lo ? lo : volts > hi ? hi : volts;
    int rc = link.setBiasVoltage(volts);
    if (rc < 0)
        return error(rc, "Failed setting bias (" + link.lastError() + ")");
    if (set)
        *set = volts;
    return 0;
}

int BiasSupply::sense(FpgaLink* link, bool live, double& keptVolts, double& keptAmperes, double* volts,
                      double* amperes)
{
    if (live && link) {
        keptVolts = link->biasVoltageSense();
        keptAmperes = link->biasCurrentSense();
    }
    if (volts)
        *volts = keptVolts;
    if (amperes)
        *amperes = keptAmperes;
    return std::fabs(keptVolts) < 1e-6 && std::fabs(keptAmperes) < 1e-6 ? -1 : 0;
}

} // namespace HwTandrel
