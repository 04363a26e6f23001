// Base of the Timepix2 devices: the shared device services, per-chip DACs
// (20 per chip), the stored pixel and chip configuration, a device status
// and the recovery sequence. readPixelCfg is left to the device classes.
#ifndef RV_ATPX2DEV_H
#define RV_ATPX2DEV_H

#include "rv/IHwDevTpx2.h"

#include "AHwDevBase.h"

#include <atomic>

class ATpx2Dev : public AHwDevBase<rv::IHwDevTpx2>
{
public:
    static constexpr u32 DACS_PER_CHIP = 20;

    ATpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath);

    // --- rv::IHwDev / rv::IHwDevMpx -------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_TPX2; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    // setDac(c, i, values[i]) for every chip c selected (chip, or all for
    // -1); every call is made, the result is the first failure or 0.
    int setDacs(const u16* values, size_t count, int chip) override;

    // --- rv::IHwDevTpx2 ---------------------------------------------------
    int devTpx2Info(rv::_DevTpx2Info* info) const override;
    // Stores value at chip x 20 + index of the DAC copy (grown when needed).
    int setDac(u32 chip, u32 index, u16 value) override;
    int senseDac(u32, u32) override { return 0; }
    int readMatrix(u32*, size_t, bool) override { return 0; }
    int writeMatrix(const u32*, size_t) override { return 0; }
    int setPixelCfg(const u8* cfg, size_t size) override;
    int readPixelCfg(u8* cfg, size_t size) override = 0;
    int sendTestPulses(u32, double, bool) override { return 0; }
    int setTotClock(double*) override { return 0; }
    int setToaDivider(u32) override { return 0; }
    int setConfig(rv::_Tpx2Config config) override;
    int setDigProbeSel(u8, u8) override { return 0; }
    int setColHitThl(u32) override { return 0; }
    int setMaskZCS(u8*) override { return 0; }
    int setPreampOutSel(u8*) override { return 0; }
    int burnChipID(const char*) override { return rv::ERR_NOT_SUPPORTED; }

    // --- own virtual operations ------------------------------------------
    virtual void acqFunc() {}
    virtual int logError(int code, const char* format, ...) const RV_PRINTF_FMT(3, 4);
    virtual void logDbg(const char* format, ...) const RV_PRINTF_FMT(2, 3);
    virtual void logMsg(const char* format, ...) const RV_PRINTF_FMT(2, 3);
    virtual void setBusy(bool busy);
    virtual bool reinitDeviceAfterError();
    virtual int resetDevice() { return 0; }
    virtual void loadSettings(const char* path);
    // Raises event 9, then waits for doSoftwareTrigger; 0 when triggered,
    // non-zero when *abort became true first.
    virtual int waitForSoftwareTrigger(const std::atomic<bool>* abort);

    static void acqFuncWrapper(void* device);

protected:
    rv::_DevTpx2Info mTpx2Info{};
    rv::_Tpx2Config mConfig{};
};

#endif // RV_ATPX2DEV_H
