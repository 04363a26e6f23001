/*
 * Adds locking, logging and error texts to the register, wire and pipe calls of an FPDev
 * transport. mLock is held across each transport operation, while mTextLock guards the remembered
 * texts and the data peripheral state, so the getters need not wait for a running transfer. Where
 * both are needed, mLock is taken first. Without a transport the operations fail with a
 * not-connected result or an empty count instead of calling it.
 */
#include "FPCmdMgr.h"

#include "FPCmdLog.h"

#include "devices/AHwDevBase.h"
#include "rv/IHwDev.h"

#include <climits>

namespace HwKyz {

// The transport and the log may be null, as their uses are tested. The two name functions are
// called untested and must be callable.
FPCmdMgr::FPCmdMgr(FPDev* transport, FileLog* log, PerifNameFunc perifName, RegNameFunc regName)
    : mTransport(transport), mLog(log), mPerifName(perifName), mRegName(regName)
{
}

FPCmdMgr::~FPCmdMgr() {}

// Returns a copy made under the lock, so a message stored by another thread meanwhile cannot
// disturb it.
std::string FPCmdMgr::lastError() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mLastError;
}

std::string FPCmdMgr::firmwareVersion() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mFirmware;
}

int FPCmdMgr::dataPerif() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mDataPerif;
}

bool FPCmdMgr::dataPerifOutputEnabled() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mDataPerifOut;
}

// ---- Logging -------------------------------------------------------------------------------

int FPCmdMgr::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = devbase::formatMessage(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    if (level > FATAL) {
        std::lock_guard<std::mutex> g(mTextLock);
        mLastError = text;
    }
    return code;
}

void FPCmdMgr::logRegister(u8 perif, u32 reg, u32 value, bool write)
{
    logFpRegister(mLog, perif, reg, value, write, mPerifName(perif), mRegName(perif, reg));
}

// ---- Registers and wires -------------------------------------------------------------------

int FPCmdMgr::writeRegister(u8 perif, u32 reg, u32 value, bool logIt)
{
    ThreadLock lock(&mLock);
    // Logged before the access, so a failed attempt shows too. readRegister can log only
    // afterwards, when the value is known.
    if (logIt)
        logRegister(perif, reg, value, true);
    int rc = mTransport ? mTransport->writeRegister(fpRegAddr(perif, reg), value) : int(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(-1, ERR, "Cannot write register (rc = %d)", rc);
    return rc;
}

// The 64-bit result keeps a full 32-bit value apart from an error: 0xFFFFFFFF stays positive. Any
// transport error becomes -1, with its code only in the log text.
i64 FPCmdMgr::readRegister(u8 perif, u32 reg, bool logIt)
{
    ThreadLock lock(&mLock);
    i64 rc = mTransport ? mTransport->readRegister(fpRegAddr(perif, reg)) : i64(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(-1, ERR, "Could not receive register (rc = %d)", static_cast<int>(rc));
    if (logIt)
        logRegister(perif, reg, static_cast<u32>(rc), false);
    return rc;
}

int FPCmdMgr::switchDataPerif(u8 perif, bool outputEnabled)
{
    ThreadLock lock(&mLock);
    const char* en = outputEnabled ? "OUT_EN" : "OUT_DIS";
    if (mLog)
        mLog->log(DBG, "PERF  [%02X|%s]  (%s|%s)", unsigned(perif), en, mPerifName(perif), en);
    // The low eight bits select the peripheral and bit 8 enables its output: 0x12 with output on
    // gives 0x112.
    int rc = mTransport ? mTransport->setWireIn(FPDev::WIRE_DATA_PERIF, perif | (outputEnabled ? 0x100u : 0u), true)
                        : int(FPDev::ERR_NOT_CONNECTED);
    std::lock_guard<std::mutex> g(mTextLock);
    // After a failed switch -1 marks the selection as unknown.
    mDataPerif = rc < 0 ? -1 : perif;
    mDataPerifOut = outputEnabled;
    return rc;
}

i64 FPCmdMgr::readWireOut()
{
    ThreadLock lock(&mLock);
    return mTransport ? mTransport->getWireOut(FPDev::WIRE_STATUS, true) : i64(FPDev::ERR_NOT_CONNECTED);
}

std::string FPCmdMgr::getFirmwareVersion()
{
    ThreadLock lock(&mLock);
    i64 w = mTransport ? mTransport->getWireOut(FPDev::WIRE_FIRMWARE, true) : i64(FPDev::ERR_NOT_CONNECTED);
    std::string text;
    {
        std::lock_guard<std::mutex> g(mTextLock);
        // A word that is not positive leaves mFirmware unchanged, so the result is then the last
        // text obtained. The inner scope releases mTextLock before the log call.
        fpFirmwareText(w, &mFirmware);
        text = mFirmware;
    }
    log(0, DBG, "FIRM  [%s]", text.c_str());
    return text;
}

// ---- Pipes and the output FIFO -------------------------------------------------------------

int FPCmdMgr::sendData(const u8* data, size_t length, bool logData)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(rv::ERR_BUFFER, ERR, "Cannot send data (no buffer)");
    // Keeps the length plus one block within int, so the cast in the final return cannot overflow.
    if (length > static_cast<size_t>(INT_MAX) - FPDev::BLOCK_SIZE)
        return log(FPDev::ERR_INVALID_ARG, ERR, "Cannot send data (size %zu too large)", length);
    if (!mTransport)
        return log(FPDev::ERR_NOT_CONNECTED, ERR, "Cannot send data (rc = %d)", int(FPDev::ERR_NOT_CONNECTED));
    // The length is announced ahead of the data, in bytes; the output side counts in four-byte
    // words.
    mTransport->writeRegister(fpRegAddr(PERIF_PIPEIN, 0), static_cast<u32>(length));
    int rc = mTransport->writePipe(FPDev::PIPE_IN, data, length, FPDev::BLOCK_SIZE);
    // Unlike the register calls, this passes on the transport's own code.
    if (rc < 0) {
        log(-1, ERR, "Cannot send data (rc = %d)", rc);
        return rc;
    }
    if (rc > 0 && logData)
        logFpPipe(mLog, data, length, true);
    return static_cast<int>(length);
}

// Rounds down to whole words: 10 bytes are set as 2.
int FPCmdMgr::setOutputDataSize(size_t bytes)
{
    return writeRegister(PERIF_PIPEOUT, 0, static_cast<u32>(bytes / 4), false);
}

// Converts words to bytes, so 3 gives 12. A failed read gives 0, the same as an empty FIFO.
size_t FPCmdMgr::inOutputFifo()
{
    i64 v = readRegister(PERIF_PIPEOUT, 1, false);
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

// Reads the register that setOutputDataSize writes, again in words, with 0 for a failed read.
size_t FPCmdMgr::outputDataSent()
{
    i64 v = readRegister(PERIF_PIPEOUT, 0, false);
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

} // namespace HwKyz
