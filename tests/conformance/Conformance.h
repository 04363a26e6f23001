// The conformance table: every simulated board kind of rvhost's list
// (tools/RvhostSim.cpp), opened through its plug-in's rvGetHwLib as a host
// does, run through the same rows in every acquisition mode it has. A kind
// joins the table by its line in that list; a ladder of boards of such a
// kind, by its line in LadderKinds.h. CTest runs each kind of each
// row file in a process of its own (GTEST_FILTER "*/KIND").
//
// What the rows share: the kinds, the boards of the process, a plug-in
// session (load, open, the first device), the acquisition modes, a record
// of the device's events, the frames and hits that reached the host, and a
// guard that turns a call that never returns into a failure naming the
// kind, the row and the step.
#ifndef TESTS_CONFORMANCE_CONFORMANCE_H
#define TESTS_CONFORMANCE_CONFORMANCE_H

#include "RvhostSim.h"
#include "TestTarvo.h"

#include "rv/IData.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"
#include "rv/IPixels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace conformance {

// Device events.
enum : u32 { EV_FRAME = 1, EV_DONE = 2, EV_BLOCK = 3, EV_ERROR = 4, EV_STOPPED = 6, EV_BUSY = 7 };

// The kinds of the list this build makes boards of, then the ladders of
// those (LadderKinds.h).
std::vector<std::string> kindNames();
const RvhostSimKind& kindInfo(const std::string& name);
// GoogleTest's name of a kind's instance: the kind itself.
std::string kindParamName(const testing::TestParamInfo<std::string>& info);

// The kind and row the process is in, for the messages of a hang.
void setCurrent(const std::string& kind, const std::string& row);
std::string current();

// A step that must end within `seconds`: if it does not, the process prints
// "<kind>: <row>: <what>: no answer within N s" and ends at once with a
// failure (a call that hangs cannot be taken back).
class Deadline {
public:
    Deadline(std::string what, double seconds);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    uint64_t mId;
};

// The threads of the process now.
size_t threadCount();
// Waits up to `seconds` for the process to have at most `n` threads; the last count seen.
size_t waitThreadsAtMost(size_t n, double seconds);

// The time-out of the kind's link (FrontPanel 10 s, FTDI 5 s); the bounds
// of the rows are this plus a generous margin.
double linkTimeout(const std::string& kind);
// How much slower the build runs the plug-ins (the sanitizers'): the
// bounds below and the rows' margins are multiplied by it.
constexpr double SLOWDOWN = CONFORMANCE_SLOWDOWN;
// How long any run of the table may take to end (a hang beyond it fails).
constexpr double RUN_BOUND = 60.0 * SLOWDOWN;

// The boards of the process: `copies` boards of the kind, serials "A", "B",
// ... (of a ladder kind, `copies` times its members, see LadderKinds.h).
RvhostSimBoards& boards(const std::string& kind, unsigned copies = 1);

// A plug-in loaded by path and opened against its own host.
class Session {
public:
    Session(const std::string& kind, unsigned copies = 1);
    ~Session(); // closes the library and unloads the plug-in (see close())
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& kind() const { return mKind; }
    rv::IHwLib* lib() const { return mLib; }
    // The library's close alone (the plug-in stays loaded): from any thread,
    // at any moment, as a host deleting its devices does; close() follows.
    int closeLibrary();
    int openResult() const { return mOpenRc; }
    std::vector<rv::IHwDev*> devices() const;
    // The first device as a chip device (null when the board gives none).
    rv::IHwDevMpx* dev(size_t index = 0) const;
    // Closes the library and unloads the plug-in: the library's close result.
    int close();
    // Whether the plug-in is still in the process after close().
    bool stillLoaded() const;
    TestTarvo& host() { return *mHost; }

private:
    std::string mKind;
    std::string mPath;
    std::unique_ptr<TestTarvo> mHost;
    void* mHandle = nullptr;
    rv::IHwLib* mLib = nullptr;
    int mOpenRc = 0;
    bool mClosed = false;
};

// The ini lines ([SECTION.]KEY=VALUE) the kind's plug-in needs to list the
// boards of the process (the older brastel interfaces form a ladder only
// when the settings name them), empty for most kinds.
std::vector<std::string> kindSettings(const std::string& kind, unsigned copies = 1);

// Whether the kind's board carries no detector (a FrontPanel board with no
// model behind it): its plug-in rightly lists no device.
bool carriesNoDetector(const std::string& kind);

// The first device of the session as a chip device; null after a failure
// naming the kind and the row when the board lists none (a kind that lists
// no device fails its rows, it is not skipped), or after a skip where the
// board carries no detector.
rv::IHwDevMpx* requireDevice(Session& s);

// The acquisition modes a kind may have.

enum class Mode { Frame, Series, Burst, Tdi, DataDriven };
const char* modeName(Mode m);
std::vector<Mode> allModes();
// Sets the device up for the mode: 0, rv::ERR_NOT_SUPPORTED when the kind
// has no such mode (the row skips it), or the device's refusal.
int prepareMode(rv::IHwDevMpx* dev, Mode m);
// The session's device set up for the mode: null after a failure (no
// device, the mode refused) or a skip (the kind has no such mode, its board
// no detector).
rv::IHwDevMpx* openForMode(Session& s, Mode m);
// The frame count and time the mode's runs take.
u32 modeCount(Mode m);
double modeTime(Mode m);

// The device's events as the host received them, with what the host took:
// frames (a checksum of each) and, in data-driven runs, hits. A hook runs
// first on each event, in the device's thread.
class Recorder {
public:
    explicit Recorder(rv::IHwDevMpx* dev, bool dataDriven);
    ~Recorder();
    static void callback(u32 event, long arg, void* user);

    std::function<void(u32 event, long arg)> hook;
    // While false, the recorder takes no data (after a close from the callback).
    std::atomic<bool> takeData{true};

    std::vector<u32> events() const;
    // The events in the order their callbacks began (events() has them in
    // the order they returned from the hook): a callback that began after
    // some moment did not overlap it.
    std::vector<u32> entries() const;
    size_t count(u32 event) const;
    // Waits up to `seconds` for an event; true when it came.
    bool waitFor(u32 event, double seconds) const;
    // Waits up to `seconds` for the end: 2 or 6, or 4 in a data-driven run.
    bool waitEnd(double seconds) const;
    bool ended() const;
    std::string eventText() const; // "1 1 2"

    std::vector<uint64_t> frameSums() const;
    size_t framesWithoutData() const;
    // The hits of a data-driven run, taken at the end (in the order the container gives them).
    std::vector<rv::_Tpx3Pixel> takeHits();
    // Releases the series object the run's frames came in.
    void release();

private:
    void onEvent(u32 event, long arg);
    bool endedLocked() const;
    rv::IHwDevMpx* mDev;
    bool mDataDriven;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<u32> mEvents;
    mutable std::mutex mEntryMutex; // apart: a hook may read the events
    std::vector<u32> mEntries;
    std::vector<uint64_t> mFrameSums;
    size_t mNoData = 0;
    rv::IData* mSeries = nullptr;
    rv::ITpx3Pixels* mPixels = nullptr;
};

// The device's log callback: every message the host received, with a
// hook that runs first on each, in the thread that logs.
class LogTap {
public:
    explicit LogTap(rv::IHwDev* dev);
    ~LogTap(); // detaches from the device (unless detach() came first)
    void detach();
    // The device was deleted while tapped: nothing is detached from it.
    void forget() { mDev = nullptr; }
    static void callback(u32 type, const char* text, void* user);

    std::function<void(u32 type, const std::string& text)> hook;

    std::vector<std::string> texts() const;
    size_t count() const;
    // Waits up to `seconds` for more than `n` messages.
    bool waitMore(size_t n, double seconds) const;

private:
    rv::IHwDev* mDev;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mTexts;
};

// The device's capabilities (zeros where it gives none).
rv::_DevMpxInfo mpxInfo(rv::IHwDevMpx* dev);

// The device's last error text ("" for none).
std::string errorText(rv::IHwDev* dev);

// Where the host calls the device after a run's end: from the end event's
// callback, or from another thread once the end event came.
enum class From { Callback, Thread };
// How a run ends: of itself (event 2), or by the host's stop (6).
enum class End { Done, Stopped };
// The frame time of a run that only a stop ends: far longer than any stop
// takes, also on a simulated board whose clock runs a thousand times fast
// (an hour, or the kind's longest), so that a lost stop fails the row
// instead of ending the run.
double stoppedRunTime(rv::IHwDevMpx* dev);

// Starts a run of the mode: the device's result.
int startRun(rv::IHwDevMpx* dev, Mode m);

// The device takes one frame: failures name `after`, what came before it.
// The device's event callback is its own again afterwards (none).
void expectFrame(rv::IHwDevMpx* dev, const std::string& after);

} // namespace conformance

// One instance per kind of the list.
#define CONFORMANCE_KINDS(Suite)                                                                                      \
    INSTANTIATE_TEST_SUITE_P(Kinds, Suite, testing::ValuesIn(conformance::kindNames()), conformance::kindParamName)

#endif // TESTS_CONFORMANCE_CONFORMANCE_H
