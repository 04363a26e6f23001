// Command layer of the Medipix2 USB interface over its FTDI transport. The
// interface's microcontroller takes a command character and its payload and
// answers with the echo, a type character, the size (as the type says), the
// data, "OK" and one more byte (0x0D); a failed command sends a text line
// ending in 0x0D in place of "OK". Background messages ('<') announce the
// end of an exposure or of test pulses.
//
// Every exchange is logged at DBG; failures are logged at ERR and kept as
// the last error. One lock serialises the exchanges: send and receive each
// hold it throughout; waitBackground holds it only while bytes arrive, so
// that other commands can pass while it waits, and lets a command that is
// waiting for the lock go first.
#ifndef USB_MPX2_CMDMGR_H
#define USB_MPX2_CMDMGR_H

#include "runtime/ThreadTextCopy.h"
#include "FtdiDev.h"

#include "runtime/Buffer.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <mutex>
#include <string>

namespace HwUsb {

// Names of the command characters 0 to 122.
extern const char* const MPX2CMDTABLE[123];

class CmdMgr {
public:
    static constexpr double CMD_TIMEOUT = 2.0;
    static constexpr double ERRMSG_TIMEOUT = 0.5;
    static constexpr double DRAIN_TIMEOUT = 0.2;
    // Results besides the transport's.
    enum : int {
        ERR_NO_ANSWER = -1,   // no header, size or data
        ERR_SHORT = -2,       // fewer data bytes than announced
        ERR_NO_OK = -3,       // no trailer
        ERR_FAILED = -4,      // a failure line from the interface
        ERR_BAD_END = -5,     // no final byte, or another echo
        ERR_TOO_LARGE = -1004, // the answer does not fit the caller's buffer
        UNKNOWN_TYPE = 2      // an answer type outside '0' to '4'
    };

    // The interface answered the command, if with a failure line or an
    // answer out of form: the link still takes and answers commands. Else
    // (a write not taken, no answer at all) the link is lost.
    static bool answered(int rc)
    {
        return rc == ERR_SHORT || rc == ERR_NO_OK || rc == ERR_FAILED || rc == ERR_BAD_END || rc == ERR_TOO_LARGE ||
               rc == UNKNOWN_TYPE;
    }

    // Neither pointer is owned; a null log switches the manager's logging off.
    CmdMgr(FtdiDev* dev, FileLog* log, const char* const* names = MPX2CMDTABLE);
    virtual ~CmdMgr();
    CmdMgr(const CmdMgr&) = delete;
    CmdMgr& operator=(const CmdMgr&) = delete;

    int send(char cmd, const char* data, unsigned len);
    // *len: capacity of out on entry, data bytes on return. out and len may
    // be null when no data is expected (capacity 0).
    int receive(char cmd, char* out, unsigned* len, double timeout);
    int sendAndWaitForResp(char cmd, const char* data, unsigned len, char* out, unsigned* outLen, double timeout);
    // Waits up to timeout for the answer to cmd (as receive) without holding
    // the lock while nothing arrives. Once *stop is true (stop may be null),
    // stopCmd is sent (when not 0) and the wait ends at most CMD_TIMEOUT
    // later: on cmd's answer once the answer to stopCmd is taken too. An
    // answer to stopCmd still owed when the wait ends is taken on the way by
    // a later exchange.
    int waitBackground(char cmd, char* out, unsigned* len, double timeout, char stopCmd,
                       const std::atomic<bool>* stop);
    int receiveText(double timeout);
    std::string getErrorMsg();
    int getAllRemainingData(bool logData);
    // The silence that ends a drain (DRAIN_TIMEOUT), and the wait for the
    // trailer that closes an answer (CMD_TIMEOUT); tests shorten them.
    void setDrainTimeout(double seconds) { mDrainTimeout = seconds; }
    void setTrailerTimeout(double seconds) { mTrailerTimeout = seconds; }
    int resynchronize() { return 0; }

    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    // A copy that stays valid in the calling thread until its next call on
    // this manager: the frame thread may store a new text while another
    // thread reads it, and two managers' texts read in one statement stay apart.
    const char* getLastError() const;
    const char* cmdName(int code) const;

    FtdiDev* dev() const { return mDev; }

private:
    // The rest of an answer whose header (echo, type) has arrived; lock held.
    int receiveBody(char cmd, char echo, char type, char* out, unsigned* len, double timeout);
    // Reads the 2 header bytes (have of them already in hdr); lock held.
    // 0, or the logged failure after draining.
    int receiveHeader(char* hdr, unsigned have, double timeout);
    // Takes a background message or an owed answer (of the command a wait
    // sent without taking its answer) that arrived ahead of the answer to
    // cmd; lock held. True when the header was such a message (then taken).
    bool takeStray(char cmd, const char* hdr);
    // The lock, taken after a command waiting for it (waitBackground's polls).
    friend class CmdTurn;

    mutable ThreadSyncObject mLock;
    FtdiDev* mDev;
    FileLog* mLog;
    const char* const* mNames;
    Buffer<char> mRecv;
    mutable std::mutex mErrorLock; // guards mLastError
    std::string mLastError;
    ThreadTextCopy mLastErrorCopies; // getLastError's copies, one per calling thread
    // Messages taken by other exchanges for waitBackground.
    unsigned mPendingBackground = 0;
    char mBackgroundByte = 0;
    char mOwedCmd = 0;  // a command waitBackground sent without taking its answer
    unsigned mOwed = 0; // answers to mOwedCmd still to come (0 or 1)
    std::atomic<unsigned> mWaiting{0}; // exchanges waiting for the lock
    double mDrainTimeout = DRAIN_TIMEOUT;
    double mTrailerTimeout = CMD_TIMEOUT;
};

} // namespace HwUsb

#endif // USB_MPX2_CMDMGR_H
