// What the brastel devices read of their interface-board CPU's values: the
// CPU values are text parameters, read as decimal numbers, and whether the
// bias goes through the CPU.
#ifndef BRASTEL_CPUBIASVALUES_H
#define BRASTEL_CPUBIASVALUES_H

#include "devices/AHwDevBase.h"
#include "rv/IParam.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace HwBrastel {

// A decimal number of the whole text; false when it is none.
inline bool parseCpuNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end && *end == 0 && std::isfinite(value);
}

// The value of a CPU parameter as a number; 0 when there is no such
// parameter or its text is no number.
inline double cpuParamNumber(rv::IParamMgr* params, const char* name)
{
    rv::IParam* p = params ? params->get(name) : nullptr;
    if (!p)
        return 0.0;
    double v = 0.0;
    return parseCpuNumber(devbase::paramValueText(p), v) ? v : 0.0;
}

// The bias goes through the CPU when the board's flash parameters say so
// ("BiasInCpu" non-zero) or the CPU is one of the BQX5x5 boards'.
inline bool cpuTakesBias(rv::IParamMgr* inDeviceParams, const std::string& cpuVersion)
{
    rv::IParam* flag = inDeviceParams ? inDeviceParams->get("BiasInCpu") : nullptr;
    return (flag && flag->getByte() != 0) || cpuVersion.rfind("BQX5x5", 0) == 0;
}

} // namespace HwBrastel

#endif // BRASTEL_CPUBIASVALUES_H
