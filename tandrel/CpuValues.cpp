/*
 * Turns board-CPU readings into name and text pairs, and creates host parameters under the same
 * names. Both paths ask the link whether it supports a command before using it, so a camera shows
 * just what its CPU offers. The append methods read the hardware at once, while createParams reads
 * nothing and leaves updates to the given change function.
 */
#include "CpuValues.h"

#include <cstdio>

namespace HwTandrel {

std::string CpuValues::number(double value)
{
    char b[64];
    // 0.5 becomes "0.500000"; a text longer than 63 characters is cut to fit the buffer.
    std::snprintf(b, sizeof b, "%f", value);
    return b;
}

void CpuValues::appendSupplies(FpgaLink& link, List& out)
{
    if (link.isCpuCallSupported("Vi"))
        out.emplace_back("PowerSupplyVoltage", number(link.getPowerSupplyVoltage(VOLTAGE_I)));
    // "VC" and "Vc" differ only in case but select different supplies.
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

void CpuValues::createParams(rv::IParamMgr* pm, const FpgaLink* link, rv::ParamChangeFunc func, long user,
                             const char* ldoDescription)
{
    if (!pm)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO;
    auto has = [link](const char* cmd) { return link && link->isCpuCallSupported(cmd); };
    if (has("Vi"))
        pm->createDouble("PowerSupplyVoltage", "Power Supply Voltage (USB)", 0.0, func, user, INFO);
    if (has("VC"))
        pm->createDouble("CPUSupplyVoltage", "CPU supply voltage (2V5)", 0.0, func, user, INFO);
    if (has("Vc"))
        pm->createDouble("ChipLDOVoltage", ldoDescription, 0.0, func, user, INFO);
    if (has("Ci"))
        pm->createDouble("DeviceInputCurrent", "Device Input Current (A)", 0.0, func, user, INFO);
    if (has("Cc"))
        pm->createDouble("ChipCurrent", "Chip Current (A)", 0.0, func, user, INFO);
}

std::string CpuValues::dump(const List& values)
{
    // Pairs keep their list order; an empty list gives just these two newlines.
    std::string s = "\n\n";
    for (const auto& p : values)
        s += p.first + " = " + p.second + "\n";
    return s;
}

} // namespace HwTandrel
