// Command layer of the Tandrel Timepix camera: the microcontroller takes
// frames 'U' (0x55), a one-byte command code and the command's payload, and
// answers each with the echo of the code, the answer bytes, a status byte
// (0 success) and a line feed. Besides the answers it sends 4-byte
// background messages (code 19 when an exposure has ended).
//
// Every exchange runs under the manager's lock and is logged in the
// device's debug log; failures keep their text as the last error.
#ifndef TANDREL_MPX2CMDMGR_H
#define TANDREL_MPX2CMDMGR_H

#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <functional>
#include <string>

class FtdiDev;

namespace HwTandrel {

// Names of the command codes 0-23.
extern const char* const MPX2CMDTABLE[24];
const unsigned MPX2CMDTABLE_SIZE = 24;

enum Mpx2Cmd : char {
    CMD_NOTHING = 0,
    CMD_TEST = 1,
    CMD_FWINFO = 2,
    CMD_RESETTPX = 3,
    CMD_CHIPCOUNT = 5,
    CMD_READFSR = 6,
    CMD_WRITEFSR = 7,
    CMD_WRITEMATRIX = 8,
    CMD_READMATRIX = 9,
    CMD_CLEARMATRIX = 10,
    CMD_OPENSHUTTER = 11,
    CMD_CLOSESHUTTER = 12,
    CMD_SETBIAS = 13,
    CMD_SETTPXCLOCK = 14,
    CMD_GETADC = 17,
    CMD_GETSYSFREQ = 18,
    CMD_BGMESSAGE = 19,
    CMD_MULTIACQ = 23
};

// Result codes of this layer (transport results pass through as they are).
enum Mpx2CmdError {
    MPX2CMD_NO_ANSWER = -1,     // no echo, or answer bytes not received
    MPX2CMD_SHORT = -2,         // answer too short
    MPX2CMD_NO_TERMINATION = -3,
    MPX2CMD_FAILED = -4,        // status not 0 or no line feed
    MPX2CMD_WRONG_ECHO = -5
};

class Mpx2CmdMgr {
public:
    static constexpr unsigned BG_MESSAGE_BYTES = 4;

    // names: the table the codes are named from in messages; nameCount: the
    // codes the echo-mismatch message may name.
    Mpx2CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names, unsigned nameCount);
    virtual ~Mpx2CmdMgr();
    Mpx2CmdMgr(const Mpx2CmdMgr&) = delete;
    Mpx2CmdMgr& operator=(const Mpx2CmdMgr&) = delete;

    int send(char cmd, const char* data, unsigned len);
    int receive(char cmd, char* out, unsigned len, double timeout);
    int sendAndWaitForResp(char cmd, const char* data, unsigned len, char* out, unsigned outLen, double timeout);
    int sendRaw(const char* data, unsigned len);
    // Exactly *len bytes or what came before the time-out; *len becomes the
    // count. A short read is no error here.
    int receiveRaw(char* data, unsigned* len, double timeout, bool logData);
    int receiveRawAll(char* data, unsigned* len);
    // One 4-byte background message within timeout seconds: 0, or -1 at the
    // deadline; 0 as soon as *abort is set. Bytes of a message split across
    // reads are kept until it is whole, also into the next call.
    int waitForBgMessage(double timeout, const std::atomic<bool>* abort);
    // Bytes of a background message begun but not yet whole.
    unsigned pendingBgBytes() const;
    // Reads the rest of a begun background message (up to timeout): 0 when
    // none is pending or it completed, else -1 (the bytes stay kept).
    int completeBgMessage(double timeout);
    // The transport reports no input-queue count: ends through the abort
    // flag (0) or the time-out (-1).
    int waitForData(double timeout, const std::atomic<bool>* abort);
    int getAllRemainingData(bool logData);

    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    std::string getLastError() const;

    // Name of a code in the manager's table, "Unknown" outside it.
    const char* cmdName(unsigned char code) const;
    // The clock of the background-message deadline (seconds; a test may
    // make time pass faster). Null restores the real one.
    void setClock(std::function<double()> clock);
    ThreadSyncObject& lock() { return mLock; }

private:
    void logLine(LogLevel level, const std::string& text);
    void logBuffer(const char* data, size_t len, const char* title);

    mutable ThreadSyncObject mLock;
    FtdiDev* mDev;
    FileLog* mLog;
    const char* const* mNames;
    unsigned mNameCount;
    std::string mLastError;
    std::string mBgPending; // bytes of a begun background message
    std::function<double()> mClock;
};

} // namespace HwTandrel

#endif // TANDREL_MPX2CMDMGR_H
