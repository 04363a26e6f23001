// Base of the Medipix2/Timepix devices: the shared device services, the
// translation of the host's pixel configuration bytes into the chips' pixel
// words, the stored DACs and Timepix clock, and the recovery sequence.
#ifndef RV_AMPX2DEV_H
#define RV_AMPX2DEV_H

#include "rv/IHwDevMpx2.h"

#include "devices/AHwDevBase.h"

#include <atomic>
#include <map>
#include <vector>

class AMpx2Dev : public AHwDevBase<rv::IHwDevMpx2>
{
public:
    AMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath);

    // --- rv::IHwDev / rv::IHwDevMpx -------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_MPX2; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override { return 0; }
    int setDacs(const u16* values, size_t count, int chip) override;

    // --- rv::IHwDevMpx2 ---------------------------------------------------
    int devMpx2Info(rv::_DevMpx2Info* info) const override;
    // Keeps a copy of the values: for chip -1 the copy of all chips, for a
    // chip of its own a copy per chip, so that the recovery gives every chip
    // its own values back. No hardware access.
    int setMpx2Dacs(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    // Takes any voltage the devices can be given (most have no external DAC
    // and do nothing with it); one that is no number, or infinite, is refused.
    int setExtDacValue(double volts) override;
    int readMatrix(u16*, size_t, bool) override { return 0; }
    int writeMatrix(const u16*, size_t, bool) override { return 0; }
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;
    bool isTimepix() const override { return mTimepix; }

    // --- own virtual operations (after those of AHwDevBase) ---------------
    // Resets the device and replays the stored pixel configuration, DACs,
    // bias and Timepix clock, then erases the matrix; true on success.
    virtual bool reinitDeviceAfterError();
    virtual int resetDevice() { return 0; }

    // Chip pixel word of one host configuration byte.
    static u16 pixelCfgWord(u8 cfg, bool timepix);

protected:
    // DACs of each chip of the chain: 14 Timepix, 15 Medipix2.
    size_t dacsPerChip() const;
    // 0 when the chain takes a DAC table from the host: the values of all
    // its chips, each within its DAC's bits, for chip -1 or one of its
    // chips, with a sense and external DAC selection its DAC stream
    // carries (refuseDacSense); else rv::ERR_BUFFER (no values) or
    // rv::ERR_INVALID_ARG, logged with a text naming the first value it
    // cannot take. Takes no lock and sends nothing.
    int refuseDacTable(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac) const;
    // 0 when each of `count` DAC values (chip after chip, 14 a Timepix chip,
    // 15 a Medipix2) fits its DAC's bits; else rv::ERR_INVALID_ARG, logged
    // with a text naming the first that does not and its range: the chips'
    // DAC stream would cut it short.
    int refuseDacValues(const u16* values, size_t count) const;
    // 0 when a DAC load of `count` values (chip after chip, each chip's DACs
    // in order) for `chip` (-1 for every chip) fits the chain: a chip it
    // has, and each value within its DAC's bits (Timepix or Medipix2 as the
    // chips are); else rv::ERR_INVALID_ARG, logged with a text that names
    // the value and its range. Null values and the count are left to the
    // caller: no more than the chain's values are read.
    int refuseDacLoad(const u16* values, size_t count, int chip) const;

    rv::_DevMpx2Info mMpx2Info{};
    bool mTimepix = true;               // chips are Timepix rather than Medipix2
    std::atomic<double> mTimepixClock{0.0}; // set by host threads and the start-up at once
    std::atomic<bool> mTestPulsesRunning{false};
    std::map<int, std::vector<u16>> mChipDacs; // DACs last given for single chips
};

#endif // RV_AMPX2DEV_H
