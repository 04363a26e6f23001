// BqxMpx3CmdMgr: command layer of the Brastel tiled Medipix3 detector: one
// FPGA board reading one or two rows of up to five Medipix3 chips, each chip
// on its own data channel (bit row x 8 + channel).
//
// Files: BqxMpx3CmdMgr.cpp registers, board, chips and readout;
// BqxMpx3CmdSpi.cpp the SPI devices behind periphery 5 (row and board
// flashes, row microcontrollers).
//
// Results: 0 or a non-negative value on success, a negative code on failure.
// Register and transfer calls take a log switch: 0 logs the access, 1 not.
// One recursive lock serialises every register, wire and pipe access and
// each row-microcontroller exchange as a whole.
#ifndef KYZ_BQXMPX3CMDMGR_H
#define KYZ_BQXMPX3CMDMGR_H

#include "FPDev.h"
#include "rv/IHwDev.h"
#include "codecs/OMR.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace HwKyz {

// Peripheries
enum : u8 { PERF_PIPEIN = 1, PERF_PIPEOUT = 2, PERF_MPX3 = 3, PERF_ACQ = 4, PERF_SPI = 5 };
const size_t PERIF_COUNT = 6;
const size_t PERIF_ADDR_COUNT = 14;

// Registers (periphery.register)
enum : u32 {
    PERF_PIPEIN_SIZE = 0,
    PERF_PIPEOUT_SENT = 0,
    PERF_PIPEOUT_INFIFO = 1,
    PERF_MPX3_SEL_ROW = 1,
    PERF_MPX3_READOUT_STATUS = 1,
    PERF_MPX3_SET_POWER = 2,
    PERF_MPX3_SET_PINS = 3,
    PERF_MPX3_SET_ACTIVE_CHANS = 4,
    PERF_MPX3_SET_OUTPUT_EN = 5,
    PERF_MPX3_SET_OMR_CNT0_L = 6,
    PERF_MPX3_SET_OMR_CNT0_H = 7,
    PERF_MPX3_SET_OMR_CNT1_L = 8,
    PERF_MPX3_SET_OMR_CNT1_H = 9,
    PERF_MPX3_START_READOUT = 10,
    PERF_MPX3_READOUT_STG = 11,
    PERF_ACQ_STATE = 0,
    PERF_ACQ_START = 1,
    PERF_ACQ_ABORT = 2,
    PERF_ACQ_CNTLOW = 3,
    PERF_ACQ_CNTHIGH = 4,
    PERF_ACQ_TRG = 5,
    PERF_SPI_STG = 0,
    PERF_SPI_READ = 0,
    PERF_SPI_SEND = 1,
    PERF_SPI_READ_MORE = 1,
    PERF_SPI_SET_MORE = 2,
};

enum : u32 { PINS_RESET = 1, PINS_TPSW = 2, PINS_MAT_CLR = 4, PINS_SYN_CLK = 8 };
enum : u32 {
    PERF_ACQ_START_READOUT = 1,
    PERF_ACQ_START_TRGSTART = 2,
    PERF_ACQ_START_TRGSTOP = 4,
    PERF_ACQ_START_CRW = 8,
};
enum : u8 {
    ACQ_STATE_IDLE = 0,
    ACQ_STATE_MEAS_START,
    ACQ_STATE_TRG_START,
    ACQ_STATE_MEAS,
    ACQ_STATE_TRG_STOP,
    ACQ_STATE_MEAS_FINISH,
    ACQ_STATE_PRE_READOUT,
    ACQ_STATE_START_READOUT,
    ACQ_STATE_READOUT,
};

const u32 ALL_CHANS_MASK = 0x1F1F;
const u32 WRIN_MUX = 0x00;
const u32 MUX_OUT_EN = 0x100;
const u32 WROUT_FIRMWARE = 0x20;
const u32 WROUT_TRG = 0x21;
const double SYS_FREQ = 100.81e6;
const size_t MAX_ROW_CHANS = 5;
const int ERR_CANNOT_CONNECT = -100;
const u32 BITS_FULL_MATRIX = 0xFFFFFFFF;
enum : u8 { READOUT_CNT_0 = 0, READOUT_CNT_1 = 1, READOUT_CNT_BOTH = 2 };
enum : u8 { READOUT_ROW_0 = 0, READOUT_ROW_1 = 1, READOUT_ROW_BOTH = 2 };
enum : u8 { NO_DERANDOMIZE = 0, DERANDOMIZE = 1 };
const u32 ADDCLOCKS = 50;
const u32 ADDCLOCKS_TWOCNT = 390;
const u32 ADDCLOCKS_FULLFRAME = 768;
const u32 ADC_DAC_OUT = 0;
const size_t MPX3_SENSE_DAC_COUNT = 32;
const size_t MPX3_DAC_STREAM_1CHIP_SIZE = 39;
const u32 MPX3_DAC_BANDGAP_IDX = 28;
const u32 MPX3_DAC_TEMP_IDX = 29;

// SPI chip selects
enum : u8 {
    SPI_CS_BIAS = 1,
    SPI_CS_FLASH_ROW1 = 2,
    SPI_CS_FLASH_ROW2 = 4,
    SPI_CS_CPU_ROW1 = 8,
    SPI_CS_CPU_ROW2 = 16,
    SPI_CS_KYZ_FLASH = 32,
};

// Row microcontrollers
enum : u8 { ROWCPU_CMD_NOCMD = 0, ROWCPU_CMD_CLEAR_THERM = 1, ROWCPU_CMD_SET_MODE = 4 };
enum : u8 {
    ROWCPU_MOD_CYCLE = 160,
    ROWCPU_MOD_STATIC = 161,
    ROWCPU_MOD_FW = 162,
    ROWCPU_MOD_WORKTIME = 164,
    ROWCPU_MOD_KNOWSEQ = 165,
};
const size_t ROW_CPU_VALUE_COUNT = 12;
const u8 ROWCPU_VAL_TEMP = 11;
const double ROWCPU_ADC_DELAY = 0.002;
// The two words a row microcontroller answers in its known-sequence mode.
const u16 ROWCPU_KNOWN_SEQ_1 = 0x5AA5;
const u16 ROWCPU_KNOWN_SEQ_2 = 0xC33C;
// Longest wait of a flash busy poll (seconds): an erase, a page program.
const double FLASH_ERASE_TIMEOUT = 3.0;
const double FLASH_PROGRAM_TIMEOUT = 0.5;
// The flash status poll gave up: the flash stayed busy.
const int ERR_FLASH_BUSY = -1030;

extern const char* const ROW_STR_CMDS[5];
extern const char* const ROW_STR_MODS[6];
extern const char* const ROW_STR_STATUS[8];
extern const char* const ROW_CPU_VALUE_NAMES[ROW_CPU_VALUE_COUNT];

class BqxMpx3CmdMgr {
public:
    BqxMpx3CmdMgr(FPDev* dev, FileLog* log);
    virtual ~BqxMpx3CmdMgr();

    BqxMpx3CmdMgr(const BqxMpx3CmdMgr&) = delete;
    BqxMpx3CmdMgr& operator=(const BqxMpx3CmdMgr&) = delete;

    // ---- registers, wires, pipes --------------------------------------------------
    int writeRegister(u8 perif, u32 reg, u32 value, int noLog = 0);
    // The value (0 to 0xFFFFFFFF), or -1.
    int64_t readRegister(u8 perif, u32 reg, int noLog = 0);
    int switchDataPerif(u8 perif, bool outputEnabled);
    // Both return length or a negative code.
    int sendData(const u8* data, size_t length, int noLog = 0);
    int receiveData(u8* data, size_t length, int noLog = 0, size_t dumpLimit = 0);
    int setOutputDataSize(size_t bytes);
    size_t inOutputFifo();
    size_t outputDataSent();
    std::string getFirmwareVersion();
    bool isTriggerMaster();

    // ---- board ------------------------------------------------------------------
    int setPowerOn(bool on);
    int resetDevicePower();
    int selectRow(u8 row);
    int enableOutput(bool on);
    int setActiveChans(int mask);
    int setActiveSingleChannel(int index);
    int setActiveAllChans();
    int resetMedipix();
    int setSyncClocks();
    int initMedipix();

    // ---- chip transfers (data periphery 3) ------------------------------------------
    int sendMpx3Data(const u8* data, size_t length);
    int sendMpx3DataAndReceive(const u8* tx, u8* rx, size_t length);

    // ---- operation-mode register --------------------------------------------------
    OMR& omr() { return mOmr; }
    int setOMR(const OMR& omr);
    int sendOMRMode(u8 mode);
    int sendOMR();
    int setReadoutOMRs();

    // ---- chips ------------------------------------------------------------------
    int detectChannelsAndReadChipIDs(u32 allowedChannels);
    static std::string getFuseText(const u8* fuses, int* wafer, int* position);
    std::vector<std::string> chipIDs() const;
    size_t chipCount() const;
    size_t activeChannelCount() const { return mChannelMasks.size(); }
    size_t rowCount() const { return mRowCount; }
    u32 activeRow() const { return mActiveRow; }
    u32 activeChannelMask() const;
    u8 readoutRowSel() const;
    // Channel bit (1 << (row x 8 + channel)) of detected chip i; 0 outside.
    u32 channelMask(size_t index) const { return index < mChannelMasks.size() ? mChannelMasks[index] : 0; }

    // ---- readout and timer ----------------------------------------------------------
    u32 getReadBitsSize(bool rowByRow, bool oneCounter) const;
    int startReadout(u8 counter, u8 rowSelection, bool derandomize);
    int setReadoutStg(u8 counter, u8 rowSelection, bool derandomize, bool rowByRow);
    int64_t readoutStatus();
    bool isReadoutFinished();
    // Ticks of the acquisition timer per second.
    static constexpr double TIMER_TICKS_PER_S = 1.0081e8;
    // The longest time the 48-bit timer holds (a frame's; a TDI row's in TDI).
    static constexpr double TIMER_MAX_S = 281474976710655.0 / TIMER_TICKS_PER_S;
    int setAcqTimer(double seconds);

    // ---- SPI flashes ------------------------------------------------------------------
    int flashReadWrite(u8 cs, const u8* tx, u8* rx, size_t length, size_t* done = nullptr);
    int flashInfo(u8 cs, u8 id[4]);
    bool isFlashConnected(u8 cs);
    int flashEraseSector(u8 cs, u32 address);
    int flashReadData(u8 cs, u32 address, u8* data, size_t length);
    int flashWritePage(u8 cs, u32 address, const u8* data, size_t length);
    int rowFlashInfo(u8 row, u8 id[4]) { return flashInfo(rowFlashCs(row), id); }
    bool isRowFlashConnected(u8 row);
    int rowFlashEraseSector(u8 row, u32 address) { return flashEraseSector(rowFlashCs(row), address); }
    int rowFlashReadData(u8 row, u32 address, u8* data, size_t length)
    {
        return flashReadData(rowFlashCs(row), address, data, length);
    }
    int rowFlashWritePage(u8 row, u32 address, const u8* data, size_t length)
    {
        return flashWritePage(rowFlashCs(row), address, data, length);
    }
    int kyzFlashInfo(u8 id[4]) { return flashInfo(SPI_CS_KYZ_FLASH, id); }
    bool isKyzFlashConnected();
    int kyzFlashEraseSector(u32 address) { return flashEraseSector(SPI_CS_KYZ_FLASH, address); }
    int kyzFlashReadData(u32 address, u8* data, size_t length)
    {
        return flashReadData(SPI_CS_KYZ_FLASH, address, data, length);
    }
    int kyzFlashWritePage(u32 address, const u8* data, size_t length)
    {
        return flashWritePage(SPI_CS_KYZ_FLASH, address, data, length);
    }

    // ---- row microcontrollers -----------------------------------------------------------
    int rowSpiReadWrite(u8 cs, const u8* tx, u8* rx, size_t length, size_t* done = nullptr);
    int rowCpuSendCommand(u8 row, u8 cmd, u16 par1, u16 par2);
    int rowCpuSendCommand(u8 row, u8 cmd, u8 par1Low, u8 par1High, u8 par2Low, u8 par2High);
    int rowCpuReadFrame(u8 row, u8* mode, u8* status, u8* p1Low, u8* p1High, u8* p2Low, u8* p2High);
    int rowCpuReadFrame(u8 row, u8* mode, u8* status, u16* par1, u16* par2);
    int rowCpuSetMode(u8 row, u8 mode, u8 argument);
    bool isRowCpuPresent(u8 row);
    std::string rowCpuFw(u8 row);
    int rowCpuReadValues(u8 row, short* values, size_t count);
    int rowCpuReadValue(u8 row, u8 index, short* value);
    int rowCpuTemperature(u8 row, double* celsius);
    int rowCpuReadWorkTime(u8 row, u16* first, u16* second);
    int rowCpuDacOut(u8 row, u8 chip, u16* value);
    int rowCpuStatus(u8 row);
    int rowCpuGetTempStatus(u8 row);
    int rowCpuClearTempPowerDisable();
    static const char* rowGetCmdStr(u8 cmd);
    static const char* rowGetModeStr(u8 mode);
    static std::string rowGetStatusStr(u8 status);

    // ---- logging --------------------------------------------------------------------
    std::string lastError() const;
    static const char* perifDesc(u8 perif);
    static const char* perifAddrDesc(u8 perif, u32 reg);
    // Untimed section title: "\n", title, "\n" and, unless short, 117 '-' and "\n".
    void logFunction(const char* title, bool isShort = false);
    // Formats, writes to the log with the code and level, keeps the text as the
    // last error unless the level is FATAL; returns code.
    int log(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    FileLog* fileLog() const { return mLog; }
    // Scales every wait of the command layer (1 by default); tests of a
    // simulated board, whose answers need no settling time, shorten them.
    static void setDelayScale(double scale);

private:
    static u8 rowFlashCs(u8 row) { return row ? SPI_CS_FLASH_ROW2 : SPI_CS_FLASH_ROW1; }
    static u8 rowCpuCs(u8 row) { return row ? SPI_CS_CPU_ROW2 : SPI_CS_CPU_ROW1; }
    // The pipe form of an SPI transaction of more than the register bytes.
    int spiPipeTransfer(u8 cs, u32 divider, const u8* tx, u8* rx, size_t length);
    // Polls the flash status until it is not busy, at most `timeout` seconds.
    int flashWaitReady(u8 cs, double timeout);
    static void pause(double seconds);
    // Selects a mode of a row microcontroller, waits, reads one reply.
    int rowCpuModeReply(u8 row, u8 mode, u8 argument, double wait, u16* par1, u16* par2);
    static double scaled(double seconds);

    mutable ThreadSyncObject mLock;
    FPDev* mDev;
    FileLog* mLog;
    OMR mOmr;
    mutable std::mutex mTextLock;
    std::string mLastError;
    std::vector<u32> mChannelMasks;
    std::vector<std::string> mChipIDs;
    std::string mFirmware;
    u32 mActiveChannelBits = 0;
    u32 mActiveRow = 0;
    size_t mRowCount = 0;
    bool mRowFound[2] = {false, false};
};

} // namespace HwKyz

#endif // KYZ_BQXMPX3CMDMGR_H
