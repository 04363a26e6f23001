// Tpx2Dev: the Tandrel Timepix2 camera, one Timepix2 chip behind an FTDI
// chip, an FPGA and a board CPU (supplies, temperature, bias, flash).
// Start-up (board CPU and its key, flash parameters, chip power, reset,
// clocks and ID), host parameters, the host configuration kept in the flash,
// frame acquisition shutter by shutter, matrix read and write, pixel
// configuration, the operation-mode register, DACs and the two clocks.
//
// Locking: host operations take the device lock (mDevLock), then each
// command takes the command manager's lock. The acquisition thread holds no
// device lock; each of its status reads takes the manager's lock.
#ifndef TANDREL_TPX2DEV_H
#define TANDREL_TPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "tpx2/Tpx2CmdMgr.h"

#include "CpuValues.h"
#include "devices/ATpx2Dev.h"
#include "runtime/Buffer.h"

#include <array>
#include <atomic>
#include <string>

class FtdiDev;

namespace HwTandrel {

class Tpx2Dev : public ATpx2Dev {
public:
    static constexpr double ADC_VOLTS_PER_CODE = 2.048 / 4096.0;
    static constexpr size_t PIXELS = 65536;

    Tpx2Dev(std::string name, std::string logDir, std::string iniPath, ITarvo* host);
    ~Tpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevTpx2 -----------------------------
    int initDevice() override;
    int closeDevice() override;
    rv::IObject* privateInterface() override { return nullptr; }
    int resetMedipix() override;
    int eraseMatrix() override;
    int analogValue(u32 index, double* value) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amperes) const override;
    int setPolarity(int index, bool positive) override;
    u32 adcCount() const override { return 4; }
    double adcValue(u32 index) const override;
    bool isConfigurationInDeviceSupported() const override { return true; }
    bool hasConfigurationInDevice() const override;
    int loadConfigurationFromDevice(rv::ISettingsBin* blob) override;
    int saveConfigurationToDevice(rv::ISettingsBin* blob) override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    // The DACs of one chip (-1: every chip); a chip the camera lacks is
    // refused, not skipped.
    int setDacs(const u16* values, size_t count, int chip) override;
    int setDac(u32 chip, u32 index, u16 value) override;
    int senseDac(u32 chip, u32 index) override;
    int readMatrix(u32* frame, size_t words, bool decode) override;
    int writeMatrix(const u32* frame, size_t words) override;
    int setPixelCfg(const u8* cfg, size_t size) override;
    int readPixelCfg(u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double period, bool digital) override;
    int setTotClock(double* megahertz) override;
    int setToaDivider(u32 divider) override;
    int setConfig(rv::_Tpx2Config config) override;
    int setDigProbeSel(u8 a, u8 b) override;
    int setColHitThl(u32 value) override;
    int setMaskZCS(u8* mask) override;
    int setPreampOutSel(u8* sel) override;
    int burnChipID(const char* id) override;
    int resetDevice() override;
    void loadSettings(const char* path) override;

    // --- own --------------------------------------------------------------
    virtual int getADC(u8 channel, u16* code, bool flag) const;
    int clearBuffers();
    int readChipInfo();
    void setDeviceStatus(int status, const char* text);
    bool isTemperatureError() const { return false; }
    void reportTemperatureError();
    bool isCpuCallSupported(double version) const { return version <= mCpuFwVersion; }
    CpuValues::List getCPUValues() const;
    std::string dumpCPUValuesToString() const { return CpuValues::dump(getCPUValues()); }
    std::string getDevSerNum() const;
    static double getFirmwareVer(const std::string& text);
    // The host word of a pixel for an operation mode, from its four counters.
    static u32 packWord(u8 opm, u16 c0, u16 c1, u16 c2, u16 c3);
    // Which counters an operation mode needs (bit n: counter n).
    static unsigned countersOf(u8 opm);
    // Change callback of the host parameters; user is the device.
    static int paramReadSetFunc(rv::IParam* param, bool read, long user);
    void onReadParam(rv::IParam* param);
    void onWriteParam(rv::IParam* param);

    Tpx2CmdMgr* cmdMgr() const { return mCmdMgr; }
    const std::string& fpgaFirmware() const { return mFpgaFw; }
    const std::string& cpuFirmware() const { return mCpuFw; }
    double cpuFirmwareVersion() const { return mCpuFwVersion; }
    double fpgaFirmwareVersion() const { return mFpgaFwVersion; }
    double totClock() const { return mTotClock; }
    u32 toaDivider() const { return mToaDivider; }
    bool isMaster() const { return mIsMaster; }
    bool acquiring() const { return mRun.acquiring(); }
    std::string chipID() const { return mChipIDs.empty() ? std::string() : mChipIDs[0]; }

protected:
    void acqFunc() override;

private:
    // the camera took none of the link's last write (its send timed out)
    bool writesRefused() const;
    // 0 when DAC index takes value in its bits; else the refusal (-1005, logged).
    int refuseDacValue(u32 index, u16 value);
    int initBoard(); // initDevice's own part: opens the board
    // Switches the camera off and lets go of its transport, the command
    // manager and the base's resources (closeDevice's release, once).
    void releaseDevice();
    // Connected with a chip; the manager itself is checked under the device
    // lock, under which a close releases it.
    bool ready() const { return mConnected && !mNoChip; }
    void createParameters();
    void logFunction(const char* title) const;
    void logPlain(LogLevel level, const std::string& text) const;
    // An event of the series: after a close only its end event goes out.
    void raiseRunEvent(int event, long value) { mRun.raise(static_cast<unsigned>(event), value); }

    FtdiDev* mDev = nullptr;
    AtomicPtr<Tpx2CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    std::string mFpgaFw;
    std::string mCpuFw;
    double mCpuFwVersion = 0.0;
    double mFpgaFwVersion = 0.0;
    std::array<Buffer<u16>, 4> mCounters;
    bool mIsMaster = true;
    mutable double mBiasSenseVoltage = 0.0;
    mutable double mBiasSenseCurrent = 0.0;
    double mMaxChipTemp = 55.0;
    double mTotClock = 50.0;
    u32 mToaDivider = 0;
    double mCpuTemperature = 0.0;
    u32 mMotorHours = 0;
};

} // namespace HwTandrel

#endif // TANDREL_TPX2DEV_H
