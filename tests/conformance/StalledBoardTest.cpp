// ctest-labels: threaded
// Stops on a stalled board: a board that stops taking writes, and one that
// stops answering, at the open, at the start, during a frame series, during
// a data-driven stream and at the end of a series, and a board that stops
// taking writes as a frame ends, stopped between two frames. Every call returns and
// the end event comes within one link time-out and a margin after the stop;
// a failure is event 4 with its text, then the end event (2, or 6 when
// stopped) and nothing else; a stop on a board that takes no writes is such
// a failure.
#include "StalledBoard.h"

#include "SimClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace conformance;

namespace {

enum class Phase { Open, Start, Series, Stream, End };

const char* phaseName(Phase p)
{
    switch (p) {
    case Phase::Open: return "at the open";
    case Phase::Start: return "at the start";
    case Phase::Series: return "during a series";
    case Phase::Stream: return "during a stream";
    case Phase::End: return "at the end";
    }
    return "?";
}

class StalledBoard : public testing::TestWithParam<std::string> {
protected:
    void run(Phase p);
    void stalled(Stall s, Phase p, Mode mode);
    void stopBetweenFrames(double frameTime);
    void setStall(Stall s, bool on) { conformance::setStall(GetParam(), s, on); }
};

void StalledBoard::stalled(Stall s, Phase p, Mode mode)
{
    const std::string& kind = GetParam();
    const std::string where = std::string("a board that ") + stallName(s) + " " + phaseName(p) +
                              (p == Phase::Start ? std::string(" (") + modeName(mode) + ")" : "");
    setCurrent(kind, "stalled board: " + where);
    const double bound = linkTimeout(kind) + MARGIN;
    const double afterStop = stopBound(kind);
    // a series of frames of a second: the stall comes while a frame is taken
    const u32 count = p == Phase::Series ? 20 : p == Phase::End ? 3 : modeCount(mode);
    const double time = p == Phase::Series ? 1.0 : mode == Mode::DataDriven ? 2.0 : modeTime(mode);
    boards(kind);
    if (p == Phase::Open)
        setStall(s, true);
    Session session(kind);
    rv::IHwDevMpx* dev = session.dev();
    if (!dev) {
        setStall(s, false);
        return; // nothing opened on the stalled board
    }
    int prc;
    {
        Deadline d("setting the mode up", RUN_BOUND + bound);
        prc = prepareMode(dev, mode);
    }
    if (prc == rv::ERR_NOT_SUPPORTED) {
        setStall(s, false);
        return;
    }
    if (prc != 0) {
        EXPECT_FALSE(errorText(dev).empty()) << where << ": setting up refused (" << prc << ") with no text";
        setStall(s, false);
        return;
    }
    Recorder rec(dev, mode == Mode::DataDriven);
    std::string failureText;
    std::atomic<bool> failureSeen{false};
    std::atomic<int> framesSeen{0};
    rec.hook = [&](u32 e, long) {
        if (e == EV_ERROR && !failureSeen.exchange(true))
            failureText = errorText(dev);
        if (e == EV_FRAME && ++framesSeen == static_cast<int>(count) && p == Phase::End)
            setStall(s, true); // the board stalls as the last frame comes
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    if (p == Phase::Start)
        setStall(s, true);
    int rc;
    const auto started = std::chrono::steady_clock::now();
    {
        Deadline d("startAcquisition", RUN_BOUND + bound);
        rc = dev->startAcquisition(count, time);
    }
    if (rc != 0) {
        EXPECT_FALSE(errorText(dev).empty()) << where << ": the start refused (" << rc << ") with no text";
    } else {
        if (p == Phase::Series || p == Phase::Stream) {
            rec.waitFor(p == Phase::Series ? EV_FRAME : EV_BLOCK, RUN_BOUND);
            setStall(s, true);
        }
        bool stopped = false;
        double endAfterStop = -1;
        if (p != Phase::End) {
            // the stop comes half a second (of board time) into the stall
            simSleep(std::chrono::milliseconds(500));
            const auto stopAt = std::chrono::steady_clock::now();
            {
                Deadline d("stopAcquisition", RUN_BOUND + bound);
                dev->stopAcquisition();
            }
            EXPECT_LE(seconds(stopAt), afterStop)
                << where << ": stopAcquisition returned after " << seconds(stopAt) << " s";
            stopped = true;
            Deadline d("waiting for the end after the stop", RUN_BOUND + 2 * bound);
            EXPECT_TRUE(rec.waitEnd(bound)) << where << ": no end event " << bound << " s after the stop (events "
                                            << rec.eventText() << ")";
            endAfterStop = seconds(stopAt);
            EXPECT_LE(endAfterStop, afterStop) << where << ": the end came " << endAfterStop << " s after the stop (bound "
                                               << afterStop << " s, the link's time-out " << linkTimeoutSeen(kind) << " s)";
        } else {
            Deadline d("waiting for the end", RUN_BOUND + 2 * bound);
            EXPECT_TRUE(rec.waitEnd(RUN_BOUND + bound)) << where << ": no end event (events " << rec.eventText() << ")";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<u32> events = rec.events();
        size_t end = events.size();
        for (size_t i = 0; i < events.size(); i++)
            if (events[i] == EV_DONE || events[i] == EV_STOPPED) {
                end = i;
                break;
            }
        EXPECT_TRUE(end == events.size() || end + 1 == events.size())
            << where << ": events after the end event: " << rec.eventText();
        const size_t failure = std::find(events.begin(), events.end(), u32(EV_ERROR)) - events.begin();
        if (failure < end) {
            EXPECT_EQ(end, failure + 1) << where << ": events between event 4 and the end event: " << rec.eventText();
        }
        // a board that takes no writes refuses the stop's as well: the run
        // that ends as stopped ends with that cause first
        if (stopped && s == Stall::Writes && end < events.size() && events[end] == EV_STOPPED) {
            EXPECT_TRUE(end > 0 && events[end - 1] == EV_ERROR)
                << where << ": stopped with no event 4 before the 6: " << rec.eventText();
            EXPECT_TRUE(failureSeen) << where << ": stopped with no failure (events " << rec.eventText() << ")";
        }
        if (failureSeen) {
            EXPECT_FALSE(failureText.empty()) << where << ": event 4 without a text";
            EXPECT_LT(std::find(events.begin(), events.end(), u32(EV_ERROR)) - events.begin(),
                      static_cast<std::ptrdiff_t>(end))
                << where << ": event 4 after the end event: " << rec.eventText();
        }
        std::printf("%s: %s: events %s%s%s (%.2f s; the end %.2f s after the stop)\n", kind.c_str(), where.c_str(),
                    rec.eventText().c_str(), failureSeen ? ", failure: " : "", failureText.c_str(), seconds(started),
                    endAfterStop);
    }
    setStall(s, false);
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

void StalledBoard::run(Phase p)
{
    const std::string& kind = GetParam();
    {
        setCurrent(kind, std::string("stalled board ") + phaseName(p));
        Session s(kind);
        rv::IHwDevMpx* dev = requireDevice(s);
        if (!dev)
            return;
        if (p == Phase::Stream && prepareMode(dev, Mode::DataDriven) == rv::ERR_NOT_SUPPORTED)
            GTEST_SKIP() << "no data-driven mode";
    }
    // the start of a series, and of a stream where the kind has one
    std::vector<Mode> modes = {p == Phase::Stream ? Mode::DataDriven : Mode::Series};
    if (p == Phase::Start)
        modes.push_back(Mode::DataDriven);
    for (Mode m : modes)
        for (Stall s : {Stall::Writes, Stall::Reads}) {
            stalled(s, p, m);
            if (HasFatalFailure())
                return;
        }
}

// A board that stops taking writes as a series' first frame comes, stopped
// from that frame's callback: the stop comes between two frames, and its
// writes are refused as well. The run ends with that failure, event 4 with
// a text and then 6, never 6 alone. Short frames (which some kinds take as
// one burst) and frames long enough to be taken one by one.
void StalledBoard::stopBetweenFrames(double frameTime)
{
    const std::string& kind = GetParam();
    const std::string where = "a board that stops taking writes at the first of frames of " +
                              std::to_string(frameTime) + " s, stopped from its callback";
    setCurrent(kind, "stalled board: " + where);
    const double bound = linkTimeout(kind) + MARGIN;
    const u32 count = 5;
    boards(kind);
    Session session(kind);
    rv::IHwDevMpx* dev = requireDevice(session);
    if (!dev)
        return;
    ASSERT_EQ(0, prepareMode(dev, Mode::Series)) << where << ": " << errorText(dev);
    Recorder rec(dev, false);
    std::string failureText;
    std::atomic<bool> stopped{false};
    rec.hook = [&](u32 e, long) {
        if (e == EV_FRAME && !stopped.exchange(true)) {
            setStall(Stall::Writes, true);
            dev->stopAcquisition();
        }
        if (e == EV_ERROR && failureText.empty())
            failureText = errorText(dev);
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    int rc;
    {
        Deadline d("startAcquisition", RUN_BOUND + bound);
        rc = dev->startAcquisition(count, frameTime);
    }
    EXPECT_EQ(0, rc) << where << ": the start refused: " << errorText(dev);
    if (rc == 0) {
        Deadline d("waiting for the end", RUN_BOUND + 2 * bound);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND + bound)) << where << ": no end event (events " << rec.eventText() << ")";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<u32> events = rec.events();
        EXPECT_TRUE(stopped) << where << ": no frame came (events " << rec.eventText() << ")";
        // after the last frame the failure and the end of a stopped run (and
        // busy changes), and no end before
        const auto lastFrame = std::find(events.rbegin(), events.rend(), u32(EV_FRAME)).base();
        std::vector<u32> after(lastFrame, events.end());
        after.erase(std::remove(after.begin(), after.end(), u32(EV_BUSY)), after.end());
        // A kind whose protocol has no stop for a board between frames
        // sends the board nothing there: no write is refused, and a stop
        // alone (6) is all it can tell.
        if (!(kindInfo(kind).idleStopSilent && after == std::vector<u32>{EV_STOPPED})) {
            EXPECT_EQ((std::vector<u32>{EV_ERROR, EV_STOPPED}), after) << where << ": events " << rec.eventText();
            EXPECT_FALSE(failureText.empty()) << where << ": event 4 without a text";
        }
        for (u32 e : {EV_DONE, EV_ERROR, EV_STOPPED})
            EXPECT_TRUE(std::find(events.begin(), lastFrame, e) == lastFrame)
                << where << ": event " << e << " before the last frame: " << rec.eventText();
        std::printf("%s: %s: events %s, failure: %s\n", kind.c_str(), where.c_str(), rec.eventText().c_str(),
                    failureText.c_str());
    }
    setStall(Stall::Writes, false);
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

TEST_P(StalledBoard, AtOpen) { run(Phase::Open); }
TEST_P(StalledBoard, AtStart) { run(Phase::Start); }
TEST_P(StalledBoard, DuringSeries) { run(Phase::Series); }
TEST_P(StalledBoard, DuringStream) { run(Phase::Stream); }
TEST_P(StalledBoard, AtEnd) { run(Phase::End); }
TEST_P(StalledBoard, StopBetweenFrames)
{
    for (double frameTime : {0.01, 0.2}) {
        stopBetweenFrames(frameTime);
        if (HasFatalFailure())
            return;
    }
}

CONFORMANCE_KINDS(StalledBoard);

} // namespace
