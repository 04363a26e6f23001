// The serial of a brastel device: its text in the FTDI description, and the
// number the device information reports for it.
#ifndef BRASTEL_SERIALNUMBER_H
#define BRASTEL_SERIALNUMBER_H

#include "rv/rvtypes.h"

#include <cstdlib>
#include <string>

namespace HwBrastel {

// The text after ": " in a description, without the trailing two
// characters (" A", the bias letter) when " A" stands in it; "" without ": ".
inline std::string serialText(const std::string& name)
{
    const size_t at = name.find(": ");
    if (at == std::string::npos)
        return "";
    std::string text = name.substr(at + 2);
    if (text.size() > 2 && text.find(" A") != std::string::npos)
        text.resize(text.size() - 2);
    return text;
}

// Its decimal value when the whole serial text is one, else the fallback
// the device reports without a serial.
inline u32 serialNumber(const std::string& serial, u32 fallback)
{
    char* end = nullptr;
    unsigned long sn = std::strtoul(serial.c_str(), &end, 10);
    return (!serial.empty() && end && *end == 0) ? static_cast<u32>(sn) : fallback;
}

} // namespace HwBrastel

#endif // BRASTEL_SERIALNUMBER_H
