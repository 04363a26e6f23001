// The board-CPU readings of the Tandrel Timepix3 and Timepix2 cameras as
// name and value pairs for the debug log: the supplies and currents the CPU
// offers, and the text block of all pairs; and the host parameters that
// show those readings.
#ifndef TANDREL_CPUVALUES_H
#define TANDREL_CPUVALUES_H

#include "FpgaLink.h"
#include "rv/IParam.h"

#include <string>
#include <utility>
#include <vector>

namespace HwTandrel {

class CpuValues {
public:
    using List = std::vector<std::pair<std::string, std::string>>;

    // "%f"
    static std::string number(double value);
    // "PowerSupplyVoltage" ("Vi"), "CPUSupplyVoltage" ("VC"), "ChipLDOVoltage"
    // ("Vc"), each when the CPU offers its command.
    static void appendSupplies(FpgaLink& link, List& out);
    // "DeviceInputCurrent" ("Ci"), "ChipCurrent" ("Cc"), likewise.
    static void appendCurrents(FpgaLink& link, List& out);
    // The information parameters "PowerSupplyVoltage", "CPUSupplyVoltage",
    // "ChipLDOVoltage", "DeviceInputCurrent" and "ChipCurrent", each when
    // the CPU offers its command (link may be null: none), with func and
    // user as their change function. ldoDescription names the chip LDO's
    // input, which differs by camera.
    static void createParams(rv::IParamMgr* pm, const FpgaLink* link, rv::ParamChangeFunc func, long user,
                             const char* ldoDescription);
    // "\n\n" and a line "name = value" per pair.
    static std::string dump(const List& values);
};

} // namespace HwTandrel

#endif // TANDREL_CPUVALUES_H
