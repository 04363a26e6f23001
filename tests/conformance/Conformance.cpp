/*
 * Shared runtime of the conformance rows: it attaches simulated boards, loads a plug-in against a
 * test host, starts runs and records the events they raise. A row names itself with setCurrent,
 * opens a Session (which gets its boards from boards()), chooses a mode with prepareMode,
 * registers a Recorder, calls startRun and waits for the end event. Board sets and their serials
 * are process-wide and outlive the sessions, so later rows meet the same boards again. A watchdog
 * thread follows the armed Deadlines and ends the process when one overruns. A Recorder must be
 * released and its callback removed before the session unloads the plug-in.
 */
#include "Conformance.h"
#include "LadderKinds.h"

#include "PluginLoader.h"
#include "okSimBoard.h"
#include "RvhostFiles.h"

#include "rv/IHwDevTpx3.h"
#include "rv/IParam.h"
#include "rv/IPixels.h"

#include <dirent.h>
#include <signal.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace conformance {

namespace {

// The simulated boards, and the plug-ins' clock with them, run this many
// times faster than real time: a link time-out, an open's settling waits and
// a paced exposure cost a fraction of their time. Set before anything reads
// a time; the rows' own bounds stay in real time.
const bool gTimeScaled = okSim_setTimeScale(CONFORMANCE_TIME_SCALE);

// Guards gKind and gRow, which the watchdog thread reads through current(). gCrashLine is read
// without it, because a signal handler must not wait for a lock the crashed thread may hold.
std::mutex gCurrentMutex;
std::string gKind;
std::string gRow;
char gCrashLine[1024]; // what the process was doing, for a crash

// A crash names the kind, the row and the step before the process ends
// (where no sanitizer has taken the signal already).
void onCrash(int sig)
{
    // Only calls allowed in a signal handler are made here, which is why the text is formatted
    // beforehand by setCurrent and written with write() instead of printf.
    const ssize_t n = write(2, gCrashLine, std::strlen(gCrashLine));
    (void)n;
    // With the default action restored, the raised signal ends the process in the usual way, so
    // the parent still sees which signal it was.
    signal(sig, SIG_DFL);
    raise(sig);
}
void catchCrashes()
{
    // Only signals still at their default action are taken; a handler that a sanitizer or the test
    // runner installed earlier stays in place.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(sig, onCrash);
    }
}

// The plug-ins by name, from the build: "kyz=PATH,ovarin=PATH,...".
std::string pluginPath(const std::string& plugin)
{
    // With "kyz=PATH,ovarin=PATH" and the name "ovarin", the first item ends at the comma at 8 and
    // does not match, so the search goes on from 9. The last item has no comma and ends at the
    // text's size, which puts `from` past the end and stops the loop. An unknown name gives an
    // empty path.
    const std::string all = CONFORMANCE_PLUGINS;
    for (size_t from = 0; from < all.size();) {
        size_t end = all.find(',', from);
        if (end == std::string::npos)
            end = all.size();
        const std::string item = all.substr(from, end - from);
        const size_t eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == plugin)
            return item.substr(eq + 1);
        from = end + 1;
    }
    return std::string();
}

// The hang guard: one thread watching the steps in progress.
class Watchdog {
public:
    static Watchdog& instance()
    {
        // Never deleted, since the watching thread uses the mutex and the map until the process
        // ends, and destroying a joinable std::thread would terminate the process.
        static Watchdog* w = new Watchdog; // lives to the end of the process
        return *w;
    }
    // Registers a step and returns the id that disarm needs. Each step has its own id, so nested
    // and concurrent steps are timed independently.
    uint64_t arm(const std::string& what, double seconds)
    {
        std::lock_guard<std::mutex> lk(mMutex);
        const uint64_t id = ++mNext;
        // The limit is converted from floating seconds to the clock's own ticks. The 1e9 s that
        // setCurrent passes are 1e18 ns, which still fits a signed 64-bit count.
        mSteps[id] = {what, seconds, std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds))};
        // Started under the mutex, so two first callers cannot both create the thread.
        if (!mThread.joinable())
            mThread = std::thread([this] { watch(); });
        return id;
    }
    void disarm(uint64_t id)
    {
        std::lock_guard<std::mutex> lk(mMutex);
        mSteps.erase(id);
    }

private:
    struct Step {
        std::string what;
        double seconds;
        std::chrono::steady_clock::time_point due;
    };
    // Polls every 100 ms, so an overrun is reported slightly late. It calls current() while
    // holding mMutex, which fixes the lock order: mMutex first, then gCurrentMutex. Arming or
    // disarming a step with gCurrentMutex held could deadlock.
    void watch()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> lk(mMutex);
            const auto now = std::chrono::steady_clock::now();
            for (const auto& s : mSteps)
                if (now > s.second.due) {
                    std::fprintf(stderr, "\nCONFORMANCE HANG: %s: %s: no answer within %g s\n", current().c_str(),
                                 s.second.what.c_str(), s.second.seconds);
                    // _exit flushes no stdio buffers, so both streams are flushed by hand. It also
                    // skips destructors and exit handlers, which might block on whatever the hung
                    // thread holds.
                    std::fflush(stderr);
                    std::fflush(stdout);
                    _exit(3);
                }
        }
    }
    std::mutex mMutex;
    std::map<uint64_t, Step> mSteps;
    uint64_t mNext = 0;
    std::thread mThread;
};

// Every board set of the process, by kind and copies; kept to the end of
// the process, as the boards' devices may be opened again and again.
std::map<std::string, std::unique_ptr<RvhostSimBoards>>& boardSets()
{
    // Allocated and never freed, so no destructor detaches boards during the process's exit. The
    // key is the one boards() builds, such as "old*1".
    static auto* sets = new std::map<std::string, std::unique_ptr<RvhostSimBoards>>;
    return *sets;
}

// The serials of each board set, by the same key.
std::map<std::string, std::vector<std::string>>& boardSerials()
{
    static auto* serials = new std::map<std::string, std::vector<std::string>>;
    return *serials;
}

// The ladder kind of that name; null for a kind of rvhost's list.
const LadderKind* ladderKind(const std::string& name)
{
    for (const LadderKind& l : LADDER_KINDS)
        if (name == l.name)
            return &l;
    return nullptr;
}

// Folds in one byte at a time, xor and then multiply, so the order of the bytes matters as well as
// their values. An empty range returns the nonzero start value.
uint64_t checksum(const u8* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint64_t frameSum(rv::IMpxFrame* frame)
{
    rv::RefDataBuff<u8> buf;
    frame->pixelBuffer(&buf, 0.0);
    // 0 stands for a frame that gave no pixel data; the sum is still recorded, so a comparison of
    // runs sees it.
    return buf.data() ? checksum(buf.data(), buf.byteSize()) : 0;
}

} // namespace

std::vector<std::string> kindNames()
{
    std::vector<std::string> names;
    for (const RvhostSimKind& k : rvhostSimKinds())
        if (k.built && !k.plugin.empty()) // a board that any plug-in may list has no plug-in to open
            names.push_back(k.name);
    // A ladder is offered only when its member kind was listed above, so a member that is not
    // built or has no plug-in drops its ladders too.
    for (const LadderKind& l : LADDER_KINDS)
        if (std::find(names.begin(), names.end(), l.member) != names.end())
            names.push_back(l.name);
    return names;
}

// The reference points into a static list and stays valid to the end of the process. An unknown
// name throws.
const RvhostSimKind& kindInfo(const std::string& name)
{
    // a ladder is what its members are, under its own name
    static const std::vector<RvhostSimKind> kinds = [] {
        std::vector<RvhostSimKind> list = rvhostSimKinds();
        // The inner loop walks a copy, because push_back may reallocate the list and invalidate
        // the iteration.
        for (const LadderKind& l : LADDER_KINDS)
            for (const RvhostSimKind& k : std::vector<RvhostSimKind>(list))
                if (std::string(k.name) == l.member) {
                    list.push_back(k);
                    list.back().name = l.name;
                }
        return list;
    }();
    for (const RvhostSimKind& k : kinds)
        if (name == k.name)
            return k;
    throw std::runtime_error("no simulated board kind " + name);
}

std::string kindParamName(const testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

// Call this at the start of a row, before taking a baseline with threadCount: the first call
// starts the watchdog thread, which would otherwise look like a thread left behind by the plug-in.
void setCurrent(const std::string& kind, const std::string& row)
{
    Watchdog::instance().disarm(Watchdog::instance().arm("", 1e9)); // its thread before any count of threads
    // The initializer of a static runs once, so the handlers are installed on the first call only.
    static const bool caught = (catchCrashes(), true);
    (void)caught;
    std::lock_guard<std::mutex> lk(gCurrentMutex);
    gKind = kind;
    gRow = row;
    // A text longer than the buffer is cut and stays terminated, so onCrash can take its length
    // with strlen.
    std::snprintf(gCrashLine, sizeof gCrashLine, "\nCONFORMANCE CRASH: kind %s: %s\n", kind.c_str(), row.c_str());
}

std::string current()
{
    std::lock_guard<std::mutex> lk(gCurrentMutex);
    return "kind " + gKind + ": " + gRow;
}

// Armed for the lifetime of the object, so its scope must enclose exactly the calls to be bounded.
// An overrun throws nothing and fails no single test: it ends the process.
Deadline::Deadline(std::string what, double seconds) : mId(Watchdog::instance().arm(what, seconds)) {}
Deadline::~Deadline()
{
    Watchdog::instance().disarm(mId);
}

// Counts the entries of the process's task directory, one per thread, leaving out "." and "..".
// Returns 0 when the directory cannot be opened.
size_t threadCount()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Returns the last count taken, which is still above n if the time ran out; the caller has to
// compare. It counts at least once, even with a time of 0.
size_t waitThreadsAtMost(size_t n, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    size_t now;
    while ((now = threadCount()) > n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return now;
}

// Chosen by plug-in, not by kind name, so a ladder of boards of the "kyz" plug-in also gets 10.
double linkTimeout(const std::string& kind)
{
    return kindInfo(kind).plugin == "kyz" ? 10.0 : 5.0;
}

// Attaches the set on the first call and returns the same one afterwards, so a state put on a
// board, such as a stall, lasts into later rows unless it is reset. Throws if the boards cannot be
// attached.
RvhostSimBoards& boards(const std::string& kind, unsigned copies)
{
    const std::string key = kind + "*" + std::to_string(copies);
    auto& sets = boardSets();
    auto it = sets.find(key);
    if (it != sets.end())
        return *it->second;
    // A value already in the environment wins. Session calls boards() before it loads the plug-in,
    // so the variable is set by then.
    if (!std::getenv("RV_FTDIFAKE"))
        setenv("RV_FTDIFAKE", CONFORMANCE_FTDIFAKE, 1);
    SimOptions o;
    const LadderKind* ladder = ladderKind(kind);
    const std::string member = ladder ? ladder->member : kind;
    // Two copies of a ladder of three members make six boards.
    const unsigned n = ladder ? copies * ladder->members : copies;
    const std::string field = ladder && *ladder->field ? std::string(":") + ladder->field : std::string();
    // Serials are a letter for the board and a number for the set: the second board of the first
    // set is "B00". The new set is not in the map yet, so sets.size() is the same for all its
    // boards and differs from that of earlier sets.
    for (unsigned i = 0; i < n; i++)
        o.specs.push_back(member + ":" + std::string(1, char('A' + i)) + "0" + std::to_string(sets.size()) + field);
    if (ladder)
        o.desc = ladder->desc;
    if (kindInfo(kind).takesHits)
        o.hits = 40000; // a stream of a small fraction of the run
    auto set = std::make_unique<RvhostSimBoards>();
    // Cleared because an attach that fails leaves its serials here without storing a set; the next
    // call for this key would otherwise append them a second time.
    boardSerials()[key].clear();
    for (const std::string& spec : o.specs) {
        // Takes the serial out of "member:serial" or "member:serial:field". Without a field the
        // second find gives npos, and substr then stops at the end of the text.
        const size_t at = spec.find(':') + 1;
        boardSerials()[key].push_back(spec.substr(at, spec.find(':', at) - at));
    }
    if (set->attach(o) != 0)
        throw std::runtime_error("simulated board kind " + kind + " cannot be attached");
    return *(sets[key] = std::move(set));
}

// The order matters: the boards come first because they supply the firmware images, and images and
// settings are written to the host before the library opens with it. A plug-in that fails to load
// throws.
Session::Session(const std::string& kind, unsigned copies) : mKind(kind)
{
    RvhostSimBoards& b = boards(kind, copies);
    mHost.reset(new TestTarvo("conformance"));
    rvhostWriteImages(*mHost, b.firmwareImages());
    const std::vector<std::string> settings = kindSettings(kind, copies);
    if (!settings.empty())
        rvhostWriteIni(*mHost, settings);
    mPath = pluginPath(kindInfo(kind).plugin);
    std::string error;
    {
        Deadline d("loading " + mPath, RUN_BOUND);
        mLib = loadPlugin(mPath.c_str(), &mHandle, &error);
    }
    if (!mLib)
        throw std::runtime_error("cannot load the plug-in of " + kind + ": " + error);
    Deadline d("opening the library", RUN_BOUND);
    // A failed open does not throw; the code is kept so that a row can judge it, and requireDevice
    // quotes it.
    mOpenRc = mLib->open(mHost.get());
}

Session::~Session()
{
    close();
}

// Only the kind "old" needs settings. Its first board, with serial A00, gives "Device0=A00"
// followed by lines such as "A00.ModuleCount=1". An empty result means that no ini is written.
std::vector<std::string> kindSettings(const std::string& kind, unsigned copies)
{
    std::vector<std::string> lines;
    if (kind != "old")
        return lines;
    // the older interfaces of the boards, one module each, as one ladder
    boards(kind, copies);
    const std::vector<std::string>& serials = boardSerials()[kind + "*" + std::to_string(copies)];
    lines.push_back("OldDevices=1");
    lines.push_back("DeviceCount=" + std::to_string(serials.size()));
    for (size_t i = 0; i < serials.size(); i++) {
        lines.push_back("Device" + std::to_string(i) + "=" + serials[i]);
        for (const char* line : {"ModuleCount=1", "Module0=0", "FirstSwitchDelay=0", "SwitchDelay=0"})
            lines.push_back(serials[i] + "." + line);
    }
    return lines;
}

bool carriesNoDetector(const std::string& kind)
{
    return kind == "fp";
}

// Null means a skip or a failure has already been recorded, so the caller only has to return.
rv::IHwDevMpx* requireDevice(Session& s)
{
    rv::IHwDevMpx* dev = s.dev();
    // GTEST_SKIP returns from the function it stands in, without a value. The lambda confines that
    // return, and this function can still hand back its pointer.
    if (!dev && carriesNoDetector(s.kind()))
        [] { GTEST_SKIP() << "the board carries no detector"; }();
    else if (!dev)
        ADD_FAILURE() << current() << ": the plug-in lists no chip device on this board (" << s.devices().size()
                      << " device(s), the library's open answered " << s.openResult() << ")";
    return dev;
}

// Null again means the outcome is recorded: a mode the device lacks is a skip, any other nonzero
// code a failure.
rv::IHwDevMpx* openForMode(Session& s, Mode m)
{
    rv::IHwDevMpx* dev = requireDevice(s);
    if (!dev)
        return nullptr;
    const int rc = prepareMode(dev, m);
    if (rc == rv::ERR_NOT_SUPPORTED) {
        [m] { GTEST_SKIP() << "no " << modeName(m); }();
        return nullptr;
    }
    if (rc != 0) {
        ADD_FAILURE() << current() << ": " << modeName(m) << " refused (" << rc << "): " << errorText(dev);
        return nullptr;
    }
    return dev;
}

void expectFrame(rv::IHwDevMpx* dev, const std::string& after)
{
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    const int rc = startRun(dev, Mode::Frame);
    EXPECT_EQ(rc, 0) << current() << ": a frame after " << after << ": the start is refused: " << errorText(dev);
    if (rc == 0) {
        Deadline d("a frame after " + after, 2 * RUN_BOUND);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << current() << ": a frame after " << after << " did not end (events "
                                            << rec.eventText() << ")";
        EXPECT_EQ(rec.count(EV_FRAME), 1u) << current() << ": a frame after " << after << ": events "
                                           << rec.eventText();
    }
    rec.release();
    // The device holds the address of the local recorder, so the callback has to be removed before
    // this function returns.
    dev->setEventFunc(nullptr, nullptr);
}

// Closes the library without unloading it or marking the session closed, so it can be called from
// a device's callback, where unloading would remove code still on the stack. close() must still
// follow; it calls the library's close once more and then unloads.
int Session::closeLibrary()
{
    Deadline d("closing the library", RUN_BOUND);
    return mLib ? mLib->close() : 0;
}

std::vector<rv::IHwDev*> Session::devices() const
{
    return mLib ? mLib->devices() : std::vector<rv::IHwDev*>();
}

// The index counts all devices of the library, not just chip devices. The type range is tested
// before the cast, because static_cast checks nothing; another type or an index past the end gives
// null.
rv::IHwDevMpx* Session::dev(size_t index) const
{
    std::vector<rv::IHwDev*> list = devices();
    if (index >= list.size() || !list[index])
        return nullptr;
    const u32 t = list[index]->deviceType();
    return t >= rv::DEVTYPE_MPX2 && t <= rv::DEVTYPE_TPX2 ? static_cast<rv::IHwDevMpx*>(list[index]) : nullptr;
}

int Session::close()
{
    if (mClosed)
        return 0;
    // Set first, so the destructor's call after an explicit close does nothing and returns 0.
    mClosed = true;
    int rc = 0;
    {
        Deadline d("closing the library", RUN_BOUND);
        rc = mLib ? mLib->close() : 0;
    }
    // Unloading comes after the library's close because the code of that close lives in the
    // plug-in. Pointers to the library or its devices are dead from here on; with mLib null,
    // devices() gives an empty list.
    if (mHandle) {
        Deadline d("unloading the plug-in", RUN_BOUND);
        dlclose(mHandle);
    }
    mHandle = nullptr;
    mLib = nullptr;
    return rc;
}

bool Session::stillLoaded() const
{
    // RTLD_NOLOAD loads nothing and gives a handle only if the plug-in is still in the process.
    // That handle counts as a reference, so it is closed again; otherwise the question itself
    // would keep the plug-in loaded.
    void* h = dlopen(mPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

const char* modeName(Mode m)
{
    switch (m) {
    case Mode::Frame: return "single frames";
    case Mode::Series: return "series of short frames";
    case Mode::Burst: return "burst";
    case Mode::Tdi: return "TDI";
    case Mode::DataDriven: return "data-driven";
    }
    return "?";
}

std::vector<Mode> allModes()
{
    return {Mode::Frame, Mode::Series, Mode::Burst, Mode::Tdi, Mode::DataDriven};
}

// Both startRun and the "BurstFrameCount" parameter take their number from here, so the two agree:
// a burst starts with 3 frames of 0.01, a single frame with 1 of 0.02.
u32 modeCount(Mode m)
{
    return m == Mode::Frame || m == Mode::DataDriven ? 1 : 3;
}

double modeTime(Mode m)
{
    return m == Mode::DataDriven ? 0.05 : m == Mode::Frame ? 0.02 : 0.01;
}

// Returns 0 when the mode is ready and ERR_NOT_SUPPORTED when the device lacks it; callers turn
// the latter into a skip and other codes into a failure. Call it before startRun.
int prepareMode(rv::IHwDevMpx* dev, Mode m)
{
    const bool tpx3 = dev->deviceType() == rv::DEVTYPE_TPX3;
    if (tpx3) { // frames or hits, ToA and ToT
        rv::_Tpx3GeneralConfig cfg;
        std::memset(&cfg, 0, sizeof cfg);
        // Written for every mode, not just the data-driven one, so a device used for hits before
        // is switched back to frames.
        cfg.dataDriven = m == Mode::DataDriven;
        const int rc = static_cast<rv::IHwDevTpx3*>(dev)->setGeneralConfig(cfg);
        if (rc < 0)
            return rc;
    }
    switch (m) {
    case Mode::Frame:
    case Mode::Series:
        return 0;
    case Mode::Burst: {
        // the device's own switch for bursts (a series of short frames
        // takes the kinds that choose bursts themselves)
        rv::IParamMgr* pm = dev->parameters();
        rv::IParam* fast = pm ? pm->get("FastAcq") : nullptr;
        // A device without this parameter has no burst mode of its own. The frame count below is
        // optional and is set only where the parameter exists.
        if (!fast)
            return rv::ERR_NOT_SUPPORTED;
        if (rv::IParam* n = pm->get("BurstFrameCount"))
            n->setI32(static_cast<i32>(modeCount(m)));
        return fast->setByte(1);
    }
    case Mode::Tdi:
        return dev->setAcqMode(0x20);
    case Mode::DataDriven:
        return tpx3 ? 0 : rv::ERR_NOT_SUPPORTED;
    }
    return rv::ERR_NOT_SUPPORTED;
}

int startRun(rv::IHwDevMpx* dev, Mode m)
{
    Deadline d(std::string("startAcquisition (") + modeName(m) + ")", RUN_BOUND);
    return dev->startAcquisition(modeCount(m), modeTime(m));
}

// The device keeps the address of this object, so the tap must be detached, or destroyed, while
// the device still exists.
LogTap::LogTap(rv::IHwDev* dev) : mDev(dev)
{
    mDev->setLogMsgFunc(&LogTap::callback, this);
}

LogTap::~LogTap()
{
    detach();
}

void LogTap::detach()
{
    if (mDev)
        mDev->setLogMsgFunc(nullptr, nullptr);
    mDev = nullptr;
}

void LogTap::callback(u32 type, const char* text, void* user)
{
    auto* tap = static_cast<LogTap*>(user);
    const std::string t = text ? text : "";
    // The hook runs before the lock is taken, so it may call texts() or count() without deadlock;
    // the message it is given is not in them yet.
    if (tap->hook)
        tap->hook(type, t);
    std::lock_guard<std::mutex> lk(tap->mMutex);
    tap->mTexts.push_back(t);
    tap->mChanged.notify_all();
}

std::vector<std::string> LogTap::texts() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mTexts;
}

size_t LogTap::count() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mTexts.size();
}

// Pass a count taken before the action: a message that arrived in between already satisfies the
// wait.
bool LogTap::waitMore(size_t n, double seconds) const
{
    std::unique_lock<std::mutex> lk(mMutex);
    return mChanged.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return mTexts.size() > n; });
}

rv::_DevMpxInfo mpxInfo(rv::IHwDevMpx* dev)
{
    rv::_DevMpxInfo info;
    // Zeroed first, so a field the device does not fill reads as 0.
    std::memset(&info, 0, sizeof info);
    dev->devMpxInfo(&info);
    return info;
}

std::string errorText(rv::IHwDev* dev)
{
    const char* e = dev->lastError();
    return e ? e : "";
}

// The device's own maximum where it is below 3600: a maximum of 100 gives 100, while 7200 or an
// undeclared 0 gives 3600.
double stoppedRunTime(rv::IHwDevMpx* dev)
{
    const rv::_DevMpxInfo info = mpxInfo(dev);
    double time = 3600.0;
    if (info.acqTimeMax > 0 && info.acqTimeMax < time)
        time = info.acqTimeMax;
    return time;
}

Recorder::Recorder(rv::IHwDevMpx* dev, bool dataDriven) : mDev(dev), mDataDriven(dataDriven)
{
    if (dataDriven) {
        rv::IData* data = dev->lastData();
        // Format 3 is the one cast to the hit container. If the device has none yet, onEvent looks
        // again at each event until it finds one.
        if (data && data->dataFormat() == 3)
            mPixels = static_cast<rv::ITpx3Pixels*>(data);
    }
}

Recorder::~Recorder()
{
    release();
}

void Recorder::callback(u32 event, long arg, void* user)
{
    static_cast<Recorder*>(user)->onEvent(event, arg);
}

// An event is recorded twice: in mEntries when the callback begins, and in mEvents only after the
// hook has returned. The hook runs with no lock held, so it may close the device or read
// entries(), and the wait functions see an event only once its hook is done.
void Recorder::onEvent(u32 event, long arg)
{
    {
        std::lock_guard<std::mutex> lk(mEntryMutex);
        mEntries.push_back(event);
    }
    if (hook)
        hook(event, arg);
    std::lock_guard<std::mutex> lk(mMutex);
    mEvents.push_back(event);
    // Read after the hook, so a hook that closes or deletes the device can clear takeData and keep
    // the code below from calling it.
    if (takeData && mDataDriven) {
        if (!mPixels) { // a container made by the start
            rv::IData* data = mDev->lastData();
            if (data && data->dataFormat() == 3)
                mPixels = static_cast<rv::ITpx3Pixels*>(data);
        }
        if (mPixels)
            mPixels->onEvent(static_cast<int>(event));
    } else if (takeData && event == EV_FRAME) {
        const u32 index = static_cast<u32>(arg);
        // Once a series object is known it serves all later events, and the device is not asked
        // again.
        rv::IData* data = mSeries ? mSeries : mDev->lastData();
        if (!data) {
            mNoData++;
        } else if (data->dataFormat() != 1) { // a series object: frame by frame
            rv::IMpxFrame* frame = data->asIMpxFrame(index);
            if (frame) {
                mFrameSums.push_back(frameSum(frame));
                frame->destroy();
            } else {
                mNoData++;
            }
            // The series is kept for the following frames and destroyed in release(), whereas the
            // frames taken from it are destroyed one by one.
            mSeries = data;
        } else {
            auto* frame = static_cast<rv::IMpxFrame*>(data);
            mFrameSums.push_back(frameSum(frame));
            frame->destroy();
        }
    }
    mChanged.notify_all();
}

std::vector<u32> Recorder::events() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mEvents;
}

// Includes callbacks whose hook is still running, so it can be ahead of events().
std::vector<u32> Recorder::entries() const
{
    std::lock_guard<std::mutex> lk(mEntryMutex);
    return mEntries;
}

size_t Recorder::count(u32 event) const
{
    std::lock_guard<std::mutex> lk(mMutex);
    size_t n = 0;
    for (u32 e : mEvents)
        n += e == event;
    return n;
}

// Looks at all events recorded so far, so one that came before the call counts and returns at
// once. False means the time ran out.
bool Recorder::waitFor(u32 event, double seconds) const
{
    std::unique_lock<std::mutex> lk(mMutex);
    return mChanged.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
        for (u32 e : mEvents)
            if (e == event)
                return true;
        return false;
    });
}

bool Recorder::ended() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return endedLocked();
}

// The caller must hold mMutex. The waits use this form because ended() would lock the same
// non-recursive mutex again.
bool Recorder::endedLocked() const
{
    for (u32 e : mEvents)
        if (e == EV_DONE || e == EV_STOPPED)
            return true;
    return false;
}

bool Recorder::waitEnd(double seconds) const
{
    std::unique_lock<std::mutex> lk(mMutex);
    return mChanged.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return endedLocked(); });
}

std::string Recorder::eventText() const
{
    std::string s;
    for (u32 e : events())
        s += (s.empty() ? "" : " ") + std::to_string(e);
    return s.empty() ? "none" : s;
}

std::vector<uint64_t> Recorder::frameSums() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mFrameSums;
}

size_t Recorder::framesWithoutData() const
{
    std::lock_guard<std::mutex> lk(mMutex);
    return mNoData;
}

// Holding mMutex keeps onEvent from feeding the container between the count and the copy. No
// container, no hits or a failed read all give an empty vector.
std::vector<rv::_Tpx3Pixel> Recorder::takeHits()
{
    std::lock_guard<std::mutex> lk(mMutex);
    std::vector<rv::_Tpx3Pixel> hits;
    if (!mPixels)
        return hits;
    hits.resize(static_cast<size_t>(mPixels->pixelCount()));
    if (!hits.empty() && mPixels->pixels(hits.data(), hits.size()) != 0)
        hits.clear();
    return hits;
}

// May be called repeatedly, as the pointer is cleared. Call it before the plug-in is unloaded,
// because destroy() runs the plug-in's code.
void Recorder::release()
{
    std::lock_guard<std::mutex> lk(mMutex);
    if (mSeries)
        mSeries->destroy();
    mSeries = nullptr;
}

} // namespace conformance
