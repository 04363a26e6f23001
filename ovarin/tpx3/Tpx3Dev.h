// Tpx3Dev: the host-facing device of an Ovarin Timepix3 board ("Brastel
// Ovarin KX7", "Brastel Ovarin TPX3"). Owns one Tpx3Mgr, its debug log, its
// host parameters and the hit container of the last data-driven
// acquisition. Every chip operation runs under the device lock and is
// refused while an acquisition runs (the acquisition thread then owns the
// board); events are raised synchronously in the raising thread.
//
// Files: Tpx3Dev.cpp identity, initialisation, settings, configuration and
// readings; Tpx3DevAcq.cpp acquisition (frame and data-driven threads).
#ifndef OVARIN_TPX3_TPX3DEV_H
#define OVARIN_TPX3_TPX3DEV_H

#include "runtime/AtomicPtr.h"
#include "tpx3/Tpx3Mgr.h"
#include "tpx3/Tpx3PixelsOvq.h"

#include "devices/ATpx3Dev.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HwOvarin {

extern const char* const TPX3_LIB_VERSION;

class Tpx3Dev : public ATpx3Dev {
public:
    static constexpr size_t RAW_BYTES = 4000000;
    static constexpr u32 ADC_CHANNELS = 16;

    Tpx3Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath);
    ~Tpx3Dev() override;

    // ---- rv::IHwDev ----
    int initDevice() override;
    int closeDevice() override;
    bool isBusy() const override { return mAcquiring.load(); }
    rv::IData* lastData() override;

    // ---- rv::IHwDevMpx ----
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    double lastAcqTime() const override;
    int setDacs(const u16*, size_t, int) override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    u32 adcCount() const override { return ADC_CHANNELS; }
    double adcValue(u32 channel) const override;
    int doSoftwareTrigger(u32) override { return 0; }

    // ---- rv::IHwDevTpx3 ----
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

    void loadSettings(const char* path) override;
    void onReadParam(rv::IParam* param) override;
    void onWriteParam(rv::IParam* param) override;

    // ---- for the library and tests ----
    int readTemperature(double* celsius) const;
    Tpx3Mgr* manager() const { return mMgr; }
    Tpx3PixelsOvq* pixels() const { return mPixels; }
    bool isAcquiring() const { return mAcquiring.load(); }
    const std::string& serialText() const { return mSerial; }
    std::string debugLogPath() const { return mLog ? mLog->getLogFileName() : std::string(); }
    const std::string& ddLogPath() const { return mDdLogPath; }
    // Minimum time between temperature reads inside a data-driven stream.
    void setTempReadInterval(double seconds) { mTempReadInterval = seconds; }
    // The serial part of an FTDI description (after ": ", without a trailing " A").
    static std::string serialFromName(const std::string& name);

private:
    // The device lock is held and no acquisition runs; else logs and false.
    bool checkIdle(const char* what) const;
    // 0 for a DAC of the chip's; else the refusal (rv::ERR_INVALID_ARG, logged).
    int refuseDac(const char* operation, u32 chip, u32 index, u16 value) const;
    int initBoard(); // initDevice's own part: opens the board
    // A manager result; a failure's text becomes the device's last error.
    int mgrResult(int rc);
    void fillIParameters();
    rv::IParam* param(const char* name) const;
    bool paramBool(const char* name, bool def) const;
    void setTriggerSettings();
    // The start under its locks: 0, or the refusal's code with its text in why.
    int startRun(u32 count, double time, std::string& why);
    // Events go to the host through the run, with no device lock held.
    void raiseEvent(u32 event, long arg) { mRun.raise(event, arg); }
    void acqFunc() override;
    void dataDrivenAcqFunc();
    // The dummy shutter and read-out a negative polarity asks for before the
    // frames ("DummyAcqNegativePolarity").
    void dummyAcq();
    void prepareNewDDCommLogFile();
    void logDataDrivenData(const u8* data, size_t n);

    AtomicPtr<Tpx3Mgr> mMgr; // looked at beside a close, which releases it
    Tpx3PixelsOvq* mPixels = nullptr;
    // The last frame of a frame series, read out by the acquisition thread
    // before its event 1 (empty when none): the host's lastData copies it.
    std::vector<u64> mFrame;
    std::mutex mFrameLock;
    std::string mFirmware;
    std::string mDdLogPath;
    std::mutex mAcqThreadLock; // starting and ending the acquisition thread
    std::atomic<bool> mAcquiring{false};
    bool mDataDrivenMode = false;
    u32 mRunAcqMode = 0; // the trigger mode of the running acquisition
    mutable std::atomic<double> mTemperature{0.0};
    double mTempReadInterval = 5.0;
    // settings
    bool mTpx3LogEnabled = false;
    bool mDdLogEnabled = false;
    int mDataChannelCount = 3;
    long long mPixelsBuffSize = 10000000;
    int mClkShiftNum = 4;
    bool mCorrectColShift = true;
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3DEV_H
