// Tpx3Dev: device of a single-chip Timepix3 FPGA board over FrontPanel (the
// DAQ boards and the Timepix3 camera). It owns its transport, command
// manager, debug log, event dispatcher, bias calibration, flash parameter
// reader, two host parameter lists and the hit container of data-driven
// read-out.
//
// Files: Tpx3Dev.cpp identity, initialisation and settings; Tpx3DevParams.cpp
// chip configuration, readings and parameters; Tpx3DevAcq.cpp acquisition;
// Tpx3DevConfigFlash.cpp the configuration kept in the board's flash.
//
// Locks: the device lock is taken before the command manager's lock, both
// before any log's lock; no lock is held while an event is raised. The
// acquisition runs in a thread of its own owned by the device's HwAcqRun,
// joined by the next start, closeDevice and the destructor (called from one
// of the run's own threads, they leave it to the next of them on another
// thread). closeDevice releases the board once per open through the run's
// close, never while the run still uses it.
#ifndef KYZ_TPX3DEV_H
#define KYZ_TPX3DEV_H

#include "runtime/AtomicPtr.h"
#include "runtime/ThreadTextCopy.h"
#include "runtime/Buffer.h"
#include "runtime/Event.h"
#include "FPDev.h"
#include "runtime/FileLog.h"
#include "devices/HwAcqRun.h"
#include "devices/HostLog.h"
#include "devices/HwEventDispatcher.h"
#include "devices/HwRunSteps.h"
#include "devices/IBBiasParams.h"
#include "devices/ValueRange.h"
#include "IBFlashKyz.h"
#include "QuorDevType.h"
#include "runtime/ThreadSyncObject.h"
#include "tpx3/Tpx3AcqSteps.h"
#include "tpx3/Tpx3BlockEvents.h"
#include "tpx3/Tpx3CmdMgr.h"
#include "tpx3/Tpx3PixelsKyz.h"

#include "rv/IHwDevTpx3.h"
#include "rv/ITarvo.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HwKyz {

// Version text of this library in logs and parameters.
extern const char* const TPX3DEV_LIB_VERSION;

// Flash parameter reader that follows the device's current command manager
// (none while the board is closed, so that a read then does not reach it).
class Tpx3DevFlash : public IBFlashKyz<Tpx3CmdMgr> {
public:
    explicit Tpx3DevFlash(Tpx3CmdMgr* cm) : IBFlashKyz<Tpx3CmdMgr>(cm) {}
    void setCommandManager(Tpx3CmdMgr* cm) { this->mCmdMgr = cm; }
};

class Tpx3Dev : public rv::IHwDevTpx3 {
public:
    static constexpr size_t MATRIX_PIXELS = 65536;
    static constexpr size_t PIXCFG_STREAM_BYTES = 49152; // 6 bits per pixel
    static constexpr size_t RAW_BUFFER_BYTES = 600000;
    static constexpr u32 ADC_CHANNELS = 16;

    Tpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
            const std::string& iniPath, ITarvo* host, unsigned model);
    virtual ~Tpx3Dev();

    // Logs an error (the last error) and returns rc.
    int logError(int rc, const char* format, ...) RV_PRINTF_FMT(3, 4);
    // 0 when mode has only bits the capability record declares; else
    // refused (refuseAcqMode). setAcqMode asks it before anything else.
    int refuseUndeclaredMode(u32 mode) { return refuseAcqMode(*this, mode, mMpxInfo.acqModes); }

    Tpx3Dev(const Tpx3Dev&) = delete;
    Tpx3Dev& operator=(const Tpx3Dev&) = delete;

    // ---- rv::IHwDev --------------------------------------------------------------
    u32 deviceType() const override { return rv::DEVTYPE_TPX3; }
    int devInfo(rv::_DevInfo* info) const override;
    int initDevice() override;
    int closeDevice() override;
    bool isConnected() const override { return mConnected.load(); }
    bool isBusy() const override { return false; }
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    rv::IData* lastData() override;
    rv::IParamMgr* parameters() const override { return mParams; }
    rv::IParamMgr* inDeviceConfigParameters() const override { return mCfgParams; }
    const char* lastError() const override;
    void setLogMsgFunc(rv::HwLogMsgFunc func, void* user) override;
    const char* deviceName() const override { return mDeviceID.c_str(); }
    rv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() const override;
    int deviceStatus() const override { return static_cast<int>(mDevStatus.load()); }
    void setIDevice(rv::IDev*) override {}
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    // as the framework's devices do (see AHwDevBase::destroy)
    void destroy() override { mRun.retireAndDelete([this] { delete this; }); }

    // ---- rv::IHwDevMpx -----------------------------------------------------------
    int devMpxInfo(rv::_DevMpxInfo* info) const override;
    int resetMedipix() override { return 0; }
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    double lastAcqTime() const override;
    double lastAcqStartTime() const override { return 0.0; }
    // Checks the values and does nothing more: single DACs go through setDac.
    int setDacs(const u16* values, size_t count, int chip) override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* voltage, double* current) const override;
    int doSensorRefresh() override { return rv::ERR_NOT_SUPPORTED; }
    int setPolarity(int chip, bool positive) override;
    int chipIDList(rv::IStrList* list) const override;
    u32 adcCount() const override { return ADC_CHANNELS; }
    double adcValue(u32 index) const override;
    int doSoftwareTrigger(u32 arg) override;
    // Configuration kept in the board's flash (Tpx3DevConfigFlash.cpp).
    bool isConfigurationInDeviceSupported() const override { return true; }
    bool hasConfigurationInDevice() const override;
    int loadConfigurationFromDevice(rv::ISettingsBin* settings) override; // 0 or -1030
    // 0, -1030, or the settings object's own failure; event 10 reports progress.
    int saveConfigurationToDevice(rv::ISettingsBin* settings) override;
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return rv::ERR_NOT_SUPPORTED; }
    bool isTriggerMaster() const override { return true; }

    // ---- rv::IHwDevTpx3 ----------------------------------------------------------
    int devTpx3Info(rv::_DevTpx3Info* info) const override;
    int readMatrix(u64* data, size_t count) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int readPixelCfg(u8* cfg, size_t size) override;
    int setDac(u32 chip, u32 index, u16 value) override;
    int senseDac(u32 chip, u32 index) override;
    int setGeneralConfig(rv::_Tpx3GeneralConfig config) override;
    int setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr) override;
    double temperature() const override;
    double getShutterStartTime() const override;
    double getShutterEndTime() const override;

    // ---- For the library and tests -------------------------------------------------
    unsigned model() const { return mModel; }
    bool isReady() const { return !mNotReady.load(); }
    bool isDataDriven() const { return mDataDriven.load(); }
    bool isAcquiring() const { return mRun.acquiring(); }
    u32 channelMask() const { return mChanMask; }
    u32 clockPhaseShift() const { return mClkPhaseShift; }
    bool extClock() const { return mExtClock; }
    u32 triggerStage() const { return mTrgStage; }
    u32 triggerSettings() const { return mTrgSettings; }
    u32 adcChannel() const { return mAdcChannel.load(); }
    u32 readoutSpeed() const { return mSpeed; }
    bool modelLetterF() const { return mModelF; }
    bool adapterB() const { return mAdapterB; }
    const std::string& firmwarePath() const { return mFirmwarePath; }
    const std::string& serialNumberText() const { return mSerialNum; }
    std::string debugLogPath() const { return mLog ? mLog->getLogFileName() : std::string(); }
    Tpx3CmdMgr* commandManager() const { return mCmdMgr; }
    Tpx3PixelsKyz* pixels() const { return mPixels; }

    // Device-ID parsing: "<name> <ab><c><d> [<model><adapter>] ...". out5 is
    // set to "A" first; false when the ID has fewer than 4 pieces or its
    // second piece fewer than 4 characters.
    static bool parseDeviceNameParameters(const std::string& name, std::string* out0, std::string* out1,
                                          std::string* out2, std::string* out3, std::string* out4,
                                          std::string* out5);
    // Host pixel configuration (65536 bytes) to the chip's 6-bit stream
    // (49152 bytes) and a read-back stream of packets to host bytes.
    static void pixCfgToBuffer(const u8* host, u8* stream);
    static void convDataToPixCfg(const u8* data, size_t size, u8* host);
    // Packets of a sequential read-out into frame values (see Tpx3DevAcq.cpp).
    void convDataToFrame(const u8* data, size_t size, u64* values) const;

private:
    // Identity, settings, logging.
    void getQuorlenModelAdapter();
    std::string getDevSerNum() const;
    void loadSettings(const std::string& path);
    int readChipInfo();
    int log(int rc, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    void logFunction(const char* name) const;
    void setDeviceStatus(u32 code, const char* text);
    void raiseEvent(u32 event, long arg, bool queued);
    // Event 10 when the progress changed, raised with the device lock (held
    // by lk) released; false when the board was closed meanwhile.
    bool raiseSaveProgress(u32 progress, u32* last, ThreadLockManual& lk);
    void releaseBoard(); // command manager and transport deleted
    void releaseConnection(); // chip power off, board released, device closed
    int initBoard();     // initDevice's start-up, one at a time
    // rv::ERR_INVALID_ARG with "<operation>: no <what> given" as the last error.
    int refuseNull(const char* operation, const char* what) const { return mRunSteps.refuseNull(operation, what); }
    bool checkReady();   // logs "Device not connected or no chip" when false
    // True, with HwAcqRun::BUSY_CODE and "Cannot <what>: an acquisition is
    // running" logged as the last error, while a data-driven stream runs (the
    // device lock held by the caller, so that no stream starts meanwhile).
    // Calls that need the chip ask this: the chip answers through the output
    // FIFO, between the hits of the stream. Board readings (ADC, bias) share
    // the command manager's lock with the reading thread instead, one whole
    // transaction at a time.
    bool refusedDuringStream(const char* what);
    // "Cannot <what>: an acquisition is running" as the last error; returns
    // HwAcqRun::BUSY_CODE.
    int refuseBusy(const char* what) const { return mRunSteps.refuseBusy(what); }
    // startAcquisition's first step: BUSY_CODE while a run acquires (a host
    // thread's start after a stop waits for the stopped run instead), then a
    // time outside the model's range (mMpxInfo, set for its timer clock) with
    // rv::ERR_INVALID_ARG; else 0.
    int refuseStart(double seconds) const
    {
        return mRunSteps.refuseStart(seconds, mMpxInfo.acqTimeMin, mMpxInfo.acqTimeMax);
    }
    static void hwEventFuncWrapper(unsigned int event, long arg, void* user);
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);

    // Configuration, readings, parameters.
    int getADC(u32 channel, u32* value, bool logIt);
    void readADCs();
    void createParameters();
    void onReadParam(rv::IParam* param);
    void onWriteParam(rv::IParam* param);
    void readFlashParameters();
    int readCTPR();
    double readTemperature();
    int readBiasSense(bool voltage, bool current);
    rv::IParam* param(const char* name) const;

    // Acquisition.
    u32 getTrgSettings() const;
    // swTrigger false: the software trigger of the acquisition mode is not awaited.
    // ofRun: the run's shutter, ended by its stop and held up by its
    // software trigger; else one of the start's own (a dummy acquisition).
    // A shutter that fails gives -1 for the caller to report ("Communication
    // timeout."), with no device lock held; 1 when stopped before it opened.
    int openShutterForTime(double time, bool wait, u32 trigger, bool ofRun = true);
    // The run body's first step: the settings and dummy acquisition a
    // measurement starts with, under the device lock
    void prepareRun();
    // The run's end: not acquiring, then the end event (6 when stopped or a
    // stop was asked, else 2); nothing is touched after it.
    void endRun(bool stopped) const { mRunSteps.endRun(stopped); }
    // The run failed: text as the last error (none when empty: logged
    // already), event 4 with arg, not acquiring, then the end event.
    void failRun(int code, const std::string& text, long arg) const { mRunSteps.failRun(code, text, arg); }
    int readShutterTimes();
    int readMatrixFromDevice();
    int readoutInto(Buffer<u8>& raw, size_t* received);
    // What made the last read-out fail: its own message, not an older line.
    std::string readoutFailure(int rc) const;
    void acqFunc();
    void dataDrivenAcqFunc();
    void waitForSwTrigger();

    // ---- Fields ---------------------------------------------------------------------
    mutable ThreadSyncObject mDevLock{ThreadSyncObject::DEVICE_LOCK};
    Event mSwTrigger;
    Buffer<u8> mRawBuffer;
    Buffer<u64> mFrameBuffer;
    FPDev* mTransport = nullptr;
    AtomicPtr<Tpx3CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    FileLog* mLog = nullptr;
    ITarvo* mHost;
    rv::IParamMgr* mParams = nullptr;
    rv::IParamMgr* mCfgParams = nullptr;
    Tpx3PixelsKyz* mPixels = nullptr;
    IBBiasParams mBias;
    Tpx3DevFlash* mFlash = nullptr;
    rv::_DevInfo mDevInfo{};
    rv::_DevMpxInfo mMpxInfo{};
    rv::_DevTpx3Info mTpx3Info{};
    std::vector<std::string> mChipIDs;

    std::string mFirmwarePath;
    std::string mFirmwareVersion;
    std::string mSerial;
    std::string mLogDir;
    std::string mDeviceID;
    std::string mIniPath;
    std::string mSerialNum;
    std::string mChipID;
    std::string mStatusText;
    std::string mLastError;
    ThreadTextCopy mLastErrorCopies;  // lastError's copies, one per calling thread
    ThreadTextCopy mStatusTextCopies; // deviceStatusText's copies
    mutable std::mutex mTextLock; // the last error and status texts, the chip IDs

    rv::HwEventFunc mEventFunc = nullptr;
    void* mEventUser = nullptr;
    HostLog mHostLog; // the host's log callback
    HwEventDispatcher mDispatcher;
    Tpx3BlockEvents mBlockEvents{mDispatcher};
    HwAcqRun mRun{mDispatcher, mDevLock}; // the acquisition thread and the events it raises
    // the run's closing steps and refusals, logged as errors of the device;
    // no busy state (isBusy is false); the run's state ends with its end
    // event, after event 4, whose callback still reads the run's frame and
    // readings
    HwRunSteps mRunSteps{mRun, [this](int code, const std::string& text) { return log(code, ERR, "%s", text.c_str()); },
                         {}};

    u32 mTrgSettings = 0;
    u32 mAcqMode = 0;
    u32 mRunTrgSettings = 0;   // the running acquisition's trigger settings (set at its start)
    Tpx3StartPlan mStartPlan;  // the running acquisition's board-side start (set at its start)
    bool mRunSwTrigger = false; // the running acquisition waits for the software trigger
    u32 mChanMask = 0xFF;
    u32 mClkPhaseShift = 4;
    u32 mChipCount = 0;
    std::atomic<u32> mShutterStartLow{0};
    u32 mFrameCount = 0;
    u32 mDrainedBlocks = 0; // blocks the end of a data-driven stream wrote
    std::atomic<u32> mAdcChannel{3};
    std::atomic<u32> mDevStatus{0};
    u32 mTrgStage = 0;

    std::atomic<double> mLastAcqTime{0.0};
    double mReqAcqTime = 0.0;
    std::atomic<double> mAcqStartTime{0.0};
    double mLastAdcSweep = 0.0;
    mutable double mChipTemp = 0.0;
    mutable double mBandGap = 0.0;
    mutable double mTempDac = 0.0;
    // the last sensed bias, read beside the sensing of another thread
    std::atomic<double> mBiasSenseVoltage{0.0};
    std::atomic<double> mBiasSenseCurrent{0.0};

    unsigned mModel;
    bool mModelF = false;
    bool mAdapterB = false;

    std::atomic<bool> mInitRunning{false}; // an initDevice is under way
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mNotReady{true};
    std::atomic<bool> mPolarity{false}; // set by the host beside a start
    std::atomic<bool> mDataDriven{false};
    std::atomic<bool> mStreamRun{false}; // the running acquisition is data-driven
    bool mExtClock = false;
    bool mMaster = false;
    mutable std::atomic<bool> mTempFailed{false};
    // The sense line the host chose last (-1: none since the start-up).
    std::atomic<int> mHostSense{-1};
    bool mDebugLog = false;
    bool mLogRotate = false;
    bool mShowMessage = true;
    u32 mSpeed = 2;
};

} // namespace HwKyz

#endif // KYZ_TPX3DEV_H
