/*
 * Supplies the neutral base of Timepix3 devices: opening and closing, the device info, the stored
 * pixel configuration, status reports and parameter callbacks. Frames are read as 64-bit pixels
 * through the virtual readMatrix.
 */
#include "devices/ATpx3Dev.h"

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
    openRun(); // a new open: the next closeRun releases again
    // Cleared on each open, so nothing from an earlier connection counts until the device is found
    // again.
    mConnected = false;
    mNoChip = true;
    std::string fileName = deviceFileName(true);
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

int ATpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg && size > 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration (null)");
    mPixelCfg.assignData(cfg, size);
    return 0;
}

void ATpx3Dev::setDeviceStatus(int status, const char* text)
{
    mDevStatus = status;
    setStatusText(text ? text : "");
    // Raised after status and text are stored, so a handler that asks for them finds the new ones.
    mDispatcher.setEvent(8, status, false);
}

int ATpx3Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    // A static callback has no object of its own, so the device travels in user; the hooks are
    // virtual and reach the device class.
    ATpx3Dev* dev = reinterpret_cast<ATpx3Dev*>(user);
    if (!dev)
        return 0;
    if (read)
        dev->onReadParam(param);
    else
        dev->onWriteParam(param);
    return 0;
}
