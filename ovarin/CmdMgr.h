// Command manager of the newer interface-board firmware: 9-byte packets
// {0x55, flags, periphery, command, d0, d1, d2, d3, 0xAA} over an FtdiDev; a
// data command (flags bit 0) announces its block's length in d0..d3
// (big-endian) and the block follows at once. Replies are raw blocks of a
// known length or whole packets.
//
// Every command and transfer is logged at DBG in fixed columns; failures are
// logged at ERR and kept as the last error. The manager's lock covers single
// packets only: a packet with its data block and reply is made one sequence
// by the device lock.
#ifndef OVARIN_CMDMGR_H
#define OVARIN_CMDMGR_H

#include "runtime/ThreadTextCopy.h"
#include "FtdiDev.h"

#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace HwOvarin {

// Periphery names by number (8 entries), and the command names of each
// periphery (22 per table; unlisted numbers are empty).
extern const char* const PERIFS[8];
extern const char* const* const PERIFS_CMD[8];
// Names of the TPX PINS data word's bits, bit 0 first.
extern const char* const PERF_TPX_PINS[13];

class CmdMgr {
public:
    static constexpr size_t PACKET_SIZE = 9;
    static constexpr size_t CMD_NAMES = 22;
    static constexpr double SEND_TIMEOUT = 2.0;
    static constexpr size_t DRAIN_SIZE = 500000;
    static constexpr double DRAIN_LIMIT = 2.0; // seconds a drain may take at most
    // Flag bits of a packet.
    enum : u8 { FLAG_DATA = 1, FLAG_OUT = 2, FLAG_AT_ONCE = 4 };

    // Neither pointer is owned; a null log switches the manager's logging off.
    CmdMgr(FtdiDev* dev, FileLog* log);
    virtual ~CmdMgr();
    CmdMgr(const CmdMgr&) = delete;
    CmdMgr& operator=(const CmdMgr&) = delete;

    int send(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags);
    int send(u8 perif, u8 cmd, const u8* data, size_t len, u8 flags);
    int sendRaw(const char* data, size_t len);
    // Up to *len bytes; *len = bytes received (possibly fewer, possibly 0).
    int receiveRaw(u8* buf, size_t* len, double timeout, bool ascii = false);
    int receiveRawAll(char* buf, size_t* len);
    int receiveAllPackets(u8* buf, size_t* len, double timeout);
    int getAllRemainingData(bool log);
    int sendRecv(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8* out, size_t outLen, u8 flags, double timeout,
                 bool ascii = false);
    // Waits for a whole reply of len bytes: 0, -1 (time-out or transport
    // error) or -2 (abort became true). Bytes of a reply that is still
    // incomplete when the wait ends are kept and complete it next time.
    int waitForPacket(double timeout, const std::atomic<bool>* abort, char* buf, size_t len, bool logTimeout,
                      bool pause);
    // Bytes received until they end with the 9-byte packet or the time-out
    // passes; -1 on a transport error.
    int receiveAllDataUntil(u8* buf, size_t len, const u8* packet, double timeout);

    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    // A copy of the last error that stays valid in the calling thread until
    // its next call (the acquisition thread may fail a command meanwhile).
    const char* getLastError() const;

    const char* perifStr(u8 perif) const;
    const char* perifCmd(u8 perif, u8 cmd) const;
    std::string perifData(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3) const;
    static std::string flagLetters(u8 flags);

    FtdiDev* dev() const { return mDev; }
    FileLog* log() const { return mLog; }

protected:
    // Writes one packet (no lock, no command log line); 0 or the logged error.
    int sendPacket(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags);
    // Log hooks (a manager may gate them).
    virtual void logCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3);
    virtual void logCommandData(u8 flags, u8 perif, u8 cmd, const u8 len[4], size_t length);
    virtual void dump(const void* data, size_t len, const char* title, bool ascii);

    // Periphery names of this board (the Medipix3 board names periphery 1 "MPX").
    const char* const* mPerifNames = PERIFS;
    // Command names per periphery (mCmdNames each) and the PINS word's bit
    // names (13), which the Medipix3 board has its own of.
    const char* const* const* mPerifCmds = PERIFS_CMD;
    size_t mCmdNames = CMD_NAMES;
    const char* const* mPinNames = PERF_TPX_PINS;

    ThreadSyncObject mSync;
    FtdiDev* mDev;
    FileLog* mLog;
    mutable std::mutex mErrorLock; // guards mLastError
    std::string mLastError;
    ThreadTextCopy mLastErrorCopies; // getLastError's copies, one per calling thread
    std::vector<char> mPartial; // start of a reply still incomplete
};

} // namespace HwOvarin

#endif // OVARIN_CMDMGR_H
