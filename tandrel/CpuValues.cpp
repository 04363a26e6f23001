#include "CpuValues.h"

#include <cstdio>

namespace HwTandrel {

std::string CpuValues::number(double value)
{
    char b[64];
    std::snprintf(b, sizeof b, "%f", value);
    return b;
}

void CpuValues::appendSupplies(FpgaLink& link, List& out)
{
    if (link.isCpuCallSupported("Vi"))
        out.emplace_back("PowerSupplyVoltage", number(link.getPowerSupplyVoltage(VOLTAGE_I)));
    if (link.isCpuCallSupported("VC"))
        out.emplace_back("CPUSupplyVoltage", number(link.getPowerSupplyVoltage(VOLTAGE_CC)));
    if (link.isCpuCallSupported("Vc"))
        out.emplace_back("ChipLDOVoltage", number(link.getPowerSupplyVoltage(VOLTAGE_C)));
}

void CpuValues::appendCurrents(FpgaLink& link, List& out)
{
    if (link.isCpuCallSupported("Ci"))
        out.emplace_back("DeviceInputCurrent", number(link.getCurrent(CURRENT_I)));
    if (link.isCpuCallSupported("Cc"))
        out.emplace_back("ChipCurrent", number(link.getCurrent(CURRENT_C)));
}

std::string CpuValues::dump(const List& values)
{
    std::string s = "\n\n";
    for (const auto& p : values)
        s += p.first + " = " + p.second + "\n";
    return s;
}

} // namespace HwTandrel
