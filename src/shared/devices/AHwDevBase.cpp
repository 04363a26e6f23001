/*
 * Helpers for the device base template that convert timer values to bytes, read log switches from
 * a settings file, and build file name parts, messages and parameter texts. They share no state
 * and do not call one another, so they need no order of calls. A null output, path, format or
 * parameter ends the call early, leaving the caller's data untouched or giving an empty string.
 */
#include "devices/AHwDevBase.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/PathSafe.h"
#include "runtime/StrUtils.h"

#include <cmath>

void doubleToInt48(double value, unsigned char* out)
{
    if (!out)
        return;
    const double modulus = 281474976710656.0; // 2^48
    double v = std::floor(value);
    // Must precede fmod, which gives NaN for an infinite value; NaN fails the comparison, hence
    // its negated form.
    if (!(v >= 0.0) || !std::isfinite(v)) // negative, NaN or infinite
        v = 0.0;
    v = std::fmod(v, modulus); // bits above 48 are dropped
    // 1000 gives 232, then 3 (3 * 256 + 232), then four zeros; doubles hold integers below 2^48
    // exactly.
    for (int i = 0; i < 6; i++) {
        double q = std::floor(v / 256.0);
        out[i] = static_cast<unsigned char>(v - q * 256.0);
        v = q;
    }
}

namespace devbase {

std::string fileNamePart(const std::string& text)
{
    return text.empty() ? text : safeFileNamePart(text);
}

void loadDeviceSettings(const char* path, bool& debugLog, bool& logRotate, bool& rawLog)
{
    if (!path || !fileExists(path))
        return;
    IniFile ini(path, "=");
    ini.load();
    debugLog = ini.getBool("Settings", "DebugLog", debugLog);
    logRotate = ini.getBool("Settings", "LogRotate", logRotate);
    rawLog = ini.getBool("Settings", "RawLog", rawLog);
}

std::string formatMessage(const char* format, va_list args)
{
    if (!format)
        return std::string();
    return str::formatv(format, args);
}

std::string paramValueText(rv::IParam* p)
{
    if (!p || p->itemCount() != 1)
        return std::string();
    switch (p->type()) {
    case DT_CHAR: return std::string(1, p->getChar());
    case DT_BYTE: return std::to_string(p->getByte());
    case DT_I16: return std::to_string(p->getI16());
    case DT_U16: return std::to_string(p->getU16());
    case DT_I32: return std::to_string(p->getI32());
    case DT_U32: return std::to_string(p->getU32());
    case DT_I64: return std::to_string(p->getI64());
    case DT_U64: return std::to_string(p->getU64());
    // %g keeps six significant digits: 1234567 becomes 1.23457e+06.
    case DT_FLOAT: return str::format("%g", static_cast<double>(p->getFloat()));
    case DT_DOUBLE: return str::format("%g", p->getDouble());
    case DT_BOOL: return p->getBOOL() ? "1" : "0";
    case DT_STRING: {
        rv::String text;
        p->getIString(&text);
        // A std::string must not be built from a null pointer.
        return text.get() ? text.get() : "";
    }
    default: return std::string();
    }
}

} // namespace devbase
