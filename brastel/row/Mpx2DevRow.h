// The Brastel Timepix row ("KP7"): one FTDI interface behind which up to
// seven Timepix chips sit, one per read-out channel. All channels shift at
// once and the interface board interleaves their bytes into one stream
// (byte j of the k-th active chip at chips x j + k). Besides frames the row
// runs TDI: one long exposure delivered as blocks of matrix rows, 256 rows
// making a frame.
//
// Set-up, settings, status and chip commands are in Mpx2DevRow.cpp;
// acquisition, TDI and timing in Mpx2DevRowAcq.cpp.
//
// Locking: the device lock covers whole host operations and each acquired
// frame, the command lock each command sequence; the device lock is always
// taken first.
#ifndef BRASTEL_ROW_MPX2DEVROW_H
#define BRASTEL_ROW_MPX2DEVROW_H

#include "CmdMgr.h"
#include "IBCpuMgrTpx.h"
#include "ovarin/IBFlashOvq.h"
#include "ovarin/newfw/TpxPins.h"

#include "devices/AMpx2Dev.h"
#include "devices/IBBiasParams.h"
#include "devices/ParamValue.h"
#include "runtime/Event.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace HwBrastel {

// The row's pin register has the tile's layout.
using TpxRowPins = HwOvarin::TpxPins;

class Mpx2DevRow : public AMpx2Dev {
public:
    static constexpr int CHANNELS = 7;
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t DAC_RECORD = 33;
    static constexpr size_t ROW_BYTES = 448;
    static constexpr size_t ROWS = 256;
    static constexpr double TICKS_PER_S = 1e8;
    static constexpr u8 ADC_CS = 1, BIAS_CS = 4;
    // switchChannel: every active channel, none.
    enum { MUX_ACTIVE = -1, MUX_NONE = -2 };

    Mpx2DevRow(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType);
    ~Mpx2DevRow() override;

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

    // --- own ------------------------------------------------------------------
    virtual int recoverDevice();
    virtual int doSingleAcquisition();
    virtual int getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond);
    virtual int readMatrixFromDevice(bool flag);
    virtual int readContinuousMatrixFromDevice(int rows);
    virtual int copyMatrixStreamToSecondBuffer();
    virtual int prepareAcquisition(double seconds);
    virtual int setAcqClocks();
    virtual int setReadoutBitCount();
    virtual int setPower(bool on);
    virtual int setInterfaceDac(char channel, double value);
    virtual int getADC(u8 channel, u16* code, bool flag);
    virtual void acqFuncContinuous();
    virtual int setDACs(const u16* dacs, size_t count, char* answer, int i1, int i2, int i3, int i4, u32 u5,
                        double timeout, bool skipPreset);

    int getFirmwareVersion(std::string& text, int* out);
    int checkFirmwareVersion();
    int setPins(const TpxRowPins& pins);
    int switchChannel(int channel);
    int getChipCount();
    int readChipInfo();
    int setTimer(double seconds);
    int setTriggerSettings(u8 stg);
    void initCpu();
    // Time the chips get after power-up (1 s; tests on simulated boards shorten it).
    static void setPowerSettleSeconds(double s) { sPowerSettle = s; }

    const std::string& firmware() const { return mFirmware; }
    const std::string& serial() const { return mSerial; }
    u32 chipCount() const { return mChipCount; }
    bool channelActive(int c) const { return c >= 0 && c < CHANNELS && mChannelActive[c] != 0; }
    double timepixClock() const { return mTimepixClock; }
    bool acquiring() const { return mAcquiring.load(); }
    bool overTemperature() const { return mOverTemperature.load(); }

protected:
    void logFunction(const char* name) const;
    // The refusals of the chip operations: over temperature, then no chip; 0 when ready.
    int refusal() const;
    int receive(u8* buf, size_t* len, double timeout);
    void initParameters();
    void readFlashParameters();
    void initBackupStreams();
    int tdiRowCount(int* rows, u32 frames) const;
    void waitFrameRead();
    void endAcquisition(bool failed);
    void addRowTimes(rv::IData* frame);
    static int cpuParamFunc(rv::IParam* param, bool isRead, long user);
    static int rowParamFunc(rv::IParam* param, bool isRead, long user);
    template <typename T>
    T paramValue(const char* name, T fallback) const { return devbase::paramValue<T>(mParams, name, fallback); }

    static std::atomic<double> sPowerSettle;
    mutable ThreadSyncObject mCmdLock;
    mutable ThreadSyncObject mBufLock; // the stream buffers against a concurrent copy
    Event mFrameRead{false, false};
    std::string mBiasType;
    std::string mFirmware;
    FtdiDev* mFtdi = nullptr;
    CmdMgr* mCmdMgr = nullptr;
    IBFlashOvq<CmdMgr>* mFlash = nullptr;
    IBCpuMgrTpxRow* mCpu = nullptr;
    IBBiasParams mBiasParams;
    TpxRowPins mPins;
    Buffer<u8> mStream, mStream2;
    Buffer<u8> mPixelBackup;
    Buffer<u16> mDacBackup;
    u32 mTrgMode = 0;
    int mChannelActive[CHANNELS] = {};
    std::atomic<bool> mAcquiring{false};
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mTdi{false};
    std::atomic<bool> mOverTemperature{false};
    std::atomic<bool> mSecondCopied{false};
    std::atomic<bool> mCpuRefreshing{false};
    i32 mPreShutterClockCount = 100;
    i32 mPreShutterClockDivider = 1;
    i32 mPreShutterDelayClockCount = 100;
    int mTdiRows = 1;
    u64 mRowIndex = 0;
    double mRowSumS = 0.0, mRowSumT = 0.0;
    std::deque<double> mRowTimes;
    mutable double mSenseVolts = 0.0;
    mutable double mSenseAmps = 0.0;
    double mLastCpuRefresh = 0.0;
    mutable int mDevStatusKept = 0;
    mutable std::string mStatusTextKept;
};

} // namespace HwBrastel

#endif // BRASTEL_ROW_MPX2DEVROW_H
