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
#include "LadderDev.h"

#include <functional>
#include <string>
#include <vector>

namespace HwBrastel {

class ULadDev : public LadderDev<UMpx2Dev> {
public:
    ULadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
            std::vector<std::string> memberNames);
    ~ULadDev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    int initDevice() override;
    int closeDevice() override;
    int doSensorRefresh() override { return rv::ERR_NOT_SUPPORTED; }
    int eraseMatrix() override;
    int setBias(double volts) override;
    int setTimepixClock(double* mhz) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int analogValue(u32 chip, double* out) override;
    double adcValue(u32 index) const override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    rv::IData* lastData() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    int setPolarity(int, bool) override { return 0; }
    // Writes to the library log (ERR), keeps the text and tells the host log callback.
    int logError(int code, const char* format, ...) const override RV_PRINTF_FMT(3, 4);
    void acqFunc() override;

    // --- own ------------------------------------------------------------------
    void loadLadderSettings();

protected:
    // Logs the member's failure under its name and returns the member's code.
    int reported(const UMpx2Dev* member, int code) const;
    void initParameters();
    // Each chain's matrix into its slice of out (readMatrix, lastData).
    int readChains(u16* out, size_t n, bool convert);
    // The chains opened and numbered (the start-up of initDevice).
    int initMembers();
    // What every stop of the run does beside its flag (the run's stop hook:
    // the host's stop, a close): each chain's measurement broken off.
    void breakChains();
    // Checks that n values hold every chip, then runs op(member, offset,
    // size) on each chain's slice; a failing chain is reported.
    int eachSlice(const void* values, size_t n, const std::function<int(UMpx2Dev*, size_t, size_t)>& op);
    // Event to the host callback, in the calling thread.
    void raise(u32 event, long arg);

    // The frame the acquisition read last (empty before the first): read
    // once from the chains, which the read clears, and copied to each lastData.
    bool keepFrame();
    std::vector<u16> mFrame; // under mDevLock
    double mAcqSeconds = 0;
    u32 mFrames = 0;
};

} // namespace HwBrastel

#endif // BRASTEL_OLD_ULADDEV_H
