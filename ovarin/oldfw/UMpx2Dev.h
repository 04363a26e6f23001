// Serial Timepix device of the older interface firmware ("OVARIN 3.0",
// "MPX2 LINK", "RQ-40", "Brastel Ovarin KH8", Lite): one to sixteen
// Medipix2 or Timepix chips behind 6-byte frame commands (UCmdMgr).
//
// Start-up, settings, chips, DACs, bias, power, ADCs, clocks and timer are
// in UMpx2Dev.cpp; matrix transfers in UMpx2DevMatrix.cpp; acquisitions and
// test pulses in UMpx2DevAcq.cpp. An acquisition thread reads each frame
// into the double buffer and raises event 1; the host's readMatrix (through
// lastData) decodes it and frees the side.
//
// Every board access runs under the device lock (mDevLock); a device whose
// "InterDevSync" setting is on also holds the process-wide mInterDevSyncObj
// around matrix transfers. The acquisition thread is the run's (mRun); its
// events go out with no device lock held.
#ifndef OVARIN_OLDFW_UMPX2DEV_H
#define OVARIN_OLDFW_UMPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "FtdiDev.h"
#include "RunFrameEvents.h"
#include "RunFrameReads.h"
#include "oldfw/IOvqMpx2Dev.h"
#include "oldfw/UCmdMgr.h"

#include "devices/AMpx2Dev.h"
#include "runtime/DoubleBuffer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace HwOvarin {

class UMpx2Dev : public AMpx2Dev, public IOvqMpx2Dev {
public:
    static constexpr size_t CHIP_STREAM = 114721; // serial bytes per chip
    static constexpr size_t DAC_BYTES = 33;        // DAC stream bytes per chip
    static constexpr unsigned MAX_CHIPS = 16;
    // A burst frame's block read: bursts run only for exposures below 0.1 s,
    // and the wait restarts with every byte that comes.
    static constexpr double BURST_READ_TIMEOUT = 0.5;
    // The interface DACs take a 14-bit code of 0.5 mV steps; the largest
    // voltage in volts.
    static constexpr double IF_DAC_CODES_PER_V = 2000;
    static constexpr double IF_DAC_MAX_V = 0x3FFF / IF_DAC_CODES_PER_V;
    // Test pulses: their amplitude is the step below this reference on
    // interface DAC 0; the count and the half period (in system clock
    // ticks) are 16-bit counts.
    static constexpr double TEST_PULSE_REF_V = 1.0;
    static constexpr u32 TEST_PULSE_COUNT_MAX = 0xFFFF;
    static constexpr double TEST_PULSE_HALF_TICKS_MAX = 0xFFFF;

    UMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType = "A");
    ~UMpx2Dev() override;

    // --- IOvqMpx2Dev ---
    u32 getObjectID() const override { return OBJECT_ID; }
    const char* getObjectName() const override { return "OvarinUMpx2DevPrivateInterface"; }
    double getADCValue(int channel, bool scaled) override;
    int sendOvarinCommand(u8 cmd, const u8 pars[3], const u8* dataOut, size_t outLen, u8* ack1, u8* dataIn,
                          size_t inLen, u8* ack2, double timeout) override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ---
    int initDevice() override;
    int closeDevice() override;
    rv::IObject* privateInterface() override { return static_cast<IOvqMpx2Dev*>(this); }
    int resetMedipix() override;
    int eraseMatrix() override;
    int setAcqMode(u32 mode) override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 channel) const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d) override;
    int readMatrix(u16* values, size_t count, bool convert) override;
    int writeMatrix(const u16* values, size_t count, bool convert) override;
    // One byte per pixel of the chain, or refused with nothing stored.
    int setPixelCfg(const u8* cfg, size_t size) override;
    int setTimepixClock(double* mhz) override;
    int startAcquisition(u32 frameCount, double seconds) override;
    int stopAcquisition() override;
    int sendTestPulses(u32 count, double period, double amplitude) override;
    void acqFunc() override;
    void setEventFunc(rv::HwEventFunc func, void* user) override;
    int resetDevice() override;
    void loadSettings(const char* path) override;

    // --- own ---
    virtual int setPower(bool on);
    virtual int setInterfaceDac(char dac, double volts);
    virtual int getADC(u8 channel, u16* value);
    virtual int getADCOvarinLite(u8 channel, u16* value);
    virtual int setSignalDelay(u16) { return 0; }
    virtual int setTriggerDelay(double) { return 0; }
    virtual int testDevice();
    // The base's recovery, given up on a board that has answered no presence
    // probe for the link's time-out: a run on a board that stopped answering
    // ends with its failure instead of probing it for long.
    bool reinitDeviceAfterError() override;
    static constexpr double RECOVERY_LIMIT = 5.0;
    virtual int readChipInfo();
    virtual int getFrequencies();
    virtual int getFirmwareVersion(std::string& text, int* number);
    virtual int setDACs(const u16* dacs, size_t count, char* chipStreamOut, int a, int b, int c, unsigned d);

    virtual void burstAcqFunc();
    // The frame-by-frame loop of acqFunc.
    void normalAcqLoop();
    // Reads one frame's block into the frame buffer after its shutter; 0 or negative.
    virtual int readFrameBlock();
    int startSingleAcq(bool fast, unsigned count, bool wait);
    int waitForSingleAcqFinish();
    // The board's stop (0x23, then what it still sends up to its answer),
    // once per run, with the device lock held: the host's stop sends it, or
    // the stopped run's thread on its way out, whichever takes the lock
    // first. A stopped run ends only after it went out, so that its end
    // tells from the link whether the board took it.
    void sendBoardStop();
    // A stopped run's last step before its end (no device lock held).
    void stopBoardBeforeEnd();
    int setTimer(double seconds);
    int setBiasLite(double volts, int output);
    int senseBiasOvarinLite(double* first, double* second);
    double getLiteTemperature();
    bool isOvarinLite() const;
    double getMaxBias() const;
    std::string getDevSerNum() const;

    const std::string& firmware() const { return mFirmware; }
    int firmwareNumber() const { return mFirmwareNumber; }
    u32 chipCount() const { return mChipCount; }
    bool noChip() const { return mNoChip.load(); }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    int measFrequency() const { return mMeasFreq; }
    int sysFrequency() const { return mSysFreq; }
    double timepixClock() const { return mTimepixClock; }
    u32 acqMode() const { return mUAcqMode; }
    UCmdMgr* cmdMgr() const { return mCmdMgr; }
    // Presence test timing: the wait after each Test frame and the time-out
    // of its answer (0.1 s and 1 s; tests shorten them).
    void setProbeTimes(double wait, double timeout)
    {
        mProbeWait = wait;
        mProbeTimeout = timeout;
    }

    // The lock of matrix transfers across all older-firmware devices.
    static ThreadSyncObject mInterDevSyncObj;

protected:
    // initDevice's start-up (initDevice runs one at a time and never during a run)
    int initBoard();
    // Takes the acquisition mode last set (setAcqMode, or a start).
    void applyAcqMode();
    // Connected with a chip; a close clears it before it releases the
    // managers, which the operations then look at under the device lock.
    bool ready() const { return mConnected && !mNoChip; }
    // The board shifts the chips' previous configuration back (serial boards).
    virtual bool dacStreamReturned() const { return true; }
    // Bytes of the whole chip stream (chip count x 114721).
    size_t streamBytes() const { return size_t(mChipCount) * CHIP_STREAM; }
    // One matrix from the board ("Read Matrix"); values may be null (counts dropped).
    int readBoardMatrix(u16* values, size_t count, bool convert);
    // 0 when the host array holds every pixel, else the logged -1004.
    int checkPixels(size_t count) const;
    void closeTransport();
    // closeDevice's release: the frame events, the transport and the managers.
    void releaseDevice();
    void createParameters();
    void setLastAcqTimeFromCounter(const u8* hi, const u8* lo);
    double adcScale(u16 count) const;
    bool boolParam(const char* name) const;

    static int paramBiasWrap(rv::IParam* param, bool isRead, long user);
    static int paramBiasSenseWrap(rv::IParam* param, bool isRead, long user);
    static int paramTempSenseWrap(rv::IParam* param, bool isRead, long user);

    // The board streams on its own (fast series): a host call's reply would
    // be mixed into the stream, so the board calls are refused.
    std::atomic<bool> mStreaming{false};
    FtdiDev* mFtdi = nullptr;
    AtomicPtr<UCmdMgr> mCmdMgr; // looked at beside a close, which releases it
    ThreadSyncObject mAcqLock;
    // ends test pulses that wait for their end: set by a stop, cleared as
    // the pulses begin (they are no run: the run's stop is not theirs)
    std::atomic<bool> mPulsesStop{false};
    DoubleBuffer<unsigned char> mFrameBuf{0, false};
    std::atomic<bool> mDoubleBuf{false}; // frames come from mFrameBuf
    bool mBoardStopSent = false;         // under the device lock; a start clears it
    std::atomic<bool> mBurst{false};     // the frames in mFrameBuf are burst blocks
    RunFrameEvents mFrameEvents{mRun}; // burst frame events, queued in order
    RunFrameReads mFrameReads{mFrameBuf, mFrameEvents, [this] { return mDoubleBuf.load(); }};
    std::string mBiasType;
    std::string mFirmware;
    int mMeasFreq = 0;
    int mSysFreq = 0;
    int mChipCountSetting = 0;
    int mFirmwareNumber = 1;
    bool mOlderBoard = false;
    bool mRq40 = false;
    bool mInterDevSync = false;
    // the acquisition mode in effect (a run keeps the one it started with) and the one last set
    std::atomic<u32> mUAcqMode{0};
    std::atomic<u32> mUAcqModeSet{0};
    double mProbeWait = 0.1;
    double mProbeTimeout = 1.0;
    std::atomic<double> mProbeUntil{0.0}; // a recovery's end of probing (0: none)
};

} // namespace HwOvarin

#endif // OVARIN_OLDFW_UMPX2DEV_H
