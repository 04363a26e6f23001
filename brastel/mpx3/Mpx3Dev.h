// Mpx3Dev: one brastel Medipix3 readout board ("KR"): an FTDI interface in
// front of up to five readout channels, each carrying one Medipix3RX chip
// or a chain of two, the board's bias supply and ADC, and optionally an
// interface-board CPU. Finds its channels and chips (by their e-fuse IDs),
// takes DACs, the configuration, the pixel configuration and the counters,
// and acquires in three modes in its thread "mpx3devacq": frames (in burst
// mode, below 0.1 s, with a double-buffered read-out), TDI (the board
// streams one chip row per row exposure; 256 rows make a frame) and
// continuous read-write (one board command for the whole series).
//
// Channel settings ("Module0" .. "Module4" of brastel.ini): 0 not used,
// -1 automatic (dropped when its chips do not answer), other values used.
//
// Results: 0, negative codes of the transport and the board, 1 for refusals
// (not connected, no chip, over temperature, a second start), -100 for a
// reply shorter than the board must send, -1004 for a host array too short.
//
// Events: 1 (frame i), 2 (done), 4 (failure code) then 2, 6 (stopped).
//
// Host calls beside a run: the ADC, the DAC sensing and the bias would
// interleave the board's answers with the run's read-out, and the chip
// writes (DACs, matrix, pixel configuration, configuration, test-pulse
// register, erase, reset) and the timer and acquisition mode would change
// what the board streams; all are refused meanwhile (-1019, "Cannot <what>:
// an acquisition is running"). A stop only asks and ends a
// write the board does not take; a close from a callback returns at once and
// leaves the release of the link to the run's end.
#ifndef BRASTEL_MPX3_MPX3DEV_H
#define BRASTEL_MPX3_MPX3DEV_H

#include "runtime/AtomicPtr.h"
#include "FtdiDev.h"
#include "ovarin/IBFlashOvq.h"
#include "mpx3/CmdMgrMpx3.h"
#include "mpx3/IBCpuMgrMpx3.h"
#include "RunLink.h"

#include "codecs/OMR.h"
#include "devices/AMpx3Dev.h"
#include "devices/IBBiasParams.h"
#include "runtime/Buffer.h"
#include "runtime/Event.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace HwBrastel {

class Mpx3Dev : public AMpx3Dev {
public:
    // The board took none of the link's last writes.
    bool writesRefused() const
    {
        FtdiDev* ftdi = mFtdi;
        return ftdi && ftdi->lastWriteTookNothing();
    }
    static constexpr int ERR_SHORT_REPLY = -100;
    static constexpr int CHANNELS = 5;
    static constexpr size_t DAC_COUNT = 27;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t CTPR_BYTES = 32;
    static constexpr double BURST_THRESHOLD = 0.1;
    // The board's timer counts 10-ns ticks in 48 bits.
    static constexpr double MAX_TIMER_SECONDS = 281474976710656.0 / 1e8;

    Mpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
            bool ladderMember);
    ~Mpx3Dev() override;

    // --- rv::IHwDev / rv::IHwDevMpx ---------------------------------------
    int initDevice() override;
    int closeDevice() override;
    const char* deviceStatusText() const override;
    int deviceStatus() const override;
    rv::IData* lastData() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int setDacs(const u16* dacs, size_t count, int chip) override;
    int analogValue(u32 chip, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    u32 adcCount() const override { return 16; }
    double adcValue(u32 index) const override;

    // --- rv::IHwDevMpx3 ---------------------------------------------------
    int readMatrix(u32* data, size_t count, bool convert) override;
    int writeMatrix(const u32* data, size_t count, bool convert) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32, double, const u8*) override { return 0; }
    int senseDac(u32 chip, u32 dac) override;
    int setExtDac(u32 chip, int dac, double volts) override;
    int setConfig(rv::_Mpx3Config config) override;

    // --- own ----------------------------------------------------------------
    int readMatrix(u32* out, size_t size, u8 counter, bool convert) override;
    int writeMatrix(const u32* in, size_t size, u8 counter, bool convert) override;
    int resetDevice() override;
    void loadSettings(const char* path) override;
    virtual OMR omr() const;

    int setPower(bool on);
    int switchChannel(int channel, bool enable, bool useChannelNumber, bool log);
    int sendOMR();
    int sendOMRMode(u8 mode);
    int setReadoutOMRs();
    int detectChipCount();
    int readChipIDs();
    int setDacsSingleChannel(const u16* dacs, size_t count, int channel);
    int getADC(u8 channel, u16* value, bool flag);
    int getDacAnalogValue(u32 chip, u32 dac, double* volts);
    double readTemperature(u32 chip);
    void setDebugLog(bool on);
    // As the base's; a message (code 2 or 3: the firmware and chip-ID lines
    // of the start-up) reaches the log and the host but leaves the text of
    // the last failure as it was.
    int logError(int code, const char* format, ...) const override RV_PRINTF_FMT(3, 4);

    int writeMatrixChannel(const u32* in, size_t size, u8 counter, int channel, bool convert);
    int writeMatrixSingleCounter(const u32* in, size_t size, bool lowHalf);
    int readMatrixStream(int channel, bool sendStart, u8 counter);
    int readTDIMatrixFromDevice();
    int convertMatrixStream(const u8* stream, size_t length, u32* out, size_t size, int counter, int channel,
                            bool convert);
    // Read-out bits of one chip under the current register.
    u32 getReadBitsSize() const;
    // The board's read-out length parameter.
    u32 readoutLength() const;
    int setMatrixStreamParams();
    int fastClearMatrix();
    // Loads the 32-byte column test-pulse register of every chip (the first
    // 32 bytes of ctpr).
    int setCTPR(const u8* ctpr, size_t len);
    // Refreshes the board CPU's values in the parameters, at most once a
    // second and never while an acquisition streams.
    void readSenseValuesFromCpu();
    // True when the board's CPU takes the bias: its sensed values are then
    // the CPU's "BiasVolt", "BiasCurr" and "TempDet".
    bool biasInCpu() const { return mBiasInCpu; }
    // The detector temperature the CPU gave at the last sensing (0: none).
    double detectorTemperature() const { return mTempDet; }
    int setTimer(double seconds);
    int setTriggerSettings();
    int prepareAcquisition(u32 count, double seconds, bool allowBurst);
    int startAcquisitionFromLad();

    u32 chipCount() const { return mChipCount; }
    int channelCount() const { return mChannelCount; }
    bool twoChipsPerChannel() const { return mTwoChips; }
    const std::string& serialNum() const { return mSerial; }
    const std::string& firmware() const { return mFirmware; }
    const std::vector<int>& channelMasks() const { return mChannelMasks; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    bool acquiring() const { return mAcquiring.load(); }
    CmdMgrMpx3* commandManager() const { return mCmdMgr; }
    static std::string getDevSerNum(const std::string& name);
    // Scales the waits the chips need after power and reset (1 by default;
    // tests of simulated boards shorten them).
    static void setSettleScale(double scale) { sSettleScale = scale; }
    // How late the end of an exposure, or the next row of a TDI scan, may
    // come before the acquisition times out (2 s; tests shorten it).
    static void setLateLimit(double seconds) { sLateLimit = seconds; }
    // The run of a ladder this device belongs to: the device's acquisition
    // thread counts as one of that run's own threads while it runs (set
    // before the first acquisition).
    void setOwnerRun(HwAcqRun* run) { mOwnerRun = run; }

protected:
    void acqFunc() override;

private:
    void acqFuncFrames();
    void acqFuncTDI();
    void acqFuncCRW();
    // The frame loop of frames and CRW; the last step's result, and on a
    // failure the text naming it in failure (logged by endAcquisition).
    int frameLoop(bool startEach, u8 t, std::string& failure);
    // The run's end: the failure (logged, event 4 with rc) when rc is not 0,
    // then the end event.
    void endAcquisition(int rc, std::string failure);
    // Starts acqFunc as the run (acquiring claimed).
    bool startRun();
    // BUSY_CODE with its text while a run uses the link, else 0.
    int refuseDuringRun(const char* what) const;
    void drainInput();
    // The STOP of a frame series stopped between two frames.
    void stopBetweenFrames();
    void addRowTimes(rv::IData* frame);
    bool connected() const { return mConnected.load() && mCmdMgr; }
    int refuse() const; // the latch and connection checks: 0 or 1
    int chipTransfer(const u8* data, size_t len, u8 flags);
    // Exactly len bytes (ERR_SHORT_REPLY when fewer came).
    int receiveReply(u8* buf, size_t len, double timeout, const char* what);
    static u8 counterCode(u8 counter) { return counter == 2 ? 3 : counter; }
    std::string getFuseText(const u8* fuses) const;
    void initParameters();
    void initCpu();
    void readFlashParameters();
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);
    static int paramReadSetFuncCpu(rv::IParam* param, bool read, long user);
    template <typename T>
    T paramValue(const char* name, T fallback) const;
    void logFunction(const char* text, bool dashes = true) const;
    void restoreLogLevel() const;
    void releaseBoard();
    // The start-up of initDevice, on a device holding no board.
    int initBoard();

    static std::atomic<double> sSettleScale;
    static std::atomic<double> sLateLimit;
    ThreadSyncObject mMatrixLock;
    ThreadSyncObject mCopyLock; // the stream buffer between the thread's read-out and the host's copy
    ThreadSyncObject mCmdLock; // one command sequence at a time (also from the acquisition thread)
    Buffer<u8> mStream;
    Buffer<u8> mCopy;
    AtomicPtr<FtdiDev> mFtdi; // a start hands it to its run beside a close, which releases it
    AtomicPtr<CmdMgrMpx3> mCmdMgr; // looked at beside a close, which releases it
    AtomicPtr<IBCpuMgrMpx3> mCpu; // used and replaced under the command lock
    // Whether mCpu is there, for the calls that look before they take the
    // command lock (a close's release takes the CPU under it)
    std::atomic<bool> mHasCpu{false};
    IBFlashOvq<CmdMgrMpx3>* mFlash = nullptr;
    OMR mOmr;
    Event mFrameTaken{false, false};
    std::string mSettingsPath;
    std::string mFirmware;
    std::string mBiasType;
    std::atomic<int> mAcqModeValue{0}; // set by host threads, read by the run
    IBBiasParams mBiasParams;
    int mChannelCount = 0;
    size_t mStreamLength = 0;
    int mTdiRow = 0;
    double mRowWindowSum = 0, mRowStart = 0;
    std::atomic<double> mLastCpuRead{0};
    double mLastCpuSense = 0;
    bool mBiasInCpu = false;
    bool mDebugLogSetting = false; // "DebugLog" of the settings file
    bool mLadderMember;
    std::atomic<bool> mAcquiring{false};
    std::atomic<unsigned> mRunNumber{0}; // counts the prepared runs (under mCmdLock)
    std::atomic<bool> mStopSent{false};  // the run's STOP went to the board (under mCmdLock)
    // a START of the run went to the board and its exposure has not ended
    // yet (under mCmdLock): a STOP before it would only bring an end packet
    // that the next frame would take for its own
    std::atomic<bool> mStartSent{false};
    RunLink mRunLink;
    HwAcqRun* mOwnerRun = nullptr;
    std::atomic<bool> mTdi{false};
    bool mReadParallel = true;
    std::atomic<bool> mBurst{false};
    std::atomic<unsigned> mDacLoadsWaiting{0}; // setDacs calls waiting for the gap between two frames
    std::atomic<bool> mPrepared{false}; // prepared for a run (outputs on) and not yet ended
    bool mCrw = false;
    bool mTwoChips = false;
    std::atomic<bool> mOverTemperature{false};
    bool mSkipPeriodic = false;
    std::vector<int> mChannelMasks;
    std::deque<double> mRowTimes;
    int mChannelSettings[CHANNELS] = {1, 1, 1, 1, 1};
    // read by any host thread, refreshed by the one holding the device lock
    mutable std::atomic<double> mSenseVoltage{0}, mSenseCurrent{0}, mTempDet{0};
};

template <typename T>
T Mpx3Dev::paramValue(const char* name, T fallback) const
{
    rv::IParam* p = mParams ? mParams->get(name) : nullptr;
    if (!p)
        return fallback;
    if (std::is_same<T, bool>::value)
        return static_cast<T>(p->getBOOL() != 0);
    if (std::is_same<T, u8>::value)
        return static_cast<T>(p->getByte());
    return static_cast<T>(p->getI32());
}

} // namespace HwBrastel

#endif // BRASTEL_MPX3_MPX3DEV_H
