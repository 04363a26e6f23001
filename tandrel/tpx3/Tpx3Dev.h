// Tpx3Dev: the Tandrel Timepix3 camera and its Vesmar variant, one Timepix3
// chip behind an FTDI chip, an FPGA carrying the chip's stream and a board
// CPU (power, supply readings, temperatures, bias, flash). Start-up (board
// CPU check, flash parameters, channel synchronisation, chip ID, band gap),
// temperature supervision, ADC readings and the chip configuration (pixel
// matrix, DACs, general configuration, test pulses, bias).
//
// Locking: the device lock (mDevLock) around every command sequence, then
// the command manager's own lock.
#ifndef TANDREL_TPX3DEV_H
#define TANDREL_TPX3DEV_H

#include "runtime/AtomicPtr.h"
#include "tpx3/Tpx3CmdMgr.h"
#include "tpx3/Tpx3PixelsTdqx.h"

#include "devices/ATpx3Dev.h"
#include "runtime/TimeUtils.h"
#include "runtime/UnlockedCalls.h"

#include <string>
#include <utility>
#include <vector>

class FtdiDev;

namespace HwTandrel {

class Tpx3Dev : public ATpx3Dev {
public:
    static constexpr u32 MODEL_TPX3 = 0;
    static constexpr u32 MODEL_VESMAR = 1;
    static constexpr u32 VESMAR_RESOLUTION_DECREASE = 16;
    static constexpr double ADC_VOLTS_PER_CODE = 2.048 / 4096.0;
    // The chip's DACs (indices 0 to 17) and their largest value (9 bits).
    static constexpr u32 DAC_COUNT = 18;
    static constexpr u32 DAC_MAX_VALUE = 511;

    Tpx3Dev(std::string name, std::string logDir, std::string iniPath, ITarvo* host, u32 modelType);
    ~Tpx3Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevTpx3 -----------------------------
    int initDevice() override;
    int closeDevice() override;
    int eraseMatrix() override { return 0; }
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amperes) const override;
    u32 adcCount() const override { return 4; }
    double adcValue(u32 index) const override;
    // The matrix into frame (words words); without a frame and with no size
    // it is read only to clear the counters.
    int readMatrix(u64* frame, size_t words) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int readPixelCfg(u8* cfg, size_t size) override;
    // DACs 0 to count - 1 of one chip (-1: every chip), each through setDac;
    // the values are checked before any is sent.
    int setDacs(const u16* values, size_t count, int chip) override;
    int setDac(u32 chip, u32 index, u16 value) override;
    int senseDac(u32 chip, u32 index) override;
    int setGeneralConfig(rv::_Tpx3GeneralConfig config) override;
    int setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr) override;
    double temperature() const override;
    bool isConfigurationInDeviceSupported() const override { return true; }
    bool hasConfigurationInDevice() const override;
    int loadConfigurationFromDevice(rv::ISettingsBin* blob) override;
    int saveConfigurationToDevice(rv::ISettingsBin* blob) override;
    void loadSettings(const char* path) override;
    void onReadParam(rv::IParam* param) override;
    void onWriteParam(rv::IParam* param) override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    rv::IData* lastData() override;
    double lastAcqTime() const override;
    double lastAcqStartTime() const override { return mAcqStartTime; }
    // The chip's time stamps of the last shutter's edges in seconds, read
    // from the chip; -1 when the read fails or a data-driven acquisition is
    // running (its stream has the link).
    double getShutterStartTime() const override;
    double getShutterEndTime() const override;
    void acqFunc() override;

    // --- own ------------------------------------------------------------------
    // Decode the read-out packets into frame words: one per pixel, or at a
    // resolution decrease d one per d x d square (256 / d squares a row).
    void convDataToFrame(const u8* data, size_t length, u64* frame) const;
    void convDataToFrameDecreasedResolution(const u8* data, size_t length, u64* frame) const;
    int resetDevice();
    // Programs the shutter timer and opens the shutter (acqMode bit 0x1:
    // on the external trigger, bit 0x4: after the software trigger); with
    // wait, waits until it has closed. longRun: open until ASTOP, the
    // software times it. stoppable: the run's stop ends the wait (not for
    // a shutter of the start itself, which runs before the run's stop is
    // cleared).
    int openShutterForTime(double time, bool wait, u32 acqMode, bool longRun, bool stoppable = true);
    // The trigger byte of ASTART (bits 8-15) from the host parameters.
    u32 getTrgSettings() const;
    // The board CPU's own chip-temperature check, on or off.
    int enableCpuChipTempCheck(bool on);
    // Data-driven sizes from "DDBlockSize" (bytes) and "DDBuffSize" (MiB).
    static size_t ddBlockSize(u32 param);
    static u64 ddPixelCapacity(u32 mebibytes);
    // The clock the acquisition times itself with (seconds; tests may
    // replace it, null restores the wall clock).
    void setClock(double (*clock)()) { mClock = clock ? clock : &steadyTime; }
    bool acquisitionRunning() const { return mRun.acquiring(); }
    // A data-driven run has the link: seen from any thread but the run's
    // own (its event callbacks come while it reads nothing).
    bool streamRunning() const { return mRun.acquiring() && mAcqDataDriven && !mRun.isRunThread(); }
    int clearBuffers();
    int readChipInfo();
    int readTemperature();
    int readTemperatureUnlocked();
    bool checkChipTemperatureOK();
    bool isTemperatureError();
    void reportTemperatureError();
    static constexpr int TEMPERATURE_CODE = -1037;
    static constexpr const char* TEMPERATURE_TEXT =
        "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it in SW or restart SW.";
    static constexpr const char* TEMPERATURE_STATUS = "Maximal allowed temperature exceeded !";
    int getADC(u8 channel, u16* code, bool flag) const;
    // An ADC reading in volts; while a data-driven run has the link the
    // last one read before it (-1019 when there was none).
    int readAdcVolts(u8 channel, double* volts, bool flag) const;
    bool isCpuCallSupported(double version) const { return version <= mCpuFwVersion; }
    bool isVesmar() const { return mModelType == MODEL_VESMAR; }
    std::vector<std::pair<std::string, std::string>> getCPUValues() const;
    std::string dumpCPUValuesToString() const;
    std::string getDevSerNum() const;

    // The number of the first word of a firmware text that consists of
    // digits, '-' and '.' only; 0 when there is none.
    static double getFirmwareVer(const std::string& text);
    // Test-pulse period code: period / 1.625 us rounded, limited to 1-255.
    static u8 testPulsePeriodCode(double seconds);
    // A resolution decrease the frame can take: a power of two from 1 to 256.
    static bool validResolutionDecrease(long value);

    const std::string& chipID() const { return mChipID; }
    const std::string& fpgaFirmware() const { return mFpgaFw; }
    const std::string& cpuFirmware() const { return mCpuFw; }
    double cpuFirmwareVersion() const { return mCpuFwVersion; }
    double fpgaFirmwareVersion() const { return mFpgaFwVersion; }
    u32 modelType() const { return mModelType; }
    u32 resolutionDecrease() const { return mResolutionDecrease; }
    u32 channelMask() const { return mChannelMask; }
    double maxTemperature() const { return mMaxTemperature; }
    double bandGapVoltage() const { return mBandGap; }
    bool noChipSetting() const { return mNoChipSetting; }
    bool temperatureShutdown() const { return mTempShutdown; }
    bool dataDrivenMode() const { return mDataDriven; }
    bool isMaster() const { return mIsMaster; }
    // Host parameter "CheckMaxTempInSW": the software temperature check.
    void setSoftwareTemperatureCheck(bool on) { mSwTempCheck = on; }
    Tpx3CmdMgr* cmdMgr() const { return mCmdMgr; }
    Tpx3PixelsTdqx* pixels() const { return mPixels; }
    // The base's, with event 8 delivered once the calling thread holds no
    // device lock (a start-up or a temperature report may hold it).
    void setDeviceStatus(int status, const char* text) override;

private:
    int initBoard(); // initDevice's own part: opens the board
    // The device lock as this device takes it. The lock is not fair: host
    // calls that come back to back (a host polling from another thread)
    // would keep a running series from its next status poll for as long as
    // they come. So the run's own threads go first: a host thread that does
    // not hold the lock yet waits (at most RUN_TURN_WAIT) while the run is
    // waiting for it.
    class DevLock {
    public:
        explicit DevLock(const Tpx3Dev& dev, bool lockNow = true);
        ~DevLock() { unlock(); }
        DevLock(const DevLock&) = delete;
        DevLock& operator=(const DevLock&) = delete;
        void lock();
        bool unlock();

    private:
        Tpx3Dev& mDev;
        bool mHeld = false;
    };
    static constexpr double RUN_TURN_WAIT = 2.0;
    // One shutter edge's time stamp through the command manager (-1 when
    // the read fails).
    double shutterStamp(int (Tpx3CmdMgr::*read)(double*)) const;
    // readMatrix; ownStart: the read of the start that has claimed the run
    // (under the device lock it holds), which the run's state does not refuse.
    int readMatrixFor(u64* frame, size_t words, bool ownStart);
    // Refusal of the chip operations after a temperature shutdown or
    // without a chip; 0 when the chip may be used.
    int chipGuard() const;
    // -1019 with "Cannot <what>: an acquisition is running" while a
    // data-driven run has the link (its stream would take the answer's
    // bytes and the answer the stream's); else 0. Called with the device
    // lock held, which a start holds until the run's mode is set.
    int refuseDuringStream(const char* what) const;
    void createParameters();
    void checkTemperatureAfterFailure();
    int selectSense(u8 code);
    // Puts the analog line the host chose with senseDac back on the sense
    // output (device lock held); nothing before its first choice.
    void restoreHostSense();
    void logFunction(const char* title) const;
    // Switches the camera off and lets go of the FTDI device and the
    // command manager (the second half of closeDevice).
    void releaseDevice();
    // Lets go of the command manager and the FTDI device as they are (the
    // camera stays as it was).
    void dropTransport();
    static void dataDrivenAcqThreadWrapper(void* device);
    void dataDrivenAcqFunc();
    void frameAcqFunc();
    // Decodes what the raw buffer holds; -1035 when the hit buffer is full.
    int decodeReceived(size_t received, bool& finished, bool& overflow);
    // Reads the link until it is quiet or the end unit came (decoding when
    // decode is set), for at most DRAIN_TIMEOUT; false when the link was
    // still busy then.
    bool drainLink(bool decode, bool& finished);
    // The text of a hit buffer the host has not emptied (-1035): its hits
    // and the "DDBuffSize" that bounds them.
    std::string hitBufferFullText();
    // The time the camera's timer gets for a shutter of `time` s: 1 s while
    // test pulses are on. Under the device lock.
    double shutterTimerSeconds(double time) const;
    // A run whose shutter the camera times (opened at openedAt) and whose
    // stream goes on past judgeFrom (both on this computer's clock) is over
    // when the stream's own time stamps have run past the shutter's time
    // and a margin, keeping pace with this computer's clock: a stream still
    // carrying the shutter's hits is a backlog the link works through,
    // however long it takes. The cause, or empty.
    std::string unendedStream(double shutterSeconds, double openedAt, double judgeFrom) const;
    // The run failed: event 4 with -5002 and the over-temperature text when
    // the camera reports it, else event 4 with -1 and the failure's own
    // text; then the end event (the run's last step).
    void failAcquisition(int code, const std::string& text);
    // Delivers an event 3 for the hits decoded since the last one.
    void flushHitEvent();
    u64 unreadHits() const;
    double now() const { return mClock(); }
    rv::IParam* param(const char* name) const;
    bool paramBool(const char* name, bool def) const;
    void logPlain(LogLevel level, const std::string& text) const;
    std::string ruleLine(char c, size_t n) const { return std::string(n, c); }

    std::vector<u8> mMatrix; // matrix read-out buffer
    FtdiDev* mDev = nullptr;
    AtomicPtr<Tpx3CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    Tpx3PixelsTdqx* mPixels = nullptr;
    std::string mFpgaFw;
    std::string mCpuFw;
    std::string mChipID;
    double mCpuFwVersion = 0.0;
    double mFpgaFwVersion = 0.0;
    u32 mChannelMask = 7;
    std::atomic<u32> mShutterStartRaw{0};
    u32 mAdcChannel = 0;
    u32 mResolutionDecrease = 1;
    u32 mOverTempCount = 0;
    double mMaxTemperature = 55.0;
    mutable double mBiasSenseVoltage = 0.0;
    mutable double mBiasSenseCurrent = 0.0;
    // written by the acquisition thread's temperature reads, read by the host
    mutable std::atomic<double> mChipTemperature{0.0};
    // the last ADC readings (volts), answered while a data-driven run has the link
    mutable std::atomic<double> mAdcVolts[4] = {{0.0}, {0.0}, {0.0}, {0.0}};
    mutable std::atomic<bool> mAdcRead[4] = {{false}, {false}, {false}, {false}};
    double mBandGap = 0.0;
    double mMaxCpuChipTemp = 55.0;
    double mCpuTemperature = 0.0;
    double mTempSenseVoltage = 0.0;
    bool mDataDriven = false;
    u32 mRunAcqMode = 0; // the acquisition mode of the running series, set by its start
    std::atomic<int> mRunAtLock{0};
    std::atomic<int> mHostSense{-1}; // the sense code of the host's last senseDac (-1: none yet) // run threads waiting for the device lock (DevLock)
    std::atomic<bool> mTempShutdown{false};
    bool mIsMaster = false;
    bool mSwTempCheck = true;
    u32 mModelType;
    bool mNoChipSetting = false;
    // acquisition
    double (*mClock)() = &steadyTime;
    std::atomic<double> mShutterOpenTime{0.0};  // on the clock of waits (now())
    std::atomic<double> mShutterOpenStamp{0.0}; // the wall clock's, for the data
    std::atomic<double> mAcqStartTime{0.0};
    std::atomic<double> mLastAcq{0.0};
    std::atomic<bool> mAcqDataDriven{false}; // mode of the running thread
    std::atomic<bool> mHitEventDue{false};   // hits decoded since the last event 3
    bool mReadTempBeforeSerie = true;
    bool mReadTempBeforeEach = false;
    bool mBandGapInCpu = false;
    size_t mBlockSize = 66000;
};

} // namespace HwTandrel

#endif // TANDREL_TPX3DEV_H
