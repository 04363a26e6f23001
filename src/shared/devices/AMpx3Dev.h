// Base of the Medipix3 devices: the shared device services, the current
// chip configuration, matrix reading and writing per counter, the
// translation of the host's pixel configuration words, and the recovery.
#ifndef RV_AMPX3DEV_H
#define RV_AMPX3DEV_H

#include "rv/IHwDevMpx3.h"

#include "codecs/OMR.h"
#include "devices/AHwDevBase.h"

#include <atomic>

class AMpx3Dev : public AHwDevBase<rv::IHwDevMpx3>
{
public:
    AMpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath);

    // --- rv::IHwDev / rv::IHwDevMpx -------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_MPX3; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override { return 0; }

    // --- rv::IHwDevMpx3 ---------------------------------------------------
    int devMpx3Info(rv::_DevMpx3Info* info) const override;
    // The counter-less forms use the counter of the current configuration.
    int readMatrix(u32* data, size_t count, bool convert) override;
    int writeMatrix(const u32* data, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, const u8*) override { return 0; }
    int senseDac(u32, u32) override { return 0; }
    int setExtDac(u32, int, double) override { return 0; }
    int setConfig(rv::_Mpx3Config config) override;
    bool isFWReverted() const override { return false; }
    int confirmFWReversion(bool) const override { return 0; }

    // --- own virtual operations (after those of AHwDevBase) ---------------
    // Matrix transfers of one counter; the base does nothing.
    virtual int readMatrix(u32* data, size_t count, u8 counter, bool convert);
    virtual int writeMatrix(const u32* data, size_t count, u8 counter, bool convert);
    // Resets the device and replays the stored pixel configuration, DACs and
    // bias, then erases the matrix; true on success.
    virtual bool reinitDeviceAfterError();
    virtual int resetDevice() { return 0; }

    // Chip pixel word of one host configuration word.
    static u32 pixelCfgWord(u16 cfg);
    // The read-out fields of a host configuration in an OMR value: row and
    // column blocks (the column block code giving the read-out width and
    // first block), colour mode, CSM/SPM, CRW/SRW, counter depth,
    // discriminator CSM/SPM, equalization, gain and polarity. The operation
    // mode and the other fields stay as they are.
    static void configToOmr(const rv::_Mpx3Config& config, OMR& omr);

protected:
    // 0 when each of `count` DAC values (27 a chip, chip after chip) fits
    // its DAC's bits; else rv::ERR_INVALID_ARG, logged with a text naming
    // the first that does not and its range.
    int refuseDacValues(const u16* values, size_t count) const;
    // 0 when `chip` is one of `chips` chips and `dac` a DAC number the
    // sense code table routes (0 to 30: its 27 DACs and the voltages after
    // them); else rv::ERR_INVALID_ARG, logged with a text naming the value
    // and its range.
    int refuseSenseDac(u32 chip, u32 dac, u32 chips) const;

    rv::_DevMpx3Info mMpx3Info{};
    rv::_Mpx3Config mConfig{};
    double mAcqTimeLimit = 0.0; // second acquisition time, kept by the device classes for time-outs
};

#endif // RV_AMPX3DEV_H
