// BqxMpx3Dev: the host device of the Brastel tiled Medipix3 detector
// ("Brastel KR6"): one FPGA board over FrontPanel carrying 1 to 5 Medipix3
// chips in one row, or 10 in two rows, one microcontroller per row, SPI
// flashes and an external bias module.
//
// Files: BqxMpx3Dev.cpp identity, start-up, settings, parameters and status;
// BqxMpx3DevChips.cpp chip configuration, matrix transfers and chip
// temperatures; BqxMpx3DevAcq.cpp acquisition of single frames, bursts and
// TDI series (thread "mpx3devacq"); BqxMpx3DevStore.cpp the bias module and the configuration
// kept in the row flash.
//
// Locks: the device lock is taken before acqLock, both before the command
// manager's lock, all before the log lock.
#ifndef KYZ_BQXMPX3DEV_H
#define KYZ_BQXMPX3DEV_H

#include "FPDev.h"
#include "devices/AMpx3Dev.h"
#include "runtime/AtomicPtr.h"
#include "runtime/Buffer.h"
#include "tiledmpx3/BiasModMpx3.h"
#include "tiledmpx3/BqxMpx3CmdMgr.h"
#include "tiledmpx3/BqxMpx3MultiFrame.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace HwKyz {

extern const char* const BQXMPX3_LIB_VERSION;

// Index k (0-11) for which the row prefix ("Row1 " or, for a non-zero row,
// "Row2 ") followed by ROW_CPU_VALUE_NAMES[k] equals name; -1 when none does.
int getRowValParIndex(const std::string& name, int row);

class BqxMpx3Dev : public AMpx3Dev {
public:
    static constexpr size_t CHIP_PIXELS = 65536;
    static constexpr size_t ROW_STREAM_BYTES = 1310720; // five chips, two counters
    static constexpr double TEMP_REFRESH_INTERVAL = 0.5;
    // Largest settings blob kept in the row flash.
    static constexpr u64 CONFIG_MAX_SIZE = 10 * 1048576ull;

    BqxMpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
               const std::string& iniPath, ITarvo* host);
    ~BqxMpx3Dev() override;

    BqxMpx3Dev(const BqxMpx3Dev&) = delete;
    BqxMpx3Dev& operator=(const BqxMpx3Dev&) = delete;

    // ---- rv::IHwDev / rv::IHwDevMpx ------------------------------------------------
    int initDevice() override;
    int closeDevice() override;
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override;
    // The last frame's measured time (read beside the run that sets it).
    double lastAcqTime() const override { return mFrameTime.load(); }
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    rv::IData* lastData() override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int analogValue(u32 chip, double* volts) override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32) const override { return 0.0; }
    bool isConfigurationInDeviceSupported() const override { return true; }
    int chipsLayout(u32* width, u32* height, u32* order, u32* angles) const override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    bool hasConfigurationInDevice() const override;
    int loadConfigurationFromDevice(rv::ISettingsBin* settings) override;
    int saveConfigurationToDevice(rv::ISettingsBin* settings) override;

    // ---- rv::IHwDevMpx3 -----------------------------------------------------------------
    int readMatrix(u32* data, size_t count, bool derandomize) override;
    int writeMatrix(const u32* data, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int senseDac(u32 chip, u32 dac) override;
    int setConfig(rv::_Mpx3Config config) override;
    int sendTestPulses(u32, double, const u8*) override;
    int setExtDac(u32, int, double) override;

    // ---- AMpx3Dev ------------------------------------------------------------------------
    int readMatrix(u32* data, size_t count, u8 counter, bool convert) override;
    int writeMatrix(const u32* data, size_t count, u8 counters, bool convert) override;
    void loadSettings(const char* path) override;

    // Longest series the board counts: 24 bits of frames (of rows in TDI).
    static constexpr u64 MAX_HW_FRAMES = 1ull << 24;

    // ---- own operations ------------------------------------------------------------------
    std::string getDevSerNum() const;
    void initRowCpus();
    void initBiasModule();
    void initParameters();
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);
    void onReadParam(rv::IParam* param);
    void onWriteParam(rv::IParam* param);
    int updateRowCpuWorkTime(int row);
    int updateChipTemperatures();
    void logFunction(const char* title);
    void logFunctionNoLine(const char* title);
    void log(LogLevel level, const char* format, ...) const RV_PRINTF_FMT(3, 4);

    // Test access
    BqxMpx3CmdMgr* commandManager() const { return mCmdMgr; }
    const std::string& firmwareFile() const { return mFirmwareFile; }
    bool overTemperature() const { return mOverTemperature.load(); }
    const rv::_Mpx3Config& currentConfig() const { return mConfig; }
    BqxMpx3MultiFrame* multiFrame() const { return mMultiFrame.load(); }
    bool acquiring() const { return mRun.acquiring(); }

protected:
    void acqFunc() override;
    void acqFuncFast();
    void acqFuncFrames();
    // Checks and programs a start (device lock held); a refusal's code, its
    // text in *failure for the caller to log with no lock held.
    int prepareAcquisition(u32 count, double seconds, std::string* failure);
    int setTriggerSettings();
    // Flash progress event (10 save, 11 load) when the percentage changed,
    // raised with the device lock released (lk: the caller's guard, taken
    // again afterwards when it was held): false when the board was closed or
    // a series started meanwhile.
    bool raiseFlashProgress(u32 event, long now, long* last, ThreadLockManual& lk);
    // START flags of the trigger mode.
    u32 triggerStartFlags() const;
    // The series' end: the claim goes, then failRun with result and its
    // text (result not 0) or endRun.
    void endSeries(int result, const std::string& failure);
    // Lets go of the multi-frame (deleted once the host let go too).
    void releaseMultiFrame();
    void raiseEvent(u32 event, long arg) { mRun.raise(event, arg, false); }
    int setDacsSingleChannel(const u16* values, size_t count, int chip);
    int writeMatrixChannel(const u32* data, size_t count, u8 counters, int channel, bool convert);
    int writeMatrixSingleCounter(const u32* values, size_t count, int counter);
    int readMatrixInternal(u32* data, size_t count, bool derandomize, double* rowTimes);
    int readMatrixStream(bool start, u8* destination, bool derandomize, bool tdi);
    // Bytes of one single-frame readout with the current OMR and counters.
    size_t frameStreamSize(bool tdi) const;
    // The guards of the chip operations: the over-temperature latch (1) and
    // not connected or no chip (-1); 0 when the operation may go on.
    int chipGuards(bool overTemperatureToo) const;
    int deviceStatusLocked();
    // Deletes the command manager and closes and deletes the transport.
    int initBoard(); // initDevice's own part: opens the board
    void releaseBoard();
    void setParamDouble(const char* name, double value);
    void setParamString(const char* name, const std::string& value);

    // replaced by a start-up and a close under the device lock; host calls
    // look at them before they take it
    AtomicPtr<FPDev> mFpDev;
    AtomicPtr<BqxMpx3CmdMgr> mCmdMgr;
    AtomicPtr<BiasModMpx3> mBiasMod;
    std::atomic<BqxMpx3MultiFrame*> mMultiFrame{nullptr}; // made by the thread, handed out to the host
    std::atomic<bool> mHostRefPending{false}; // the burst's host reference not yet handed out
    ThreadSyncObject mAcqLock;
    Buffer<unsigned char> mReadoutBuffer;
    Buffer<unsigned char> mFrameCopy;
    std::vector<u32> mDecodeBuffer;
    std::string mFirmwareFile;
    std::string mFirmware;
    std::string mCpuFirmware1, mCpuFirmware2;
    std::string mUsbSerial;
    std::string mDeviceID;
    std::string mBiasFirmware, mBiasCalibDate;
    std::atomic<u32> mAcqModeRequested{0}; // setAcqMode's, taken at the next start
    u32 mTriggerMode = 0;                    // the running series' (set at its start)
    double mBurstThreshold = 0.1;
    double mLastTempRefresh = 0.0;
    bool mDebugLogSkipPeriodic = false;
    std::atomic<bool> mOverTemperature{false};
    std::atomic<double> mFrameTime{0.0}; // lastAcqTime: the start's time, then each frame's measured one
    // the running series' modes (set at its start; lastData reads them beside it)
    std::atomic<bool> mBurstMode{false}, mTdiMode{false}, mCrwMode{false};
    bool mRowCpuPresent1 = false, mRowCpuPresent2 = false;
    bool mTriggerMaster = false;
    std::atomic<u32> mStatusCode{0};
    std::string mWorkTime1, mWorkTime2;
};

} // namespace HwKyz

#endif // KYZ_BQXMPX3DEV_H
