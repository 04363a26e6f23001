// One FTDI interface of an older Brastel detector: a chain of Timepix chips
// spread over modules, of which the interface reaches one at a time (a
// switch command selects the module). Not a host device: the older ladder
// (ULadDev) creates one per interface and drives it.
//
// Start-up, settings, chips, DACs, bias, power, ADCs and clock are in
// UMpx2Dev.cpp; matrix transfers and the acquisition steps in
// UMpx2DevAcq.cpp. The chip operations hold the device lock; a module switch
// that fails ends the operation with its error, so that no module is written
// or read in place of another.
#ifndef BRASTEL_OLD_UMPX2DEV_H
#define BRASTEL_OLD_UMPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "FtdiDev.h"
#include "old/CmdMgrOld.h"

#include "rv/ITarvo.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <string>
#include <vector>

namespace HwBrastel {

class UMpx2Dev {
public:
    static constexpr size_t CHIP_STREAM = 114721; // serial matrix bytes per chip
    static constexpr size_t DAC_BYTES = 33;        // DAC stream bytes per chip
    static constexpr size_t COUNTER_BYTES = 12;    // CounterH and CounterL frames after a matrix
    static constexpr u32 DACS = 14;                // DACs per Timepix chip
    static constexpr size_t PIXELS = 65536;
    static constexpr int MAX_MODULES = 256;
    static constexpr double MAX_SWITCH_DELAY = 1.0;  // s, a module switch's wait at the most

    UMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath);
    virtual ~UMpx2Dev();
    UMpx2Dev(const UMpx2Dev&) = delete;
    UMpx2Dev& operator=(const UMpx2Dev&) = delete;

    virtual int initDevice();
    virtual int closeDevice();
    virtual int resetMedipix();
    virtual int eraseMatrix();
    virtual int analogValue(u32 index, double* out);
    virtual int setBias(double volts);
    virtual int prepareAcquisition(double seconds);
    virtual int startAcquisition();
    virtual int stopAcquisition();
    // The break of a close: sent only while a measurement this chain began
    // has not ended (an idle chain is let be).
    int breakRunningMeasurement();
    // The board took none of the link's last writes.
    bool writesRefused() const
    {
        FtdiDev* ftdi = mFtdi;
        return ftdi && ftdi->lastWriteTookNothing();
    }
    // The stop of the ladder's run, which the chain's measurement start and
    // waits go by: set by the ladder before its first run (the flag outlives
    // the chain). Without one a chain's waits run to their time-outs.
    void setLadderStop(const std::atomic<bool>* stop) { mLadderStop = stop; }
    virtual int waitForAcqFinish();
    virtual int setMpx2Dacs(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac,
                            u32 word);
    // out holds ModuleCount x chips per module x 65536 values, module after module.
    virtual int readMatrix(u16* out, size_t count, bool convert);
    virtual int writeMatrix(const u16* in, size_t count, bool convert);
    virtual int setPixelCfg(const u8* cfg, size_t count);
    virtual int setTimepixClock(double* mhz);
    virtual void loadSettings(const std::string& path);
    virtual int setPower(bool on);
    virtual int setInterfaceDac(int channel, double volts);
    virtual int getADC(u32 index, u16* out);
    virtual u32 chipCount() const { return mChipCount; }
    virtual u32 dacCount() const { return DACS; }
    virtual std::vector<std::string> chipIDs() const { return mChipIDs; }
    virtual std::string lastError() const;
    virtual u32 adcCount() const { return 16; }
    virtual double adcValue(u32 index);
    virtual int testDevice();
    virtual int readChipInfo();
    virtual int getFrequencies();
    virtual int getFirmwareVersion(std::string& text, int* version);
    virtual int setDACs(const u16* values, size_t count, u8* answer, int chip, int senseChip, int senseDac,
                        int extDac, u32 word, bool skipIntermediate);
    virtual int logError(int code, const char* format, ...) RV_PRINTF_FMT(3, 4);

    // The text after the first ": " of the name; " A" and what follows it
    // dropped from a text longer than two characters.
    std::string getDevSerNum() const;
    static std::string serialOf(const std::string& name);
    // Selects module index n (module numbers[n] when mapped); -1 for an
    // index beyond the chain, the command's code when the board refuses.
    int switchModule(int n, bool mapped);
    int setTimer(double seconds);
    int resetDevice();
    void logDacs(const u16* values, size_t count);

    const std::string& name() const { return mName; }
    const std::string& serial() const { return mSerial; }
    bool isConnected() const { return mConnected.load(); }
    bool noChip() const { return mNoChip.load(); }
    bool isOvarinInterface() const { return mOvarin; }
    u32 chipsPerModule() const { return mChipsPerModule; }
    int moduleCount() const { return mModuleCount; }
    int systemFrequency() const { return mSysFreq; }
    int measFrequency() const { return mMeasFreq; }
    double measuredAcqTime() const { return mMeasuredAcqTime; }
    CmdMgrOld* cmdMgr() const { return mCmdMgr; }

    // Presence test timing: the wait after each Test frame and the time-out
    // of its answer (0.1 s and 1 s; tests shorten them).
    static void setProbeTimes(double wait, double timeout);

private:
    int breakMeasurement(bool onlyRunning);
    bool ready() const { return mConnected.load() && !mNoChip.load(); }
    int notReady() { return logError(1, "Device not connected or no chip"); }
    void banner(LogLevel level, const char* title);
    void logLine(LogLevel level, const char* format, ...) RV_PRINTF_FMT(3, 4);
    void deleteTransport();
    // A switch wait of the settings within 0 to MAX_SWITCH_DELAY, else logged
    // and clamped (fallback for a value that is no number).
    double boundedDelay(const char* key, double seconds, double fallback);

    mutable ThreadSyncObject mErrorLock;
    ThreadSyncObject mDevLock{ThreadSyncObject::DEVICE_LOCK};
    std::string mLastError;
    ITarvo* mHost;
    FileLog* mLog = nullptr;
    FtdiDev* mFtdi = nullptr;
    AtomicPtr<CmdMgrOld> mCmdMgr; // looked at beside a close, which releases it
    std::string mName;
    std::string mLogDir;
    std::string mSettingsPath;
    std::string mSerial;
    std::vector<std::string> mChipIDs;
    int mMeasFreq = 0;
    int mSysFreq = 0;
    u32 mChipCount = 0;
    u32 mChipsPerModule = 0;
    double mMeasuredAcqTime = 0;
    double mAcqTime = 0;
    bool mOvarin = false;
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mNoChip{true};
    const std::atomic<bool>* mLadderStop = nullptr;
    // A measurement was started and has neither ended nor been broken off;
    // set and tested under the transport's lock, with the ladder's stop.
    std::atomic<bool> mMeasuring{false};
    bool mMatrixClean = false;

    // settings (section named by the serial)
    bool mDebugLog = false;
    int mModuleCount = 0;
    int mChipCountSetting = 0;
    double mFirstSwitchDelay = 0.1;
    double mSwitchDelay = 0.001;
    bool mOverrideChipIDs = false;
    int mStartModule = 0;
    bool mLogBuffers = true;
    std::vector<int> mModules;
};

} // namespace HwBrastel

#endif // BRASTEL_OLD_UMPX2DEV_H
