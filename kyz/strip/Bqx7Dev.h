// Bqx7Dev: the Brastel seven-chip Timepix strip, seven Timepix chips side by
// side on readout channels 0 to 6 of one FPGA board over FrontPanel, with a
// board microcontroller for bias and housekeeping. The host sees one
// detector of 7 x 256 columns by 256 rows (chip k at pixels + 65536 k).
//
// Files: Bqx7Dev.cpp start-up, settings, parameters, status and self-tests;
// Bqx7DevConfig.cpp chip configuration (DACs, pixel configuration, matrix,
// clock); Bqx7DevAcq.cpp acquisition of frames and TDI images.
//
// Locks: the hardware lock (mDevLock) and then the control lock are taken by
// every configuration and readout operation; stopAcquisition takes only the
// control lock. The buffer lock guards the decoding of the host buffer
// against its exchange by the acquisition thread. The acquisition thread is
// the run's (mRun): joined by the next start, closeDevice and the destructor,
// unless they are called on one of the run's own threads. Configuration
// calls are refused with -1019 while a run is active; no device lock is held
// across an event.
#ifndef KYZ_STRIP_BQX7DEV_H
#define KYZ_STRIP_BQX7DEV_H

#include "runtime/AtomicPtr.h"
#include "devices/AHwDevBase.h"
#include "devices/ValueRange.h"
#include "FPDev.h"
#include "strip/Bqx7CmdMgr.h"
#include "strip/Bqx7CpuMgr.h"
#include "strip/Bqx7Stream.h"

#include "rv/IHwDevMpx2.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HwKyz {

extern const char* const BQX7DEV_LIB_VERSION;

class Bqx7Dev : public AHwDevBase<rv::IHwDevMpx2> {
public:
    static constexpr int CHANNELS = 7;
    static constexpr size_t CHIP_PIXELS = 65536;
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t MATRIX_GROUPS_BYTES = CHIP_STREAM * 8; // 917768
    static constexpr size_t FRAME_STREAM = MATRIX_GROUPS_BYTES + 4; // 917772
    static constexpr size_t TDI_ROW = 3596;
    static constexpr size_t TDI_ROW_GROUPS = 448;
    static constexpr size_t TDI_FRAME = 256 * TDI_ROW; // 920576
    static constexpr size_t ACQ_BUFFER = TDI_FRAME + 1000;
    static constexpr u32 TDI_RDCNT = 3591;
    static constexpr double TICKS_PER_S = 1.008e8;
    static constexpr double MAX_TICKS = 281474976710655.0; // the 48-bit shutter timer

    Bqx7Dev(std::string serial, std::string deviceId, std::string logDir, std::string iniPath, ITarvo* host);
    ~Bqx7Dev() override;
    Bqx7Dev(const Bqx7Dev&) = delete;
    Bqx7Dev& operator=(const Bqx7Dev&) = delete;

    // ---- rv::IHwDev ---------------------------------------------------------------
    u32 deviceType() const override { return 1; }
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    const char* lastError() const override;
    const char* deviceStatusText() const override;
    int deviceStatus() const override;
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    void setIDevice(rv::IDev*) override {}

    // ---- rv::IHwDevMpx -------------------------------------------------------------
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    double lastAcqTime() const override { return mLastTime.load(); }
    int setDacs(const u16* values, size_t count, int chip) override;
    int setBias(double volts) override;
    // The strip has no chip analog sense: 0 V.
    int analogValue(u32 chip, double* volts) override;
    int doSensorRefresh() override;
    // Does nothing; a voltage that is no finite number is refused.
    int setExtDacValue(double volts) override { return refuseExtDacVoltage(*this, volts); }
    int setPolarity(int, bool) override { return 0; }
    int chipIDList(rv::IStrList* list) const override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32) const override { return 0.0; }
    int doSoftwareTrigger(u32) override { return 0; }

    // ---- rv::IHwDevMpx2 --------------------------------------------------------------
    int devMpx2Info(rv::_DevMpx2Info* info) const override;
    int setMpx2Dacs(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int readMatrix(u16* data, size_t count, bool convert) override;
    int writeMatrix(const u16* data, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, double) override { return 0; }
    int setTimepixClock(double* clock) override;
    bool isTimepix() const override { return true; }

    // ---- own virtual operations --------------------------------------------------------
    virtual int enableDataCompression(bool) { return rv::ERR_NOT_SUPPORTED; }
    virtual bool isDataCompressionEnabled() const { return false; }
    virtual bool supportsDataCompression() const { return false; }
    void acqFunc() override;

    // ---- Steps and helpers (library, tests) ----------------------------------------------
    int readMatrixImpl(u16* pixels, size_t count, bool convert, double* rowTimes);
    int switchChannel(int channel);
    int readChipCount();
    int readChipInfo();
    int lvdsInTest();
    int lvdsOutTest();
    int acqStatus();
    u32 decoderPulseCount();
    int setAcqClocks();
    int sendDacStreamAndRead(int channel, const u8* stream, size_t size);
    void logFunction(const char* title) const;
    void logBlock(const char* title) const;
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);

    // Decoders of the readout streams (chip k of the active channels at out + 65536 k).
    void separateChannelMatrixStream(u64 channel, const u8* stream, size_t size, u8* out) const;
    void convertChanMatrixStreamToMatrix(u64 channel, const u8* stream, size_t size, u16* out, bool convert);
    void convertAllChansMatrixStreamToMatrix(const u8* stream, size_t size, u16* out, bool convert);
    void convertTdiMatrixStreamToMatrix(const u8* stream, size_t size, u16* out, bool convert, double* rowTimes);

    // ---- State (tests, example host) ----------------------------------------------------
    bool isAcquiring() const { return mRun.acquiring(); }
    bool tdiMode() const { return mTdi; }
    u32 triggerMode() const { return mTrigMode; }
    u32 chipCount() const { return mChipCount; }
    bool channelActive(int c) const { return c >= 0 && c < CHANNELS && mChan[c] != 0; }
    const std::string& deviceSerialText() const { return mDevSerial; }
    std::string debugLogPath() const { return mLogPath; }
    const std::string& firmwarePath() const { return mFirmwarePath; }
    const std::string& firmwareVersion() const { return mFirmwareVersion; }
    Bqx7CmdMgr* cmdMgr() const { return mCmd; }
    Bqx7CpuMgr* cpuMgr() const { return mCpu; }
    int echoChipCount() const { return mEchoChips; }

    // The base's loadSettings(path) stays callable beside the private one.
    using AHwDevBase<rv::IHwDevMpx2>::loadSettings;

private:
    void loadSettings();
    int initKyz();
    void initCpu();
    int initChips();
    void fillInfoStructs();
    void createParameters();
    void onWriteParam(rv::IParam* p);
    int initBoard(); // initDevice's own part: opens the board
    void releaseBoard();
    int notReady();
    rv::IParam* param(const char* name) const;
    u64 activeChannelMask() const;

    void normalAcquisition();
    void tdiAcquisition();
    int readFullMatrix();
    // The frame of an exposure into the fill buffer; the failure with its
    // cause, empty when read.
    std::string readFullAcqMatrix();
    // Waits for the host to take the previous frame (or a stop); then swaps.
    void waitForTarvoMatrixReadAndExchangeBuffers();
    void waitForFrameTaken();
    void swapBuffers();
    void raise(unsigned event, long arg, bool async);
    // Dispatcher stopped, busy off, acquiring off; then the end of the run:
    // a failure (its text, event 4 with -1) when one is given.
    void finishAcquisition(const std::string& failure);

    bool lvdsOutGlobalTest();
    int lvdsOutFindNonErrorState();
    void lvdsOutFindBadWire(int pattern);
    int lvdsFlags();

    std::string mDeviceId;
    std::string mUsbSerial;
    std::string mDevSerial;
    std::string mFirmwareFile = "kyzbqx7.rbf";
    std::string mFirmwarePath;
    std::string mFirmwareVersion;
    std::string mLogPath;
    mutable std::string mStatusEvent;
    FPDev* mFp = nullptr;
    AtomicPtr<Bqx7CmdMgr> mCmd; // looked at beside a close, which releases it
    AtomicPtr<Bqx7CpuMgr> mCpu; // looked at beside a close, which releases it

    Buffer<u8> mFillBuf;
    Buffer<u8> mHostBuf;
    Buffer<u8> mScratch;
    std::mutex mBufLock;

    mutable ThreadSyncObject mCtrlLock;
    u32 mChan[CHANNELS] = {0, 0, 0, 0, 0, 0, 0};
    int mEchoChips = 0;
    mutable std::atomic<u32> mCpuStatus{0};
    bool mTdi = false;
    std::atomic<bool> mRunTdi{false}; // the running acquisition's mode
    u32 mRunTrigMode = 0;              // and trigger mode
    u32 mTrigMode = 0;
    u64 mFrames = 0;
    double mShutterTime = 0.0;
    std::atomic<double> mLastTime{0.0};
    double mRowSum = 0.0;
    double mRowStart = 0.0;
    std::deque<double> mRowQueue;
    Event mFrameTaken{false, true};
    int mAcqError = 0;
    bool mAsyncFramePending = false; // worker only
    bool mNormalReadFailed = false;
};

} // namespace HwKyz

#endif // KYZ_STRIP_BQX7DEV_H
