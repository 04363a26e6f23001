// Tpx3CmdMgr: command manager of the Timepix3 FPGA boards (camera, DAQ
// boards; the four-chip board through a subclass). Every hardware operation
// of a Timepix3 device goes through it. Two layers:
//  - board: 32-bit registers of the FPGA peripherals, the data-peripheral
//    switch and the other wire-ins, the status and firmware wire-outs, the
//    two block pipes with their size and FIFO registers;
//  - chip: Timepix3 command packets and the 8-byte replies that come back
//    through the output FIFO, with EnableIn raised and lowered around each
//    exchange, and the matrix commands carrying data in both directions.
//
// Every board, pipe and chip operation holds the manager's recursive lock for
// its whole duration (the flash operations lock per access only; the log
// operations and accessors take none). The manager owns neither the
// transport nor the log: the device creates both and destroys them after it.
//
// Results: 0 (or a byte count) on success, a negative code otherwise; the
// text of the last message logged above FATAL is lastError() (debug lines
// included); lastFailure() is the last error-level message only.
#ifndef KYZ_TPX3CMDMGR_H
#define KYZ_TPX3CMDMGR_H

#include "FPCmdMgr.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"
#include "tpx3/Tpx3Config.h"
#include "tpx3/Tpx3Packet.h"
#include "tpx3/Tpx3Pins.h"

#include "rv/rvtypes.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace HwKyz {

// Board peripherals (register bank = peripheral << 24 | register).
enum Tpx3Perif : u8 {
    TPX3_PERIF_PIPEIN = 1,
    TPX3_PERIF_PIPEOUT = 2,
    TPX3_PERIF_SPI = 3,
    TPX3_PERIF_TPX3 = 4,
    TPX3_PERIF_ACQ = 5,
};

// Registers of the TPX3 peripheral.
enum Tpx3Reg : u32 {
    TPX3_REG_STATUS = 0,  // read: bit 0 overflow, bit 1 command finished, bits 8-15 its code
    TPX3_REG_PINS = 1,    // chip control pins (Tpx3Pins::value)
    TPX3_REG_CHANS = 2,   // output links, one bit per link
    TPX3_REG_KO = 3,
    TPX3_REG_OVRFLW = 4,  // write clears the overflow
    TPX3_REG_CLRFIFO = 5,
    TPX3_REG_TOATMR = 6,
    TPX3_REG_TRGTS = 7,   // time stamp on trigger
};

// Registers of the ACQ peripheral.
enum Tpx3AcqReg : u32 {
    TPX3_ACQ_STATUS = 0,
    TPX3_ACQ_CNTLO = 1,
    TPX3_ACQ_CNTHI = 2,
    TPX3_ACQ_START = 3,
    TPX3_ACQ_STOP = 4,
};

// Chip peripheries (high nibble of a command byte) and matrix commands.
enum Tpx3Periphery : u8 {
    TPX3_ANALOG = 0x00,
    TPX3_OUTPUT = 0x10,
    TPX3_PLL = 0x20,
    TPX3_GENCFG = 0x30,
    TPX3_TIMER = 0x40,
    TPX3_CONTROL = 0x70,
    TPX3_MTX_LOAD_CFG = 0x80,    // load the pixel configuration
    TPX3_MTX_READ_CFG = 0x90,    // pixel configuration read
    TPX3_MTX_SEQ_READOUT = 0xA0, // sequential matrix read-out
    TPX3_MTX_DATADRIVEN = 0xB0,  // data-driven read-out
    TPX3_MTX_LOAD_CTPR = 0xC0,   // load the test-pulse column register
    TPX3_MTX_READ_CTPR = 0xD0,   // read the test-pulse column register
    TPX3_MTX_RESET = 0xE0,       // matrix reset (sent as a short command packet)
};

// Packet headers of the chip's replies.
constexpr u8 TPX3_PKT_TIME_LOW = 0x44; // 'D', answer of TIMER RQ_LOW
constexpr u8 TPX3_PKT_ACK = 0x71;      // 'q', acknowledge
// A chip DAC as the SET_DAC command carries it: 5 bits of code (the device's
// index + 1, code 0 names none) and 9 bits of value.
constexpr u32 TPX3_DAC_LAST_INDEX = 30;
constexpr u16 TPX3_DAC_MAX_VALUE = 511;

// Result codes of this layer beyond the transport's.
enum Tpx3CmdResult : int {
    TPX3_ERR_OVERFLOW = -1000,   // chip data overflow during a matrix read-out
    TPX3_ERR_BUFFER = -1004,     // buffer missing or too small
    TPX3_ERR_ARG = -1005,        // invalid argument
    TPX3_ERR_FLASH = -1030,      // board flash failure
};

// Names used in the command log.
const char* tpx3PerifStr(u8 periphery);              // board peripheral, "???" when unknown
const char* tpx3PerifRegAddr(u8 periphery, u32 reg); // register of a board peripheral
std::string tpx3PacketName(u8 periphery, u8 command); // "PLL SET_CFG", "??? ???" ...

class Tpx3CmdMgr : public FPCmdMgr {
public:
    // Time a reply may take to reach the output FIFO.
    static constexpr double RECEIVE_TIMEOUT = 2.0;

    Tpx3CmdMgr(FPDev* transport, FileLog* log);
    virtual ~Tpx3CmdMgr();

    Tpx3CmdMgr(const Tpx3CmdMgr&) = delete;
    Tpx3CmdMgr& operator=(const Tpx3CmdMgr&) = delete;

    // ---- Board registers and wires ----------------------------------------------
    // The transport's register write result.
    virtual int writeRegister(u8 periphery, u32 reg, u32 value, bool logIt = true);
    virtual int setTriggerStg(u8 value); // wire-in 2
    virtual int setTriggerSel(u8 value); // wire-in 3
    int setClockSettings(u8 value);      // wire-in 1 (non-zero: internal clock)

    // ---- Pipes and the output FIFO ------------------------------------------------
    // Waits (up to 2 s) until the FIFO holds length bytes, then reads them.
    // length, or -1 on time-out, or the pipe's negative code.
    virtual int receiveData(u8* buffer, size_t length, bool logData = true);
    // One pipe-out read without waiting: length or the pipe's negative code.
    virtual i64 receiveDataRaw(u8* buffer, size_t length, bool logData = true);

    // ---- TPX3 peripheral -------------------------------------------------------------
    virtual int enableOutputChannels(u32 mask);
    virtual int enableKO(u32 mask);
    virtual int resetOverflow();
    virtual bool isOverflow();
    // STATUS has bit 1 set and bits 8-15 equal to code (already shifted by 8).
    virtual bool isCmdFinished(u32 code);
    virtual bool isExtClock();  // bit 0 of the board status word
    virtual bool isMasterDev(); // bit 0 of the board status word
    virtual int resetStatus();  // logged STATUS read: 0 or -1
    virtual i64 readTpx3Status(u32 reg);
    // Writes the pin register (does not store pins in the pin image).
    int setPins(Tpx3Pins pins);
    // Pin image enableIn = value, then setPins(pin image).
    int setEnableIn(u8 value);

    // ---- Chip packets -----------------------------------------------------------------
    // One 10-byte chip command packet; no reply read.
    int sendTpx3Packet(u32 header, u8 periphery, u8 command, u8 data1, u8 data2);
    // A chip command and its reply (16 bytes with `reply`, else the 8-byte
    // acknowledge); `wait` false sends without reading anything back.
    int sendTpx3CmdRecvPacket(u32 header, u8 periphery, u8 command, u8 data1, u8 data2, Tpx3Packet* reply,
                              bool wait);
    // 0x00, the bytes, 0x00 in one transfer; 0 or a negative code.
    int sendTpx3RawData(const u8* bytes, size_t length);
    // One matrix command frame (length + 10 bytes).
    int sendTpx3Data(u32 header, u8 periphery, const u8* data, size_t length);
    // A matrix command frame and its acknowledge.
    int sendTpx3PixCmdRecvAck(u32 header, u8 periphery, const u8* data, size_t length);
    // A matrix command frame and the data stream it produces, drained from
    // the FIFO while it arrives. *outSize: capacity of out on entry, bytes
    // received on return (required with out; out null = acknowledge only).
    // 0, -1000 when the output overflowed, -1004 when out is given without
    // outSize, or a negative code.
    virtual int sendTpx3PixCmdRecvData(u32 header, u8 periphery, const u8* data, size_t length, u8* out,
                                       size_t* outSize, double timeout);
    // Reads whatever waits in the output FIFO (discarded without buffer);
    // *size (when given) receives the count. The read's result.
    // bufferSize (when not 0) is the capacity of buffer; more waiting data is
    // read only up to it.
    int receiveTpx3RawData(u8* buffer, size_t* size, size_t bufferSize = 0);
    // 0 when the chip's output stream is aligned to packet boundaries, -1
    // after eight failed tries.
    int synchronizeStream(u32 channelMask);
    // Reads one 8-byte packet (waiting up to 2 s).
    int receiveTpx3Packet(Tpx3Packet* packet);
    // The acknowledge is accepted as it comes: 0.
    int checkAckPacket(Tpx3Packet& packet, u8 periphery);
    // Chips that answer each chip command (one on a single-chip board); an
    // awaited command reads this many replies, the first one's data is used.
    virtual size_t answeringChips() const { return 1; }

    // ---- Chip configuration -----------------------------------------------------------
    int setGenCfg(Tpx3GenCfg cfg); // stores cfg, then GENCFG SET (awaited)
    int readGenCfg(Tpx3GenCfg* cfg);
    int setOutputCfg(Tpx3OutputCfg cfg, bool wait);
    int readOutputCfg(Tpx3OutputCfg* cfg);
    int setPllCfg(Tpx3PllCfg cfg, bool wait);
    int readPllCfg(Tpx3PllCfg* cfg);
    int setPwrPulsingCfg(Tpx3PwrPulsing cfg);
    int readPwrPulsingCfg(Tpx3PwrPulsing* cfg);
    int senseDac(u8 dac);                  // routes DAC code dac to the DAC output
    int setExtDac(u8 dac);
    int setDac(u8 dac, u16 value);         // 5-bit code, 9-bit value
    int readDac(u8 dac, u16* value);
    int setTpPhasePeriod(u8 phase, u8 period);
    int setTpNumber(u16 count);
    int readTpCfg(u8* first, u8* second, u16* count);
    std::string readChipID(); // "E06-W1107" style; "" on failure
    int resetMatrix(bool wait);
    int resetTimer(bool wait);
    int setTimerT0Sync(bool wait);
    int setTimer(double seconds); // sum of the three command results
    int getTimer(double* seconds);
    int getShutterStartTime(double* seconds);
    int getShutterEndTime(double* seconds);
    int getShutterStartLowRawTime(u32* ticks);
    int getShutterEndLowRawTime(u32* ticks);
    // ctpr: 32 bytes, one bit per column (-1004 when null).
    int setCTPR(const u8* ctpr);
    // ctpr: 32 zeroed bytes that receive the register (-1004 when null).
    int readCTPR(u8* ctpr);
    int setDatadriven();
    int setPower(bool on);
    int resetTpx3Power();
    int resetTpx3();
    // Switches the output links to high speed (speed 0, 1, 2 = 80, 160,
    // 320 MHz). A phase shift above TPX3_MAX_PHASE_SHIFT is clamped to it.
    // Always 0.
    int setupHighSpeedOutput(u32 chanMask, u8 speed, u8 phaseShift);

    // ---- Configuration flash on the SPI peripheral -----------------------------------
    // Full-duplex SPI transfer with the configuration flash. Pipe transfers
    // (more than 4 bytes) select the SPI peripheral for the data path and
    // give the previous selection back afterwards. 0, or the first failed
    // register access or pipe read.
    int flashReadWrite(const u8* tx, u8* rx, size_t length, size_t* transferred);
    int kyzFlashInfo(u8* out); // 21 bytes of the identification answer
    bool isKyzFlashConnected();
    // 0, or -1030 when a transfer fails or the flash stays busy too long.
    int kyzFlashEraseSector(u32 address);
    // 0, or the code of the first chunk that failed (the read stops there);
    // the TPX3 peripheral carries data at the end.
    int kyzFlashReadData(u32 address, u8* data, size_t length);
    // length at most 256 (-1005 otherwise); 0, or -1030 when a transfer fails
    // or the flash stays busy too long.
    int kyzFlashWritePage(u32 address, const u8* data, size_t length);
    // Reads board ADC channel (0-15) over the SPI bus: 0 with the 12-bit value, or the failed read's code.
    int readBoardADC(u32 channel, u32* value);
    // Longest time the flash may stay busy after an erase or a page program
    // (default 10 s, well above a 64 KiB sector erase).
    void setFlashBusyTimeout(double seconds) { mFlashBusyTimeout = seconds; }

    // ---- Logging ------------------------------------------------------------------------
    // Formats the message, writes it to the command log (when attached),
    // makes it the last error when level > FATAL, returns code.
    virtual int log(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    int vlog(int code, LogLevel level, const char* format, va_list args);
    virtual void logWireIn(u32 wire, u32 value);
    virtual void logTpx3Packet(u32 header, u8 periphery, u8 command, u8 data1, u8 data2);
    virtual void logTpx3PacketData(u32 header, u8 periphery, u8 command, size_t length);
    virtual void logFunction(const char* title);
    // Console dumps (standard output).
    virtual void logPllConfig(Tpx3PllCfg cfg);
    virtual void logGenConfig(Tpx3GenCfg cfg);
    virtual void logPins(Tpx3Pins pins, size_t raw);

    // ---- Accessors ------------------------------------------------------------------------
    Tpx3Pins& pins() { return mPins; }
    Tpx3GenCfg& genCfg() { return mGenCfg; }
    Tpx3PllCfg& pllCfg() { return mPllCfg; }
    Tpx3OutputCfg& outputCfg() { return mOutputCfg; }
    const Tpx3PwrPulsing& pwrPulsingCfg() const { return mPwrPulsing; }
    // Text of the last message logged at error level since clearFailure ("" when none).
    std::string lastFailure() const;
    void clearFailure();

protected:
    // Stream alignment: the tries of synchronizeStream and the most bytes one
    // probe drains from the output FIFO.
    static constexpr int SYNC_TRIES = 8;
    static constexpr size_t SYNC_BUFFER = 65536 + 100;
    // One probe of the stream alignment: sends `requests` timer reads, drains
    // the output FIFO into buffer (up to its size; filled with 0xFF first),
    // logs the FIFO level and the first `expected` bytes at MSG, and is true
    // when exactly `expected` bytes (more than none) came and every 8-byte
    // packet of them starts on a packet boundary.
    bool streamAligned(std::vector<u8>& buffer, int requests, size_t expected);
    // Logs a read-out whose last read would not fit the output buffer
    // (capacity bytes, needed = received plus waiting).
    virtual void logBufferSmallAtEnd(int rc, size_t capacity, size_t needed);
    // Matrix read-out hooks: the status clear before the command, and the
    // status poll while the stream arrives (overflow seen, stream ended);
    // negative when the board does not answer.
    virtual void readoutStart();
    virtual int readoutStatus(bool* overflow, bool* ended);
    // Reads a configuration register of the chip periphery; its reply
    // carries the 16-bit word in payload bytes 3 and 4.
    template <class Cfg>
    int readConfigWord(Cfg* cfg, u8 periphery, const char* title)
    {
        ThreadLock lock(&mLock);
        logFunction(title);
        Tpx3Packet reply;
        int rc = sendTpx3CmdRecvPacket(0, periphery, 1, 0, 0, &reply, true);
        if (rc == 0 && cfg)
            *cfg = Cfg::fromBytes(reply.perifdata()[3], reply.perifdata()[4]);
        return rc;
    }
    // A matrix command frame sent between EnableIn high and low.
    int sendTpx3DataEnabled(u32 header, u8 periphery, const u8* data, size_t length);
    // Transport's last error text (empty without transport).
    std::string transportError() const;
    // Polls the flash status register until the write-in-progress bit clears.
    int kyzFlashWaitReady();

    Tpx3Pins mPins;
    Tpx3GenCfg mGenCfg;
    Tpx3OutputCfg mOutputCfg;
    Tpx3PllCfg mPllCfg;
    Tpx3PwrPulsing mPwrPulsing;
    std::string mLastFailure;
    double mFlashBusyTimeout = 10.0;
};

} // namespace HwKyz

#endif // KYZ_TPX3CMDMGR_H
