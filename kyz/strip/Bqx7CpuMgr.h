// Bqx7CpuMgr: the strip board's microcontroller (SPI chip select 1). It owns
// the sensor bias, a status word with an event text, self-tests and a set
// of named board values that it describes itself (names as text, values as
// floats) in three groups: fast-changing readings, slow-changing readings
// and settable values. The manager publishes every value as a host
// parameter, refreshes a group when the host reads one of its parameters
// (at most every 0.1 s) and forwards host changes of settable values.
//
// While the device acquires, the pipes belong to the chips: a host read of a
// value then gets the value last read instead of a transfer (setOffline).
// Once the device has closed its board, detach() makes every request fail
// without touching it.
#ifndef KYZ_STRIP_BQX7CPUMGR_H
#define KYZ_STRIP_BQX7CPUMGR_H

#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"
#include "strip/Bqx7CmdMgr.h"

#include "rv/IParam.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace HwKyz {

class Bqx7CpuMgr {
public:
    static constexpr u32 CLOCK_DIVIDER = 20;
    static constexpr double SHORT_DELAY = 0.002;
    static constexpr double LONG_DELAY = 0.05;
    static constexpr double REFRESH_INTERVAL = 0.1;
    // Bias refresh pause: this many periods at most.
    static constexpr double MAX_REFRESH_PERIODS = 20.0;

    // busLock: the lock that serialises all traffic with the board (the
    // device's hardware lock), used in place of the manager's own lock so
    // that a host parameter access never interleaves with the device's
    // transfers; null: the manager's own lock.
    Bqx7CpuMgr(Bqx7CmdMgr* cmdMgr, rv::IParamMgr* params, FileLog* log, ThreadSyncObject* busLock = nullptr);
    virtual ~Bqx7CpuMgr();
    Bqx7CpuMgr(const Bqx7CpuMgr&) = delete;
    Bqx7CpuMgr& operator=(const Bqx7CpuMgr&) = delete;

    int init();
    int reset();
    // The status word, or a negative error.
    int64_t readStatus();
    std::string readLastStatusEvent();
    std::string readFirmwareVersion();
    int setBias(double volts);
    int biasRefresh(float* before, float* after);
    // The pause a bias refresh waits for its reply, from the settable values.
    double biasRefreshPause();
    int cmosTest();
    int cmosTest(std::vector<float>& values);
    int powerLoadTest();
    int powerLoadTest(std::vector<float>& values);
    // The LVDS error flag word, or a negative error.
    int64_t readLvdsErrFlag();
    int biasMin();
    int biasMax();

    std::vector<std::string> getDescription(int command);
    std::vector<float> getValues(int command, std::vector<std::string> names);
    int readFastChangingDesc();
    int readSlowChangingDesc();
    int readSettableDesc();
    int readFastChangingValues(bool force);
    int readSlowChangingValues(bool force);
    int readSettableValues(bool force);
    void addParams(std::vector<std::string> names, bool readOnly);
    void setValuesToParams(std::vector<std::string> names, std::vector<float> values);
    int setSettableValue(int index, int value);
    int setSettableValue(const std::string& name, int value);

    int paramReadSetFunc(rv::IParam* param, bool read);
    static int paramReadSetFuncWrapper(rv::IParam* param, bool read, long user);

    void logFunction(const char* name);
    int logError(int code, LogLevel level, const char* format, ...) RV_PRINTF_FMT(4, 5);

    // While offline, parameter reads keep the values last read and no request
    // reaches the board (the device acquires).
    void setOffline(bool offline) { mOffline = offline; }
    // Forgets the command manager and the log (the device closed its board):
    // requests fail with -1 from then on.
    void detach();
    // Takes a command manager and log again (the device opened its board anew).
    void attach(Bqx7CmdMgr* cmdMgr, FileLog* log);

    const std::string& firmware() const { return mFirmware; }
    const std::vector<std::string>& names(int group) const { return mNames[group % 3]; }

    // Splits a name text at every ";", keeping empty pieces and blanks.
    static std::vector<std::string> splitNames(const std::string& text);

private:
    enum Group { FAST = 0, SLOW = 1, SETTABLE = 2 };
    // One request with a reply; 0 or the error (already logged).
    int request(const char* title, u8 command, u8 sub, size_t maxFrame, double delay, std::vector<u8>& data);
    // A one-time event test (command 14) whose reply is floats, logged as label[i].
    int floatTest(const char* title, u8 sub, double delay, const char* label, std::vector<float>& values);
    int readDesc(Group group, int command, const char* title);
    int readValues(Group group, int command, const char* title, bool force);
    rv::IParam* ownParam(const char* name);
    static std::string text(const std::vector<u8>& data);
    static std::vector<float> floats(const std::vector<u8>& data);

    ThreadSyncObject mOwnLock;
    ThreadSyncObject* mLock;
    Bqx7CmdMgr* mCmdMgr;
    rv::IParamMgr* mParams;
    FileLog* mLog;
    std::vector<std::string> mNames[3];
    std::map<std::string, u32> mIndex[3];
    std::string mFirmware;
    double mLastRead[3] = {0.0, 0.0, 0.0};
    bool mWritingValues = false;
    bool mSelfAccess = false;
    std::atomic<bool> mOffline{false};
};

} // namespace HwKyz

#endif // KYZ_STRIP_BQX7CPUMGR_H
