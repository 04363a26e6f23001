// Tpx3DevQuad: device of the four-chip Timepix3 board ("QuorQuad KX7"). Up to
// four chips sit in positions 0-3; the chips that have output channels in
// the channel mask are numbered 0, 1, ... in position order (the logical
// index), which is what the host's chip arguments, the chip ID list and the
// blocks of a frame use. Every chip operation selects its chip (or all) on
// the board's chip multiplexer first. The sensor bias comes from the
// external bias module behind the board's bridge.
//
// Files: Tpx3DevQuad.cpp identity, settings, initialisation, parameters;
// Tpx3DevQuadChips.cpp chip configuration and readings; Tpx3DevQuadAcq.cpp
// acquisition.
#ifndef KYZ_TPX3DEVQUAD_H
#define KYZ_TPX3DEVQUAD_H

#include "runtime/AtomicPtr.h"
#include "devices/ATpx3Dev.h"
#include "FPDev.h"
#include "runtime/Buffer.h"
#include "tpx3/BiasModTpx3.h"
#include "tpx3/Tpx3AcqSteps.h"
#include "tpx3/Tpx3BlockEvents.h"
#include "tpx3/Tpx3CmdMgrQuad.h"
#include "tpx3/Tpx3PixelsKyz.h"

#include <array>
#include <atomic>
#include <string>

namespace HwKyz {

class Tpx3DevQuad : public ATpx3Dev {
public:
    static constexpr u32 MAX_CHIPS = 4;
    static constexpr size_t MATRIX_PIXELS = 65536;
    static constexpr size_t RAW_BYTES_PER_CHIP = 600000;
    static constexpr u32 ADC_CHANNELS = 16;
    static constexpr double TIMER_CLOCK = 4e7; // Hz of the shutter timer

    Tpx3DevQuad(const std::string& serial, const std::string& deviceID, const std::string& logDir,
                const std::string& iniPath, ITarvo* host);
    ~Tpx3DevQuad() override;

    // ---- rv::IHwDev ------------------------------------------------------------------
    int initDevice() override;
    int closeDevice() override;
    rv::IData* lastData() override;
    rv::IObject* privateInterface() override { return nullptr; }
    int deviceStatus() const override { return mDevStatus; }
    // The host's callback, followed on the dispatch thread by a block event
    // owed meanwhile (Tpx3BlockEvents).
    void setEventFunc(rv::HwEventFunc func, void* user) override;

    // ---- rv::IHwDevMpx ---------------------------------------------------------------
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    double lastAcqTime() const override;
    // Checks the values and does nothing more: single DACs go through setDac.
    int setDacs(const u16* values, size_t count, int chip) override;
    int analogValue(u32 chip, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* voltage, double* current) const override;
    u32 adcCount() const override { return ADC_CHANNELS; }
    double adcValue(u32 index) const override;
    int doSoftwareTrigger(u32 arg) override;
    bool isConfigurationInDeviceSupported() const override { return false; }
    bool hasConfigurationInDevice() const override { return false; }
    int loadConfigurationFromDevice(rv::ISettingsBin*) override { return rv::ERR_NOT_SUPPORTED; }
    int saveConfigurationToDevice(rv::ISettingsBin*) override { return rv::ERR_NOT_SUPPORTED; }
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return rv::ERR_NOT_SUPPORTED; }

    // ---- rv::IHwDevTpx3 --------------------------------------------------------------
    int readMatrix(u64* values, size_t count) override;
    int setPixelCfg(const u8* bytes, size_t size) override;
    int readPixelCfg(u8* bytes, size_t size) override;
    int setDac(u32 chip, u32 index, u16 value) override;
    int senseDac(u32 chip, u32 index) override;
    int setGeneralConfig(rv::_Tpx3GeneralConfig config) override;
    int setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr) override;
    double temperature() const override;
    double getShutterStartTime() const override;
    double getShutterEndTime() const override;

    // ---- base hooks ------------------------------------------------------------------
    void acqFunc() override;
    void onReadParam(rv::IParam* param) override;
    void onWriteParam(rv::IParam* param) override;
    void loadSettings(const char* path) override;
    void setDeviceStatus(int code, const char* text) override;

    // ---- For the library and tests ---------------------------------------------------
    std::string getDevSerNum() const;
    u32 channelMask() const { return mChanMask; }
    u32 chipChannelMask() const { return mChipChanMask; }
    u32 clockPhaseShift() const { return mClkPhaseShift; }
    u32 chipCount() const { return mChipCount; }
    bool isReady() const { return mConnected && !mNoChip; }
    bool isAcquiring() const { return mRun.acquiring(); }
    bool isDataDriven() const { return mDataDriven.load(); }
    const std::string& firmwarePath() const { return mFirmwarePath; }
    std::string debugLogPath() const { return mLog ? mLog->getLogFileName() : std::string(); }
    const std::string& biasFirmware() const { return mBiasFirmware; }
    const std::string& biasCalibDate() const { return mBiasCalibDate; }
    Tpx3CmdMgrQuad* commandManager() const { return mCmdMgr; }
    Tpx3PixelsKyz* pixels() const { return mPixels; }
    u32 chipToIndex(u32 p) const { return p < MAX_CHIPS ? mChipToIndex[p] : 0; }
    u32 indexToChip(u32 i) const { return i < MAX_CHIPS ? mIndexToChip[i] : 0; }
    double chipTemperature(u32 p) const { return p < MAX_CHIPS ? mChipTemps[p] : 0.0; }

    // Channel mask of the chips the power-good word reports present.
    unsigned int chanMaskFromPowerGood(unsigned int powerGood);
    // Sequential read-out packets into frame values of all chips (the
    // chip bits of byte 6 choose the block); nothing at or beyond count.
    void convDataToFrame(const u8* data, size_t size, u64* values, size_t count) const;
    void fillChipConvTables();

private:
    // Identity, initialisation, parameters.
    void logFunction(const char* title) const;
    int initBoard(); // initDevice's start-up, one at a time
    int readChipsInfo();
    void initBiasModule();
    void startTemperatureMeasurement();
    void createParameters();
    void releaseBoard();
    void releaseConnection(); // chips powered down, board released, device closed
    rv::IParam* param(const char* name) const;
    bool ready() const; // logs "Device not connected or no chip" when false
    // True, with HwAcqRun::BUSY_CODE and "Cannot <what>: an acquisition is
    // running" logged as the last error, while a data-driven stream runs (the
    // device lock held by the caller, so that no stream starts meanwhile).
    // Calls that need the chip ask this: the chip answers through the output
    // FIFO, between the hits of the stream. Board readings (ADC, bias) share
    // the command manager's lock with the reading thread instead, one whole
    // transaction at a time.
    bool refusedDuringStream(const char* what) const;
    void raiseEvent(u32 event, long arg, bool queued) { mRun.raise(event, arg, queued); }
    static void dispatchEvent(unsigned int event, long arg, void* user);

    // Chips.
    int switchActiveChip(int index);
    int getADC(u8 channel, u16* value, bool logIt) const;
    // Sends the stored general configuration to each chip with its own polarity.
    int sendGenCfgPerChip(const Tpx3GenCfg& cfg);

    // Acquisition.
    u32 getTrgSettings() const;
    // ofRun: the run's shutter, ended by its stop and held up by the
    // software trigger of the acquisition mode; else one of the start's own
    // (a dummy acquisition). A failure is logged, or given to failure when
    // one is passed.
    int openShutterForTime(double time, bool wait, u32 trigger, bool ofRun = true,
                           std::string* failure = nullptr);
    // The run body's first step: the settings and dummy acquisition a
    // measurement starts with, under the device lock
    void prepareRun();
    int readShutterTimes();
    int readMatrixFromDevice();
    void dataDrivenAcqFunc();

    // ---- Fields ------------------------------------------------------------------------
    Buffer<u8> mRawBuffer;
    Buffer<u64> mFrameBuffer;
    FPDev* mTransport = nullptr;
    AtomicPtr<Tpx3CmdMgrQuad> mCmdMgr; // looked at beside a close, which releases it
    Tpx3PixelsKyz* mPixels = nullptr;
    AtomicPtr<BiasModTpx3> mBiasMod; // looked at beside a close, which releases it
    std::string mFirmwarePath;
    std::string mFirmwareVersion;
    std::string mSerialText; // the FrontPanel serial that opens the board
    std::string mLastChipID;
    std::string mBiasFirmware;
    std::string mBiasCalibDate;
    u32 mTrgSettings = 0;
    u32 mRunTrgSettings = 0;   // the running acquisition's trigger settings (set at its start)
    Tpx3StartPlan mStartPlan;  // the running acquisition's board-side start (set at its start)
    bool mRunSwTrigger = false; // the running acquisition waits for the software trigger
    bool mChanMaskGiven = false;
    bool mChipChanMaskGiven = false;
    u32 mChanMask = 0x1F;
    u32 mChipChanMask = 3;
    u32 mClkPhaseShift = 4;
    u32 mShutterStartLow = 0;
    mutable std::array<double, MAX_CHIPS> mChipTemps{};
    double mBandGap = 0.0;
    double mTempDac = 0.0;
    std::atomic<bool> mDataDriven{false};
    std::atomic<bool> mStreamRun{false}; // the running acquisition is data-driven
    bool mExtClock = false;
    bool mMaster = false;
    u32 mChipToIndex[MAX_CHIPS] = {0, 0, 0, 0};
    u32 mIndexToChip[MAX_CHIPS] = {0, 0, 0, 0};
    u32 mSpeed = 2;
    std::array<u8, MAX_CHIPS> mChipPolarity{{1, 1, 1, 1}}; // per logical chip, as the chips hold it
    std::atomic<double> mLastAcqTimeQ{0.0};
    std::atomic<double> mAcqStartTime{0.0};
    double mReqAcqTime = 0.0;
    u32 mDrainedBlocks = 0;
    Tpx3BlockEvents mBlockEvents{mDispatcher};
};

} // namespace HwKyz

#endif // KYZ_TPX3DEVQUAD_H
