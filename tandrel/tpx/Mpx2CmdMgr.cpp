/*
 * Exchanges commands with the camera over the FTDI transport and turns failures into codes, with a
 * text kept for getLastError. sendAndWaitForResp joins send and receive: header and payload go
 * out, then the echo, the answer bytes and a two-byte tail are read in that order. Background
 * messages arrive on the same link and are gathered in mBgPending, which is also emptied when the
 * input is drained. Locked methods call one another, so mLock must let the same thread take it
 * again.
 */
#include "tpx/Mpx2CmdMgr.h"

#include "FtdiDev.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdarg>
#include <vector>

namespace HwTandrel {

const char* const MPX2CMDTABLE[24] = {
    "Nothing",      "Test",      "FwInfo",      "ResetTpx",    "SetPins",     "ChipCount",
    "ReadFSR",      "WriteFSR",  "WriteMatrix", "ReadMatrix",  "ClearMatrix", "OpenShutter",
    "CloseShutter", "SetBias",   "SetTpxClock", "SetMpxPower", "SetDAC",      "GetADC",
    "GetSysFreq",   "BGMessage", "??",          "??",          "??",          "MultiAcq"};

namespace {
const double CMD_SEND_TIMEOUT = 2.0;
const double TERMINATION_TIMEOUT = 2.0;
} // namespace

// Neither pointer is owned, so the device and the log must outlive their use here. cmdName indexes
// up to code 23 whatever nameCount says, so a table passed in needs all 24 entries.
Mpx2CmdMgr::Mpx2CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names, unsigned nameCount)
    : mDev(dev), mLog(log), mNames(names ? names : MPX2CMDTABLE), mNameCount(nameCount), mClock(steadyTime)
{
}

Mpx2CmdMgr::~Mpx2CmdMgr() = default;

void Mpx2CmdMgr::setClock(std::function<double()> clock)
{
    ThreadLock lock(&mLock);
    mClock = clock ? std::move(clock) : std::function<double()>(steadyTime);
}

const char* Mpx2CmdMgr::cmdName(unsigned char code) const
{
    return code < MPX2CMDTABLE_SIZE ? mNames[code] : "Unknown";
}

void Mpx2CmdMgr::logLine(LogLevel level, const std::string& text)
{
    if (mLog)
        mLog->log(0, level, text);
}

void Mpx2CmdMgr::logBuffer(const char* data, size_t len, const char* title)
{
    if (mLog && len > 0 && mLog->logLevel() >= DBG)
        mLog->logBuffer(DBG, data, len, title);
}

// Returns the code it is given, so callers can log and return in one statement. The text is kept
// even when there is no log.
int Mpx2CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    ThreadLock lock(&mLock);
    if (mLog)
        mLog->log(code, level, text);
    mLastError = text;
    return code;
}

std::string Mpx2CmdMgr::getLastError() const
{
    ThreadLock lock(&mLock);
    return mLastError;
}

int Mpx2CmdMgr::send(char cmd, const char* data, unsigned len)
{
    ThreadLock lock(&mLock);
    unsigned char code = static_cast<unsigned char>(cmd);
    // Command 13 with the payload byte 0x20 goes out as 55 0D, then 20 in a second write.
    const char header[2] = {0x55, cmd};
    int rc = mDev->send(header, 2, CMD_SEND_TIMEOUT);
    if (rc != 2) {
        // A short write gives 0 or 1, which is no error code, and 0 would even read as success to
        // the caller; it becomes -1.
        if (rc >= 0)
            rc = -1;
        return logError(rc, ERR, "Sending command %02X (%s) failed. Error: %d (%s).", code, cmdName(code), rc,
                        mDev->getLastError());
    }
    if (len > 0 && data) {
        rc = mDev->send(data, len, CMD_SEND_TIMEOUT);
        if (rc != static_cast<int>(len)) {
            if (rc >= 0)
                rc = -1;
            return logError(rc, ERR, "Sending data for command %c (%s) failed. Error: %d (%s).", cmd, cmdName(code),
                            rc, mDev->getLastError());
        }
    }
    logLine(DBG, str::format("CMD %02X (%s) >>>", code, cmdName(code)));
    logBuffer(data, data ? len : 0, "Sent data:");
    return 0;
}

int Mpx2CmdMgr::receive(char cmd, char* out, unsigned len, double timeout)
{
    ThreadLock lock(&mLock);
    char echo = 0;
    int rc = mDev->receive(&echo, 1, 1, timeout, true);
    // Zero means nothing came in time and becomes MPX2CMD_NO_ANSWER; a negative transport code is
    // returned unchanged.
    if (rc <= 0) {
        int code = rc < 0 ? rc : MPX2CMD_NO_ANSWER;
        logError(code, ERR, "Could not receive command, error: %d (%s)", rc, mDev->getLastError());
        // Late bytes of this answer left in the input would be read as the echo of the next
        // command.
        getAllRemainingData(true);
        return code;
    }
    unsigned char got = static_cast<unsigned char>(echo);
    logLine(DBG, str::format("CMD %02X (%s) <<< ", got, cmdName(got)));
    if (out && len > 0) {
        rc = mDev->receive(out, len, len, timeout, true);
        if (rc < 0) {
            logError(MPX2CMD_NO_ANSWER, ERR, "Command data not received, error=%d (%s)", rc, mDev->getLastError());
            getAllRemainingData(true);
            return MPX2CMD_NO_ANSWER;
        }
        logBuffer(out, static_cast<size_t>(rc), "Received data:");
        if (static_cast<unsigned>(rc) < len)
            return logError(MPX2CMD_SHORT, ERR, "Received data too short (%d < %u).", rc, len);
    }
    char tail[2] = {0, 0};
    rc = mDev->receive(tail, 2, 2, TERMINATION_TIMEOUT, true);
    // The answer bytes are already in out at this point, and Mpx2Dev::readMatrixStream relies on
    // that: it accepts this code as a successful read.
    if (rc < 2)
        return logError(MPX2CMD_NO_TERMINATION, ERR, "Missing termination of command !");
    if (tail[0] != 0 || tail[1] != 0x0A)
        return logError(MPX2CMD_FAILED, ERR, "Command failed (error code: %d)", static_cast<unsigned char>(tail[0]));
    if (echo != cmd) {
        unsigned char want = static_cast<unsigned char>(cmd);
        // With the limit of 20 that Mpx2Dev passes, an echo of 23 is logged as Unknown although
        // the table names it.
        if (got < mNameCount)
            return logError(MPX2CMD_WRONG_ECHO, ERR, "Instead of response %02X (%s) received %02X (%s)", want,
                            cmdName(want), got, cmdName(got));
        return logError(MPX2CMD_WRONG_ECHO, ERR, "Instead of response %02X (%s) received %02X (Unknown)", want,
                        cmdName(want), got);
    }
    return 0;
}

int Mpx2CmdMgr::sendAndWaitForResp(char cmd, const char* data, unsigned len, char* out, unsigned outLen,
                                   double timeout)
{
    // Held across both halves, so no other thread's command gets between the request and its
    // answer.
    ThreadLock lock(&mLock);
    int rc = send(cmd, data, len);
    if (rc != 0)
        return rc;
    return receive(cmd, out, outLen, timeout);
}

int Mpx2CmdMgr::sendRaw(const char* data, unsigned len)
{
    ThreadLock lock(&mLock);
    if (len == 0 || !data)
        return 0;
    int rc = mDev->send(data, len, CMD_SEND_TIMEOUT);
    if (rc != static_cast<int>(len)) {
        if (rc >= 0)
            rc = -1;
        return logError(rc, ERR, "Sending data failed. Error: %d (%s).", rc, mDev->getLastError());
    }
    logBuffer(data, len, "Sent data:");
    return 0;
}

int Mpx2CmdMgr::receiveRaw(char* data, unsigned* len, double timeout, bool logData)
{
    if (!data || !len)
        return MPX2CMD_NO_ANSWER;
    int rc = mDev->receive(data, *len, *len, timeout, true);
    if (rc < 0) {
        logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
        getAllRemainingData(true);
        *len = 0;
        return rc;
    }
    *len = static_cast<unsigned>(rc);
    if (logData)
        logBuffer(data, *len, "Received data:");
    return 0;
}

int Mpx2CmdMgr::receiveRawAll(char* data, unsigned* len)
{
    if (!data || !len)
        return MPX2CMD_NO_ANSWER;
    int rc = mDev->receiveAll(data, *len, 10, 0);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<unsigned>(rc);
    return 0;
}

unsigned Mpx2CmdMgr::pendingBgBytes() const
{
    ThreadLock lock(&mLock);
    return static_cast<unsigned>(mBgPending.size());
}

int Mpx2CmdMgr::waitForBgMessage(double timeout, const std::atomic<bool>* abort)
{
    // The lock stays taken for the whole wait, so commands from other threads are held up until it
    // ends.
    ThreadLock lock(&mLock);
    double deadline = mClock() + timeout;
    for (;;) {
        char buf[BG_MESSAGE_BYTES];
        // With one byte kept from an earlier read, three are asked for. The value cannot reach
        // zero, because a full message is cleared at once.
        size_t need = BG_MESSAGE_BYTES - mBgPending.size();
        // A read may wait up to a second for its bytes, so an abort or the deadline can be noticed
        // that much later.
        int rc = mDev->receive(buf, need, need, 1.0, true);
        if (rc < 0)
            return logError(rc, ERR, "Could not receive command, error: %d (%s)", rc, mDev->getLastError());
        mBgPending.append(buf, static_cast<size_t>(rc));
        if (mBgPending.size() == BG_MESSAGE_BYTES) {
            unsigned char code = static_cast<unsigned char>(mBgPending[0]);
            mBgPending.clear();
            logLine(DBG, str::format("CMD %02X (%s) <<< ", code, cmdName(code)));
            return 0;
        }
        // the bytes of a message begun stay kept for the next read
        if (timeout > 0.3)
            sleepThread(0.002);
        // An abort gives the same 0 as a message, so the caller has to look at its flag to tell
        // them apart.
        if (abort && abort->load())
            return 0;
        // Tested after the read, so a zero timeout still makes one attempt.
        if (mClock() >= deadline)
            return MPX2CMD_NO_ANSWER;
    }
}

int Mpx2CmdMgr::completeBgMessage(double timeout)
{
    ThreadLock lock(&mLock);
    if (mBgPending.empty())
        return 0;
    return waitForBgMessage(timeout, nullptr);
}

int Mpx2CmdMgr::waitForData(double timeout, const std::atomic<bool>* abort)
{
    double deadline = steadyTime() + timeout;
    while (mDev->inQueue() <= 0) {
        // Timeouts up to 0.3 s poll without sleeping, which reacts sooner but keeps the processor
        // busy.
        if (timeout > 0.3)
            sleepThread(0.002);
        if (abort && abort->load())
            return 0;
        if (steadyTime() >= deadline)
            return MPX2CMD_NO_ANSWER;
    }
    return 0;
}

int Mpx2CmdMgr::getAllRemainingData(bool logData)
{
    ThreadLock lock(&mLock);
    std::vector<char> scratch(10000);
    for (;;) {
        int rc = mDev->receiveAll(scratch.data(), scratch.size(), 5, 0.5);
        // An empty input and a transport error both end the loop, and the result is 0 either way.
        if (rc < 1)
            break;
        if (logData && mLog && mLog->logLevel() >= DBG)
            mLog->logBuffer(DBG, scratch.data(), static_cast<size_t>(rc));
    }
    // a begun background message went with the rest
    mBgPending.clear();
    return 0;
}

} // namespace HwTandrel
