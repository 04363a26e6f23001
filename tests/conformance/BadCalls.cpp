/*
 * Builds calls that pass null pointers to a device and runs them against one open session. The
 * list starts with calls that each device type gets and grows by those of the chip interface that
 * deviceType() reports. checkNullCalls reads the pixel configuration before the first call, since
 * the comparison at the end needs that earlier state. All calls share the same device, so a state
 * change left by one is still there for the next.
 */
#include "BadCalls.h"

#include "HostCalls.h"

#include "rv/IHwDevMpx2.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"

namespace conformance {

namespace {

// The calls of the device's interfaces with a null pointer.
std::vector<BadCall> nullCallsOf(rv::IHwDevMpx* dev, const rv::_DevMpxInfo& info)
{
    std::vector<BadCall> calls;
    // The lambdas capture this count by value, so the list stays usable after `info` is gone, as
    // when nullCalls passes a temporary.
    const size_t pixels = info.pixelCount;
    const u32 type = dev->deviceType();
    calls.push_back({"setDacs(null, 1, 0)", [](rv::IHwDevMpx* d) { return d->setDacs(nullptr, 1, 0); }});
    calls.push_back({"analogValue(0, null)", [](rv::IHwDevMpx* d) { return d->analogValue(0, nullptr); }});
    calls.push_back({"biasVoltageCurrentSense(null, null)",
                     [](rv::IHwDevMpx* d) { return d->biasVoltageCurrentSense(nullptr, nullptr); }});
    calls.push_back({"devInfo(null)", [](rv::IHwDevMpx* d) { return d->devInfo(nullptr); }});
    calls.push_back({"devMpxInfo(null)", [](rv::IHwDevMpx* d) { return d->devMpxInfo(nullptr); }});
    calls.push_back({"chipIDList(null)", [](rv::IHwDevMpx* d) { return d->chipIDList(nullptr); }});
    // The static_casts below are unchecked, so each must stay in the branch of its own device
    // type. A type with no branch keeps just the common calls above.
    if (type == rv::DEVTYPE_MPX2) {
        calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                             return static_cast<rv::IHwDevMpx2*>(d)->setPixelCfg(nullptr, pixels);
                         }});
        // readMatrix(null) is no fault on a Medipix2 device: some read the
        // matrix into nowhere, which clears its counters (their erase)
    } else if (type == rv::DEVTYPE_MPX3) {
        calls.push_back({"setPixelCfg(null)", [pixels](rv::IHwDevMpx* d) {
                             // This configuration takes two bytes per pixel: 65536 pixels give a
                             // size of 131072. With the size right, the null pointer is the
                             // argument left to refuse.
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

// The pixel configuration the device reads back (empty where it has no read).
std::vector<u8> storedPixelCfg(rv::IHwDevMpx* dev, size_t pixels)
{
    std::vector<u8> cfg(pixels);
    // Starts as a failure, so a type with neither read below ends with an empty vector.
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

std::vector<BadCall> nullCalls(rv::IHwDevMpx* dev)
{
    return nullCallsOf(dev, mpxInfo(dev));
}

void checkNullCalls(const std::string& kind)
{
    setCurrent(kind, "null pointers");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const rv::_DevMpxInfo info = mpxInfo(dev);
    const std::vector<u8> cfgBefore = storedPixelCfg(dev, info.pixelCount);
    for (const BadCall& c : nullCallsOf(dev, info)) {
        // A wrong answer is recorded without leaving the loop, so the remaining calls are still
        // made.
        const std::string wrong = checkRefused(dev, c.name, [&] { return c.call(dev); });
        if (!wrong.empty())
            ADD_FAILURE() << current() << ": " << wrong;
    }
    // Empty means there was no first read to compare with. If the first read worked and the second
    // fails, the second is empty, differs from cfgBefore and fails the check.
    if (!cfgBefore.empty()) {
        EXPECT_TRUE(storedPixelCfg(dev, info.pixelCount) == cfgBefore)
            << current() << ": the stored pixel configuration changed";
    }
    expectFrame(dev, "the refused calls");
}

} // namespace conformance
