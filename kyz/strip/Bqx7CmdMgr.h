// Bqx7CmdMgr: the command layer of the seven-chip Timepix strip board.
// Turns every board operation into FrontPanel wire-ins, 32-bit register
// accesses and block-pipe transfers: the FPGA register map, the chip
// control pins, the data-periphery switch, pipe transfers (whole streams
// and one channel out of the interleaved chip output), SPI transactions and
// the framing of the board microcontroller's commands, data and replies.
// Every access is logged at debug level in fixed columns.
//
// The pipe-out stream of the chips is a sequence of 8-byte groups: byte 0
// carries no data, byte 1 + c the next byte of channel c.
//
// Takes no lock: the device (and the microcontroller manager under its own
// lock) serialise the calls.
#ifndef KYZ_STRIP_BQX7CMDMGR_H
#define KYZ_STRIP_BQX7CMDMGR_H

#include "FPDev.h"
#include "runtime/FileLog.h"
#include "strip/Bqx7TpxPins.h"

#include "rv/rvtypes.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace HwKyz {

extern const char* const LPERIFS[18];
extern const char* const LPERF_PIPEIN[20];
extern const char* const LPERF_PIPEOUT[20];
extern const char* const LPERF_SPI[20];
extern const char* const LPERF_TPX[20];
extern const char* const LPERF_ACQ[20];
extern const char* const LPERF_TEST[20];
extern const char* const* const LPERIFS_ADDR[18];

// Name of periphery p (entry 0 for p >= 18).
const char* perifStr(u32 p);
// Name of register r of periphery p, "???" when unknown.
const char* perifRegAddr(u32 p, u32 r);

class Bqx7CmdMgr {
public:
    // Peripheries and registers.
    enum : u8 { PERIF_PIPEIN = 1, PERIF_PIPEOUT = 2, PERIF_SPI = 3, PERIF_TPX = 4, PERIF_ACQ = 5, PERIF_TEST = 16 };
    enum : u32 { PIPEOUT_SIZE = 0, PIPEOUT_INFIFO = 1 };
    enum : u32 { SPI_STG = 0, SPI_SEND = 1, SPI_SENDLEN = 2, SPI_RECV = 3 };
    enum : u32 { TPX_PINS = 0, TPX_STG = 1, TPX_CHANS = 2, TPX_RDCNT = 3, TPX_READ = 4, TPX_DOUT = 5 };
    enum : u32 {
        ACQ_STATUS = 0,
        ACQ_START = 1,
        ACQ_STOP = 2,
        ACQ_STG = 3,
        ACQ_CNTLO = 4,
        ACQ_CNTHI = 5,
        ACQ_ACQCNT = 6,
        ACQ_DECCNT = 7,
        ACQ_DIR = 8,
        ACQ_TDIRESET = 9,
        ACQ_PSWAIT = 16,
        ACQ_PRECLK = 17,
        ACQ_TPXCLK = 18,
        ACQ_POSTCLK = 19
    };
    enum : u32 { TEST_PINS = 1, TEST_DATAIN = 2, TEST_CLKIN = 3, TEST_ENIN = 4, TEST_DATA = 5, TEST_CLOCK = 19 };
    static constexpr u8 CPU_CHIP_SELECT = 1;
    static constexpr size_t BLOCK = 1024;
    // Reply delays at or above this use the two-phase SPI form.
    static constexpr double MAX_FPGA_REPLY_DELAY = 0.00255;

    Bqx7CmdMgr(FPDev* transport, FileLog* log);
    virtual ~Bqx7CmdMgr();
    Bqx7CmdMgr(const Bqx7CmdMgr&) = delete;
    Bqx7CmdMgr& operator=(const Bqx7CmdMgr&) = delete;

    // ---- Registers and pipes -------------------------------------------------------
    int writeRegister(u8 periphery, u32 reg, u32 value);
    // The value, or -1 after "Could not receive register (rc = %d)".
    int64_t readRegister(u8 periphery, u32 reg);
    int switchDataPerif(u8 periphery, bool enable);
    // size, or the negative transport result.
    int64_t sendData(const u8* data, size_t size, bool logData = true);
    int64_t receiveData(u8* data, size_t size, size_t blockSize = BLOCK);
    // count x 8 interleaved bytes read; out[i] = byte 8i + channel + 1.
    int64_t receiveChannelData(int channel, u8* out, size_t count, size_t blockSize = BLOCK);
    int setOutputDataSize(size_t bytes);
    // Bytes waiting in the output FIFO, -4 when the read fails.
    int64_t inOutputFifo();
    int64_t outputDataSent();

    // ---- Pins -----------------------------------------------------------------------------
    int setTpxEnableIn(bool on);
    int setTpxReset(bool on);
    int setTpxPower(bool on);
    int setTpxM0M1(u8 m0, u8 m1);
    int setTpxModeSetDacs();
    int setTpxModeReadMatrix();
    int setTpxModeWriteMatrix();
    int setTpxModeMeasurement();
    const Bqx7TpxPins& pins() const { return mPins; }
    int enableSerialTpxOutput(bool on);
    int enableTesting(bool on);
    int sendSignals(u32 word);

    // ---- Test registers ----------------------------------------------------------------
    int setTestPins(u8 pattern);
    int setTestPins(const Bqx7TpxPins& pins);
    int setTestDataIns(u8 pattern);
    int setTestClockIns(u8 pattern);
    int setTestEnableIns(u8 pattern);
    int sendTestData();

    // ---- Misc --------------------------------------------------------------------------------
    std::string getFirmwareVersion();
    // Drains the output FIFO; 0 or the negative read (or level) result.
    int readRemainingData();
    int resetDevice();

    // ---- SPI and the board microcontroller ---------------------------------------------
    int sendSpiAndReceive(u8 chipSelect, u32 clockDivider, u8 flag16, u8 flag17, const u8* send, size_t sendSize,
                          u8* receive, size_t receiveSize, u8 replyDelay);
    int sendSpiDataAndReceive(u8 chipSelect, u32 clockDivider, u8 flag16, u8 flag17, const u8* command,
                              size_t commandSize, const u8* data, u8* receive, size_t dataSize, double pause,
                              bool logData);
    int sendCpuCommand(u32 clockDivider, u8 command, u8 sub, u32 value);
    int sendCpuOneTimeEventCommand(u32 clockDivider, u8 sub, u32 value);
    // 0, -1 transport, -2 no start byte, -3 frame larger than *size, -4 no end byte.
    int sendCpuCommandAndRecvData(u32 clockDivider, u8 command, u8 sub, u32 value, double delay, u8* status,
                                  u8* data, size_t* size, u16* word);
    int sendCpuCommandAndData(u32 clockDivider, u8 command, u8 sub, u32 value, double pause, const u8* data,
                              size_t n);
    int writeCpuFlash(u32 clockDivider, double pause, const u8* data, size_t size);
    int readCpuFlash(u32 clockDivider, double delay, u8* data, size_t size);

    // ---- Logging ---------------------------------------------------------------------------
    void logRegister(u8 periphery, u32 reg, u32 value, bool write);
    void logPins(const Bqx7TpxPins* pins);
    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    const char* lastError() const { return mLastError.c_str(); }
    FileLog* log() const { return mLog; }

private:
    int writePins();
    void logDbgLine(const std::string& text);
    static u32 spiStg(u32 clockDivider, u8 flag16, u8 flag17);

    FPDev* mDev;
    FileLog* mLog;
    std::string mFirmware;
    Bqx7TpxPins mPins;
    std::string mLastError;
};

} // namespace HwKyz

#endif // KYZ_STRIP_BQX7CMDMGR_H
