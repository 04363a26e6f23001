// FPCmdMgr: the register layer every kyz FrontPanel command manager stands
// on: board registers (address = peripheral << 24 | register), the status
// and firmware wires, the data-peripheral selection (wire-in 0, +0x100 with
// the output enabled), the pipe-in transfer and the output FIFO counters of
// the PIPEOUT peripheral, the register lines of the command log and the
// last error text. The board managers (Medipix3, Timepix2, Timepix3) add
// their pins, chip packets and chip operations.
//
// One recursive lock (lock()) serialises the board traffic; the texts and
// the data-peripheral record have a lock of their own.
#ifndef KYZ_FPCMDMGR_H
#define KYZ_FPCMDMGR_H

#include "FPDev.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include "rv/rvtypes.h"

#include <cstdarg>
#include <mutex>
#include <string>

namespace HwKyz {

class FPCmdMgr {
public:
    // Names of a board peripheral and of one of its registers in the command log.
    using PerifNameFunc = const char* (*)(u8 perif);
    using RegNameFunc = const char* (*)(u8 perif, u32 reg);

    // Peripheral numbers of the pipes, the same on every board.
    static constexpr u8 PERIF_PIPEIN = 1, PERIF_PIPEOUT = 2;

    FPCmdMgr(FPDev* transport, FileLog* log, PerifNameFunc perifName, RegNameFunc regName);
    virtual ~FPCmdMgr();

    FPCmdMgr(const FPCmdMgr&) = delete;
    FPCmdMgr& operator=(const FPCmdMgr&) = delete;

    // ---- Registers and wires ------------------------------------------------------
    // The transport result, or -1 ("Cannot write register (rc = %d)").
    virtual int writeRegister(u8 perif, u32 reg, u32 value, bool logIt = true);
    // The 32-bit value, or -1 ("Could not receive register (rc = %d)").
    virtual i64 readRegister(u8 perif, u32 reg, bool logIt = true);
    // Selects the peripheral whose data the pipes carry: the transport's result.
    virtual int switchDataPerif(u8 perif, bool outputEnabled);
    // Board status word (wire-out 0x21) or the transport's negative code.
    virtual i64 readWireOut();
    // "Firmware v %01X.%01X (%02X.%02X.20%02X)" from wire-out 0x20; the
    // previous text when the word is not positive.
    std::string getFirmwareVersion();

    // ---- Pipes and the output FIFO ------------------------------------------------
    // Byte count to PIPEIN register 0, then the pipe-in write. length or a negative code.
    virtual int sendData(const u8* data, size_t length, bool logData = true);
    // PIPEOUT register 0 = bytes / 4.
    virtual int setOutputDataSize(size_t bytes);
    // Bytes waiting in the output FIFO (0 when the read fails).
    virtual size_t inOutputFifo();
    // Bytes sent since the output size was set (0 when the read fails).
    virtual size_t outputDataSent();

    // ---- Logging ------------------------------------------------------------------
    // Formats, writes to the command log (when attached), keeps the text as
    // the last error when level > FATAL; returns code.
    virtual int log(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    virtual void logRegister(u8 perif, u32 reg, u32 value, bool write);

    // ---- Accessors ----------------------------------------------------------------
    std::string lastError() const;
    std::string firmwareVersion() const;
    // Data peripheral last selected through switchDataPerif (-1 before the first).
    int dataPerif() const;
    bool dataPerifOutputEnabled() const;
    FPDev* transport() const { return mTransport; }
    FileLog* commandLog() const { return mLog; }
    ThreadSyncObject* lock() { return &mLock; }

protected:
    mutable ThreadSyncObject mLock;
    FPDev* mTransport;
    FileLog* mLog;
    const PerifNameFunc mPerifName;
    const RegNameFunc mRegName;
    std::string mFirmware;
    std::string mLastError;
    int mDataPerif = -1;
    bool mDataPerifOut = false;
    mutable std::mutex mTextLock; // guards the texts and the data-peripheral record
};

} // namespace HwKyz

#endif // KYZ_FPCMDMGR_H
