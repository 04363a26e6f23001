/*
 * Sends commands to the board's microcontroller through the command manager and turns the replies
 * into status words, texts and floats. Requests with a reply go through request(), which takes the
 * bus lock and refuses while the board is detached or offline. A group's names have to be read
 * before its values, because only the position in the list ties a value to its name, its host
 * parameter and its set index. Host accesses arrive in paramReadSetFunc(); mSelfAccess and
 * mWritingValues mark the manager's own accesses, so that these neither start another transfer nor
 * send a value back to the board.
 */
#include "strip/Bqx7CpuMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace HwKyz {

namespace {
const size_t FRAME_SMALL = 20;
const size_t FRAME_EVENT = 256;
const size_t FRAME_FIRMWARE = 128;
const size_t FRAME_LIST = 1024;
const size_t FRAME_FLAGS = 16;
const double POWER_LOAD_DELAY = 0.2;
const double REFRESH_DEFAULT_PAUSE = 0.5;
} // namespace

// The managers, the log and the bus lock are borrowed, not owned. Methods nest the lock
// (setSettableValue by name calls the one by index), so it has to be one that the same thread can
// take again.
Bqx7CpuMgr::Bqx7CpuMgr(Bqx7CmdMgr* cmdMgr, rv::IParamMgr* params, FileLog* log, ThreadSyncObject* busLock)
    : mLock(busLock ? busLock : &mOwnLock), mCmdMgr(cmdMgr), mParams(params), mLog(log)
{
}

Bqx7CpuMgr::~Bqx7CpuMgr() = default;

void Bqx7CpuMgr::detach()
{
    // Waiting for the lock lets a transfer in progress finish before the pointers go. Names,
    // indexes and the parameter manager stay, since the host's parameters still call this object.
    ThreadLock lk(mLock);
    mCmdMgr = nullptr;
    mLog = nullptr;
}

void Bqx7CpuMgr::attach(Bqx7CmdMgr* cmdMgr, FileLog* log)
{
    ThreadLock lk(mLock);
    mCmdMgr = cmdMgr;
    mLog = log;
}

// ---- Logging -----------------------------------------------------------------------------

void Bqx7CpuMgr::logFunction(const char* name)
{
    if (!mLog)
        return;
    mLog->logNoTime(DBG, (std::string("\n") + name + "\n" + std::string(117, '-') + "\n").c_str());
}

int Bqx7CpuMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    return code;
}

// ---- Data conventions ---------------------------------------------------------------------

std::string Bqx7CpuMgr::text(const std::vector<u8>& data)
{
    size_t n = 0;
    while (n < data.size() && data[n] != 0)
        n++;
    return std::string(reinterpret_cast<const char*>(data.data()), n);
}

std::vector<float> Bqx7CpuMgr::floats(const std::vector<u8>& data)
{
    std::vector<float> v(data.size() / 4);
    for (size_t i = 0; i < v.size(); i++) {
        // Builds the word low byte first whatever the host's byte order: 00 00 80 3F becomes
        // 0x3F800000, which is 1.0. Bytes beyond the last whole group of four are dropped.
        u32 w = u32(data[4 * i]) | u32(data[4 * i + 1]) << 8 | u32(data[4 * i + 2]) << 16 | u32(data[4 * i + 3]) << 24;
        std::memcpy(&v[i], &w, 4);
    }
    return v;
}

std::vector<std::string> Bqx7CpuMgr::splitNames(const std::string& text) { return str::split(text, ";", false); }

// ---- Requests -------------------------------------------------------------------------------

int Bqx7CpuMgr::request(const char* title, u8 command, u8 sub, size_t maxFrame, double delay, std::vector<u8>& data)
{
    ThreadLock lk(mLock);
    if (title)
        logFunction(title);
    // Cleared before the checks, so a failed request leaves the caller with empty data and not
    // with an earlier reply.
    data.clear();
    if (!mCmdMgr)
        return -1;
    if (mOffline)
        return logError(-1, ERR, "CPU not available while acquiring");
    std::vector<u8> buf(maxFrame, 0);
    // Goes in as the room in buf and comes back as the length of the reply, which limits the copy
    // below.
    size_t size = maxFrame;
    u8 status = 0;
    u16 word = 0;
    int rc = mCmdMgr->sendCpuCommandAndRecvData(CLOCK_DIVIDER, command, sub, 0, delay, &status, buf.data(), &size,
                                                &word);
    if (rc != 0)
        return logError(rc, ERR, "Could not send/receive cpu packet (%s)", mCmdMgr->lastError());
    if (status != 0)
        return logError(-1, ERR, "CPU command failed (%d)", int(status));
    data.assign(buf.begin(), buf.begin() + long(size));
    return 0;
}

int Bqx7CpuMgr::reset()
{
    std::vector<u8> data;
    return request("CPU - Reset", 1, 0, FRAME_SMALL, SHORT_DELAY, data);
}

int64_t Bqx7CpuMgr::readStatus()
{
    std::vector<u8> data;
    int rc = request("CPU - Read Status", 2, 0, FRAME_SMALL, SHORT_DELAY, data);
    if (rc != 0)
        return rc;
    // Takes up to four bytes, low byte first, and leaves missing ones zero. As int64_t the word
    // cannot be mistaken for an error: 0xFFFFFFFF comes back as 4294967295 and not as -1.
    u32 w = 0;
    for (size_t i = 0; i < 4 && i < data.size(); i++)
        w |= u32(data[i]) << (8 * i);
    logError(0, DBG, "Status: %d", int(w));
    return int64_t(w);
}

std::string Bqx7CpuMgr::readLastStatusEvent()
{
    std::vector<u8> data;
    if (request("CPU - Read Last Event Status", 3, 0, FRAME_EVENT, SHORT_DELAY, data) != 0)
        return std::string();
    std::string t = text(data);
    logError(0, DBG, "StatusEvent: %s", t.c_str());
    return t;
}

std::string Bqx7CpuMgr::readFirmwareVersion()
{
    std::vector<u8> data;
    if (request("CPU - Read Firmware", 4, 0, FRAME_FIRMWARE, SHORT_DELAY, data) != 0)
        return std::string();
    std::string t = text(data);
    logError(0, DBG, "Firmware: %s", t.c_str());
    return t;
}

int Bqx7CpuMgr::setBias(double volts)
{
    ThreadLock lk(mLock);
    if (!mCmdMgr)
        return -1;
    if (mOffline)
        return logError(-1, ERR, "CPU not available while acquiring");
    // Checked before the cast, because converting a NaN or a double outside the range of int32_t
    // is undefined.
    if (!std::isfinite(volts) || std::fabs(volts) > 2147483647.0)
        return logError(-1005, ERR, "Invalid bias voltage");
    // Whole volts are sent, cut toward zero, and a negative bias travels in two's complement:
    // -99.5 becomes -99 and goes out as 0xFFFFFF9D.
    return mCmdMgr->sendCpuOneTimeEventCommand(CLOCK_DIVIDER, 0, u32(int32_t(volts)));
}

// Looks a parameter up without its callback starting a transfer; null when there is no parameter
// manager or no such name. mSelfAccess is lowered on return, so a caller that then reads the value
// has to raise it again.
rv::IParam* Bqx7CpuMgr::ownParam(const char* name)
{
    if (!mParams)
        return nullptr;
    mSelfAccess = true;
    rv::IParam* p = mParams->hasParam(name) ? mParams->get(name) : nullptr;
    mSelfAccess = false;
    return p;
}

// Works from the parameter values last read, without asking the board. With a = 80, m = 128 and p
// = 100000, log(5/80) / log(128/256) gives 4 periods, and 4 * 100000 / 1000000 a pause of 0.4 s.
// If a parameter is missing, or a or m is zero, the default of 0.5 s stays.
double Bqx7CpuMgr::biasRefreshPause()
{
    ThreadLock lk(mLock);
    rv::IParam* amp = ownParam("_BiasResAmp");
    rv::IParam* mult = ownParam("_BiasResMult");
    rv::IParam* per = ownParam("_BiasResPer");
    double pause = REFRESH_DEFAULT_PAUSE;
    if (amp && mult && per) {
        mSelfAccess = true;
        double a = amp->getFloat(), m = mult->getFloat(), p = per->getFloat();
        mSelfAccess = false;
        if (a != 0.0 && m != 0.0) {
            // periods until the residual falls below 5 (a multiplier of 256
            // never gets there; a ratio on the other side of 1 needs none)
            double n = std::log10(5.0 / a) / std::log10(m / 256.0);
            // A negative a, or a = 5 with m = 256 (0/0), gives NaN, which the comparisons alone
            // would let through.
            if (std::isnan(n) || n < 0.0)
                n = 0.0;
            // Also catches an infinite n, for example from a = 2 with m = 256; with p = 100000 the
            // pause is then 2 s.
            if (n > MAX_REFRESH_PERIODS)
                n = MAX_REFRESH_PERIODS;
            pause = n * p / 1000000.0;
            if (!std::isfinite(pause) || pause < 0.0)
                pause = 0.0;
        }
    }
    return pause;
}

int Bqx7CpuMgr::biasRefresh(float* before, float* after)
{
    ThreadLock lk(mLock);
    logFunction("CPU - Bias Refresh");
    double pause = biasRefreshPause();
    std::printf("SpiDelay: %f\n", pause);
    std::vector<u8> data;
    int rc = request(nullptr, 14, 1, FRAME_FLAGS, pause, data);
    if (rc != 0)
        return rc;
    // Two floats of four bytes each have to be there before v[0] and v[1] may be read.
    if (data.size() < 8)
        return logError(-1, ERR, "Invalid amount of data received from CPU");
    std::vector<float> v = floats(data);
    if (before)
        *before = v[0];
    if (after)
        *after = v[1];
    logError(0, DBG, "Before: %f, After: %f", double(v[0]), double(v[1]));
    return 0;
}

int Bqx7CpuMgr::cmosTest()
{
    std::vector<float> v;
    return cmosTest(v);
}

int Bqx7CpuMgr::cmosTest(std::vector<float>& values)
{
    return floatTest("CPU - CMOS Status", 2, LONG_DELAY, "CMOS", values);
}

int Bqx7CpuMgr::floatTest(const char* title, u8 sub, double delay, const char* label, std::vector<float>& values)
{
    std::vector<u8> data;
    values.clear();
    int rc = request(title, 14, sub, FRAME_LIST, delay, data);
    if (rc != 0)
        return rc;
    values = floats(data);
    for (size_t i = 0; i < values.size(); i++)
        logError(0, MSG, "%s[%d]: %f", label, int(i), double(values[i]));
    return 0;
}

int Bqx7CpuMgr::powerLoadTest()
{
    std::vector<float> v;
    return powerLoadTest(v);
}

int Bqx7CpuMgr::powerLoadTest(std::vector<float>& values)
{
    return floatTest("CPU - Power Load Test", 3, POWER_LOAD_DELAY, "POWER_LOAD", values);
}

int64_t Bqx7CpuMgr::readLvdsErrFlag()
{
    std::vector<u8> data;
    // the first reply carries the flags of the previous state
    int rc = request(nullptr, 14, 4, FRAME_FLAGS, SHORT_DELAY, data);
    // request() clears data, so the flags below come from the second reply alone.
    if (rc == 0)
        rc = request(nullptr, 14, 4, FRAME_FLAGS, SHORT_DELAY, data);
    if (rc != 0)
        return rc;
    u32 w = 0;
    for (size_t i = 0; i < 4 && i < data.size(); i++)
        w |= u32(data[i]) << (8 * i);
    logError(0, DBG, "LVDS Error Flags=%d\n", int(w));
    return int64_t(w);
}

int Bqx7CpuMgr::biasMin()
{
    ThreadLock lk(mLock);
    rv::IParam* p = ownParam(" BiasSetMin[V]");
    if (!p)
        return 0;
    mSelfAccess = true;
    float v = p->getFloat();
    mSelfAccess = false;
    // 2147483648 is the first float too large for int, hence the strict comparison. An infinity, a
    // NaN or a value out of range gives 0, like a missing parameter, and -12.7 gives -12.
    return std::isfinite(v) && std::fabs(v) < 2147483648.0f ? int(v) : 0;
}

int Bqx7CpuMgr::biasMax()
{
    ThreadLock lk(mLock);
    rv::IParam* p = ownParam(" BiasSetMax[V]");
    if (!p)
        return 0;
    mSelfAccess = true;
    float v = p->getFloat();
    mSelfAccess = false;
    return std::isfinite(v) && std::fabs(v) < 2147483648.0f ? int(v) : 0;
}

// ---- Names and values --------------------------------------------------------------------------

std::vector<std::string> Bqx7CpuMgr::getDescription(int command)
{
    std::vector<u8> data;
    if (request(nullptr, u8(command), 0, FRAME_LIST, SHORT_DELAY, data) != 0)
        return std::vector<std::string>();
    // The order has to be kept: a name's position is also that of its value in the group's value
    // list and, for settable values, the index sent to set it.
    std::vector<std::string> names = splitNames(text(data));
    for (size_t i = 0; i < names.size(); i++)
        logError(0, MSG, "DESC[%d]: %s", int(i), names[i].c_str());
    return names;
}

std::vector<float> Bqx7CpuMgr::getValues(int command, std::vector<std::string> names)
{
    std::vector<u8> data;
    if (request(nullptr, u8(command), 0, FRAME_LIST, LONG_DELAY, data) != 0)
        return std::vector<float>();
    std::vector<float> values = floats(data);
    for (size_t i = 0; i < values.size(); i++)
        logError(0, DBG, "%s: %f", i < names.size() ? names[i].c_str() : "??", double(values[i]));
    return values;
}

int Bqx7CpuMgr::readDesc(Group group, int command, const char* title)
{
    ThreadLock lk(mLock);
    logFunction(title);
    mNames[group] = getDescription(command);
    addParams(mNames[group], group != SETTABLE);
    // A name that occurs twice keeps its last position: for a;b;a the index of a is 2.
    for (size_t i = 0; i < mNames[group].size(); i++)
        mIndex[group][mNames[group][i]] = u32(i);
    return 0;
}

int Bqx7CpuMgr::readFastChangingDesc() { return readDesc(FAST, 5, "CPU - Read Fast Changing Desc"); }
int Bqx7CpuMgr::readSlowChangingDesc() { return readDesc(SLOW, 7, "CPU - Read Slow Changing Desc"); }
int Bqx7CpuMgr::readSettableDesc() { return readDesc(SETTABLE, 9, "CPU - Read Settable Desc"); }

int Bqx7CpuMgr::readValues(Group group, int command, const char* title, bool force)
{
    ThreadLock lk(mLock);
    double now = steadyTime();
    if (!force && now - mLastRead[group] < REFRESH_INTERVAL)
        return 0;
    logFunction(title);
    std::vector<float> values = getValues(command, mNames[group]);
    setValuesToParams(mNames[group], values);
    // Taken after the transfer, and after a failed one too, so a board that does not answer is
    // asked again only once the interval has passed, unless the read is forced.
    mLastRead[group] = steadyTime();
    return 0;
}

int Bqx7CpuMgr::readFastChangingValues(bool force)
{
    return readValues(FAST, 6, "CPU - Read Fast Changing Values", force);
}
int Bqx7CpuMgr::readSlowChangingValues(bool force)
{
    return readValues(SLOW, 8, "CPU - Read Slow Changing Values", force);
}
int Bqx7CpuMgr::readSettableValues(bool force) { return readValues(SETTABLE, 10, "CPU -Read Settable Values", force); }

void Bqx7CpuMgr::addParams(std::vector<std::string> names, bool readOnly)
{
    if (!mParams)
        return;
    for (const std::string& name : names) {
        mSelfAccess = true;
        bool exists = mParams->hasParam(name.c_str());
        mSelfAccess = false;
        if (exists) {
            logError(-1, ERR, "Parameter %s already exists in params.", name.c_str());
            continue;
        }
        // Readings are marked as information; of the settable values just those whose name starts
        // with an underscore get the settable flag.
        u32 flags = readOnly ? rv::PARAM_FLAG_INFO
                             : (!name.empty() && name[0] == '_' ? rv::PARAM_FLAG_SETTABLE : rv::PARAM_FLAG_NONE);
        // The callback gets this object's address as a number, so the manager has to stay at that
        // address for as long as the parameters exist.
        mParams->createFloat(name.c_str(), name.c_str(), 0.0f, &Bqx7CpuMgr::paramReadSetFuncWrapper,
                             reinterpret_cast<long>(this), flags);
    }
}

void Bqx7CpuMgr::setValuesToParams(std::vector<std::string> names, std::vector<float> values)
{
    if (!mParams)
        return;
    // Without this flag the write callback would take a stored settable value for a change by the
    // host and send it back to the board.
    mWritingValues = true;
    mSelfAccess = true;
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        if (mParams->hasParam(names[i].c_str()))
            mParams->get(names[i].c_str())->setFloat(values[i]);
    mSelfAccess = false;
    mWritingValues = false;
}

int Bqx7CpuMgr::setSettableValue(int index, int value)
{
    ThreadLock lk(mLock);
    logFunction("CPU - Set Value");
    if (!mCmdMgr)
        return -1;
    if (mOffline)
        return logError(-1, ERR, "CPU not available while acquiring");
    int rc = mCmdMgr->sendCpuCommand(CLOCK_DIVIDER, 11, u8(index), u32(value));
    if (rc != 0)
        return logError(rc, ERR, "Could not send/receive cpu packet (%s)", mCmdMgr->lastError());
    return 0;
}

int Bqx7CpuMgr::setSettableValue(const std::string& name, int value)
{
    ThreadLock lk(mLock);
    auto it = mIndex[SETTABLE].find(name);
    if (it == mIndex[SETTABLE].end())
        return logError(-1, ERR, "Parameter %s does not exists", name.c_str());
    return setSettableValue(int(it->second), value);
}

// ---- Parameter callback -----------------------------------------------------------------------

int Bqx7CpuMgr::paramReadSetFuncWrapper(rv::IParam* param, bool read, long user)
{
    Bqx7CpuMgr* self = reinterpret_cast<Bqx7CpuMgr*>(user);
    return self ? self->paramReadSetFunc(param, read) : 0;
}

int Bqx7CpuMgr::paramReadSetFunc(rv::IParam* param, bool read)
{
    if (!param)
        return 0;
    // while the device acquires, the values last read are served and no
    // change is sent (the bus is busy and its lock may be held for the whole
    // acquisition)
    if (mOffline)
        return read ? 0 : logError(-1, ERR, "CPU not available while acquiring");
    ThreadLock lk(mLock);
    std::string name = param->name() ? param->name() : "";
    if (read) {
        // The manager's own accesses end here; otherwise a refresh that touches a parameter could
        // start the refresh again.
        if (mSelfAccess)
            return 0;
        if (mIndex[FAST].count(name))
            readFastChangingValues(false);
        if (mIndex[SLOW].count(name))
            readSlowChangingValues(false);
        if (mIndex[SETTABLE].count(name))
            readSettableValues(false);
        return 0;
    }
    if (mWritingValues || !mIndex[SETTABLE].count(name))
        return 0;
    // Without the flag, reading the parameter could refresh the group and overwrite the host's new
    // value with the board's old one before it is sent.
    mSelfAccess = true;
    float v = param->getFloat();
    mSelfAccess = false;
    if (!std::isfinite(v) || std::fabs(v) >= 2147483648.0f)
        return logError(-1005, ERR, "Invalid value %f for %s", double(v), name.c_str());
    mSelfAccess = true;
    // The fraction is cut before sending: 12.9 goes out as 12 and -12.9 as -12.
    int rc = setSettableValue(name, int(std::trunc(v)));
    mSelfAccess = false;
    return rc;
}

// ---- Start-up ------------------------------------------------------------------------------------

int Bqx7CpuMgr::init()
{
    ThreadLock lk(mLock);
    mFirmware = readFirmwareVersion();
    if (mParams) {
        mSelfAccess = true;
        if (!mParams->hasParam("CpuFirmware"))
            mParams->createString("CpuFirmware", "CPU Firmware", mFirmware.c_str(), nullptr, 0, rv::PARAM_FLAG_INFO);
        mSelfAccess = false;
    }
    // Descriptions come before values, since the values are matched to the names read here. A
    // failed request shows in the log and does not stop the start-up.
    readSettableDesc();
    readFastChangingDesc();
    readSlowChangingDesc();
    readSettableValues(false);
    readFastChangingValues(false);
    readSlowChangingValues(false);
    return 0;
}

} // namespace HwKyz
