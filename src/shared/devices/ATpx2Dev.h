// Base of the Timepix2 devices: the shared device services, per-chip DACs
// (20 per chip), the stored pixel and chip configuration, a device status
// and the recovery sequence. readPixelCfg is left to the device classes.
#ifndef RV_ATPX2DEV_H
#define RV_ATPX2DEV_H

#include "rv/IHwDevTpx2.h"

#include "devices/AHwDevBase.h"

#include <atomic>

class ATpx2Dev : public AHwDevBase<rv::IHwDevTpx2>
{
public:
    static constexpr u32 DACS_PER_CHIP = 20;
    // Chips a DAC copy may hold (setDac refuses higher chip numbers).
    static constexpr u32 MAX_DAC_CHIPS = 256;

    ATpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath);

    // --- rv::IHwDev / rv::IHwDevMpx -------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_TPX2; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    // setDac(c, i, values[i]) for every chip c selected (chip, or all for
    // -1); every call is made, the result is the first failure or 0. Values
    // refused by refuseDacsGiven reach no chip.
    int setDacs(const u16* values, size_t count, int chip) override;

    // --- rv::IHwDevTpx2 ---------------------------------------------------
    int devTpx2Info(rv::_DevTpx2Info* info) const override;
    // Stores value at chip x 20 + index of the DAC copy (grown when needed);
    // -1005 for an index of 20 or more or a chip of MAX_DAC_CHIPS or more.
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

    // --- own virtual operations (after those of AHwDevBase) ---------------
    // Resets the device and replays the stored pixel configuration, each
    // chip's own DACs and the bias, then erases the matrix; true on success.
    virtual bool reinitDeviceAfterError();
    virtual int resetDevice() { return 0; }

protected:
    // 0 when values holds 1 to DACS_PER_CHIP DAC values (a chip's, from its
    // first); else rv::ERR_INVALID_ARG, logged with a text naming the count.
    int refuseDacsGiven(const u16* values, size_t count) const;

    rv::_DevTpx2Info mTpx2Info{};
    rv::_Tpx2Config mConfig{};
    double mAcqStartTime = 0.0; // start time of the running acquisition (set by the device classes)
};

#endif // RV_ATPX2DEV_H
