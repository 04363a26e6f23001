// What the Brastel Timepix tile and row have in common: one FTDI interface
// speaking the Brastel packet commands, the interface board's pins, CPU and
// parameter flash, the pre-shutter clocks, the trigger settings, the
// Timepix clock divider and the raw command access. The tile (tile/Mpx2Dev)
// and the row (row/Mpx2DevRow) add how their chips are chained and read.
//
// Locking: the device lock (mDevLock) covers whole host operations and each
// acquired frame, the command lock each command sequence; the device lock
// is always taken first.
//
// A run (mRun) raises its events with no lock held. A stop only asks: it
// sends the board's stop command when the link is free at once (else the
// run sends it), and ends a write the board does not take; the close's stop
// is the same one (the run's stop hook). A close from one
// of the run's own threads (a host callback) returns at once; the run then
// releases the link itself as it ends, and raises nothing but its end event.
#ifndef BRASTEL_TPXDEV_H
#define BRASTEL_TPXDEV_H

#include "runtime/AtomicPtr.h"
#include "CmdMgr.h"
#include "IBCpuMgrTpx.h"
#include "ovarin/IBFlashOvq.h"
#include "ovarin/newfw/TpxPins.h"

#include "devices/AMpx2Dev.h"
#include "devices/IBBiasParams.h"
#include "NoDataCompression.h"
#include "RunLink.h"
#include "devices/ParamValue.h"
#include "runtime/IniFile.h"
#include "runtime/Event.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace HwBrastel {

using TpxPins = HwOvarin::TpxPins;

class TpxDev : public AMpx2Dev, public NoDataCompression {
public:
    // The board took none of the link's last writes.
    bool writesRefused() const
    {
        FtdiDev* ftdi = mFtdi;
        return ftdi && ftdi->lastWriteTookNothing();
    }
    static constexpr size_t CHIP_STREAM = 114721;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t DAC_RECORD = 33;
    static constexpr u8 ADC_CS = 1, BIAS_CS = 4;
    // The board divides its 50 MHz by a 32-bit count (0 would divide by
    // zero): the slowest Timepix clock it makes.
    static constexpr double TIMEPIX_CLOCK_MIN_MHZ = 50.0 / 4294967295.0;

    ~TpxDev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    u32 deviceType() const override { return 1; }
    // One start-up at a time; a board still held from an earlier one is let
    // go first, so the interface is opened anew rather than beside itself.
    int initDevice() override;
    int closeDevice() override;
    int resetMedipix() override;
    int analogValue(u32 index, double* out) override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 channel) const override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int setTimepixClock(double* mhz) override;
    int sendRawData(u8* data, size_t size, size_t mode, size_t flags, size_t) override;
    int receiveRawData(u8* data, size_t size, size_t mode, size_t, size_t) override;
    int resetDevice() override;

    // --- own ------------------------------------------------------------------
    virtual int copyMatrixStreamToSecondBuffer();
    virtual int setAcqClocks();
    virtual int setPower(bool on);
    virtual int getADC(u8 channel, u16* code, bool flag) = 0;

    int getFirmwareVersion(std::string& text, int* out);
    int checkFirmwareVersion();
    int setPins(const TpxPins& pins);
    int setTriggerSettings(u8 stg);
    // The serial in a device name: the text after ": ", without a trailing
    // " A" (or other bias letter) when there is one.
    static std::string getDevSerNum(const std::string& name);
    // DACs a chip takes: 14 on a Timepix, 15 on a Medipix2.
    u32 dacCount() const { return mTimepix ? 14 : 15; }
    // The exposure timer: 48 bits of board clock ticks.
    int setTimer(double seconds);
    // Time the chips get after power-up (1 s; tests on simulated boards shorten it).
    static void setPowerSettleSeconds(double s) { sPowerSettle = s; }
    // Scales the time-outs of the board's replies (1; tests of silent
    // boards shorten them).
    static void setReplyTimeScale(double scale) { sReplyTimeScale = scale; }
    // How late the end of an exposure may come before the acquisition times
    // out (2 s; tests shorten it).
    static void setLateLimit(double seconds) { sLateLimit = seconds; }

    const std::string& firmware() const { return mFirmware; }
    const std::string& serial() const { return mSerial; }
    u32 chipCount() const { return mChipCount; }
    double timepixClock() const { return mTimepixClock; }
    bool acquiring() const { return mAcquiring.load(); }

protected:
    // Reads the interface CPU's status into the kept status (under both
    // locks, taken by the caller): an error is logged, with the values
    // dumped; an over-temperature is reported once and latched.
    void readCpuStatus(IBCpuMgrTpx& cpu) const;
    // The firmware a board may run: its text begins with one of the accepted
    // prefixes; the advised one is named when it does not.
    struct FirmwareRule {
        const char* advised;
        std::vector<const char*> accepted;
        int reads; // attempts at reading the firmware text
    };

    static constexpr size_t FIRMWARE_SIZE = 29;
    static constexpr size_t DRAIN_CHUNK = 100000;

    // timerHz: ticks of the exposure timer per second.
    TpxDev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
           double timerHz, FirmwareRule firmwareRule);

    // The settings file loaded into ini and the log keys of its section
    // ("DebugLog", "LogRotate") taken; false, logged, when there is no file
    // to read.
    bool loadSettingsFile(IniFile& ini, const char* path, const char* section);
    // The start of a DAC write, under both locks: -1 when dacs or answer is
    // missing or count holds fewer than every chip's DACs; else the chain
    // pins set for DACs (M0 1, M1 0), the values kept for a recovery, 0.
    int beginSetDacs(const u16* dacs, size_t count, const char* answer);
    // The DACs a chip starts with, for every chip: its identity is read
    // from the stream they shift out.
    std::vector<u16> defaultDacs() const;
    // The bias sense voltage and current read through the interface ADC
    // (under both locks, taken by the caller): the voltage unless only the
    // current is asked for, the current unless only the voltage is.
    void senseBiasByAdc(const double* volts, const double* amps) const;
    // The kept sense values into volts and amps (either may be null): 0, or
    // -1 while both are 0.
    int keptBiasSense(double* volts, double* amps) const;

    // Why a chip operation cannot run now (logged), 0 when it can.
    virtual int refusal() const = 0;
    // A host call that would change the chips or the link under a running
    // acquisition is refused while it runs ("Cannot <what>: ..."); the run's
    // own thread (its recovery) goes on. 0 when the call may go on.
    int refuseInRun(const char* what) const { return refuseWhileBusy(mRun.acquiring(), what); }
    // The start-up of the tile or the row, on a device holding no board.
    virtual int initBoard() = 0;

    // The status text read last, as a copy the calling thread keeps.
    const char* keptStatusText() const
    {
        std::string text;
        {
            std::lock_guard<std::mutex> lk(mStatusTextLock);
            text = mStatusText;
        }
        return statusTextCopy(text);
    }
    static void be32(u32 v, u8 out[4]);
    void logFunction(const char* name) const;
    int receive(u8* buf, size_t* len, double timeout);
    // Opens the device log, the settings ("brastel.ini") and the FTDI
    // interface, then resets the board's FIFO: 0, or the open's error.
    int openTransport();
    // After a failed read-out: the interface reopened where it was lost (up
    // to five attempts, fewer on an abort where stopOnAbort), the FIFO reset;
    // true when the board then answers with its firmware text.
    bool reconnect(bool stopOnAbort);
    void closeTransport();
    // The last step of initDevice: the stream buffers sized for the chips
    // found and the log level of the settings.
    void finishInit();
    // The power switched off, the interface closed, the CPU, flash and
    // command access dropped, the log closed.
    void releaseLink();
    // Starts the run (acquiring already claimed), prepare() its first step on
    // the run's thread, then acqFunc: writes the board does not take end at
    // a stop, and a stop while the board is prepared ends the run. prepare's
    // result (the run ended without an event when it failed); *started is
    // false when no thread started.
    int startRun(const std::function<int()>& prepare, bool* started);
    // The stop the device's waits and exposures go by: its ladder's run's
    // when a ladder drives it, else its own run's.
    const std::atomic<bool>* stopFlag() const { return mLadderStop ? mLadderStop : mRun.stopFlag(); }
    bool stopped() const { return stopFlag()->load(std::memory_order_acquire); }
    // What every stop of the run does beside its flag (the run's stop hook:
    // the host's stop, a close, the destructor's): the frame wait woken, the
    // board's stop command sent when the link is free.
    void stopBoard();
    // The board's stop command, unless it went out since the last exposure
    // command; under the command lock (taken by the caller).
    void sendStopOnce();
    // The exposure command (ACQOVER 1, OUTEN 0, ACQ START with its four data
    // bytes), under the command lock taken by the caller, unless stopped()
    // is set: a stop that came before it found the board idle, which ignores
    // a stop, so no exposure is begun that nothing would end.
    // EXPOSURE_STOPPED when none went out, else the send's result.
    int startExposure(u8 d0, u8 d1, u8 d2, u8 d3);
    static constexpr int EXPOSURE_STOPPED = -2;
    // The run's last step, on its thread with no lock held: a frame event
    // still queued is delivered, the link released when the device was
    // closed meanwhile, then, when failure names one, the failure (logged,
    // event 4 with -1) and the end event, 6 when stopped.
    void finishRun(std::string failure);
    // One exposure in the trigger mode set (ACQOVER 1, ACQ START, the end
    // packet awaited, ACQOVER 0); the start's failure, -4 on a time-out
    // (not after a stop), else 0.
    int exposeOnce();
    // After the end packet (or, cancelled, the stop's one): ACQOVER and
    // OUTEN 0, and the TPX command that ends the exposure. Under the command lock.
    void finishExposure(bool cancelled);
    // The board's parameter flash into mInDevParams and the bias settings;
    // quietly: without logging the flash commands.
    void readFlashParameters(bool quietly);
    // The settable parameters of the pre-shutter clocks ("PreShutter...")
    // and of the trigger ("Trigger..."), in that order.
    void createClockAndTriggerParams();
    // Change function of "DebugLog": the device log at DBG while the
    // parameter or the settings ask for it, else at MSG.
    static int debugLogParamFunc(rv::IParam* param, bool isRead, long user);
    template <typename T>
    T paramValue(const char* name, T fallback) const { return devbase::paramValue<T>(mParams, name, fallback); }

    static std::atomic<double> sPowerSettle;
    static std::atomic<double> sReplyTimeScale;
    static std::atomic<double> sLateLimit;
    const double mTimerHz;
    const FirmwareRule mFirmwareRule;
    mutable ThreadSyncObject mCmdLock;
    mutable ThreadSyncObject mBufLock; // the stream buffers against a concurrent copy
    Event mFrameRead{false, false};
    std::string mBiasType;
    std::string mFirmware;
    AtomicPtr<FtdiDev> mFtdi; // a start hands it to its run beside a close, which releases it
    AtomicPtr<CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    IBFlashOvq<CmdMgr>* mFlash = nullptr;
    AtomicPtr<IBCpuMgrTpx> mCpu; // looked at beside a close, which releases it
    IBBiasParams mBiasParams;
    TpxPins mPins;
    Buffer<u8> mStream, mStream2;
    Buffer<u16> mDacBackup;
    std::atomic<u32> mTrgMode{0};
    // the acquisition mode the running acquisition was started in: a mode
    // set beside the run is taken by the next one
    std::atomic<u32> mRunAcqMode{0};
    std::atomic<bool> mAcquiring{false};
    // the stop of the ladder driving this device (see stopFlag); set before
    // the ladder's first run, it outlives the device
    const std::atomic<bool>* mLadderStop = nullptr;
    std::atomic<bool> mCpuRefreshing{false};
    std::atomic<bool> mOverTemperature{false};
    std::atomic<bool> mSecondCopied{false};
    std::atomic<bool> mStopSent{false}; // the board's stop command went out since the last exposure command
    RunLink mRunLink;
    i32 mPreShutterClockCount = 100;
    i32 mPreShutterClockDivider = 1;
    i32 mPreShutterDelayClockCount = 100;
    // read by any host thread, refreshed by the one holding the device lock
    mutable std::atomic<double> mSenseVolts{0.0};
    mutable std::atomic<double> mSenseAmps{0.0};
    double mLastCpuRefresh = 0.0;
    mutable std::atomic<int> mDevStatusKept{0};
};

} // namespace HwBrastel

#endif // BRASTEL_TPXDEV_H
