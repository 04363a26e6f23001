#include "BadCalls.h"

#include "HostCalls.h"

#include "rv/IHwDevMpx2.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace conformance {

namespace {

// The calls of the device's interfaces with values out of range.
std::vector<BadCall> badCallsOf(rv::IHwDevMpx* dev, const rv::_DevMpxInfo& info, bool nulls)
{
    std::vector<BadCall> calls;
    const int chips = static_cast<int>(info.chipCount);
    const size_t pixels = info.pixelCount;
    const u32 type = dev->deviceType();
    if (nulls) {
        calls.push_back({"setDacs(null, 1, 0)", [](rv::IHwDevMpx* d) { return d->setDacs(nullptr, 1, 0); }});
        calls.push_back({"analogValue(0, null)", [](rv::IHwDevMpx* d) { return d->analogValue(0, nullptr); }});
        calls.push_back({"biasVoltageCurrentSense(null, null)",
                         [](rv::IHwDevMpx* d) { return d->biasVoltageCurrentSense(nullptr, nullptr); }});
        calls.push_back({"devInfo(null)", [](rv::IHwDevMpx* d) { return d->devInfo(nullptr); }});
        calls.push_back({"devMpxInfo(null)", [](rv::IHwDevMpx* d) { return d->devMpxInfo(nullptr); }});
        calls.push_back({"chipIDList(null)", [](rv::IHwDevMpx* d) { return d->chipIDList(nullptr); }});
        if (type == rv::DEVTYPE_MPX2) {
            calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevMpx2*>(d)->setPixelCfg(nullptr, pixels);
                             }});
            // readMatrix(null) is no fault on a Medipix2 device: some read the
            // matrix into nowhere, which clears its counters (their erase)
        } else if (type == rv::DEVTYPE_MPX3) {
            calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevMpx3*>(d)->setPixelCfg(nullptr, 2 * pixels);
                             }});
        } else if (type == rv::DEVTYPE_TPX2) {
            calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevTpx2*>(d)->setPixelCfg(nullptr, pixels);
                             }});
            calls.push_back({"readPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevTpx2*>(d)->readPixelCfg(nullptr, pixels);
                             }});
        } else if (type == rv::DEVTYPE_TPX3) {
            calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevTpx3*>(d)->setPixelCfg(nullptr, pixels);
                             }});
            calls.push_back({"readPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevTpx3*>(d)->readPixelCfg(nullptr, pixels);
                             }});
            calls.push_back({"readMatrix(null)", [pixels](rv::IHwDevMpx* d) {
                                 return static_cast<rv::IHwDevTpx3*>(d)->readMatrix(nullptr, pixels);
                             }});
        }
        return calls;
    }
    calls.push_back({"setDacs for chip " + std::to_string(chips) + " (the device has " + std::to_string(chips) + ")",
                     [chips](rv::IHwDevMpx* d) {
                         const u16 dacs[1] = {0};
                         return d->setDacs(dacs, 1, chips);
                     }});
    calls.push_back({"setDacs for chip -2", [](rv::IHwDevMpx* d) {
                         const u16 dacs[1] = {0};
                         return d->setDacs(dacs, 1, -2);
                     }});
    calls.push_back({"setDacs of 1000 DACs", [](rv::IHwDevMpx* d) {
                         const std::vector<u16> dacs(1000, 0);
                         return d->setDacs(dacs.data(), dacs.size(), 0);
                     }});
    // a finite bias beyond biasMin..biasMax is no bad value: the boards
    // clamp it into their supply's range; one that is not a number is
    calls.push_back({"setBias(NaN)", [](rv::IHwDevMpx* d) {
                         return d->setBias(std::numeric_limits<double>::quiet_NaN());
                     }});
    // a pixel configuration one byte short and one byte long
    auto sizes = [pixels](size_t per) { return std::vector<size_t>{per * pixels - 1, per * pixels + 1}; };
    if (type == rv::DEVTYPE_MPX2) {
        for (size_t n : sizes(1))
            calls.push_back({"setPixelCfg of " + std::to_string(n) + " bytes", [n](rv::IHwDevMpx* d) {
                                 const std::vector<u8> cfg(n, 0);
                                 return static_cast<rv::IHwDevMpx2*>(d)->setPixelCfg(cfg.data(), cfg.size());
                             }});
    } else if (type == rv::DEVTYPE_MPX3) {
        for (size_t n : sizes(2))
            calls.push_back({"setPixelCfg of " + std::to_string(n) + " bytes", [n](rv::IHwDevMpx* d) {
                                 const std::vector<u8> cfg(n, 0);
                                 return static_cast<rv::IHwDevMpx3*>(d)->setPixelCfg(cfg.data(), cfg.size());
                             }});
    } else if (type == rv::DEVTYPE_TPX2) {
        auto t2 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx2*>(d); };
        for (size_t n : sizes(1))
            calls.push_back({"setPixelCfg of " + std::to_string(n) + " bytes", [n, t2](rv::IHwDevMpx* d) {
                                 const std::vector<u8> cfg(n, 0);
                                 return t2(d)->setPixelCfg(cfg.data(), cfg.size());
                             }});
        calls.push_back({"setDac(0, 1000, 0)", [t2](rv::IHwDevMpx* d) { return t2(d)->setDac(0, 1000, 0); }});
        calls.push_back({"setDac(0, 1, 0xFFFF)", [t2](rv::IHwDevMpx* d) { return t2(d)->setDac(0, 1, 0xFFFF); }});
        calls.push_back({"setDac(chip " + std::to_string(chips) + ", 1, 0)",
                         [t2, chips](rv::IHwDevMpx* d) { return t2(d)->setDac(static_cast<u32>(chips), 1, 0); }});
    } else if (type == rv::DEVTYPE_TPX3) {
        auto t3 = [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevTpx3*>(d); };
        for (size_t n : sizes(1))
            calls.push_back({"setPixelCfg of " + std::to_string(n) + " bytes", [n, t3](rv::IHwDevMpx* d) {
                                 const std::vector<u8> cfg(n, 0);
                                 return t3(d)->setPixelCfg(cfg.data(), cfg.size());
                             }});
        calls.push_back({"setDac(0, 1000, 0)", [t3](rv::IHwDevMpx* d) { return t3(d)->setDac(0, 1000, 0); }});
        calls.push_back({"setDac(0, 1, 0xFFFF)", [t3](rv::IHwDevMpx* d) { return t3(d)->setDac(0, 1, 0xFFFF); }});
        calls.push_back({"setDac(chip " + std::to_string(chips) + ", 1, 0)",
                         [t3, chips](rv::IHwDevMpx* d) { return t3(d)->setDac(static_cast<u32>(chips), 1, 0); }});
    }
    return calls;
}

// The pixel configuration the device reads back (empty where it has no read).
std::vector<u8> storedPixelCfg(rv::IHwDevMpx* dev, size_t pixels)
{
    std::vector<u8> cfg(pixels);
    int rc = -1;
    if (dev->deviceType() == rv::DEVTYPE_TPX2)
        rc = static_cast<rv::IHwDevTpx2*>(dev)->readPixelCfg(cfg.data(), cfg.size());
    else if (dev->deviceType() == rv::DEVTYPE_TPX3)
        rc = static_cast<rv::IHwDevTpx3*>(dev)->readPixelCfg(cfg.data(), cfg.size());
    if (rc != 0)
        cfg.clear();
    return cfg;
}

} // namespace

std::vector<BadCall> badCalls(rv::IHwDevMpx* dev, bool nulls)
{
    return badCallsOf(dev, mpxInfo(dev), nulls);
}

void checkBadCalls(const std::string& kind, bool nulls)
{
    setCurrent(kind, nulls ? "null pointers" : "setter values out of range");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const rv::_DevMpxInfo info = mpxInfo(dev);
    const std::vector<u8> cfgBefore = storedPixelCfg(dev, info.pixelCount);
    for (const BadCall& c : badCallsOf(dev, info, nulls)) {
        const std::string wrong = checkRefused(dev, c.name, [&] { return c.call(dev); });
        if (!wrong.empty())
            ADD_FAILURE() << current() << ": " << wrong;
    }
    if (!cfgBefore.empty()) {
        EXPECT_TRUE(storedPixelCfg(dev, info.pixelCount) == cfgBefore)
            << current() << ": the stored pixel configuration changed";
    }
    expectFrame(dev, "the refused calls");
}

} // namespace conformance
