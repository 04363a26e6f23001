// ctest-labels: threaded
// Restart: a new start from the callback of the end event (2, and 6 after
// a stop), and from another thread as soon as the end event came, run
// after run. The end event means the run is over: every start from another
// thread is taken, and so is every start from the callback, unless the
// kind refuses a start from its own event at all, with a code and a text
// of its own (never one saying a run goes on); each run ends in turn, with
// 6 when stopped. 200 runs, fewer where the kind's runs are long (the row
// stops after a time budget and says how many it made).
#include "Conformance.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace conformance;

namespace {

constexpr int RUNS = 200;
// The time the runs of one case may take before the case stops early.
constexpr double BUDGET = 30.0 * SLOWDOWN;

class Restart : public testing::TestWithParam<std::string> {
protected:
    void run(From from, End end);
};

// The runs of one case, as the callback and the host see them.
struct Chain {
    std::mutex mutex;
    std::condition_variable changed;
    int ends = 0;     // end events seen
    int started = 0;  // starts taken (the first included)
    int refused = 0;  // starts refused
    std::string firstRefusal;
    std::string refusalText;
    bool more = true; // further starts wanted
    int settled = 0;  // end events handled (the callback's start made or not)
    std::string failure;
};

void Restart::run(From from, End end)
{
    const std::string& kind = GetParam();
    const std::string where = std::string("restart from ") + (from == From::Callback ? "the callback" : "another thread") +
                              " of end event " + (end == End::Done ? "2" : "6");
    setCurrent(kind, where);
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    // A finished run: 1 ms. A stopped one: only the stop ends it, so the
    // bound of its end holds no frame time: a lost stop fails the case.
    const double time = end == End::Done ? 0.001 : stoppedRunTime(dev);
    Chain chain;
    auto startNext = [&](const char* how) {
        int rc;
        {
            Deadline d(std::string("startAcquisition ") + how, RUN_BOUND + linkTimeout(kind));
            rc = dev->startAcquisition(1, time);
        }
        std::lock_guard<std::mutex> lk(chain.mutex);
        if (rc == 0) {
            chain.started++;
        } else {
            chain.refused++;
            if (chain.firstRefusal.empty())
                chain.refusalText = errorText(dev);
            if (chain.firstRefusal.empty())
                chain.firstRefusal = "start " + std::to_string(chain.started + chain.refused) + " " + how +
                                     " refused with " + std::to_string(rc) + ": \"" + errorText(dev) + "\"";
            chain.more = false;
        }
        chain.changed.notify_all();
    };
    Recorder rec(dev, false);
    rec.takeData = false; // runs follow each other: the frames are not the point here
    rec.hook = [&](u32 e, long) {
        if (e != EV_DONE && e != EV_STOPPED)
            return;
        bool more;
        {
            std::lock_guard<std::mutex> lk(chain.mutex);
            chain.ends++;
            if (e != (end == End::Done ? EV_DONE : EV_STOPPED) && chain.failure.empty())
                chain.failure = "run " + std::to_string(chain.ends) + " ended with " + std::to_string(e) +
                                (end == End::Stopped ? " after a stop" : " with no stop");
            more = chain.more && chain.started < RUNS;
            chain.changed.notify_all();
        }
        if (more && from == From::Callback)
            startNext("from the callback of the end event");
        std::lock_guard<std::mutex> lk(chain.mutex);
        chain.settled++;
        chain.changed.notify_all();
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    const auto began = std::chrono::steady_clock::now();
    startNext("first");
    {
        // the first run may have ended, and the callback started the next, already
        std::lock_guard<std::mutex> lk(chain.mutex);
        ASSERT_GE(chain.started, 1) << current() << ": " << chain.firstRefusal;
    }
    const double runBound = RUN_BOUND + linkTimeout(kind) + (end == End::Done ? time : 0.0);
    for (;;) {
        std::unique_lock<std::mutex> lk(chain.mutex);
        const int run = chain.started;
        if (end == End::Stopped) {
            lk.unlock();
            Deadline d("stopAcquisition of run " + std::to_string(run), runBound);
            dev->stopAcquisition();
            lk.lock();
        }
        // this run's end event, handled (from the callback: the next start made or not)
        Deadline d("the end of run " + std::to_string(run), 2 * runBound);
        if (!chain.changed.wait_for(lk, std::chrono::duration<double>(runBound), [&] { return chain.settled >= run; })) {
            ADD_FAILURE() << current() << ": run " << run << " never ended (" << chain.ends << " end events, events "
                          << rec.eventText().substr(0, 200) << ")";
            chain.more = false;
            break;
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (spent > BUDGET && chain.more && chain.started < RUNS) {
            chain.more = false;
            std::printf("%s: %s: stopped after %.0f s (the kind's runs are long)\n", kind.c_str(), where.c_str(),
                        BUDGET);
        }
        if (from == From::Thread && chain.more && chain.started < RUNS) {
            lk.unlock();
            startNext("from another thread after the end event");
            continue;
        }
        if (from == From::Callback && chain.started > run)
            continue;
        break;
    }
    {
        // the last run's end
        Deadline d("the end of the last run", 2 * runBound);
        std::unique_lock<std::mutex> lk(chain.mutex);
        if (!chain.changed.wait_for(lk, std::chrono::duration<double>(runBound),
                                    [&] { return chain.ends >= chain.started; }))
            ADD_FAILURE() << current() << ": the last run never ended (" << chain.started << " started, "
                          << chain.ends << " ended)";
    }
    std::unique_lock<std::mutex> lk(chain.mutex);
    if (chain.refused) {
        std::string text = chain.refusalText;
        for (char& ch : text)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (from == From::Thread)
            ADD_FAILURE() << current() << ": the device was idle: " << chain.firstRefusal;
        else if (chain.refusalText.empty() || text.find("running") != std::string::npos)
            ADD_FAILURE() << current() << ": after the end event of run " << chain.ends << ": " << chain.firstRefusal;
        else if (chain.started > 1)
            ADD_FAILURE() << current() << ": " << chain.started - 1 << " start(s) from the callback taken, then "
                          << chain.firstRefusal;
        else
            std::printf("%s: %s: the kind refuses a start from its own event: %s\n", kind.c_str(), where.c_str(),
                        chain.firstRefusal.c_str());
    }
    if (!chain.failure.empty())
        ADD_FAILURE() << current() << ": " << chain.failure;
    EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": a run failed: " << errorText(dev);
    std::printf("%s: %s: %d runs, %d end events\n", kind.c_str(), where.c_str(), chain.started, chain.ends);
    lk.unlock();
    dev->setEventFunc(nullptr, nullptr);
    // the last end event's callback may still be on its way out: the library's close waits for it
    s.close();
}

TEST_P(Restart, FromTheEndCallback) { run(From::Callback, End::Done); }
TEST_P(Restart, FromTheStoppedCallback) { run(From::Callback, End::Stopped); }
TEST_P(Restart, FromAnotherThreadAfterTheEnd) { run(From::Thread, End::Done); }
TEST_P(Restart, FromAnotherThreadAfterAStop) { run(From::Thread, End::Stopped); }

CONFORMANCE_KINDS(Restart);

} // namespace
