/*
 * Turns single command characters into checked exchanges over an FTDI link. An exchange writes the
 * command and payload, reads a two-byte header, sets aside messages meant for someone else, then
 * hands the rest to receiveBody, which reads size, data and trailer. The public calls take the
 * same lock again when they call each other, so it must be re-entrant. Most failures part-way
 * through an answer drain the input before they are logged, so that leftovers are not read as the
 * next header. waitBackground shares its pending and owed message state with the ordinary
 * exchanges through takeStray.
 */
#include "mpx2/CmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/Deadline.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace HwUsb {

// Indexed by character code, so the order and the 123 entries must stay: 'C' is 67 and finds "Set
// DACs". cmdName's upper bound of 122 depends on this length.
const char* const MPX2CMDTABLE[123] = {
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "Synchronization", "!", "\"", "Read chip info", "$", "Get Last Acq Time", "&", "'",
    "(", ")", "*", "+", "Watchdog Test", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7",
    "8", "9", ":", ";", "Background Msg", "=", "Set Interface DAC", "Command List",
    "@", "A", "B", "Set DACs", "Set CMOS", "Write Matrix", "F", "G",
    "H", "I", "J", "K", "L", "Get ADCs", "N", "Open Shutter Time",
    "P", "Open Shutter Time Trigger", "Read DACs", "S", "Send test pulse", "U", "V", "W",
    "Mpx Power OFF", "Y", "Z", "[", "\\", "]", "^", "Global Reset",
    "`", "a", "Set bias voltage", "Close Shutter", "Clear Matrix", "e", "f", "g",
    "h", "Version Info", "j", "k", "l", "Read Matrix", "Read CMOS", "Open Shutter",
    "p", "q", "Read Matrix Finish", "s", "Set Timepix Clock", "u", "v", "w",
    "Mpx Power ON", "y", "z",
};

namespace {
constexpr double DRAIN_LIMIT = 10.0; // seconds a drain may take at most
constexpr double SLICE = 0.02;       // waitBackground's polls
constexpr char CR = 0x0D;
} // namespace

// The command manager's lock for one exchange. A wait that polls with the
// lock (waitBackground) sees the count of exchanges waiting for it and lets
// them go first: released and taken again at once, the lock would otherwise
// mostly go back to the poller, and a command sent beside it could wait
// longer than the wait itself.
class CmdTurn {
public:
    explicit CmdTurn(CmdMgr& mgr) : mMgr(mgr)
    {
        // Counted before blocking and uncounted once the lock is held, so waitBackground sees
        // exactly the exchanges still queued.
        mMgr.mWaiting++;
        mMgr.mLock.lock();
        mMgr.mWaiting--;
    }
    ~CmdTurn() { mMgr.mLock.unlock(); }
    CmdTurn(const CmdTurn&) = delete;
    CmdTurn& operator=(const CmdTurn&) = delete;

private:
    CmdMgr& mMgr;
};

CmdMgr::CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names)
    : mDev(dev), mLog(log), mNames(names ? names : MPX2CMDTABLE)
{
}

CmdMgr::~CmdMgr() = default;

const char* CmdMgr::cmdName(int code) const
{
    // A char above 127 may arrive here negative, where char is signed; the lower bound keeps it
    // from indexing before the table. A caller's own table needs 123 entries too.
    return code >= 0 && code <= 122 ? mNames[code] : "UNKNOWN";
}

// Returns code unchanged so that a caller can log and return in one statement. The text becomes
// the last error at any level, DBG included, and even without a log.
int CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    std::lock_guard<std::mutex> lk(mErrorLock);
    mLastError = text;
    return code;
}

const char* CmdMgr::getLastError() const
{
    std::lock_guard<std::mutex> lk(mErrorLock);
    return mLastErrorCopies.copy(mLastError);
}

int CmdMgr::send(char cmd, const char* data, unsigned len)
{
    CmdTurn turn(*this);
    if (!mDev)
        return logError(-1, ERR, "Sending command %c (%s) failed. Error: %d (%s).", cmd, cmdName(cmd), -1,
                        "No transport");
    // The transport returns the bytes taken or a negative error. A write that took 0 bytes is
    // reported as -1, so a failure never looks like success.
    int rc = mDev->send(&cmd, 1, CMD_TIMEOUT);
    if (rc != 1)
        return logError(rc < 0 ? rc : -1, ERR, "Sending command %c (%s) failed. Error: %d (%s).", cmd,
                        cmdName(cmd), rc, mDev->getLastError());
    if (len > 0) {
        rc = data ? mDev->send(data, len, CMD_TIMEOUT) : -1;
        if (rc != static_cast<int>(len))
            return logError(rc < 0 ? rc : -1, ERR, "Sending data for command %c (%s) failed. Error: %d (%s).",
                            cmd, cmdName(cmd), rc, mDev->getLastError());
    }
    if (mLog) {
        mLog->log(DBG, "CMD %c (%s) >>>", cmd, cmdName(cmd));
        if (len > 0)
            mLog->logBuffer(DBG, data, len, "Sent data:");
    }
    return 0;
}

int CmdMgr::sendAndWaitForResp(char cmd, const char* data, unsigned len, char* out, unsigned* outLen, double timeout)
{
    // Held across both halves; the turns taken inside send and receive nest in this one. If the
    // send fails, outLen keeps the capacity it came with.
    CmdTurn turn(*this); // one exchange: no other command between
    int rc = send(cmd, data, len);
    if (rc != 0)
        return rc;
    return receive(cmd, out, outLen, timeout);
}

int CmdMgr::receiveHeader(char* hdr, unsigned have, double timeout)
{
    // Asks just for the missing part: with have = 1, one byte goes to hdr[1], and 1 + 1 = 2
    // completes the header. A timeout with too few bytes becomes -1.
    int rc = mDev ? mDev->receive(hdr + have, 2 - have, 2 - have, timeout, true) : -1;
    if (rc >= 0 && have + static_cast<unsigned>(rc) == 2)
        return 0;
    int code = rc < 0 ? rc : -1;
    // Copied before the drain, whose own reads may replace the transport's error text.
    std::string why = mDev ? mDev->getLastError() : "";
    getAllRemainingData(true); // first, so that the failure stays the last error
    return logError(code, ERR, "Could not receive command, error: %d (%s)", rc, why.c_str());
}

bool CmdMgr::takeStray(char cmd, const char* hdr)
{
    bool background = hdr[0] == '<' && cmd != '<';
    bool owed = mOwed > 0 && hdr[0] == mOwedCmd && cmd != mOwedCmd;
    if (!background && !owed)
        return false;
    char byte = 0;
    unsigned len = 1;
    // The echo is passed as the expected command too, so the echo check passes. An owed answer
    // gets no buffer, so one that carries data ends as too large and is drained.
    int rc = receiveBody(hdr[0], hdr[0], hdr[1], background ? &byte : nullptr, background ? &len : nullptr,
                         CMD_TIMEOUT);
    if (owed)
        mOwed--; // taken, or drained with the failure
    else if (rc == 0) {
        // Messages are counted, but just the newest byte is kept: two pending messages would both
        // deliver the second one's byte.
        mPendingBackground++;
        mBackgroundByte = byte;
    }
    return true;
}

int CmdMgr::receive(char cmd, char* out, unsigned* len, double timeout)
{
    CmdTurn turn(*this);
    char hdr[2];
    // Each stray message restarts the header wait with the full timeout, so the call can last
    // longer than timeout.
    for (;;) {
        int rc = receiveHeader(hdr, 0, timeout);
        if (rc != 0) {
            if (len)
                *len = 0;
            return rc;
        }
        if (!takeStray(cmd, hdr))
            break;
    }
    return receiveBody(cmd, hdr[0], hdr[1], out, len, timeout);
}

int CmdMgr::receiveBody(char cmd, char echo, char type, char* out, unsigned* len, double timeout)
{
    // Read before *len is cleared, since the same variable carries the capacity in and the length
    // out.
    const unsigned capacity = out && len ? *len : 0;
    if (len)
        *len = 0;
    if (mLog)
        mLog->log(DBG, "CMD %c (%d) (%s) <<< ", echo, type, cmdName(echo));

    unsigned char sz[3] = {0, 0, 0};
    unsigned sizeBytes = 0;
    const char* sizeMsg = "";
    switch (type) {
    case '0':
        break;
    case '1':
        sizeBytes = 1;
        sizeMsg = "String command size not received: %d (%s)";
        break;
    case '2':
        sizeBytes = 3;
        sizeMsg = "Data command size not received: %d (%s)";
        break;
    case '3':
        sizeBytes = 1;
        sizeMsg = "Background message size not received: %d (%s)";
        break;
    case '4':
        sizeBytes = 3;
        sizeMsg = "Background message data size not received: %d (%s)";
        break;
    default:
        // the rest of this answer must not become the next one's
        getAllRemainingData(true);
        return logError(UNKNOWN_TYPE, ERR, "Unknown command type (%d)", type);
    }
    unsigned size = 0;
    if (sizeBytes > 0) {
        int rc = mDev->receive(reinterpret_cast<char*>(sz), sizeBytes, sizeBytes, timeout, true);
        if (rc != static_cast<int>(sizeBytes)) {
            std::string why = mDev->getLastError();
            getAllRemainingData(true);
            return logError(rc < 0 ? rc : -1, ERR, sizeMsg, rc, why.c_str());
        }
        // The three-byte sizes differ in byte order: 10 01 00 (hex) is 0x000110 = 272 for type
        // '2', low byte first, but 0x100100 for type '4', high byte first. Type '3' has its size
        // byte read off the link, yet its data is always one byte.
        if (type == '1')
            size = sz[0];
        else if (type == '2')
            size = sz[0] | sz[1] << 8 | sz[2] << 16;
        else if (type == '3')
            size = 1;
        else
            size = sz[0] << 16 | sz[1] << 8 | sz[2];
    }

    // With a null out or len the capacity is 0, so any data at all is refused here before a byte
    // is copied.
    if (size > capacity) {
        getAllRemainingData(true);
        return logError(ERR_TOO_LARGE, ERR, "Answer of command %c (%s) too large (%u > %u)", echo, cmdName(echo),
                        size, capacity);
    }
    if (size > 0) {
        // The buffer only grows and is reused by later answers; the lock held by the callers keeps
        // it to one exchange.
        if (mRecv.size() < size + 1)
            mRecv.reinit(size + 1);
        int rc = mDev->receive(mRecv.data(), size + 1, size, timeout, true);
        if (rc < 0) {
            std::string why = mDev->getLastError();
            getAllRemainingData(true);
            return logError(-1, ERR, "Command data not received, error=%d (%s)", rc, why.c_str());
        }
        if (mLog)
            mLog->logBuffer(DBG, mRecv.data(), static_cast<size_t>(rc), "Received data:");
        if (static_cast<unsigned>(rc) < size) {
            getAllRemainingData(true);
            return logError(ERR_SHORT, ERR, "Received data too short (%d < %u).", rc, size);
        }
        // Copied once all the data is in, but before the trailer is checked: after a later error
        // out and *len may already be filled, so the return code decides whether they count.
        std::memcpy(out, mRecv.data(), size);
        *len = size;
    }

    char ok[2] = {0, 0};
    int rc = mDev->receive(ok, 2, 2, mTrailerTimeout, true);
    if (rc <= 0)
        return logError(ERR_NO_OK, ERR, "Missing terminator OK");
    // These two bytes already belong to the failure line, so the logged text starts at its third
    // character. Reading on to 0x0D also clears the line from the link.
    if (rc != 2 || ok[0] != 'O' || ok[1] != 'K')
        return logError(ERR_FAILED, ERR, "Command failed (%s)", getErrorMsg().c_str());
    char end = 0;
    // Only the arrival of this byte is checked, not its value.
    if (mDev->receive(&end, 1, 1, mTrailerTimeout, true) != 1)
        return logError(ERR_BAD_END, ERR, "Missing terminator 0xD");
    // Compared last, when the whole answer has been read, so a wrong echo leaves nothing behind
    // for the next exchange.
    if (echo != cmd)
        return logError(ERR_BAD_END, ERR, "Instead of response %c (%s) received %c (%s)", cmd, cmdName(cmd), echo,
                        cmdName(echo));
    return 0;
}

int CmdMgr::waitBackground(char cmd, char* out, unsigned* len, double timeout, char stopCmd,
                           const std::atomic<bool>* stop)
{
    const unsigned capacity = len ? *len : 0;
    if (len)
        *len = 0;
    Deadline deadline(timeout);
    bool stopped = false; // the stop seen (and stopCmd sent)
    bool answered = false; // cmd's answer taken
    for (;;) {
        // exchanges waiting for the lock go first
        while (mWaiting.load() > 0 && deadline.left() > 0)
            sleepThread(0.001);
        {
            // A plain lock, not a CmdTurn: a poll must not count itself among the waiting
            // exchanges. It is released after each slice.
            ThreadLock lock(&mLock);
            if (!stopped && stop && stop->load()) {
                stopped = true;
                deadline.shorten(CMD_TIMEOUT);
                // Only sent here, not awaited, because the answer to cmd may come first. If the
                // send fails, nothing is owed and the wait goes on for cmd alone.
                if (stopCmd != 0 && send(stopCmd, nullptr, 0) == 0) {
                    mOwedCmd = stopCmd;
                    mOwed = 1;
                }
            }
            // Another exchange may have read the message while this wait was without the lock; it
            // is delivered from the stored byte.
            if (!answered && cmd == '<' && mPendingBackground > 0) {
                mPendingBackground--;
                if (out && capacity > 0) {
                    out[0] = mBackgroundByte;
                    *len = 1;
                }
                answered = true;
            }
            const bool owed = stopped && mOwed > 0 && mOwedCmd == stopCmd;
            if (answered && !owed)
                return 0;
            char hdr[2];
            int rc = mDev ? mDev->receive(hdr, 2, 2, SLICE, true) : -1;
            if (rc < 0) {
                std::string why = mDev ? mDev->getLastError() : "";
                getAllRemainingData(true);
                if (answered)
                    return 0;
                return logError(rc, ERR, "Could not receive command, error: %d (%s)", rc, why.c_str());
            }
            // Letting the lock go now would let another exchange take the second header byte for
            // its own echo.
            if (rc == 1) { // a header begun is finished under the lock
                int h = receiveHeader(hdr, 1, CMD_TIMEOUT);
                if (h != 0)
                    return answered ? 0 : h;
                rc = 2;
            }
            if (rc == 2) {
                // Once cmd is answered, 0 matches no echo, so a further '<' is stored for a later
                // wait and the owed answer is still recognised.
                if (takeStray(answered ? 0 : cmd, hdr))
                    continue;
                if (answered) { // neither the owed answer nor a message: not this wait's
                    getAllRemainingData(true);
                    return 0;
                }
                // Cleared on entry, but receiveBody reads its capacity from here.
                if (len)
                    *len = capacity;
                int body = receiveBody(cmd, hdr[0], hdr[1], out, len, timeout);
                // Waiting for '<' after a stop with 'c': if '<' comes first, the loop goes on
                // until the 'c' answer clears mOwed; if 'c' comes first, takeStray has cleared it
                // and this returns at once.
                if (body != 0 || !owed)
                    return body;
                answered = true;
                continue;
            }
        }
        if (!deadline.pending())
            break;
    }
    if (answered)
        return 0; // the stop's answer is taken when it comes
    ThreadLock lock(&mLock);
    getAllRemainingData(true);
    return logError(-1, ERR, "Could not receive command, error: %d (%s)", -1, "Timeout");
}

// Takes no turn itself; receiveBody calls it with the lock held. The line's result is ignored, so
// the text may be empty.
std::string CmdMgr::getErrorMsg()
{
    std::string text;
    if (mDev)
        mDev->getLine(text, CR, ERRMSG_TIMEOUT);
    return text;
}

// Reads one line that belongs to no answer, such as the text globalReset expects after its reset.
// The line is logged and so replaces the last error.
int CmdMgr::receiveText(double timeout)
{
    CmdTurn turn(*this);
    std::string line;
    int rc = mDev ? mDev->getLine(line, CR, timeout) : -1;
    if (!line.empty())
        logError(-5, DBG, "Text: %s", line.c_str());
    return rc;
}

int CmdMgr::getAllRemainingData(bool logData)
{
    CmdTurn turn(*this);
    if (!mDev)
        return 0;
    double end = steadyTime() + DRAIN_LIMIT;
    std::string line;
    // Ends at the first read that yields no line within the drain timeout. The overall limit stops
    // a device that never falls silent; it is tested between lines, so the last read may run past
    // it.
    while (steadyTime() < end && mDev->getLine(line, CR, mDrainTimeout) == 0) {
        if (logData && !line.empty())
            logError(-5, DBG, "Data: %s", line.c_str());
    }
    return 0;
}

} // namespace HwUsb
