// Tpx2Dev: the host-facing device of one QuorDAQ Timepix2 board (KQ2 or
// KB8, one Timepix2 chip): start-up, settings, parameters, the board ADC,
// the bias supply, the chip operations of the Timepix2 interface and the
// shutter-by-shutter acquisition whose frames lastData reads.
//
// The acquisition thread opens the shutters, waits for them and reads each
// frame before it raises event 1 synchronously (a frame that cannot be read
// fails the run with event 4); the host takes that frame through lastData
// (normally in its event-1 callback, before the next shutter).
// lastData packs the four counters per pixel as the operation mode selects:
//   opm 0, 8: D << 24 | C << 20 | B << 10 | A   (A, B 10 bits; C, D 4 bits)
//   opm 1, 9: C << 24 | B << 14 | D << 10 | A
//   opm 2, 3, 5, 7, 10, 11: D << 10 | A;  opm 4, 6: A;  opm 12-15: 0
#ifndef KYZ_TPX2DEV_H
#define KYZ_TPX2DEV_H

#include "devices/ATpx2Dev.h"
#include "runtime/AtomicPtr.h"
#include "devices/IBBiasParams.h"
#include "FPDev.h"
#include "IBFlashKyz.h"
#include "tpx2/Tpx2CmdMgr.h"

#include "runtime/Buffer.h"

#include <atomic>
#include <string>
#include <vector>

namespace HwKyz {

extern const char* const TPX2DEV_LIB_VERSION;

class Tpx2Dev : public ATpx2Dev {
public:
    static constexpr size_t PIXELS = 65536;
    // Longest shutter the 40-bit timer holds, in seconds.
    static constexpr double MAX_ACQ_TIME = 1099511627775.0 / Tpx2CmdMgr::TIMER_HZ;
    // Failed status reads in a row after which the board counts as lost.
    static constexpr int MAX_STATUS_FAILURES = 5;
    static constexpr u32 TOA_CODE_MAX = 31; // 30 the clock undivided, 31 off
    static constexpr u32 COL_HIT_THL_MAX = 511;

    Tpx2Dev(std::string serial, std::string deviceId, std::string logDir, std::string iniPath, ITarvo* host,
            u32 variant);
    ~Tpx2Dev() override;
    Tpx2Dev(const Tpx2Dev&) = delete;
    Tpx2Dev& operator=(const Tpx2Dev&) = delete;

    // ---- rv::IHwDev / rv::IHwDevMpx -----------------------------------------------------------
    int initDevice() override;
    int closeDevice() override;
    rv::IObject* privateInterface() override { return nullptr; }
    int resetMedipix() override;
    int analogValue(u32 index, double* volts) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int setAcqMode(u32 mode) override;
    int startAcquisition(u32 count, double seconds) override;
    int stopAcquisition() override;
    int eraseMatrix() override;
    int setPolarity(int chip, bool positive) override;

    // ---- rv::IHwDevTpx2 ---------------------------------------------------------------------------
    int setDac(u32 chip, u32 index, u16 value) override;
    int setDacs(const u16* values, size_t count, int chip) override;
    int senseDac(u32 chip, u32 index) override;
    int readMatrix(u32* data, size_t size, bool derandomize) override;
    int writeMatrix(const u32* data, size_t size) override;
    int setPixelCfg(const u8* cfg, size_t count) override;
    int readPixelCfg(u8* cfg, size_t count) override;
    int sendTestPulses(u32 count, double period, bool digital) override;
    int setTotClock(double* mhz) override;
    int setToaDivider(u32 code) override;
    int setConfig(rv::_Tpx2Config cfg) override;
    int setDigProbeSel(u8 sel0, u8 sel1) override;
    int setColHitThl(u32 value) override;
    int setMaskZCS(u8* mask) override;
    int setPreampOutSel(u8* sel) override;
    int burnChipID(const char* id) override;

    // ---- own -----------------------------------------------------------------------------------------
    void loadSettings(const char* iniPath) override;
    void acqFunc() override;
    // Reads a board ADC channel (12-bit code).
    virtual int getADC(u8 channel, u16* code);

    int readMatrixFast(u32* data, size_t size, bool derandomize, bool start);
    std::string getDevSerNum() const;
    void logFunction(const char* name);
    std::string debugLogPath() const { return mLogPath; }
    std::string firmwarePath() const { return mFirmwarePath; }
    Tpx2CmdMgr* cmdMgr() { return mCmd; }
    double totClock() const { return mTotClock; }
    u32 triggerWord() const { return mTriggerWord; }
    bool isAcquiring() const { return mRun.acquiring(); }

    static int paramReadSetFunc(rv::IParam* param, bool read, long device);

private:
    // initDevice's work (one caller at a time)
    int initBoard();
    bool ready() const { return mConnected.load() && mCmd; }
    // Runs op on the command manager under the device lock, the board being
    // looked at under that lock as well (a close releases it under it), so
    // that no close can take the board away in between; false without a
    // board. The caller reports failures once the lock is released.
    template <typename Op>
    bool withBoard(Op op)
    {
        ThreadLock lock(&mDevLock);
        if (!ready())
            return false;
        op(*mCmd);
        return true;
    }
    bool readyWithChip() const { return ready() && !mNoChip.load(); }
    int notConnected() const;
    // 0 when DAC index takes value; else rv::ERR_INVALID_ARG, logged.
    int refuseDacValue(u32 index, u16 value);
    void readFlashParameters();
    int resetPower();
    int readChipInfo();
    void createParameters();
    void onWriteParam(rv::IParam* param);
    void setupTriggerSettings();
    void raise(unsigned event, long arg) { mRun.raise(event, arg, false); }
    void spiTransfer(u32 select, u32 settings, u32 word, bool logIt);

    FPDev* mDev = nullptr;
    AtomicPtr<Tpx2CmdMgr> mCmd; // looked at beside a close, which releases it
    IBFlashKyz<Tpx2CmdMgr>* mFlash = nullptr;
    IBBiasParams mBiasParams;
    std::string mUsbSerial;
    std::string mDeviceId;
    std::string mFirmwarePath;
    std::string mFirmware;
    std::string mLogPath;
    Buffer<u16> mCounters[4];
    // Reads the frame of a shutter in the run's thread, before its event:
    // the counters the operation mode selects, raw, into the held frame. 0,
    // or the failed read's code with its cause in why.
    int holdFrame(std::string& why);
    // The counters the run read after its last shutter (raw: a reader asks
    // for derandomized values or not) and the operation mode they were read
    // in; a read-out of that mode during the run returns them. Under the
    // device lock; dropped as the next shutter opens, by an erase and by a
    // write.
    bool mFrameHeld = false;
    u8 mHeldOpm = 0;
    std::vector<u16> mHeld[4];
    mutable std::atomic<double> mSenseVolt{0.0}; // two callers may sense at once
    mutable std::atomic<double> mSenseCurrent{0.0};
    std::atomic<double> mTotClock{40.0}; // set by the host's threads, read by test pulses
    std::atomic<u32> mToaCode{0};
    int mSpeed = 0;
    bool mClockout = true;
    bool mShowMessage = true;
    const u32 mVariant;
    bool mTrgStartFlag = false;
    bool mTrgStopFlag = false;
    u32 mTriggerWord = 0;
};

} // namespace HwKyz

#endif // KYZ_TPX2DEV_H
