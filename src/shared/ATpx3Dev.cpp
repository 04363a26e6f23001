/*
 * Fills in the Timepix3 side of the shared device base: fixed device information, start-up,
 * settings, logging, the stored pixel configuration and status events. Variadic log calls are
 * packed into a va_list for the base's loggers, and the static callbacks turn an opaque pointer or
 * integer back into the device before calling its methods.
 */
#include "ATpx3Dev.h"

ATpx3Dev::ATpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath)
    : AHwDevBase(std::move(name), host, std::move(logDir), std::move(iniPath), rv::CHIPTYPE_TPX3)
{
    mMpxInfo.hostValue1 = 2;
    mMpxInfo.dataFormats[1] = 3; // Timepix3 pixel data
    mTpx3Info.value1 = 65535;
    mTpx3Info.value2 = 0.000408;
    mTpx3Info.value3 = 15;
    mTpx3Info.value4 = 900000;
}

int ATpx3Dev::initDevice()
{
    mConnected = false;
    mNoChip = true;
    std::string fileName = deviceFileName(true);
    // Settings are read before the log is opened because they supply mDebugLog.
    loadSettings(mIniPath.c_str());
    openDeviceLog(fileName, mDebugLog);
    createParamMgrs();
    return 0;
}

int ATpx3Dev::closeDevice() { return closeDeviceBase(false); }

rv::IData* ATpx3Dev::lastData()
{
    return lastDataFrame<u64>(7, [this](u64* data, size_t count) { return readMatrix(data, count); });
}

int ATpx3Dev::devTpx3Info(rv::_DevTpx3Info* info) const
{
    if (info)
        *info = mTpx3Info;
    return 0;
}

// A null pointer is accepted only with size 0; otherwise the stored configuration stays as it was.
int ATpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg && size > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration (null)");
    mPixelCfg.assignData(cfg, size);
    return 0;
}

// Hands back logErrorV's result, so a caller can log and return in one statement.
int ATpx3Dev::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    int rc = logErrorV(code, format, args);
    va_end(args);
    return rc;
}

void ATpx3Dev::logDbg(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logLineV(DBG, format, args);
    va_end(args);
}

void ATpx3Dev::logMsg(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logLineV(MSG, format, args);
    va_end(args);
}

void ATpx3Dev::setBusy(bool busy) { setBusyState(busy); }

void ATpx3Dev::loadSettings(const char* path) { devbase::loadDeviceSettings(path, mDebugLog, mLogRotate, mRawLog); }

int ATpx3Dev::waitForSoftwareTrigger(const std::atomic<bool>* abort) { return waitForTrigger(abort); }

void ATpx3Dev::setDeviceStatus(int status, const char* text)
{
    mDevStatus = status;
    mStatusText = text ? text : "";
    // Raised last, so a handler of event 8 finds the new status and text in place.
    mDispatcher.setEvent(8, status, false);
}

// The pointer must have been made from an ATpx3Dev pointer, since a cast from void applies no
// base-class adjustment.
void ATpx3Dev::acqFuncWrapper(void* device)
{
    if (device)
        static_cast<ATpx3Dev*>(device)->acqFunc();
}

int ATpx3Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    ATpx3Dev* dev = reinterpret_cast<ATpx3Dev*>(user);
    if (!dev)
        return 0;
    if (read)
        dev->onReadParam(param);
    else
        dev->onWriteParam(param);
    return 0;
}
