/*
 * Takes the first numeric word of a space-separated text: "TDCP 1.9 x" gives 1.9.
 */
#include "FirmwareVersion.h"

#include "runtime/StrUtils.h"

namespace HwTandrel {

double FirmwareVersion::parse(const std::string& text)
{
    for (const std::string& piece : str::split(text, " ", true, 0))
        if (str::isNumber(piece))
            return str::toNumDef<double>(piece, 0);
    return 0.0;
}

} // namespace HwTandrel
