// Serial Timepix device of the newer interface firmware ("Brastel Ovarin
// KH2"): one or more Medipix2 or Timepix chips read out serially through the
// board's pin register, serial data blocks, three SPI slaves (bias DAC,
// interface DACs, ADCs) and the acquisition periphery.
//
// Start-up, chips and DACs, pins, flash parameters, matrix transfer and
// recovery are in Mpx2Dev.cpp; bias, ADCs, interface DACs, trigger, clocks
// and timer in Mpx2DevAnalog.cpp; acquisitions in Mpx2DevAcq.cpp.
//
// Locking: the device lock (mDevLock) covers every command sequence; the
// acquisition lock a whole burst; the start/stop lock start and stop. The
// acquisition thread is the run's (mRun): joined before a new one starts and
// before the device goes, never by a close from one of its own callbacks.
// Events go out with no device lock held.
#ifndef OVARIN_NEWFW_MPX2DEV_H
#define OVARIN_NEWFW_MPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "CmdMgr.h"
#include "FtdiDev.h"
#include "IBFlashOvq.h"
#include "RunFrameEvents.h"
#include "RunFrameReads.h"
#include "newfw/TpxPins.h"

#include "devices/AMpx2Dev.h"
#include "devices/IBBiasParams.h"
#include "runtime/DoubleBuffer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

namespace HwOvarin {

extern const char* const MPX2_LIB_VERSION;
extern const u16 DEF_DACS[15];
extern const char* const ADC_CHAN_NAMES[16];
extern const char* const ADC_CHAN_DESC[16];
extern const double ADCS_CONV_CONST[16];

class Mpx2Dev : public AMpx2Dev {
public:
    static constexpr size_t CHIP_STREAM = 114721; // serial bytes per chip
    static constexpr double TICKS_PER_S = 5e7;
    // The interface DAC: 12 bits, codes per volt; its full scale in volts.
    static constexpr double IF_DAC_CODES_PER_V = 1638.4;
    static constexpr double IF_DAC_MAX_V = 4095 / IF_DAC_CODES_PER_V;
    // Test pulses: their height is the step below this reference on the
    // interface DAC; the half period is counted in 24 bits of ticks, the
    // pulse count as 2 x count + 1 in 32 bits.
    static constexpr double TEST_PULSE_REF_V = 1.5;
    static constexpr double TEST_PULSE_PERIOD_MAX = 2.0 * 0xFFFFFF / TICKS_PER_S;
    static constexpr u32 TEST_PULSE_COUNT_MAX = 0x7FFFFFFF;

    Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath,
            std::string biasType = "A");
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    int initDevice() override;
    int closeDevice() override;
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int analogValue(u32 index, double* out) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int setPolarity(int chip, bool positive) override;
    u32 adcCount() const override { return 32; }
    double adcValue(u32 index) const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d) override;
    int setExtDacValue(double volts) override;
    int readMatrix(u16* out, size_t count, bool convert) override;
    int writeMatrix(const u16* values, size_t count, bool convert) override;
    // One byte per pixel of the chain, or refused with nothing stored.
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, double height) override;
    int setTimepixClock(double* mhz) override;
    void acqFunc() override;
    int resetDevice() override;
    void loadSettings(const char* path) override;

    // --- own ------------------------------------------------------------------
    virtual int getADCValue(int channel, bool volts) const;
    virtual int getChipCount();
    virtual int setPower(bool on);
    virtual int setInterfaceDac(char channel, double volts);
    virtual int getADC(u8 channel, u16* value, bool mode, bool secondAdc) const;
    virtual int checkFirmwareVersion();
    virtual void burstAcqFunc();
    virtual int doSingleNormalAcq();
    virtual int setAcqTriggerStg();
    virtual int setAcqClocks();
    virtual void createParameters();
    virtual int readChipInfo();
    virtual int getFirmwareVersion(std::string& text, int* version);
    virtual int setDACs(const u16* dacs, size_t count, char* readback, int a, int b, int c, unsigned d,
                        double timeout);
    virtual int setupStreamSizes();
    virtual int readMatrixFromDevice(u16* out, size_t count, bool convert, bool prepare);
    virtual int recoverDevice();
    virtual int prepareBurstAcq();

    int setTimer(double seconds);
    int setTriggerSettings();
    int setPins(const TpxPins& pins);
    double getMaxBias() const;
    static std::string getDevSerNum(const std::string& description);

    const std::string& firmware() const { return mFirmware; }
    u32 chipCount() const { return mChipCount; }
    bool noChip() const { return mNoChip.load(); }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    u32 triggerMode() const { return mTrgMode; }
    bool acquiring() const { return mRun.acquiring(); }
    const IBBiasParams& biasParams() const { return mBiasParams; }
    // Time-out of the firmware text at start-up, asked up to 16 times
    // before the board counts as silent (1 s; tests shorten it).
    void setFirmwareTimeout(double seconds) { mFirmwareTimeout = seconds; }
    // The wait between the 8 tries to reopen an unplugged device while
    // recovering (0.5 s; tests shorten it).
    void setReconnectWait(double seconds) { mReconnectWait = seconds; }
    // The static lock of matrix transfers across devices.
    static ThreadSyncObject mInterDevSyncObj;

protected:
    // initDevice's own part: opens the board
    int initBoard();
    void logFunction(const char* text) const;
    int sendPins();
    // Receives exactly len bytes: 0, or the receive's code / -1 on a short read.
    int receiveExact(u8* buf, size_t len, double timeout);
    // Up to 8 passes of reset and firmware read until the board names its
    // firmware; with a limit (seconds), no pass begins once it has passed.
    int resetDeviceAndReadFirmware(std::string& text, double limit = 0.0);
    // A recovery gives up on a board that has not named its firmware for
    // this long (the link's time-out), so that a run on a board that stopped
    // answering ends with its failure instead of retrying for long.
    static constexpr double RECOVERY_LIMIT = 5.0;
    void readFlashParameters();
    int openTransport();
    void closeTransport();
    bool triggered() const { return mTrgMode != 0; }
    bool ready() const { return mConnected && !mNoChip && mCmdMgr; }
    // The end of every series: the queued frame events delivered, then the
    // failure (its text logged, event 4 with failArg) when there was one, and
    // the end event. The run's last step: its callback may start or close.
    void endAcquisition(const std::string& failure, long failArg);
    void readADCs();
    void onReadParam(rv::IParam* param);
    void onWriteParam(rv::IParam* param);
    static int paramReadSetFunc(rv::IParam* param, bool isRead, long user);
    static int paramTrgStgFunc(rv::IParam* param, bool isRead, long user);
    template <typename T>
    T paramValue(const char* name, T fallback) const;
    virtual size_t endPacketSize() const { return 9; }
    virtual u64 endPacketTicks(const u8* p) const;
    virtual size_t minPixels() const { return size_t(mChipCount) * 65536; }
    // Bytes of one burst frame in the double buffer: end packet and matrix block.
    virtual size_t burstFrameBytes() const { return size_t(mChipCount) * CHIP_STREAM + 18; }
    // The pins around a single shutter (open before ACQ START, closed after the end packet).
    virtual void shutterPins(bool open);
    // Firmware check against the accepted text beginnings: 1 accepted, else
    // 0 after the log line and the host's message box.
    int checkFirmwareAgainst(const char* const* accepted, size_t count, const char* advised);
    // The frame-by-frame series of the acquisition thread: each frame's
    // shutter, event 1, a failed frame recovered and taken again; a failed
    // recovery gives event 4 with its text; then the end event.
    void frameLoop();
    // Steps after the burst loop, before the end events.
    virtual void afterBurst() {}
    // The board streams on its own (compressed series): a host call's reply
    // would be mixed into the stream, so the board calls are refused.
    bool streaming() const { return mStreaming.load(); }
    std::atomic<bool> mStreaming{false};

    ThreadSyncObject mAcqLock;
    ThreadSyncObject mStartStopLock;
    TpxPins mPins;
    FtdiDev* mFtdi = nullptr;
    AtomicPtr<CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    IBFlashOvq<CmdMgr>* mFlash = nullptr;
    DoubleBuffer<unsigned char> mFrameBuf{0, false};
    RunFrameEvents mFrameEvents{mRun}; // burst frame events, queued in order
    RunFrameReads mFrameReads{mFrameBuf, mFrameEvents, [this] { return mBurstRunning.load(); }};
    IBBiasParams mBiasParams;
    std::string mBiasType;
    std::string mDescription;
    std::string mFirmware;
    double mFirmwareTimeout = 1.0;
    double mReconnectWait = 0.5;
    std::atomic<bool> mBurstRunning{false};
    bool mInterDevSync = false;
    mutable double mLastAdcSweep = -1e9;
    mutable std::atomic<double> mSenseVolts{0.0};
    mutable std::atomic<double> mSenseAmps{0.0};
    // the trigger mode in effect (a run keeps the one it started with) and the one last set
    std::atomic<u32> mTrgMode{0};
    std::atomic<u32> mTrgModeSet{0};
    i32 mPreShutterClockCount = 100;
    i32 mPreShutterClockDivider = 1;
    i32 mPreShutterDelayClockCount = 100;
    bool mBurstDisable = false;
    std::atomic<bool> mInFrameLoop{false};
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

} // namespace HwOvarin

#endif // OVARIN_NEWFW_MPX2DEV_H
