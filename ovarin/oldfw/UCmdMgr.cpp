/*
 * Exchanges six-byte command frames, and the data blocks that may go with them, with a board over
 * an FtdiDev. sendCmd runs a full exchange: command out, acknowledgement in, data out and then in,
 * and a second acknowledgement if there was data. Incoming frames pass through receiveFrame, which
 * checks them, while waitForFrame repeats it until the wanted command code turns up. mSync is held
 * for a whole exchange and taken again inside it, so it has to allow nested locking by one thread.
 * The plain data methods take no lock themselves.
 */
#include "oldfw/UCmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/Deadline.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace HwOvarin {

namespace {
constexpr const char* UCMD_MGR_U = "Unknown";
}

// clang-format off
const char* const MPX2CMDTABLE[MPX2CMDTABLE_SIZE] = {
    /* 0x00 */ "Test", "Init", "Mpx Status", "TimerH", "TimerL", "ExtDac", "Meas Status", "Bias",
    /* 0x08 */ "TpxClock ", "Signal Delay", UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x10 */ "BSP Threshold", "BSP Period", "BSP Read", "Chip Count", "Meas Stg", UCMD_MGR_U, "CounterH", "CounterL",
    /* 0x18 */ UCMD_MGR_U, UCMD_MGR_U, "Trigger Delay", UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x20 */ "Read Matrix", "Write Matrix", "MEAS START", "MEAS BREAK", "Write FSR", UCMD_MGR_U, "Reset Medipix", "Erase Matrix",
    /* 0x28 */ "TP Start", "TP Break", UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x30 */ "Dummy Mode", "TP Period", "TP Status", UCMD_MGR_U, UCMD_MGR_U, "Sys Freq", "Meas Freq", UCMD_MGR_U,
    /* 0x38 */ UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x40 */ "Read AD", "Mpx Power", UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x48 */ UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U, UCMD_MGR_U,
    /* 0x50 */ UCMD_MGR_U, "TP Count",
};
// clang-format on

const u8 ZEROPARS[3] = {0, 0, 0};
const u8 UCmdMgr::ZEROPARS[3] = {0, 0, 0};

// The last byte is the XOR of the command and its parameters, without the 0x55: command 20 with 01
// 00 02 goes out as 55 20 01 00 02 23.
void UCmdMgr::makeFrame(u8 frame[FRAME_SIZE], u8 cmd, const u8 pars[3])
{
    frame[0] = 0x55;
    frame[1] = cmd;
    frame[2] = pars[0];
    frame[3] = pars[1];
    frame[4] = pars[2];
    frame[5] = static_cast<u8>(cmd ^ pars[0] ^ pars[1] ^ pars[2]);
}

bool UCmdMgr::isValidFrame(const u8 f[FRAME_SIZE])
{
    return f[0] == 0x55 && f[5] == static_cast<u8>(f[1] ^ f[2] ^ f[3] ^ f[4]);
}

UCmdMgr::UCmdMgr(FtdiDev* dev, FileLog* log, const char* const* cmdNames)
    : mDev(dev), mLog(log), mCmdNames(cmdNames ? cmdNames : MPX2CMDTABLE)
{
}

UCmdMgr::~UCmdMgr() = default;

// The limit is the built-in table's size even when the constructor was given another table, so
// that one needs at least MPX2CMDTABLE_SIZE entries.
const char* UCmdMgr::cmdName(u8 cmd) const { return cmd < MPX2CMDTABLE_SIZE ? mCmdNames[cmd] : UCMD_MGR_U; }

int UCmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    mLastError = text;
    return code;
}

void UCmdMgr::dump(const void* data, size_t len, const char* title)
{
    if (mLog && len > 0 && mLogBuffers)
        mLog->logBuffer(0, DBG, data, len, title, true, 0, false);
}

int UCmdMgr::sendFrame(u8 cmd, u8 p1, u8 p2, u8 p3)
{
    ThreadLock lock(&mSync);
    const u8 pars[3] = {p1, p2, p3};
    u8 frame[FRAME_SIZE];
    makeFrame(frame, cmd, pars);
    int rc = mDev ? mDev->send(reinterpret_cast<const char*>(frame), FRAME_SIZE, SEND_TIMEOUT) : -1;
    if (rc == static_cast<int>(FRAME_SIZE)) {
        if (mLog)
            mLog->log(0, DBG, "CMD >>> [%02X| %02X %02X %02X] %s", cmd, p1, p2, p3, cmdName(cmd));
        return 0;
    }
    // A partial send counts as failure. Without this, a send of 0 bytes would return 0, which
    // means success here.
    if (rc >= 0)
        rc = -1;
    return logError(rc, ERR, "Sending command \"%s\" failed. Error: %d (%s).", cmdName(cmd), rc,
                    mDev ? mDev->getLastError() : "no device");
}

// Returns 0 for a valid frame. Callers should test for 0 alone, because a short read returns its
// byte count, which can also be 1 or 2. Bytes carried over from an invalid frame come first and
// only the missing ones are read.
int UCmdMgr::receiveFrame(u8 frame[FRAME_SIZE], double timeout)
{
    ThreadLock lock(&mSync);
    if (!mDev)
        return -1;
    const size_t have = mCarryLen;
    // Lets a polling caller go on at once when nothing is queued. With carried bytes the read is
    // tried anyway, as the rest of that frame may still come.
    if (have == 0 && mDev->inQueue() == 0)
        return 1;
    std::memcpy(frame, mCarry, have);
    mCarryLen = 0;
    const int rc = mDev->receive(reinterpret_cast<char*>(frame + have), FRAME_SIZE - have, FRAME_SIZE - have,
                                 timeout, true);
    // Nothing at all is the ordinary "no frame yet" of a polling wait: not logged.
    if (rc == 0) {
        // The carried start goes back into mCarry, or a late remainder could not be joined to it.
        std::memcpy(mCarry, frame, have);
        mCarryLen = have;
        return -1;
    }
    if (rc < 0 || rc + have != FRAME_SIZE) {
        const int code = rc < 0 ? rc : rc + static_cast<int>(have);
        return logError(code, ERR, "Could not receive frame, error: %d (%s)", code, mDev->getLastError());
    }
    if (!isValidFrame(frame)) {
        if (mLog)
            mLog->log(0, ERR, "Invalid frame (%02X | %02X |%02X %02X %02X |%02X)", frame[0], frame[1], frame[2],
                      frame[3], frame[4], frame[5]);
        // Out of step inside a wait (a late block, a lost byte): a frame
        // start in the tail begins the next frame, so that the reads fall
        // into step again.
        for (size_t k = 1; k < FRAME_SIZE && mInWait; ++k)
            if (frame[k] == 0x55) {
                // For 09 00 55 20 00 00, k is 2, four bytes are kept and the next read asks for
                // two. The search begins at 1 so that at least one byte is dropped; keeping all
                // six would examine the same bad frame again and again.
                mCarryLen = FRAME_SIZE - k;
                std::memcpy(mCarry, frame + k, mCarryLen);
                break;
            }
        ++mInvalidFrames;
        // True for powers of two, so this message comes at 1, 2, 4 and 8 invalid frames since the
        // last valid one, but not at 3.
        if ((mInvalidFrames & (mInvalidFrames - 1)) == 0)
            logError(2, ERR, "Invalid frame received (%dx)", mInvalidFrames);
        return 2;
    }
    if (mLog)
        mLog->log(0, DBG, "CMD <<< [%02X| %02X %02X %02X] %s", frame[1], frame[2], frame[3], frame[4],
                  cmdName(frame[1]));
    mInvalidFrames = 0;
    return 0;
}

// Drops frames with other command codes until cmd arrives, and tries at least once whatever the
// timeout. An abort also returns 0, with pars unwritten, so a caller that passes a flag must look
// at it before using pars.
int UCmdMgr::waitForFrame(u8 cmd, u8* pars, double timeout, const std::atomic<bool>* abort, bool logTimeout,
                          bool sleep)
{
    ThreadLock lock(&mSync);
    // A frame start kept from an invalid frame lives only during the wait:
    // the caller may flush the transport between waits.
    struct WaitScope {
        UCmdMgr& m;
        explicit WaitScope(UCmdMgr& mgr) : m(mgr)
        {
            m.mInWait = true;
            m.mCarryLen = 0;
        }
        ~WaitScope()
        {
            m.mInWait = false;
            m.mCarryLen = 0;
        }
    } scope(*this);
    Deadline deadline(timeout);
    // a wait that can be stopped looks at its flag between short reads
    const double readTimeout = abort ? 0.05 : 1.0;
    do {
        u8 frame[FRAME_SIZE];
        if (receiveFrame(frame, readTimeout) != 0) {
            if (sleep)
                sleepThread(0.002);
            if (abort && abort->load())
                return 0;
        } else if (frame[1] == cmd) {
            if (pars)
                std::memcpy(pars, frame + 2, 3);
            return 0;
        }
    } while (deadline.pending());
    char text[64];
    std::snprintf(text, sizeof text, "Timeout. Not received frame for command [%02X]", cmd);
    if (logTimeout)
        return logError(-1, ERR, "%s", text);
    mLastError = text; // not logged, but the caller's text names it
    return -1;
}

// Unlike waitForFrame, this looks for all six bytes, parameters and checksum included, and what
// comes before them is not checked as frames.
int UCmdMgr::skipAllDataUntilFrame(u8 cmd, const u8 pars[3], double timeout)
{
    // one reader at a time: a wait of another thread would swallow the frame
    ThreadLock lock(&mSync);
    u8 frame[FRAME_SIZE];
    makeFrame(frame, cmd, pars);
    const int rc = mDev ? mDev->skipAllUntilPattern(reinterpret_cast<const char*>(frame), FRAME_SIZE, timeout) : -1;
    if (rc < 0)
        return logError(-1, ERR, "Timeout. Not received frame for command [%02X] ", cmd);
    return 0;
}

int UCmdMgr::receiveAllDataUntil(u8* buf, size_t len, const u8 pattern[FRAME_SIZE], double timeout)
{
    const int rc = mDev ? mDev->receiveAllUntilPattern(reinterpret_cast<char*>(buf), len,
                                                       reinterpret_cast<const char*>(pattern), FRAME_SIZE, timeout)
                        : -1;
    if (rc < 0)
        return logError(-1, ERR, "Timeout. Not received data & frame");
    dump(buf, static_cast<size_t>(rc), "Received data:");
    return rc;
}

int UCmdMgr::receiveAll(u8* buf, size_t len)
{
    const int rc = mDev ? mDev->receiveAll(reinterpret_cast<char*>(buf), len, 100, -1.0) : -1;
    if (rc > 0)
        dump(buf, static_cast<size_t>(rc), "Received data:");
    return rc;
}

int UCmdMgr::sendData(const u8* data, size_t len)
{
    const int rc = mDev ? mDev->send(reinterpret_cast<const char*>(data), len, SEND_TIMEOUT) : -1;
    if (rc < 0 || static_cast<size_t>(rc) != len) {
        const int code = rc < 0 ? rc : -1;
        return logError(code, ERR, "Sending data failed, error=%d (%s)", code, mDev ? mDev->getLastError() : "no device");
    }
    dump(data, len, "Sent data:");
    return 0;
}

int UCmdMgr::receiveData(u8* buf, size_t len, int* count, double timeout)
{
    const int rc = mDev ? mDev->receive(reinterpret_cast<char*>(buf), len, len, timeout, true) : -1;
    // Stored before the checks, so after a failure *count may be negative or smaller than len.
    if (count)
        *count = rc;
    if (rc < 0)
        return logError(-1, ERR, "Command data not received, error=%d (%s)", rc,
                        mDev ? mDev->getLastError() : "no device");
    dump(buf, static_cast<size_t>(rc), "Received data:");
    // Here rc is 0 or more, which implies a device, so mDev needs no null test. The bytes that did
    // arrive stay in buf.
    if (static_cast<size_t>(rc) < len)
        return logError(-2, ERR, "Received data too short (%d < %u) (%s).", rc, static_cast<unsigned>(len),
                        mDev->getLastError());
    return 0;
}

// timeout applies to each acknowledgement separately and reply data has DATA_TIMEOUT, so a call
// may last longer than timeout. The result is -3 when sending the data failed, -4 when the second
// acknowledgement is FF FF FF, and -2 when the first one is or when reply data is short.
int UCmdMgr::sendCmd(u8 cmd, const u8 pars[3], const u8* dataOut, size_t outLen, u8* ack1, u8* dataIn, size_t inLen,
                     u8* ack2, double timeout)
{
    ThreadLock lock(&mSync);
    if (mLog)
        mLog->logNoTime(DBG, "------------------------------------------------------------\n");
    int rc = sendFrame(cmd, pars[0], pars[1], pars[2]);
    if (rc != 0)
        return rc;
    u8 ack[3];
    rc = waitForFrame(cmd, ack, timeout, nullptr, true, false);
    if (rc != 0)
        return rc;
    // Copied before the FF FF FF test, so the caller also sees the parameters of a refused
    // command.
    if (ack1)
        std::memcpy(ack1, ack, 3);
    if (ack[0] == 0xFF && ack[1] == 0xFF && ack[2] == 0xFF)
        return logError(-2, ERR, "Command \"%s\" failed (%02X %02X %02X).", cmdName(cmd), ack[0], ack[1], ack[2]);
    if (outLen != 0 && sendData(dataOut, outLen) != 0)
        return -3;
    // Data and frames share one stream: the first acknowledgement has to be consumed before this,
    // or its six bytes would land at the start of dataIn.
    if (inLen != 0) {
        rc = receiveData(dataIn, inLen, nullptr, DATA_TIMEOUT);
        if (rc != 0)
            return rc;
    }
    if (outLen != 0 || inLen != 0) {
        rc = waitForFrame(cmd, ack, timeout, nullptr, true, false);
        if (rc != 0)
            return rc;
        if (ack2)
            std::memcpy(ack2, ack, 3);
        if (ack[0] == 0xFF && ack[1] == 0xFF && ack[2] == 0xFF)
            return logError(-4, ERR, "Command (%s) data not OK  (%02X %02X %02X).", cmdName(cmd), ack[0], ack[1],
                            ack[2]);
    }
    return 0;
}

int UCmdMgr::sendCmd(u8 cmd, const u8 pars[3], u8* ack, double timeout)
{
    return sendCmd(cmd, pars, nullptr, 0, ack, nullptr, 0, nullptr, timeout);
}

// Drops the acknowledgement's parameters; a caller that needs them uses the overload with ack. FF
// FF FF still gives -2.
int UCmdMgr::sendCmd(u8 cmd, u8 p1, u8 p2, u8 p3, double timeout)
{
    const u8 pars[3] = {p1, p2, p3};
    return sendCmd(cmd, pars, nullptr, timeout);
}

} // namespace HwOvarin
