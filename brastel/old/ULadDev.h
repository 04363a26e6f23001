// The host device of the older Brastel detectors: the FTDI interfaces of the
// older protocol, each a module chain (UMpx2Dev), gathered into one Timepix
// device. Its chips are numbered from 0 chain after chain; frames, DAC and
// pixel-configuration arrays follow that order. An acquisition runs in a
// thread of its own, frame by frame across the chains; the chains are read
// only when the host asks for the frame (lastData).
//
// Composition and member operations are in ULadDev.cpp, the acquisition in
// ULadDevAcq.cpp. The ladder writes into the library log it is given.
#ifndef BRASTEL_OLD_ULADDEV_H
#define BRASTEL_OLD_ULADDEV_H

#include "old/UMpx2Dev.h"
#include "LadderChips.h"
#include "NoDataCompression.h"

#include "devices/AMpx2Dev.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace HwBrastel {

class ULadDev : public AMpx2Dev, public NoDataCompression {
public:
    ULadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
            std::vector<std::string> memberNames);
    ~ULadDev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    u32 deviceType() const override { return 1; }
    int initDevice() override;
    int closeDevice() override;
    const char* deviceName() const override { return "Brastel"; }
    int doSensorRefresh() override { return rv::ERR_NOT_SUPPORTED; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int setBias(double volts) override;
    int setTimepixClock(double* mhz) override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int analogValue(u32 chip, double* out) override;
    u32 adcCount() const override { return 16 * static_cast<u32>(mMembers.size()); }
    double adcValue(u32 index) const override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    rv::IData* lastData() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    int setPolarity(int, bool) override { return 0; }
    int doSoftwareTrigger(u32) override { return 0; }
    // Writes to the library log (ERR) and keeps the text; no host callback.
    int logError(int code, const char* format, ...) const override RV_PRINTF_FMT(3, 4);
    void logMsg(const char* format, ...) const override RV_PRINTF_FMT(2, 3);
    void acqFunc() override;

    // --- own ------------------------------------------------------------------
    void loadLadderSettings();

    const std::vector<UMpx2Dev*>& members() const { return mMembers; }
    u32 chipCount() const { return mChipCount; }

protected:
    // Logs the member's failure under its name and returns the member's code.
    int reported(const UMpx2Dev* member, int code) const;
    void initParameters();
    // Member and local chip of a ladder chip; false when the ladder has no such chip.
    bool chipOf(int chip, UMpx2Dev** member, int* local) const { return mChips.chipOf(chip, member, local); }
    // Checks that n values hold every chip, then runs op(member, offset,
    // size) on each chain's slice; a failing chain is reported.
    int eachSlice(const void* values, size_t n, const std::function<int(UMpx2Dev*, size_t, size_t)>& op);
    // Event to the host callback, in the calling thread.
    void raise(u32 event, long arg);

    FileLog* mLibLog;
    std::vector<std::string> mMemberNames;
    std::vector<UMpx2Dev*> mMembers;
    LadderChips<UMpx2Dev> mChips;
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mAcquiring{false};
    double mAcqSeconds = 0;
    u32 mFrames = 0;
};

} // namespace HwBrastel

#endif // BRASTEL_OLD_ULADDEV_H
