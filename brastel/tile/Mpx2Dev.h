// The Brastel Timepix tile ("KJ2"): one FTDI interface behind which up to
// five modules sit, each a serial chain of Timepix (or Medipix2) chips that
// the interface board reaches through a module multiplexer. With
// "ReadParallel" all modules are read at once (their streams interleaved
// byte by byte), else module by module.
//
// Set-up, settings, pins, modules, chips and DACs are in Mpx2Dev.cpp; matrix
// transfer, timing and acquisition in Mpx2DevAcq.cpp; bias, ADC, board CPU
// values and status in Mpx2DevBias.cpp.
//
// Locking: the device lock (mDevLock) covers whole host operations and each
// acquired frame, the command lock each command sequence; the device lock
// is always taken first. The acquisition thread holds the device lock only
// while it reads a frame, never while it waits for the host.
#ifndef BRASTEL_TILE_MPX2DEV_H
#define BRASTEL_TILE_MPX2DEV_H

#include "CmdMgr.h"
#include "IBCpuMgrTpx.h"
#include "ovarin/IBFlashOvq.h"
#include "ovarin/newfw/TpxPins.h"

#include "devices/AMpx2Dev.h"
#include "devices/IBBiasParams.h"
#include "runtime/Event.h"

#include <atomic>
#include <string>
#include <vector>

namespace HwBrastel {

using TpxPins = HwOvarin::TpxPins;

extern const char* const LIB_VERSION;
extern const char* const FIRMWARE_ADVISED;

class Mpx2Dev : public AMpx2Dev {
public:
    static constexpr int MODULES = 5;
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t DAC_RECORD = 33;
    static constexpr double TICKS_PER_S = 5e7;
    static constexpr u8 ADC_CS = 1, BIAS_CS = 4;
    // switchModule: every active module, all five, none.
    enum { MUX_ACTIVE = -1, MUX_ALL = -2, MUX_NONE = -3 };

    Mpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
            bool ladderMember);
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    u32 deviceType() const override { return 1; }
    int initDevice() override;
    int closeDevice() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int analogValue(u32 index, double* out) override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 channel) const override;
    int deviceStatus() const override;
    const char* deviceStatusText() const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int i1, int i2, int i3, int i4, u32 u5) override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    int setTimepixClock(double* mhz) override;
    rv::IData* lastData() override;
    int sendRawData(u8* data, size_t size, size_t mode, size_t flags, size_t) override;
    int receiveRawData(u8* data, size_t size, size_t mode, size_t, size_t) override;
    void acqFunc() override;
    void loadSettings(const char* path) override;
    int resetDevice() override;

    // --- own (the ladder drives its member tiles through these) ---------------
    virtual int recoverDevice();
    virtual int startSingleAcquisition();
    virtual int doSingleAcquisition();
    virtual int waitForAcqFinish(bool quick);
    virtual int getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond);
    virtual int readMatrixFromDevice();
    virtual int copyMatrixStreamToSecondBuffer();
    virtual int prepareAcquisition(double seconds);
    virtual int setAcqClocks();
    virtual int setPower(bool on);
    virtual int setInterfaceDac(char channel, double value);
    virtual int getADC(u8 channel, u16* code, bool flag);
    virtual int setDACs(const u16* dacs, size_t count, char* answer, int i1, int i2, int i3, int i4, u32 u5,
                        double timeout, bool skipPrefill);

    int getFirmwareVersion(std::string& text, int* out);
    int checkFirmwareVersion();
    int setPins(const TpxPins& pins);
    int switchModule(int module);
    int detectModules();
    int getChipCount();
    int readChipInfo();
    int setTimer(double seconds);
    int setTriggerSettings(u8 stg);
    void initCpu();
    void addMetaDataToFrame(rv::IData* frame) const;
    void readSenseValuesFromCpu();
    static std::string getDevSerNum(const std::string& name);
    // Time the chips get after power-up (1 s; tests on simulated boards shorten it).
    static void setPowerSettleSeconds(double s) { sPowerSettle = s; }

    const std::string& firmware() const { return mFirmware; }
    const std::string& serial() const { return mSerial; }
    u32 chipCount() const { return mChipCount; }
    u32 dacCount() const { return mTimepix ? 14 : 15; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    int moduleCount() const { return mModuleCount; }
    int moduleState(int m) const { return mModuleState[m]; }
    int moduleChips(int m) const { return mModuleChips[m]; }
    bool readParallel() const { return mReadParallel; }
    bool biasInCpu() const { return mBiasInCpu; }
    double timepixClock() const { return mTimepixClock; }
    const TpxPins& pins() const { return mPins; }
    bool acquiring() const { return mAcquiring.load(); }

protected:
    void logFunction(const char* name) const;
    bool ready() const { return mConnected && !mNoChip && mCmdMgr; }
    int notReady() const { return logError(1, "Device not connected or no chip"); }
    int receive(u8* buf, size_t* len, double timeout);
    void drain(size_t chunks, double timeout);
    void initParameters();
    void readFlashParameters();
    void initBackupStreams();
    int parallelChipsPerModule() const;
    bool equalModules() const;
    int readSerial();
    int readParallelStream();
    int waitEndPacket(double timeout, bool pause);
    void finishExposure(bool cancelled);
    void closeTransport();
    void endAcquisitionFailed();
    static int cpuParamFunc(rv::IParam* param, bool isRead, long user);
    static int debugLogParamFunc(rv::IParam* param, bool isRead, long user);
    void onCpuParamRead();
    void onCpuParamWrite(rv::IParam* param);
    template <typename T>
    T paramValue(const char* name, T fallback) const;

    static std::atomic<double> sPowerSettle;
    ThreadSyncObject mCmdLock;
    mutable ThreadSyncObject mBufLock;   // the stream buffers against a concurrent copy
    Event mFrameRead{false, false};
    std::string mSettingsPathGiven;
    std::string mBiasType;
    bool mLadderMember;
    std::string mFirmware;
    FtdiDev* mFtdi = nullptr;
    CmdMgr* mCmdMgr = nullptr;
    IBFlashOvq<CmdMgr>* mFlash = nullptr;
    IBCpuMgrTpx* mCpu = nullptr;
    IBBiasParams mBiasParams;
    TpxPins mPins;
    Buffer<u8> mStream, mStream2;
    Buffer<u16> mPixelBackup;
    Buffer<u16> mDacBackup;
    u32 mTrgMode = 0;
    int mModuleCount = 0;
    int mModuleState[MODULES] = {-1, -1, -1, -1, -1};
    int mModuleChips[MODULES] = {0, 0, 0, 0, 0};
    std::atomic<bool> mAcquiring{false};
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mBiasInCpu{false};
    std::atomic<bool> mCpuRefreshing{false};
    std::atomic<bool> mOverTemperature{false};
    std::atomic<bool> mSecondCopied{false};
    i32 mPreShutterClockCount = 100;
    i32 mPreShutterClockDivider = 1;
    i32 mPreShutterDelayClockCount = 100;
    int mBiasSetIndex = -1;
    mutable double mSenseVolts = 0.0;
    mutable double mSenseAmps = 0.0;
    mutable double mTempDet = 0.0;
    double mLastCpuRefresh = 0.0;
    mutable double mLastSense = 0.0;
    bool mReadParallel = true;
    mutable int mDevStatusKept = 0;
    mutable std::string mStatusTextKept;
};

template <typename T>
inline T Mpx2Dev::paramValue(const char* name, T fallback) const
{
    rv::IParam* p = mParams ? mParams->get(name) : nullptr;
    if (!p)
        return fallback;
    if (std::is_same<T, bool>::value)
        return static_cast<T>(p->getBOOL());
    if (std::is_same<T, u8>::value)
        return static_cast<T>(p->getByte());
    return static_cast<T>(p->getI32());
}

} // namespace HwBrastel

#endif // BRASTEL_TILE_MPX2DEV_H
