// The Brastel Timepix tile ("KJ2"): one FTDI interface behind which up to
// five modules sit, each a serial chain of Timepix (or Medipix2) chips that
// the interface board reaches through a module multiplexer. With
// "ReadParallel" all modules are read at once (their streams interleaved
// byte by byte), else module by module.
//
// Set-up, settings, pins, modules, chips and DACs are in Mpx2Dev.cpp; matrix
// transfer, timing and acquisition in Mpx2DevAcq.cpp; bias, ADC, board CPU
// values and status in Mpx2DevBias.cpp. What the tile shares with the row
// (commands, pins and power, firmware, flash, clocks, trigger, timer, one
// exposure, raw access) is in TpxDev.
//
// Locking: the device lock (mDevLock) covers whole host operations and each
// acquired frame, the command lock each command sequence; the device lock
// is always taken first. The acquisition thread holds the device lock only
// while it reads a frame, never while it waits for the host.
#ifndef BRASTEL_TILE_MPX2DEV_H
#define BRASTEL_TILE_MPX2DEV_H

#include "TpxDev.h"

#include <atomic>
#include <string>
#include <vector>

namespace HwBrastel {

extern const char* const LIB_VERSION;
extern const char* const FIRMWARE_ADVISED;

class Mpx2Dev : public TpxDev {
public:
    static constexpr int MODULES = 5;
    static constexpr double TICKS_PER_S = 5e7;
    // switchModule: every active module, all five, none.
    enum { MUX_ACTIVE = -1, MUX_ALL = -2, MUX_NONE = -3 };

    Mpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
            bool ladderMember);
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    int eraseMatrix() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int deviceStatus() const override;
    const char* deviceStatusText() const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int i1, int i2, int i3, int i4, u32 u5) override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    rv::IData* lastData() override;
    void acqFunc() override;
    void loadSettings(const char* path) override;

    // --- own (the ladder drives its member tiles through these) ---------------
    virtual int recoverDevice();
    virtual int startSingleAcquisition();
    // The ladder's run's stop, which the member's exposures and waits go by:
    // a member whose ladder was stopped before its exposure command begins
    // none (the ladder's stop reached this board while it was idle). Set
    // before the ladder's first run; the flag outlives the member.
    void setLadderStop(const std::atomic<bool>* stop) { mLadderStop = stop; }
    virtual int doSingleAcquisition();
    virtual int waitForAcqFinish(bool quick);
    virtual int getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond);
    virtual int readMatrixFromDevice();
    virtual int prepareAcquisition(double seconds);
    virtual int setInterfaceDac(char channel, double value);
    int getADC(u8 channel, u16* code, bool flag) override;
    virtual int setDACs(const u16* dacs, size_t count, char* answer, int i1, int i2, int i3, int i4, u32 u5,
                        double timeout, bool skipPrefill);

    int switchModule(int module);
    int detectModules();
    int getChipCount();
    int readChipInfo();
    void initCpu();
    void addMetaDataToFrame(rv::IData* frame) const;
    void readSenseValuesFromCpu();
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    int moduleCount() const { return mModuleCount; }
    int moduleState(int m) const { return mModuleState[m]; }
    int moduleChips(int m) const { return mModuleChips[m]; }
    bool readParallel() const { return mReadParallel; }
    bool biasInCpu() const { return mBiasInCpu; }
    const TpxPins& pins() const { return mPins; }

protected:
    bool ready() const { return mConnected && !mNoChip && mCmdMgr; }
    int notReady() const { return logError(1, "Device not connected or no chip"); }
    int refusal() const override { return ready() ? 0 : notReady(); }
    int initBoard() override;
    void drain(size_t chunks, double timeout);
    void initParameters();
    void initBackupStreams();
    int parallelChipsPerModule() const;
    bool equalModules() const;
    int readSerial();
    int readParallelStream();
    int waitEndPacket(double timeout, bool pause);
    static int cpuParamFunc(rv::IParam* param, bool isRead, long user);
    void onCpuParamRead();
    void onCpuParamWrite(rv::IParam* param);
    // Mode pins of the chain (no send), and a reset pulse of the chips.
    void setChainPins(u8 m0, u8 m1, u8 enin, u8 outen);
    void pulseReset(bool outenOffAfter);
    // A data block shifted into the selected chain with ENIN 0 and the given
    // OUTEN, then ENIN 1, OUTEN 0: the send's result.
    int shiftThroughChain(const u8* data, size_t len, u8 outen);
    // TPX 5 with the expected length - 10, then READOUT of the chips' bits.
    void sendReadout(size_t expected, size_t chips);

    std::string mSettingsPathGiven;
    bool mLadderMember;
    Buffer<u16> mPixelBackup;
    int mModuleCount = 0;
    int mModuleState[MODULES] = {-1, -1, -1, -1, -1};
    int mModuleChips[MODULES] = {0, 0, 0, 0, 0};
    std::atomic<bool> mBiasInCpu{false};
    int mBiasSetIndex = -1;
    mutable std::atomic<double> mTempDet{0.0};
    mutable double mLastSense = 0.0;
    bool mReadParallel = true;
};

} // namespace HwBrastel

#endif // BRASTEL_TILE_MPX2DEV_H
