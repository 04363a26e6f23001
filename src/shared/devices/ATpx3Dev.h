// Base of the Timepix3 devices built on the shared device design: neutral
// Timepix3 operations, a device status with its text and event 8, and the
// parameter hooks behind one static change callback for host parameters.
#ifndef RV_ATPX3DEV_H
#define RV_ATPX3DEV_H

#include "rv/IHwDevTpx3.h"

#include "devices/AHwDevBase.h"

#include <atomic>

class ATpx3Dev : public AHwDevBase<rv::IHwDevTpx3>
{
public:
    ATpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath);

    // --- rv::IHwDev / rv::IHwDevMpx -------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_TPX3; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;

    // --- rv::IHwDevTpx3 ---------------------------------------------------
    int devTpx3Info(rv::_DevTpx3Info* info) const override;
    int readMatrix(u64*, size_t) override { return 0; }
    int setPixelCfg(const u8* cfg, size_t size) override;
    int readPixelCfg(u8*, size_t) override { return 0; }
    int setDac(u32, u32, u16) override { return 0; }
    int senseDac(u32, u32) override { return 0; }
    int setGeneralConfig(rv::_Tpx3GeneralConfig) override { return 0; }
    int setTestPulseCfg(u32, double, u8, bool, bool, const u8*) override { return 0; }
    double temperature() const override { return 0.0; }
    double getShutterStartTime() const override { return 0.0; }
    double getShutterEndTime() const override { return 0.0; }

    // --- own virtual operations (after those of AHwDevBase) ---------------
    // Called before a host parameter of the device is read / after it was written.
    virtual void onReadParam(rv::IParam*) {}
    virtual void onWriteParam(rv::IParam*) {}
    // Stores status and text and raises event 8 (argument status) at once.
    virtual void setDeviceStatus(int status, const char* text);

    // Change callback of the device's host parameters; user is the device.
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);

protected:
    rv::_DevTpx3Info mTpx3Info{};
};

#endif // RV_ATPX3DEV_H
