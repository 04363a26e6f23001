// The link of the Tandrel Timepix3 and Timepix2 cameras: 5-byte FPGA
// register packets over FTDI, bulk data blocks announced by such a packet, a
// multiplexer that routes the blocks to the pixel chip or to the board CPU,
// the pin register, and the board CPU's ASCII command channel with the
// services built on it (ADCs, supplies, temperatures, bias, external flash,
// calibration block).
//
// One implementation for both cameras' command managers; the variant names
// what differs (peripheral 1's names, the CPU temperature on failure, the
// calibration keys). Every CPU transaction and every multi-step service runs
// under the manager's recursive lock, so that transactions of two threads
// never interleave; the single register primitives need no lock of their own.
#ifndef TANDREL_FPGALINK_H
#define TANDREL_FPGALINK_H

#include "rv/rvtypes.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

class FtdiDev;

namespace HwTandrel {

const int CMD_ERROR_TIMEOUT = -100;          // fewer bytes than asked arrived
const int CMD_ERROR_INVALID_ARGUMENT = -101;
const double CMD_DEFAULT_TIMEOUT = 1.0;

enum LinkPerif : u8 { PERF_TOP = 0, PERF_CHIP = 1, PERF_CPU = 2, PERF_BIAS = 3 };
enum LinkReg : u8 {
    PERF_TOP_MUX = 0,
    PERF_TOP_FW_LOW = 1,
    PERF_TOP_FW_HIGH = 2,
    PERF_CHIP_PINS = 1,
    PERF_CHIP_TIMER1 = 5,
    PERF_CHIP_TIMER2 = 6,
    PERF_CHIP_ACQ_START = 7,
    PERF_CHIP_ACQ_ABORT = 8,
    PERF_CHIP_ACQ_STATUS = 9,
    PERF_CHIP_DEV_STATUS = 10,
    PERF_CHIP_TRG_INFO = 11,
    PERF_CPU_STG = 1,
    PERF_BIAS_STG = 1
};
enum LinkMux : u8 { MUX_CHIP = 0, MUX_CPU = 1 };

// Selectors of the supply readings.
enum CurrentRead { CURRENT_I = 0, CURRENT_C = 1 };
enum VoltageRead { VOLTAGE_I = 0, VOLTAGE_C = 1, VOLTAGE_CC = 2 };

class FpgaLink {
public:
    enum Variant { TPX3, TPX2 };
    static constexpr size_t REG_NAMES = 20;
    // Value the board CPU's authenticity answer is compared with unless the
    // device sets another one.
    static constexpr u32 DEFAULT_CPU_FIRMWARE_KEY = 0x5A3C96E1;
    // Longest command list accepted from the board CPU.
    static constexpr u32 MAX_CMD_LIST = 65536;
    static constexpr size_t PARAM_BLOCK = 500;

    FpgaLink(Variant variant, FtdiDev* dev, FileLog* log);
    virtual ~FpgaLink();
    FpgaLink(const FpgaLink&) = delete;
    FpgaLink& operator=(const FpgaLink&) = delete;

    std::string lastError() const;
    ThreadSyncObject& syncObject() { return mSync; }

    // --- register link ---
    // While a run is marked, a send the board does not take within the
    // send time-out marks the link stalled: every later send of the run
    // fails at once (the FTDI error kept), so that the run's stop or end is
    // not held up by one time-out per command. endRun clears both.
    void beginRun();
    void endRun();
    bool stalled() const { return mStalled.load(); }
    int sendPacket(u8 b1, u8 b2, u8 b3);
    int writeRegister(u8 perif, u16 addr, u16 value, bool logIt);
    // The 16-bit value, or a negative code (-100 when the answer was short).
    int readRegister(u8 perif, u16 addr, bool logIt, double timeout = CMD_DEFAULT_TIMEOUT);
    int sendData(const u8* data, size_t length, bool logIt);
    // 0 when `length` bytes arrived, -100 when fewer, or a transport code.
    int receiveData(u8* buffer, size_t length, size_t* received, bool logIt, double timeout);
    int switchDataPerif(u8 target, bool logIt);
    int readIsMaster();
    std::string getFirmwareVersion();

    // Register-log names.
    const char* perifStr(u8 perif) const;
    const char* perifRegAddr(u8 perif, u8 addr) const;

    // --- board-CPU channel ---
    int setCpuStg(u8 value, bool enable);
    int sendCpuData(const u8* data, size_t length, bool release);
    int receiveCpuData(u8* buffer, size_t length, double timeout);
    int sendCpuDataAndReceive(const u8* command, size_t commandLength, u8* answer, size_t answerLength,
                              double timeout);
    std::string getCpuFirmwareVersion();
    void setCpuFirmwareKey(u32 key) { mKey = key; }
    int checkCpuFirmwareKey();
    int getSupportedCpuCmds();
    bool isCpuCallSupported(const std::string& name) const;
    const std::string& supportedCpuCmds() const { return mCpuCmds; }
    int startMainFirmware();

    // --- board-CPU services ---
    // debugLines false keeps the transfers out of the debug log.
    int getADC(u8 channel, u16* value, bool unused, int samples, bool debugLines);
    int readAllToClear(size_t bufferSize, size_t maxBytes, double readTimeout, double totalTimeout);
    double getCurrent(CurrentRead sel);
    double getPowerSupplyVoltage(VoltageRead sel);
    double getCpuTemperature();
    int readMotorHours();

    bool isExtFlashConnected();
    int extFlashReadData(u8* data, size_t length);
    int extFlashWriteData(const u8* data, size_t length);
    int extFlashWritePage(const u8* data, size_t length, size_t address);
    int unlockExtFlash();
    int extFlashStatus();
    int eraseExtFlashBlock(u32 block);

    int setBiasDacVoltage(double volts);
    int setBiasVoltage(double volts);
    double biasVoltageSense();
    double biasCurrentSense();

    int readFlashParameters();
    void printFlashParameters();
    const std::map<std::string, std::string>& flashParameters() const { return mParams; }
    double biasMin() const { return mBiasMin; }
    double biasMax() const { return mBiasMax; }
    bool biasPositive() const { return mBiasPositive; }
    int resDivider() const { return mResDiv; }
    u16 getToaVersion() const { return mToaVersion; }

    // --- messages ---
    int log(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    void logFunction(const char* title);
    void logRegister(const char* dir, u8 perif, u16 addr, u16 value);

protected:
    // Writes the pin word to register (1, 1) after the line "PINS  [...]".
    int writePinWord(u16 word, const std::string& line);
    // A CPU transaction whose bytes may be kept out of the log.
    int cpuTransaction(const u8* command, size_t commandLength, u8* answer, size_t answerLength, double timeout,
                       bool dump);
    // Lowers the log to MSG while it lives, when asked.
    struct QuietLog {
        QuietLog(FileLog* log, bool quiet);
        ~QuietLog();
        FileLog* log;
        int level = -1;
    };
    bool noChip() const { return mNoChip; }
    void setNoChipFlag(bool on) { mNoChip = on; }

    mutable ThreadSyncObject mSync;
    FtdiDev* mDev;
    FileLog* mLog;
    Variant mVariant;

private:
    // a send to the board; the link is marked stalled when it times out
    // during a run
    int send(const char* data, size_t length);

    std::string mLastError;
    mutable ThreadSyncObject mErrSync;
    std::atomic<bool> mInRun{false};
    std::atomic<bool> mStalled{false};
    std::string mCpuCmds;
    u32 mKey = DEFAULT_CPU_FIRMWARE_KEY;
    bool mNoChip = false;

    std::map<std::string, std::string> mParams;
    double mBiasMin = 0, mBiasMax = 0;
    double mBiasSetA = 0.004, mBiasSetB = 0.012;
    double mBiasVoltA = 0, mBiasVoltB = 0;
    double mBiasCurrA = 0, mBiasCurrB = 0, mBiasCurrC = 0, mBiasCurrD = 0;
    bool mBiasPositive = true;
    int mResDiv = 0;
    u16 mToaVersion = 0;
};

} // namespace HwTandrel

#endif // TANDREL_FPGALINK_H
