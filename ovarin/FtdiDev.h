// FTDI transport of every FTDI-based device: lists FTDI USB devices by
// description prefix or VID:PID, opens one by its description, sets its bit
// mode and buffers, and moves bytes with time-outs that count from the last
// progress. A thin layer over libftdi1.
//
// FtdiDev takes no lock: its owner (a command manager or a device)
// serialises the calls. The static VID:PID list and the description table
// of the last listing are shared by all objects of the process.
#ifndef OVARIN_FTDIDEV_H
#define OVARIN_FTDIDEV_H

#include "rv/rvtypes.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

struct ftdi_context;

// One listed FTDI device.
struct FtdiDevInfo {
    FtdiDevInfo() = default;
    FtdiDevInfo(std::string description, std::string serial, u32 vidpid)
        : description(std::move(description)), serial(std::move(serial)), vidpid(vidpid) {}
    std::string description;
    std::string serial; // empty unless asked for
    u32 vidpid = 0;     // VID << 16 | PID of the listing entry that found it
};

enum FtdiBitMode {
    FTDI_BITBANG = 0,  // asynchronous bit-bang
    FTDI_SYNC_FIFO = 1 // synchronous FIFO
};

class FtdiStopScope;

class FtdiDev {
public:
    static constexpr u32 DEFAULT_VIDPID = 0x04036010;
    static constexpr int CHUNK_SIZE = 65536;
    static constexpr u8 LATENCY_MS = 2;

    FtdiDev(std::string description, bool flag = false);
    // Frees the libftdi context; owners close the device first.
    virtual ~FtdiDev();
    FtdiDev(const FtdiDev&) = delete;
    FtdiDev& operator=(const FtdiDev&) = delete;

    // Appends the devices whose description begins with one of the prefixes
    // (the first matching prefix takes it; count 0 takes every device) over
    // the registered VID:PIDs. skipSecondChannel leaves out descriptions
    // ending in 'B'. 0, -1 (libftdi cannot be initialised), -2 (a search failed).
    static int listDevicesByName(const char** prefixes, size_t count, std::vector<FtdiDevInfo>& out,
                                 bool skipSecondChannel, bool readSerial);
    static int listDevicesByNameFast(const char** prefixes, size_t count, std::vector<FtdiDevInfo>& out,
                                     bool skipSecondChannel, bool readSerial);
    // Every device of the given VID:PIDs (each VID << 16 | PID), serials
    // included. 0, -1, -2, or -3 when the strings of a device are unreadable.
    static int listDevicesByVidpid(const u64* vidpids, size_t count, std::vector<FtdiDevInfo>& out,
                                   bool skipSecondChannel);
    static int addVidPid(u32 vid, u32 pid);
    static int addVidPid(u32 vidpid);
    // The registered VID:PIDs, in registration order.
    static std::vector<u32> vidPids();

    // Opens the device of the description (under the VID:PID of the last
    // listing that found it, else vidpid, else 0x0403:0x6010). 0 or -1.
    int openDevice(bool flowControl, u32 vidpid = 0);
    int closeDevice();
    // Open and answering a control request.
    bool isConnected();

    int setBitMode(FtdiBitMode mode);
    int setBitMode(u8 mask, u8 mode);
    int setBaudRate(int baud);
    // Clamped to 1-255 ms.
    int setLatencyTimer(u32 ms);
    int cyclePort();
    int inQueue();
    int clearBuffers();

    // All len bytes, or a negative code (-1 "Timeout" after `timeout`
    // seconds without progress, -1 "Stopped" when the stop flag is set while
    // the device takes nothing).
    int send(const char* data, size_t len, double timeout);
    // A flag (owned by the caller, null for none) that ends a write the
    // device does not take: a stop does not wait for the write's time-out.
    // A write the device has refused until its time-out makes the later
    // writes that it does not take at once fail at once (an open or a run
    // does not wait out each command on a board that takes nothing). A
    // write that moves bytes, resumeWrites() or a new flag ends that.
    void setStopFlag(const std::atomic<bool>* stop)
    {
        mWriteRefused = false;
        mQuiet = 0;
        mStop.store(stop);
    }
    // The last write ended with the device taking nothing (its time-out, a
    // refusal, or the stop flag): a run that a stop ends can tell a board
    // that takes no more writes from a stop that only ended its waits.
    bool lastWriteTookNothing() const { return mTookNothing.load(); }
    // True while a stop flag is set and raised: a stop asked for during an
    // acquisition, which a caller's own waits may end on too.
    bool stopRequested() const
    {
        const std::atomic<bool>* stop = mStop.load();
        return stop && stop->load();
    }
    // Gives the next write its full time-out again (a recovery of the
    // device, which a board back from a stall takes).
    void resumeWrites() { mWriteRefused = false; }
    // How long a board may leave the link silent: once a stop is raised,
    // the reads together wait at most this long for input that does not
    // come (counted from the stop, or from the last byte after it); then a
    // read takes what is there and returns. A run stopped on a board that
    // stopped answering ends after one time-out, not one per command.
    static constexpr double LINK_TIMEOUT = 5.0;
    // Up to count bytes (capped at bufSize); short counts are not errors
    // (last error "Timeout"). Without raw, a zero follows the data when the
    // buffer has room.
    int receive(char* buf, size_t bufSize, size_t count, double timeout, bool raw);
    // At most maxReads reads; timeout <= 0 = no limit. Bytes or negative.
    int receiveAll(char* buf, size_t size, u32 maxReads, double timeout);
    // Reads until the bytes end with the pattern or the time-out passes.
    int receiveAllUntilPattern(char* buf, size_t size, const char* pattern, size_t patternLen, double timeout);
    // Consumes input until the pattern has passed: bytes consumed, or minus
    // that count (-1 for none) after the time-out.
    int skipAllUntilPattern(const char* pattern, size_t patternLen, double timeout);
    static bool findPattern(const char* data, size_t len, const char* pattern, size_t patternLen);
    // One line up to the delimiter: 0, -1 (time-out) or a libftdi error.
    int getLine(std::string& line, char delimiter, double timeout);

    int rename(const char* name);
    std::string readName();

    void logBuff(const char* data, size_t len, bool incoming);
    void enableLogFile(const char* path);

    const char* getLastError() const { return mLastError.c_str(); }
    const std::string& description() const { return mDescription; }
    bool flag() const { return mFlag; }
    bool isOpen() const;

private:
    class QuietWait;
    void setLibError();
    int read(char* buf, size_t len);

    ftdi_context* mCtx = nullptr;
    std::string mDescription;
    bool mFlag = false;
    bool mFlowControl = false;
    std::string mLastError;
    std::string mRemainder;
    std::string mRawLogPath;
    std::atomic<const std::atomic<bool>*> mStop{nullptr};
    std::atomic<bool> mWriteRefused{false};
    std::atomic<bool> mTookNothing{false};
    // Seconds the reads waited with no input under a raised stop flag, since
    // the stop or the last byte (see LINK_TIMEOUT).
    std::atomic<double> mQuiet{0};
    FtdiStopScope* mScope = nullptr; // the scope that set the stop flag, if it still lasts
    friend class FtdiStopScope;
};

// Sets a transport's stop flag for a scope (an acquisition thread's run):
// a stop ends the writes a stalled board does not take. A transport deleted
// while the scope lasts (the device closed from its own event callback)
// lets go of the scope first: the scope's end touches no freed transport.
class FtdiStopScope {
public:
    FtdiStopScope(FtdiDev* dev, const std::atomic<bool>* stop);
    ~FtdiStopScope();
    FtdiStopScope(const FtdiStopScope&) = delete;
    FtdiStopScope& operator=(const FtdiStopScope&) = delete;

private:
    friend class FtdiDev;
    FtdiDev* mDev; // null once the transport has gone
};

// Leaves an open interface in bit-bang mode, closes and deletes it; ftdi is
// null afterwards (nothing happens when it already was).
void releaseFtdiDev(FtdiDev*& ftdi);

// Lets go of a transport and of the command manager that talks through it,
// the mode left as it is: the transport is closed, the manager deleted, then
// the transport; both are null afterwards (either may be already). The
// caller holds the lock under which other threads look at them.
// The manager's pointer may be a plain one or an AtomicPtr.
template <class MgrPtr>
void releaseFtdiTransport(FtdiDev*& ftdi, MgrPtr& mgr)
{
    if (ftdi)
        ftdi->closeDevice();
    auto* gone = static_cast<decltype(&*mgr)>(mgr);
    mgr = nullptr;
    delete gone;
    delete ftdi;
    ftdi = nullptr;
}

#endif // OVARIN_FTDIDEV_H
