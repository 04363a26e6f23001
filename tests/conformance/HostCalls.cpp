#include "HostCalls.h"

#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IParam.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace conformance {

namespace {

CallResult code(rv::IHwDevMpx* dev, int rc)
{
    CallResult r;
    r.rc = rc;
    if (rc < 0)
        r.text = errorText(dev);
    return r;
}

CallResult value(double v)
{
    CallResult r;
    r.hasValue = true;
    r.value = v;
    return r;
}

// A value that may be a refusal: the device's code in place of the value,
// with its text.
CallResult valueOrCode(rv::IHwDevMpx* dev, double v)
{
    CallResult r = value(v);
    if (v <= -1 && v > -10000 && v == std::floor(v)) {
        const std::string text = errorText(dev);
        if (!text.empty()) {
            r.rc = static_cast<int>(v);
            r.hasValue = false;
            r.text = text;
        }
    }
    return r;
}

CallResult codeAndValue(rv::IHwDevMpx* dev, int rc, double v)
{
    CallResult r = code(dev, rc);
    r.hasValue = rc >= 0;
    r.value = v;
    return r;
}

uint64_t bytesSum(const std::vector<u8>& b)
{
    uint64_t h = 1469598103934665603ull;
    for (u8 c : b)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

bool near(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= 0.02 * std::max(std::fabs(a), std::fabs(b)) + 1e-3;
}

} // namespace

std::vector<HostCall> answeredCalls(rv::IHwDevMpx* dev)
{
    std::vector<HostCall> calls;
    const u32 type = dev->deviceType();
    rv::_DevMpxInfo info;
    std::memset(&info, 0, sizeof info);
    dev->devMpxInfo(&info);
    const size_t pixels = info.pixelCount ? info.pixelCount : 65536;

    // the sensors first: what the reads after it give is the device's true value
    calls.push_back({"doSensorRefresh", false, [](rv::IHwDevMpx* d) { return code(d, d->doSensorRefresh()); }, {}});
    const u32 adcs = dev->adcCount();
    for (u32 i = 0; i < adcs; i++)
        calls.push_back({"adcValue(" + std::to_string(i) + ")", true,
                         [i](rv::IHwDevMpx* d) { return valueOrCode(d, d->adcValue(i)); }, {}});
    for (u32 i = 0; i < 2; i++)
        calls.push_back({"analogValue(" + std::to_string(i) + ")", true, [i](rv::IHwDevMpx* d) {
                             double v = 0;
                             const int rc = d->analogValue(i, &v);
                             return codeAndValue(d, rc, v);
                         }, {}});
    calls.push_back({"biasVoltageCurrentSense", true, [](rv::IHwDevMpx* d) {
                         double v = 0, c = 0;
                         const int rc = d->biasVoltageCurrentSense(&v, &c);
                         return codeAndValue(d, rc, v);
                     }, {}});
    calls.push_back({"lastAcqStartTime", false, [](rv::IHwDevMpx* d) { return value(d->lastAcqStartTime()); }, {}});
    calls.push_back({"parameters", false, [](rv::IHwDevMpx* d) {
                         rv::IParamMgr* pm = d->parameters();
                         double sum = 0;
                         // the list and each parameter's size: the values themselves are
                         // the host's objects, which the device's thread may be writing
                         if (pm)
                             for (rv::IParam* p : pm->params())
                                 sum += static_cast<double>(p->byteSize());
                         return value(sum);
                     }, {}});
    calls.push_back({"deviceStatus", false, [](rv::IHwDevMpx* d) {
                         CallResult r = value(d->deviceStatus());
                         const char* t = d->deviceStatusText();
                         r.value += t ? std::strlen(t) : 0;
                         return r;
                     }, {}});
    calls.push_back({"lastError", false, [](rv::IHwDevMpx* d) { return value(errorText(d).size()); }, {}});
    if (type == rv::DEVTYPE_TPX3) {
        auto t3 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx3*>(d); };
        calls.push_back({"temperature", true, [t3](rv::IHwDevMpx* d) { return valueOrCode(d, t3(d)->temperature()); }, {}});
        calls.push_back({"getShutterStartTime", false,
                         [t3](rv::IHwDevMpx* d) { return valueOrCode(d, t3(d)->getShutterStartTime()); }, {}});
        calls.push_back({"getShutterEndTime", false,
                         [t3](rv::IHwDevMpx* d) { return valueOrCode(d, t3(d)->getShutterEndTime()); }, {}});
        calls.push_back({"senseDac", false, [t3](rv::IHwDevMpx* d) { return code(d, t3(d)->senseDac(0, 1)); }, {}});
        calls.push_back({"setDac", false, [t3](rv::IHwDevMpx* d) { return code(d, t3(d)->setDac(0, 1, 100)); }, {}});
        calls.push_back({"readPixelCfg", true, [t3, pixels](rv::IHwDevMpx* d) {
                             std::vector<u8> cfg(pixels);
                             const int rc = t3(d)->readPixelCfg(cfg.data(), cfg.size());
                             return codeAndValue(d, rc, static_cast<double>(bytesSum(cfg) >> 12));
                         }, {}});
    } else if (type == rv::DEVTYPE_TPX2) {
        auto t2 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx2*>(d); };
        calls.push_back({"senseDac", false, [t2](rv::IHwDevMpx* d) { return code(d, t2(d)->senseDac(0, 1)); }, {}});
        calls.push_back({"setDac", false, [t2](rv::IHwDevMpx* d) { return code(d, t2(d)->setDac(0, 1, 100)); }, {}});
        calls.push_back({"readPixelCfg", true, [t2, pixels](rv::IHwDevMpx* d) {
                             std::vector<u8> cfg(pixels);
                             const int rc = t2(d)->readPixelCfg(cfg.data(), cfg.size());
                             return codeAndValue(d, rc, static_cast<double>(bytesSum(cfg) >> 12));
                         }, {}});
    } else if (type == rv::DEVTYPE_MPX3) {
        calls.push_back({"senseDac", false, [](rv::IHwDevMpx* d) {
                             return code(d, static_cast<rv::IHwDevMpx3*>(d)->senseDac(0, 1));
                         }, {}});
    }

    // twice: each call leaves the device as the next round finds it (a
    // sense DAC chosen, a DAC set), so the second answer is the one a call
    // gives during the run
    std::vector<HostCall> answered;
    for (int round = 0; round < 2; round++)
        for (HostCall& c : calls) {
            Deadline d(c.name + " before the run", RUN_BOUND);
            c.before = c.call(dev);
        }
    for (HostCall& c : calls)
        if (c.before.rc != rv::ERR_NOT_SUPPORTED)
            answered.push_back(c);
    return answered;
}

std::string checkCall(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where, double bound)
{
    CallResult r;
    {
        Deadline d(c.name + " " + where, bound);
        r = c.call(dev);
    }
    char buf[512];
    if (r.rc < 0) {
        if (r.text.empty()) {
            std::snprintf(buf, sizeof buf, "%s %s: refused with %d and no text", c.name.c_str(), where.c_str(), r.rc);
            return buf;
        }
        return std::string();
    }
    if (r.hasValue && !std::isfinite(r.value) && !std::isnan(c.before.value)) {
        std::snprintf(buf, sizeof buf, "%s %s: %g", c.name.c_str(), where.c_str(), r.value);
        return buf;
    }
    if (c.compare && r.hasValue && c.before.hasValue && c.before.rc >= 0 && !near(r.value, c.before.value)) {
        std::snprintf(buf, sizeof buf, "%s %s: %g where %g was read before the run", c.name.c_str(), where.c_str(),
                      r.value, c.before.value);
        return buf;
    }
    return std::string();
}

} // namespace conformance
