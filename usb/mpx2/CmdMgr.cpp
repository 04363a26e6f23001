#include "mpx2/CmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace HwUsb {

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

CmdMgr::CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names)
    : mDev(dev), mLog(log), mNames(names ? names : MPX2CMDTABLE)
{
}

CmdMgr::~CmdMgr() = default;

const char* CmdMgr::cmdName(int code) const
{
    return code >= 0 && code <= 122 ? mNames[code] : "UNKNOWN";
}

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
    ThreadLock lock(&mLock);
    if (!mDev)
        return logError(-1, ERR, "Sending command %c (%s) failed. Error: %d (%s).", cmd, cmdName(cmd), -1,
                        "No transport");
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
    ThreadLock lock(&mLock); // one exchange: no other command between
    int rc = send(cmd, data, len);
    if (rc != 0)
        return rc;
    return receive(cmd, out, outLen, timeout);
}

int CmdMgr::receiveHeader(char* hdr, unsigned have, double timeout)
{
    int rc = mDev ? mDev->receive(hdr + have, 2 - have, 2 - have, timeout, true) : -1;
    if (rc >= 0 && have + static_cast<unsigned>(rc) == 2)
        return 0;
    int code = rc < 0 ? rc : -1;
    std::string why = mDev ? mDev->getLastError() : "";
    getAllRemainingData(true); // first, so that the failure stays the last error
    return logError(code, ERR, "Could not receive command, error: %d (%s)", rc, why.c_str());
}

bool CmdMgr::takeStray(char cmd, const char* hdr)
{
    bool background = hdr[0] == '<' && cmd != '<';
    bool passed = mPassCmd != 0 && hdr[0] == mPassCmd && cmd != mPassCmd;
    if (!background && !passed)
        return false;
    char byte = 0;
    unsigned len = 1;
    int rc = receiveBody(hdr[0], hdr[0], hdr[1], background ? &byte : nullptr, background ? &len : nullptr,
                         CMD_TIMEOUT);
    if (rc == 0 && background) {
        mPendingBackground++;
        mBackgroundByte = byte;
    } else if (rc == 0) {
        mPendingPass++;
    }
    return true;
}

int CmdMgr::receive(char cmd, char* out, unsigned* len, double timeout)
{
    ThreadLock lock(&mLock);
    char hdr[2];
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
        if (type == '1')
            size = sz[0];
        else if (type == '2')
            size = sz[0] | sz[1] << 8 | sz[2] << 16;
        else if (type == '3')
            size = 1;
        else
            size = sz[0] << 16 | sz[1] << 8 | sz[2];
    }

    if (size > capacity) {
        getAllRemainingData(true);
        return logError(ERR_TOO_LARGE, ERR, "Answer of command %c (%s) too large (%u > %u)", echo, cmdName(echo),
                        size, capacity);
    }
    if (size > 0) {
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
        std::memcpy(out, mRecv.data(), size);
        *len = size;
    }

    char ok[2] = {0, 0};
    int rc = mDev->receive(ok, 2, 2, mTrailerTimeout, true);
    if (rc <= 0)
        return logError(ERR_NO_OK, ERR, "Missing terminator OK");
    if (rc != 2 || ok[0] != 'O' || ok[1] != 'K')
        return logError(ERR_FAILED, ERR, "Command failed (%s)", getErrorMsg().c_str());
    char end = 0;
    if (mDev->receive(&end, 1, 1, mTrailerTimeout, true) != 1)
        return logError(ERR_BAD_END, ERR, "Missing terminator 0xD");
    if (echo != cmd)
        return logError(ERR_BAD_END, ERR, "Instead of response %c (%s) received %c (%s)", cmd, cmdName(cmd), echo,
                        cmdName(echo));
    return 0;
}

int CmdMgr::waitBackground(char cmd, char* out, unsigned* len, double timeout, char passCmd,
                           const std::atomic<bool>* shorten)
{
    const unsigned capacity = len ? *len : 0;
    double deadline = getPrecTime() + timeout;
    bool shortened = false;
    for (;;) {
        {
            ThreadLock lock(&mLock);
            mPassCmd = passCmd;
            if (cmd == '<' && mPendingBackground > 0) {
                mPendingBackground--;
                mPassCmd = 0;
                if (out && capacity > 0) {
                    out[0] = mBackgroundByte;
                    *len = 1;
                } else if (len) {
                    *len = 0;
                }
                return 0;
            }
            char hdr[2];
            int rc = mDev ? mDev->receive(hdr, 2, 2, SLICE, true) : -1;
            if (rc < 0) {
                mPassCmd = 0;
                if (len)
                    *len = 0;
                std::string why = mDev ? mDev->getLastError() : "";
                getAllRemainingData(true);
                return logError(rc, ERR, "Could not receive command, error: %d (%s)", rc, why.c_str());
            }
            if (rc == 1) { // a header begun is finished under the lock
                int h = receiveHeader(hdr, 1, CMD_TIMEOUT);
                if (h != 0) {
                    mPassCmd = 0;
                    if (len)
                        *len = 0;
                    return h;
                }
                rc = 2;
            }
            if (rc == 2) {
                if (passCmd != 0 && hdr[0] == passCmd && cmd != passCmd) {
                    if (receiveBody(passCmd, hdr[0], hdr[1], nullptr, nullptr, CMD_TIMEOUT) == 0)
                        mPendingPass++;
                    continue;
                }
                mPassCmd = 0;
                if (len)
                    *len = capacity;
                return receiveBody(cmd, hdr[0], hdr[1], out, len, timeout);
            }
        }
        double now = getPrecTime();
        if (shorten && *shorten && !shortened) {
            deadline = std::min(deadline, now + CMD_TIMEOUT);
            shortened = true;
        }
        if (now >= deadline)
            break;
    }
    ThreadLock lock(&mLock);
    mPassCmd = 0;
    if (len)
        *len = 0;
    getAllRemainingData(true);
    return logError(-1, ERR, "Could not receive command, error: %d (%s)", -1, "Timeout");
}

unsigned CmdMgr::takePassed()
{
    ThreadLock lock(&mLock);
    unsigned n = mPendingPass;
    mPendingPass = 0;
    return n;
}

std::string CmdMgr::getErrorMsg()
{
    std::string text;
    if (mDev)
        mDev->getLine(text, CR, ERRMSG_TIMEOUT);
    return text;
}

int CmdMgr::receiveText(double timeout)
{
    ThreadLock lock(&mLock);
    std::string line;
    int rc = mDev ? mDev->getLine(line, CR, timeout) : -1;
    if (!line.empty())
        logError(-5, DBG, "Text: %s", line.c_str());
    return rc;
}

int CmdMgr::getAllRemainingData(bool logData)
{
    ThreadLock lock(&mLock);
    if (!mDev)
        return 0;
    double end = getPrecTime() + DRAIN_LIMIT;
    std::string line;
    while (getPrecTime() < end && mDev->getLine(line, CR, mDrainTimeout) == 0) {
        if (logData && !line.empty())
            logError(-5, DBG, "Data: %s", line.c_str());
    }
    return 0;
}

} // namespace HwUsb
