// Command manager of the older interface-board firmware: 6-byte frames
// {0x55, cmd, p1, p2, p3, cmd ^ p1 ^ p2 ^ p3} over an FtdiDev. The board
// acknowledges each command with a frame of the same code (0xFF 0xFF 0xFF
// refuses it); a command that moves a data block is closed by a second
// acknowledge. Besides the full exchange, the devices use the frame-level
// operations directly for the acquisition handshake.
//
// Frames and exchanges are serialised by one recursive lock; the block
// operations take none (they run inside sendCmd or under the device lock).
#ifndef OVARIN_OLDFW_UCMDMGR_H
#define OVARIN_OLDFW_UCMDMGR_H

#include "FtdiDev.h"

#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <string>

namespace HwOvarin {

// Command names by code, 0x00 to 0x51 ("Unknown" where the firmware has none).
constexpr size_t MPX2CMDTABLE_SIZE = 82;
extern const char* const MPX2CMDTABLE[MPX2CMDTABLE_SIZE];
extern const u8 ZEROPARS[3];

class UCmdMgr {
public:
    static constexpr size_t FRAME_SIZE = 6;
    static constexpr double SEND_TIMEOUT = 2.0;
    static constexpr double DATA_TIMEOUT = 2.0;
    static const u8 ZEROPARS[3];

    // Builds a frame with its check byte.
    static void makeFrame(u8 frame[FRAME_SIZE], u8 cmd, const u8 pars[3]);
    static bool isValidFrame(const u8 frame[FRAME_SIZE]);

    // Neither pointer is owned; a null log switches logging off. The table
    // has MPX2CMDTABLE_SIZE entries.
    UCmdMgr(FtdiDev* dev, FileLog* log, const char* const* cmdNames = MPX2CMDTABLE);
    virtual ~UCmdMgr();
    UCmdMgr(const UCmdMgr&) = delete;
    UCmdMgr& operator=(const UCmdMgr&) = delete;

    int sendFrame(u8 cmd, u8 p1, u8 p2, u8 p3);
    // 0 for a valid frame; -1 when nothing came; the byte count of a short
    // frame; the transport's code; 2 for an invalid frame.
    int receiveFrame(u8 frame[FRAME_SIZE], double timeout);
    // 0 when a frame of cmd came (or the abort flag became true), -1 at the
    // deadline.
    int waitForFrame(u8 cmd, u8* pars, double timeout, const std::atomic<bool>* abort, bool logTimeout, bool sleep);
    int skipAllDataUntilFrame(u8 cmd, const u8 pars[3], double timeout);
    // Bytes up to and including the end pattern, or -1.
    int receiveAllDataUntil(u8* buf, size_t len, const u8 pattern[FRAME_SIZE], double timeout);
    int receiveAll(u8* buf, size_t len);
    int sendData(const u8* data, size_t len);
    int receiveData(u8* buf, size_t len, int* count, double timeout);

    int sendCmd(u8 cmd, const u8 pars[3], const u8* dataOut, size_t outLen, u8* ack1, u8* dataIn, size_t inLen,
                u8* ack2, double timeout);
    int sendCmd(u8 cmd, const u8 pars[3], u8* ack, double timeout);
    int sendCmd(u8 cmd, u8 p1, u8 p2, u8 p3, double timeout);

    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);
    const char* getLastError() const { return mLastError.c_str(); }

    // Name of a command code ("Unknown" beyond the table).
    virtual const char* cmdName(u8 cmd) const;
    // Hexadecimal dumps of the data blocks in the debug log (on by default);
    // failures are logged either way.
    void setLogBuffers(bool on) { mLogBuffers = on; }
    bool logBuffers() const { return mLogBuffers; }
    int invalidFrames() const { return mInvalidFrames; }
    FtdiDev* dev() const { return mDev; }
    // The lock of frames and commands, for a caller whose frames must not
    // be split by another thread's (a command and the wait for its answer).
    ThreadSyncObject* sync() { return &mSync; }

private:
    void dump(const void* data, size_t len, const char* title);

    ThreadSyncObject mSync;
    FtdiDev* mDev;
    FileLog* mLog;
    const char* const* mCmdNames;
    int mInvalidFrames = 0;
    u8 mCarry[FRAME_SIZE] = {}; // in a wait: the start of the next frame, found in an invalid one
    size_t mCarryLen = 0;
    bool mInWait = false;
    std::string mLastError;
    bool mLogBuffers = true;
};

} // namespace HwOvarin

#endif // OVARIN_OLDFW_UCMDMGR_H
