/*
 * Frames board commands as nine-byte packets, writes them to the FTDI device and reads back the
 * replies, logging the traffic in hex and by name. Both send overloads go through sendPacket; the
 * receive methods hand on the device's bytes without parsing them. A wait that ends early leaves
 * its bytes in mPartial for the next waitForPacket, while getAllRemainingData discards those and
 * what the device still delivers. logError stores the text that getLastError returns.
 */
#include "CmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/Deadline.h"

#include <cstdarg>
#include <cstring>

namespace HwOvarin {

namespace {
const char* const CMD_MGR_CMD_NONE[CmdMgr::CMD_NAMES] = {};
const char* const CMD_TPX[CmdMgr::CMD_NAMES] = {"DATA", "PINS", "MUX", "CLKTEST", "READOUT"};
const char* const CMD_MGR_CMD_INF[CmdMgr::CMD_NAMES] = {"???", "INFO"};
const char* const CMD_CLK[CmdMgr::CMD_NAMES] = {"???", "COUNT", "DIVIDER", "START", "STOP"};
const char* const CMD_MGR_CMD_SPI[CmdMgr::CMD_NAMES] = {"DATA", "SET", "CS", "SEND"};
// The position in the table is the command code, so the empty names at 8 to 15 keep the second
// CNT1 at 16. Entries left out at the end are null, which perifCmd turns into an empty text.
const char* const CMD_MGR_CMD_ACQ[CmdMgr::CMD_NAMES] = {"???",  "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG",
                                                "CNT1", "PSWAIT", "",     "",       "",       "",
                                                "",     "",       "",     "",       "CNT1",   "DIV1",
                                                "CNT2", "DIV2",   "CNT3", "DIV3"};
const char* const CMD_RST[CmdMgr::CMD_NAMES] = {"???", "RESET_ALL", "RESET_FIFO"};
const char* const UNKNOWN = "???";
} // namespace

const char* const PERIFS[8] = {"???", "TPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};
// Kept in the order of PERIFS, so that one peripheral code indexes both.
const char* const* const PERIFS_CMD[8] = {CMD_MGR_CMD_NONE, CMD_TPX, CMD_MGR_CMD_INF, CMD_CLK, CMD_MGR_CMD_SPI, CMD_MGR_CMD_ACQ, CMD_RST, CMD_MGR_CMD_NONE};
// The position is the bit number in the pin word.
const char* const PERF_TPX_PINS[13] = {"PWR",   "RST",  "ENIN",   "M0",      "M1",   "SHTR", "PS",
                                       "POL",   "OUTEN", "COMPRS", "ACQOVER", "DESER", "DERAN"};

CmdMgr::CmdMgr(FtdiDev* dev, FileLog* log) : mDev(dev), mLog(log) {}

CmdMgr::~CmdMgr() {}

// Codes from 8 up would index past the eight names, so they get entry 0.
const char* CmdMgr::perifStr(u8 perif) const { return perif < 8 ? mPerifNames[perif] : mPerifNames[0]; }

const char* CmdMgr::perifCmd(u8 perif, u8 cmd) const
{
    if (perif < 1 || perif > 6 || cmd >= mCmdNames)
        return UNKNOWN;
    const char* name = mPerifCmds[perif][cmd];
    return name ? name : "";
}

std::string CmdMgr::perifData(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3) const
{
    if (perif != 1 || cmd != 1)
        return "";
    // d0 is the most significant byte: d2 = 0x10 with d3 = 0x03 gives 0x1003, bits 0, 1 and 12,
    // and so three names.
    u32 word = (u32(d0) << 24) | (u32(d1) << 16) | (u32(d2) << 8) | d3;
    std::string text;
    for (unsigned bit = 0; bit < 13; bit++)
        if (word & (1u << bit))
            text += std::string(mPinNames[bit]) + " ";
    return text;
}

// Fixed width, one place a flag: FLAG_DATA with FLAG_AT_ONCE gives "D_A".
std::string CmdMgr::flagLetters(u8 flags)
{
    std::string s;
    s += (flags & FLAG_DATA) ? 'D' : '_';
    s += (flags & FLAG_OUT) ? 'O' : '_';
    s += (flags & FLAG_AT_ONCE) ? 'A' : '_';
    return s;
}

// Formats the text once for both the log and the last error, and returns the code unchanged so
// that a caller can report and return in one statement. The log is written before mErrorLock is
// taken, so a slow log does not hold up getLastError.
int CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    std::lock_guard<std::mutex> lk(mErrorLock);
    mLastError = std::move(text);
    return code;
}

const char* CmdMgr::getLastError() const
{
    std::lock_guard<std::mutex> lk(mErrorLock);
    // Copied under the lock, because a logError on another thread may replace mLastError at any
    // time.
    return mLastErrorCopies.copy(mLastError);
}

void CmdMgr::logCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3)
{
    if (!mLog)
        return;
    // The temporary strings behind c_str() live until the end of this statement, so the pointers
    // hold throughout the call.
    mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, perif, cmd, d0, d1, d2, d3,
              flagLetters(flags).c_str(), perifStr(perif), perifCmd(perif, cmd),
              perifData(perif, cmd, d0, d1, d2, d3).c_str());
}

// The four length bytes stand where logCommand shows d0 to d3, and the decimal length replaces the
// pin names.
void CmdMgr::logCommandData(u8 flags, u8 perif, u8 cmd, const u8 len[4], size_t length)
{
    if (!mLog)
        return;
    mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, perif, cmd, len[0], len[1],
              len[2], len[3], flagLetters(flags).c_str(), perifStr(perif), perifCmd(perif, cmd),
              static_cast<unsigned>(length));
}

void CmdMgr::dump(const void* data, size_t len, const char* title, bool ascii)
{
    if (mLog && len > 0)
        mLog->logBuffer(0, DBG, data, len, title, ascii, 0, false);
}

// Takes no lock and does not log a success; both are left to the caller.
int CmdMgr::sendPacket(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags)
{
    const u8 bytes[PACKET_SIZE] = {0x55, flags, perif, cmd, d0, d1, d2, d3, 0xAA};
    int rc = mDev ? mDev->send(reinterpret_cast<const char*>(bytes), PACKET_SIZE, SEND_TIMEOUT) : -1;
    if (rc == static_cast<int>(PACKET_SIZE))
        return 0;
    // A short write yields a count of 0 to 8, and a 0 would read as success to the caller, so each
    // becomes -1. Negative device codes go on unchanged.
    if (rc >= 0)
        rc = -1;
    return logError(rc, ERR, "Sending of command failed. Error: %d (%s).", rc,
                    mDev ? mDev->getLastError() : "no device");
}

int CmdMgr::send(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags)
{
    // Held over the log call too, so commands sent through this overload are logged in the order
    // they were sent.
    ThreadLock lock(&mSync);
    int rc = sendPacket(perif, cmd, d0, d1, d2, d3, flags);
    if (rc == 0)
        logCommand(flags, perif, cmd, d0, d1, d2, d3);
    return rc;
}

int CmdMgr::send(u8 perif, u8 cmd, const u8* data, size_t len, u8 flags)
{
    if (len > 0xFFFFFFFFu || (len && !data))
        return logError(-1005, ERR, "Sending of command failed. Error: %d (%s).", -1005, "invalid data block");
    // The length travels in d0 to d3, high byte first: 300 bytes give 00 00 01 2C.
    const u8 l[4] = {static_cast<u8>(len >> 24), static_cast<u8>(len >> 16), static_cast<u8>(len >> 8),
                     static_cast<u8>(len)};
    int rc = sendPacket(perif, cmd, l[0], l[1], l[2], l[3], flags | FLAG_DATA);
    if (rc != 0)
        return rc;
    // sendPacket has already failed if there is no device, so mDev is not null from here on.
    rc = mDev->send(reinterpret_cast<const char*>(data), len, SEND_TIMEOUT);
    if (rc != static_cast<int>(len)) {
        if (rc >= 0)
            rc = -1;
        return logError(rc, ERR, "Sending of command data failed. Error: %d (%s).", rc, mDev->getLastError());
    }
    logCommandData(flags, perif, cmd, l, len);
    dump(data, len, "Sent data:", false);
    return 0;
}

int CmdMgr::sendRaw(const char* data, size_t len)
{
    ThreadLock lock(&mSync);
    // An empty block counts as sent, even without a device.
    if (len == 0)
        return 0;
    int rc = mDev ? mDev->send(data, len, SEND_TIMEOUT) : -1;
    if (rc != static_cast<int>(len)) {
        if (rc >= 0)
            rc = -1;
        return logError(rc, ERR, "Sending data failed. Error: %d (%s).", rc, mDev ? mDev->getLastError() : "no device");
    }
    dump(data, len, "Sent data:", false);
    return 0;
}

// On entry *len is the number of bytes wanted, on success the number received. A shorter count
// still returns 0, so a caller that needs the full length has to compare it.
int CmdMgr::receiveRaw(u8* buf, size_t* len, double timeout, bool ascii)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive command, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receive(reinterpret_cast<char*>(buf), *len, *len, timeout, false);
    if (rc < 0) {
        logError(rc, ERR, "Could not receive command, error: %d (%s)", rc, mDev->getLastError());
        // Drained after the error is logged, so that the device's own error text is read first and
        // leftover bytes do not pass for the start of the next reply.
        getAllRemainingData(true);
        return rc;
    }
    *len = static_cast<size_t>(rc);
    dump(buf, *len, "Received data:", ascii);
    return 0;
}

// Here *len is the buffer's capacity. A failed read sets it to 0, whereas receiveRaw leaves it at
// the size asked for.
int CmdMgr::receiveRawAll(char* buf, size_t* len)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receiveAll(buf, *len, 10, 0);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<size_t>(rc);
    dump(buf, *len, "Received data:", false);
    return 0;
}

// The timeout argument is ignored; the read is the same as in receiveRawAll and only the dump
// differs, with its ascii flag set.
int CmdMgr::receiveAllPackets(u8* buf, size_t* len, double)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receiveAll(reinterpret_cast<char*>(buf), *len, 10, 0);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<size_t>(rc);
    dump(buf, *len, "Received data:", true);
    return 0;
}

int CmdMgr::getAllRemainingData(bool log)
{
    // The start of a reply kept by waitForPacket belongs to the data being discarded; left here,
    // it would be put in front of a later packet.
    mPartial.clear();
    if (!mDev)
        return 0;
    std::vector<char> scratch(DRAIN_SIZE);
    // a board that never stops sending must not keep the caller here
    const double until = steadyTime() + DRAIN_LIMIT;
    while (steadyTime() < until) {
        int rc = mDev->receiveAll(scratch.data(), scratch.size(), 10, 0);
        // An empty read and a device error both end the drain, and the caller gets 0 either way.
        if (rc <= 0)
            break;
        if (log)
            dump(scratch.data(), static_cast<size_t>(rc), "Received data:", true);
    }
    return 0;
}

int CmdMgr::sendRecv(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8* out, size_t outLen, u8 flags,
                     double timeout, bool ascii)
{
    int rc = send(perif, cmd, d0, d1, d2, d3, flags);
    if (rc != 0)
        return rc;
    return receiveRaw(out, &outLen, timeout, ascii);
}

// Returns 0 once len bytes are in buf, -2 on abort and -1 otherwise. If 4 of 9 bytes have come
// when the time runs out, they are kept, and the next call puts them back in buf and asks for the
// other 5.
int CmdMgr::waitForPacket(double timeout, const std::atomic<bool>* abort, char* buf, size_t len, bool logTimeout,
                          bool pause)
{
    if (!buf || len == 0 || !mDev)
        return logError(-1, ERR, "Error receiving packet: %d (%s)", -1005, "invalid argument");
    Deadline deadline(timeout);
    size_t have = 0;
    // A kept piece as long as this packet or longer cannot be its beginning, so it is dropped.
    if (!mPartial.empty() && mPartial.size() < len) {
        have = mPartial.size();
        std::memcpy(buf, mPartial.data(), have);
    }
    mPartial.clear();
    for (;;) {
        // Waiting in slices lets the loop look at abort and the deadline between reads. The
        // deadline is tested after the read, so even an expired timeout gets one attempt.
        int rc = mDev->receive(buf + have, len - have, len - have, 1.0, false);
        if (rc < 0) {
            logError(-1, ERR, "Error receiving packet: %d (%s)", rc, mDev->getLastError());
            have = 0; // the link failed: what came is no reply to complete
            break;
        }
        have += static_cast<size_t>(rc);
        if (have == len) {
            dump(buf, len, "Received data:", true);
            return 0;
        }
        if (pause)
            sleepThread(0.002);
        // Checked before the deadline, so an abort is reported as -2 even when the time is up too.
        // It is neither logged nor stored as the last error.
        if (abort && abort->load()) {
            mPartial.assign(buf, buf + have);
            return -2;
        }
        if (!deadline.pending())
            break;
    }
    // what came of the reply so far is its start: keep it for the next wait
    mPartial.assign(buf, buf + have);
    if (logTimeout)
        return logError(-1, ERR, "Timeout. Not received packet");
    // not logged, but the caller's text names it
    std::lock_guard<std::mutex> lk(mErrorLock);
    mLastError = "Timeout. Not received packet";
    return -1;
}

// The pattern must be PACKET_SIZE bytes long. Success returns the byte count, not 0 as in the
// other receive methods.
int CmdMgr::receiveAllDataUntil(u8* buf, size_t len, const u8* packet, double timeout)
{
    if (!mDev)
        return logError(-1, ERR, "Timeout. Not received data & frame");
    int rc = mDev->receiveAllUntilPattern(reinterpret_cast<char*>(buf), len, reinterpret_cast<const char*>(packet),
                                          PACKET_SIZE, timeout);
    if (rc < 0)
        return logError(-1, ERR, "Timeout. Not received data & frame");
    dump(buf, static_cast<size_t>(rc), "Received data:", true);
    return rc;
}

} // namespace HwOvarin
