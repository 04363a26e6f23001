// Tpx3Dev: the host configuration kept in the board CPU's flash (FlashConfig).
#include "tpx3/Tpx3Dev.h"

#include "FlashConfig.h"

namespace HwTandrel {

namespace {
// Wraps the device's logError as the callback FlashConfig reports through. The text goes in as an
// argument of "%s", so a percent sign inside it is not read as a format. The lambda holds the bare
// dev pointer and must not outlive the device.
FlashConfig::ErrorFn errorOf(const Tpx3Dev* dev)
{
    return [dev](int code, const std::string& text) { return dev->logError(code, "%s", text.c_str()); };
}
} // namespace

bool Tpx3Dev::hasConfigurationInDevice() const
{
    logFunction("Has Configuration in Device");
    DevLock lock(*this);
    // False also stands for a refusal here, so a caller cannot tell it from a device without a
    // configuration.
    if (refuseDuringStream("read the configuration in the device"))
        return false;
    return FlashConfig::has(mCmdMgr);
}

int Tpx3Dev::loadConfigurationFromDevice(rv::ISettingsBin* blob)
{
    DevLock lock(*this);
    if (int refused = refuseDuringStream("load the configuration from the device"))
        return refused;
    logFunction("Load configuration from device");
    static const FlashConfig::LoadTexts TEXTS = {"Loading flash data failed 1 (%s, rc=%d)",
                                                 "Loading flash data failed 2 (%s, rc=%d)",
                                                 "Loading flash data failed 3"};
    return FlashConfig::load(mCmdMgr, blob, TEXTS, errorOf(this));
}

int Tpx3Dev::saveConfigurationToDevice(rv::ISettingsBin* blob)
{
    DevLock lock(*this);
    if (int refused = refuseDuringStream("save the configuration to the device"))
        return refused;
    logFunction("Save configuration to device");
    // The progress callback captures the local lock by reference, so it may run only while this
    // call is still on the stack.
    return FlashConfig::save(mCmdMgr, blob, errorOf(this), [this, &lock](int p) {
        // delivered during the write, without the device lock: the host may
        // call back, close included
        lock.unlock();
        mRun.raise(10, p);
        lock.lock();
        // Tested again after relocking: in the gap the host may have closed the device or started
        // a series, and false reports that to the writer.
        return mCmdMgr != nullptr && !mRun.acquiring();
    });
}

} // namespace HwTandrel
