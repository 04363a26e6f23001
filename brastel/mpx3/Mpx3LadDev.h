// Mpx3LadDev: several brastel Medipix3 boards (Mpx3Dev members, each an FTDI
// interface of its own) shown to the host as one Medipix3 device. The
// ladder's chips are numbered member after member; frames, DAC arrays (27
// values per chip) and pixel configurations (131072 bytes per chip) follow
// that order. In an acquisition every member runs its own thread, the first
// as trigger master; the ladder's thread "mpx3ladacq" gathers each frame
// from the members' events into one buffer and raises event 1 when all have
// delivered; a member delivers its next frame only after the host read the
// ladder's frame. During a run the chip writes, the bias and the
// acquisition mode are refused (-1019, "Cannot <what>: an acquisition is
// running"), as each member refuses them beside its own run.
//
// Writes into the library log it is given (not owned).
#ifndef BRASTEL_MPX3_MPX3LADDEV_H
#define BRASTEL_MPX3_MPX3LADDEV_H

#include "mpx3/DevEventInfo.h"
#include "mpx3/Mpx3Dev.h"
#include "LadderMembers.h"
#include "RunLink.h"

#include "devices/AMpx3Dev.h"
#include "runtime/Buffer.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace HwBrastel {

class Mpx3LadDev : public AMpx3Dev, protected LadderMembers<Mpx3Dev> {
public:
    Mpx3LadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
               std::vector<std::string> names);
    ~Mpx3LadDev() override;

    // --- rv::IHwDev / rv::IHwDevMpx / rv::IHwDevMpx3 -----------------------
    int initDevice() override;
    int closeDevice() override;
    const char* deviceStatusText() const override;
    int deviceStatus() const override;
    rv::IData* lastData() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    // The members take the frames, each waiting for a trigger of its own.
    int doSoftwareTrigger(u32 arg) override { return this->triggerMembers(arg); }
    int analogValue(u32 chip, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    u32 adcCount() const override
    {
        return withMembers([](const std::vector<Mpx3Dev*>& members) { return static_cast<u32>(16 * members.size()); });
    }
    double adcValue(u32 index) const override;
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return rv::ERR_NOT_SUPPORTED; }
    int readMatrix(u32* data, size_t count, bool convert) override;
    int writeMatrix(const u32* data, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, const u8* ctpr) override;
    int senseDac(u32 chip, u32 dac) override;
    int setExtDac(u32, int, double) override { return rv::ERR_NOT_SUPPORTED; }
    int setConfig(rv::_Mpx3Config config) override;

    int logError(int code, const char* format, ...) const override RV_PRINTF_FMT(3, 4);
    void logDbg(const char* format, ...) const override RV_PRINTF_FMT(2, 3);
    void loadSettings(const char* path) override;

    static bool parseBiasType(const std::string& name, std::string* out);
    static double getMaxBias(const std::vector<std::string>& names);
    size_t memberCount() const { return mMembers.size(); }
    Mpx3Dev* member(size_t i) const { return i < mMembers.size() ? mMembers[i] : nullptr; }

    // A member's event (in the thread that raises it).
    void devEventFunc(u32 event, long arg, DevEventInfo* record);

protected:
    void acqFunc() override;

private:
    // initDevice's start-up: opens the members of the settings.
    int initMembers();
    static void memberEvent(u32 event, long arg, void* user);
    static int debugLogParamFunc(rv::IParam* param, bool read, long user);
    void initParameters();
    int prepareAcq();
    int readMatrixFromDevice(size_t index);
    void abortAcqAllDevs();
    // What every stop of the run does beside its flag (the run's stop hook:
    // the host's stop, a close): each member's acquisition stopped.
    void stopMembers();
    void setMatrixRead();
    void releaseHandlers();
    // The members closed; they and their records stay to the next start-up
    // or the end of the ladder (deleteMembers).
    void releaseMembers();
    void deleteMembers();
    int reported(const Mpx3Dev* m) const;
    void logFunction(const char* text, bool dash = true) const;
    size_t chipsBefore(size_t index) const;

    FileLog* mLibLog;
    std::string mSettingsPath;
    std::vector<std::string> mNames;
    std::vector<DevEventInfo*> mRecords;
    std::map<int, Mpx3Dev*> mChipMember;
    std::map<int, int> mChipLocal;
    ThreadSyncObject mBufLock; // the frame buffer between members' handlers and the host's copy
    Buffer<u32> mFrame;
    std::atomic<bool> mAcquiring{false};
    std::atomic<bool> mReleased{false}; // handlers of an ended acquisition return at once
    // A frame event went to the host that no read has answered yet: the
    // first read of it lets the members deliver their next frames.
    std::atomic<bool> mFrameOut{false};
    RunLink mRunLink; // a close from the run's callback leaves the members to the run's end
    // The first member's last bias sense, kept for the reads during a run
    // (two host threads may read it at once: under the lock)
    mutable std::mutex mBiasLock;
    mutable double mBiasVolts = 0, mBiasAmps = 0;
};

} // namespace HwBrastel

#endif // BRASTEL_MPX3_MPX3LADDEV_H
