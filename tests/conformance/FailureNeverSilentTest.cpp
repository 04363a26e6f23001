// ctest-labels: threaded
// Failures are never silent: a board that stops taking writes, and one that
// stops answering, during a run in each mode the kind has, with no stop
// from the host: the run ends on its own with event 4 and a fresh text,
// then the end event and nothing after it, within one link time-out, the
// run's time and a margin after the stall (a run that needed no more writes, or
// no more answers, may instead end with every frame it was asked for).
#include "StalledBoard.h"

#include "SimClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace conformance;

namespace {

class FailureNeverSilent : public testing::TestWithParam<std::string> {
protected:
    void run(Mode m);
    void stalled(Mode m, Stall s);
};

// Runs that last well beyond the stall, in frames of at most a second.
u32 countOf(Mode m)
{
    return m == Mode::Frame || m == Mode::DataDriven ? 1 : m == Mode::Series ? 20 : 3;
}
// A data-driven run of 2 s: its stream, read as fast as the board gives it,
// is decoded before the end, and a longer one leaves more to decode than a
// loaded machine does in the margin.
double timeOf(Mode m)
{
    return m == Mode::DataDriven ? 2.0 : m == Mode::Frame ? 1.0 : 0.5;
}

void FailureNeverSilent::stalled(Mode m, Stall s)
{
    const std::string& kind = GetParam();
    const std::string where = std::string(modeName(m)) + ", a board that " + stallName(s);
    setCurrent(kind, "failure never silent: " + where);
    // A data-driven stream that a board sends faster than its time (a
    // simulated one may) can be read whole before a late stall: its hits
    // are counted in a run on the working board first, in an open of its own.
    size_t wholeHits = 0;
    if (m == Mode::DataDriven && s == Stall::Reads) {
        std::unique_ptr<Recorder> whole; // goes after the open's close: its run's events may come until then
        Session first(kind);
        rv::IHwDevMpx* d = openForMode(first, m);
        if (!d)
            return;
        whole.reset(new Recorder(d, true));
        d->setEventFunc(&Recorder::callback, whole.get());
        const double runBound = linkTimeout(kind) + timeOf(m) + MARGIN;
        int rc;
        {
            Deadline dl("startAcquisition of the run on the working board", RUN_BOUND);
            rc = d->startAcquisition(countOf(m), timeOf(m));
        }
        EXPECT_EQ(rc, 0) << current() << ": the start on the working board is refused: " << errorText(d);
        if (rc == 0) {
            Deadline dl("the run on the working board", RUN_BOUND + 2 * runBound);
            EXPECT_TRUE(whole->waitEnd(runBound)) << current() << ": the run on the working board did not end";
        }
        if (whole->ended() && whole->count(EV_ERROR) == 0)
            wholeHits = whole->takeHits().size();
        whole->release();
        first.close();
        if (HasFailure())
            return;
    }
    Session session(kind);
    rv::IHwDevMpx* dev = openForMode(session, m);
    if (!dev)
        return;
    const std::string textBefore = errorText(dev);
    Recorder rec(dev, m == Mode::DataDriven);
    std::mutex textMutex;
    std::string failureText;
    // a start from event 4's callback: the failing run has not ended yet
    std::atomic<int> startAtFailure{1};
    std::atomic<bool> triedStart{false};
    rec.hook = [&](u32 e, long) {
        if (e != EV_ERROR)
            return;
        const std::string t = errorText(dev);
        {
            std::lock_guard<std::mutex> lk(textMutex);
            if (failureText.empty())
                failureText = t.empty() ? "(none)" : t;
        }
        if (!triedStart.exchange(true))
            startAtFailure = dev->startAcquisition(countOf(m), timeOf(m));
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    int rc;
    // the run's own times are board times: where the stall comes in the run
    const auto startAt = simSteadyNow();
    {
        Deadline d("startAcquisition", RUN_BOUND);
        rc = dev->startAcquisition(countOf(m), timeOf(m));
    }
    ASSERT_EQ(rc, 0) << current() << ": the start is refused: " << errorText(dev);
    simSleep(std::chrono::milliseconds(300));
    const bool endedBefore = rec.ended();
    setStall(kind, s, true);
    const auto stallAt = std::chrono::steady_clock::now();
    const auto boardStallAt = simSteadyNow();
    // a run that writes nothing until its end notices a board that takes no
    // writes only then: the rest of its time counts
    const double bound = linkTimeout(kind) + timeOf(m) + MARGIN;
    bool ended;
    {
        Deadline d("waiting for the end on the stalled board", RUN_BOUND + 2 * bound);
        ended = rec.waitEnd(bound);
    }
    const double took = seconds(stallAt);
    setStall(kind, s, false);
    if (endedBefore) {
        std::printf("%s: %s: the run ended before the stall (events %s)\n", kind.c_str(), where.c_str(),
                    rec.eventText().c_str());
    } else if (!ended) {
        ADD_FAILURE() << current() << ": the run went on " << took << " s after the board stalled (events "
                      << rec.eventText() << ")";
        Deadline d("stopAcquisition after the board works again", RUN_BOUND + bound);
        dev->stopAcquisition();
        rec.waitEnd(bound);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<u32> events = rec.events();
        const size_t end = std::find_if(events.begin(), events.end(),
                                        [](u32 e) { return e == EV_DONE || e == EV_STOPPED; }) -
                           events.begin();
        const size_t failure = std::find(events.begin(), events.end(), u32(EV_ERROR)) - events.begin();
        // a board that takes no writes fails only a run that still writes: one
        // that ends with every frame taken needed none; nor does a board that
        // stops answering fail a run that had read its last frame already
        // (on a loaded machine the stall may come just after it)
        const size_t frames = static_cast<size_t>(std::count(events.begin(), events.end(), u32(EV_FRAME)));
        // a burst is taken in whole batches of frames: it may bring more than were asked for
        const bool allFrames = m == Mode::Burst ? frames >= countOf(m) : frames == countOf(m);
        const bool complete = failure == events.size() && events[end] == EV_DONE;
        // a data-driven stream is read until its time is up: a stall that
        // came later (this thread held back on a loaded machine) found the
        // reading done, and the run may end whole
        // (or it was read whole: every hit of the run on the working board came)
        const bool readingDone =
            m == Mode::DataDriven && (std::chrono::duration<double>(boardStallAt - startAt).count() >= timeOf(m) ||
                                      (wholeHits != 0 && rec.takeHits().size() == wholeHits));
        const bool whole = complete && (s == Stall::Writes ? m == Mode::DataDriven || allFrames
                                                            : (m != Mode::DataDriven && allFrames) || readingDone);
        if (!whole) {
            EXPECT_LT(failure, end) << current() << ": the run ended without event 4 (events " << rec.eventText()
                                    << ")";
            EXPECT_EQ(failure + 1, end) << current() << ": events between event 4 and the end event: "
                                        << rec.eventText();
        }
        EXPECT_EQ(end + 1, events.size()) << current() << ": events after the end event: " << rec.eventText();
        std::lock_guard<std::mutex> lk(textMutex);
        if (failure < end) {
            EXPECT_NE(failureText, "(none)") << current() << ": event 4 without a text";
            EXPECT_NE(failureText, textBefore) << current() << ": event 4 with the text of before the run";
            // a text that names its cause: no "()" where the cause goes
            EXPECT_EQ(failureText.find("()"), std::string::npos)
                << current() << ": event 4 with a text whose cause is empty: " << failureText;
        }
        if (startAtFailure == 0) {
            ADD_FAILURE() << current() << ": a start from the callback of event 4 began a run beside the failing one";
            Deadline d("stopping the run started from event 4", RUN_BOUND + bound);
            dev->stopAcquisition();
            rec.waitEnd(bound);
        }
        std::printf("%s: %s: events %s, \"%s\" (%.2f s after the stall)", kind.c_str(), where.c_str(),
                    rec.eventText().c_str(), failureText.c_str(), took);
        if (wholeHits != 0)
            std::printf(", %zu hits of the working board's %zu", rec.takeHits().size(), wholeHits);
        std::printf("\n");
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

void FailureNeverSilent::run(Mode m)
{
    {
        setCurrent(GetParam(), std::string("failure never silent: ") + modeName(m));
        Session s(GetParam());
        if (!openForMode(s, m))
            return;
    }
    for (Stall s : {Stall::Writes, Stall::Reads}) {
        stalled(m, s);
        if (HasFatalFailure())
            return;
    }
}

TEST_P(FailureNeverSilent, SingleFrame) { run(Mode::Frame); }
TEST_P(FailureNeverSilent, Series) { run(Mode::Series); }
TEST_P(FailureNeverSilent, Burst) { run(Mode::Burst); }
TEST_P(FailureNeverSilent, Tdi) { run(Mode::Tdi); }
TEST_P(FailureNeverSilent, DataDriven) { run(Mode::DataDriven); }

CONFORMANCE_KINDS(FailureNeverSilent);

} // namespace
