// The Brastel Timepix ladder: several tiles, each an FTDI interface of its
// own, shown to the host as one device. The ladder creates, owns and drives
// its member tiles (Mpx2Dev) and numbers their chips one after another;
// a frame holds the members' chip matrices in that order. Acquisitions
// expose all members at once and read their matrices one after another or
// in one thread per member ("ParallelReadout"), recovering failed members.
//
// Composition and member operations are in Mpx2LadDev.cpp, acquisition,
// read-out and recovery in Mpx2LadDevAcq.cpp. The ladder writes into the
// library log it is given.
#ifndef BRASTEL_TILE_MPX2LADDEV_H
#define BRASTEL_TILE_MPX2LADDEV_H

#include "tile/Mpx2Dev.h"
#include "LadderDev.h"
#include "RunLink.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace HwBrastel {

class Mpx2LadDev : public LadderDev<Mpx2Dev> {
public:
    Mpx2LadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
               std::vector<std::string> memberNames);
    ~Mpx2LadDev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    int initDevice() override;
    int closeDevice() override;
    int deviceStatus() const override;
    const char* deviceStatusText() const override;
    int eraseMatrix() override;
    int setBias(double volts) override;
    int setTimepixClock(double* mhz) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int analogValue(u32 chip, double* out) override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    rv::IData* lastData() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    // The ladder has no acquisition modes of its own: only the plain one is taken.
    int setAcqMode(u32 mode) override { return refuseUndeclaredMode(mode); }
    int logError(int code, const char* format, ...) const override RV_PRINTF_FMT(3, 4);
    void acqFunc() override;

    // --- own ------------------------------------------------------------------
    int prepareAcq();
    // 0, or the last member error; *unrecovered (when given) names the
    // member that failed and could not be recovered (null when none).
    int readMatrixesFromDevices(Mpx2Dev** unrecovered = nullptr);
    int recoverDevice(Mpx2Dev* member);
    void abortAcqAllDevs();
    void loadLadderSettings();
    int recoverAttempts() const { return mRecoverAttempts; }
    // The bias letter of a member name ("" when there is none).
    static std::string biasLetter(const std::string& name);

protected:
    // initDevice's start-up: opens the members of the settings.
    int initMembers();
    int reported(Mpx2Dev* member) const;
    void initParameters();
    // The members closed; they stay to the next start-up or the end of the
    // ladder (deleteMembers).
    void releaseMembers();
    void deleteMembers();
    // What every stop of the run does beside its flag (the run's stop hook:
    // the host's stop, a close): the frame wait woken, each member's stop.
    void stopMembers();
    // Ends the exposures members [from, to) began, but for the member lost.
    void endExposures(size_t from, size_t to, const Mpx2Dev* lost);

    Event mFrameRead{false, false};
    std::atomic<bool> mSecondCopied{false}; // the frame's streams are in the members' second buffers
    int mRecoverAttempts = 5;
    i32 mPreShutterClockCount = 10;
    i32 mPreShutterClockDivider = 2;
    i32 mPreShutterDelayClockCount = 10;
    bool mParallelReadout = false;
    RunLink mRunLink; // a close from the run's callback leaves the members to the run's end
};

} // namespace HwBrastel

#endif // BRASTEL_TILE_MPX2LADDEV_H
