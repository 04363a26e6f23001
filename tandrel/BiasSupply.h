// The sensor bias of the Tandrel Timepix3 and Timepix2 cameras as a device
// sets and senses it through its board CPU: a voltage within the range
// of the flash parameters, and the last sensed voltage and current
// kept for the times the CPU is not asked (while a measurement runs).
#ifndef TANDREL_BIASSUPPLY_H
#define TANDREL_BIASSUPPLY_H

#include "FpgaLink.h"

#include <functional>
#include <string>

namespace HwTandrel {

class BiasSupply {
public:
    using ErrorFn = std::function<int(int code, const std::string& text)>;

    // 0 when volts can be set: -1 without a range (both limits 0), -1005
    // for a voltage outside lo..hi or not a number. A device asks before it
    // takes its lock.
    static int refuse(double lo, double hi, double volts, const ErrorFn& error);
    // Sets volts (one that refuse takes) and stores it in *set; the link's
    // code when the CPU refuses (*set unchanged).
    static int set(FpgaLink& link, double volts, double* set, const ErrorFn& error);
    // Senses voltage and current into the kept values when the CPU may be
    // asked (connected, no acquisition running), then gives the kept ones.
    // -1 with a text naming why when both are 0.
    static int sense(FpgaLink* link, bool connected, bool running, double& keptVolts, double& keptAmperes,
                     double* volts, double* amperes, const ErrorFn& error);
};

} // namespace HwTandrel

#endif // TANDREL_BIASSUPPLY_H
