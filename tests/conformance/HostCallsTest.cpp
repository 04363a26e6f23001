// ctest-labels: threaded
// Calls from the callback and calls beside a run: every host operation the
// device answers (ADCs, analog values, sense DAC, temperature, bias sense,
// shutter times, pixel-configuration reads, parameters, lastError, status,
// setDac, doSensorRefresh), called from each event callback, and from
// another thread during a frame series and a data-driven stream. Each call
// returns the true value (the one read before the run) or refuses with a
// code and a text; beside a run, the frames and hits that reach the host
// are those of the same run without calls, each once; a stop from the
// callback ends the run.
#include "Conformance.h"
#include "HostCalls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

using namespace conformance;

namespace {

// The failures of the calls, one line per call (its first failure and how often it failed).
void reportCalls(const std::vector<std::string>& failures, const std::string& prefix)
{
    std::vector<std::pair<std::string, size_t>> byCall;
    for (const std::string& f : failures) {
        const std::string call = f.substr(0, f.find(' '));
        auto it = std::find_if(byCall.begin(), byCall.end(),
                               [&](const std::pair<std::string, size_t>& b) { return b.first.rfind(call + " ", 0) == 0; });
        if (it == byCall.end())
            byCall.emplace_back(f, 1);
        else
            it->second++;
    }
    for (const auto& b : byCall)
        ADD_FAILURE() << prefix << b.first << (b.second > 1 ? " (" + std::to_string(b.second) + " times)" : "");
}

class HostCalls : public testing::TestWithParam<std::string> {
protected:
    void fromCallback(Mode m);
    void stopFromCallback(Mode m);
    void besideRun(Mode m, u32 count, double time);
};

// Skips the test when the board gives no chip device or the device has no such mode.
#define OPEN_OR_SKIP(s, dev, m)                                                                                       \
    rv::IHwDevMpx* dev = (s).dev();                                                                                   \
    if (!dev)                                                                                                         \
        GTEST_SKIP() << "the plug-in lists no chip device on this board";                                             \
    {                                                                                                                 \
        const int prc_ = prepareMode(dev, m);                                                                         \
        if (prc_ == rv::ERR_NOT_SUPPORTED)                                                                            \
            GTEST_SKIP() << "no " << modeName(m);                                                                     \
        ASSERT_EQ(prc_, 0) << modeName(m) << ": refused: " << errorText(dev);                                         \
    }

void HostCalls::fromCallback(Mode m)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("calls from the callback, ") + modeName(m));
    Session s(kind);
    OPEN_OR_SKIP(s, dev, m);
    const std::vector<HostCall> calls = answeredCalls(dev);
    Recorder rec(dev, m == Mode::DataDriven);
    std::mutex failMutex;
    std::vector<std::string> failures;
    std::set<u32> called;
    const double bound = linkTimeout(kind) + RUN_BOUND;
    rec.hook = [&](u32 e, long) {
        {
            std::lock_guard<std::mutex> lk(failMutex);
            if (!called.insert(e).second) // the first of each event
                return;
        }
        for (const HostCall& c : calls) {
            std::string f = checkCall(dev, c, "from the callback of event " + std::to_string(e), bound);
            if (!f.empty()) {
                std::lock_guard<std::mutex> lk(failMutex);
                failures.push_back(f);
            }
        }
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    const int rc = startRun(dev, m);
    if (rc == rv::ERR_NOT_SUPPORTED)
        GTEST_SKIP() << "no " << modeName(m) << " (the start answers " << rc << ")";
    ASSERT_EQ(rc, 0) << "the start is refused: " << errorText(dev);
    {
        Deadline d("waiting for the end of the run", 2 * RUN_BOUND + bound);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND + bound)) << "the run did not end (events " << rec.eventText() << ")";
    }
    EXPECT_EQ(rec.count(EV_ERROR), 0u) << "the run failed: " << errorText(dev) << " (events " << rec.eventText() << ")";
    std::lock_guard<std::mutex> lk(failMutex);
    reportCalls(failures, std::string(modeName(m)) + ": ");
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

void HostCalls::stopFromCallback(Mode m)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("stop from the callback, ") + modeName(m));
    Session s(kind);
    OPEN_OR_SKIP(s, dev, m);
    Recorder rec(dev, m == Mode::DataDriven);
    std::atomic<bool> stopped{false};
    const double bound = linkTimeout(kind) + RUN_BOUND;
    rec.hook = [&](u32 e, long) {
        if ((e == EV_FRAME || e == EV_BLOCK) && !stopped.exchange(true)) {
            Deadline d("stopAcquisition from the callback of event " + std::to_string(e), bound);
            dev->stopAcquisition();
        }
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    const int rc = dev->startAcquisition(m == Mode::DataDriven ? 1 : 20, m == Mode::DataDriven ? 0.5 : 0.02);
    ASSERT_EQ(rc, 0) << "the start is refused: " << errorText(dev);
    Deadline d("waiting for the end after a stop from the callback", 2 * RUN_BOUND + bound);
    EXPECT_TRUE(rec.waitEnd(bound)) << "no end after a stop from the callback (events " << rec.eventText() << ")";
    EXPECT_EQ(rec.count(EV_ERROR), 0u) << "a stop is not a failure: " << errorText(dev);
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

// What a run delivered.
struct Delivered {
    std::vector<uint64_t> frames;
    std::vector<rv::_Tpx3Pixel> hits;
    std::string events;
    bool failed = false;
    std::string error;
};

bool hitLess(const rv::_Tpx3Pixel& a, const rv::_Tpx3Pixel& b)
{
    return std::make_tuple(a.index, a.toa, a.tot) < std::make_tuple(b.index, b.toa, b.tot);
}

// One run of the mode, with the calls from another thread (calls non-empty)
// or without; the failures of the calls in *failures.
Delivered deliver(const std::string& kind, Mode m, u32 count, double time, bool withCalls,
                  std::vector<std::string>* failures, size_t* callsMade)
{
    Delivered out;
    Session s(kind);
    rv::IHwDevMpx* dev = s.dev();
    if (!dev || prepareMode(dev, m) != 0) {
        out.failed = true;
        out.error = "cannot set the device up";
        return out;
    }
    std::vector<HostCall> calls;
    if (withCalls)
        calls = answeredCalls(dev);
    Recorder rec(dev, m == Mode::DataDriven);
    dev->setEventFunc(&Recorder::callback, &rec);
    const double bound = linkTimeout(kind) + RUN_BOUND;
    int rc;
    {
        Deadline d("startAcquisition", bound);
        rc = dev->startAcquisition(count, time);
    }
    if (rc != 0) {
        out.failed = true;
        out.error = "the start is refused: " + errorText(dev);
        dev->setEventFunc(nullptr, nullptr);
        return out;
    }
    std::thread caller;
    if (withCalls)
        caller = std::thread([&] {
            // rounds of every call until the run ends
            while (!rec.ended())
                for (const HostCall& c : calls) {
                    if (rec.ended())
                        break;
                    std::string f = checkCall(dev, c, "beside the run", bound);
                    ++*callsMade;
                    if (!f.empty())
                        failures->push_back(f);
                }
        });
    {
        Deadline d("waiting for the end of the run", 2 * RUN_BOUND + bound);
        if (!rec.waitEnd(RUN_BOUND + bound)) {
            out.failed = true;
            out.error = "the run did not end";
        }
    }
    if (caller.joinable()) {
        Deadline d("the last call beside the run", bound + 5);
        caller.join();
    }
    out.frames = rec.frameSums();
    out.hits = rec.takeHits();
    std::sort(out.hits.begin(), out.hits.end(), hitLess);
    out.events = rec.eventText();
    if (rec.count(EV_ERROR)) {
        out.failed = true;
        out.error = errorText(dev);
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    return out;
}

void HostCalls::besideRun(Mode m, u32 count, double time)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("calls beside a run, ") + modeName(m));
    {
        Session s(kind);
        OPEN_OR_SKIP(s, dev, m);
    }
    std::vector<std::string> failures;
    size_t callsMade = 0;
    const Delivered plain = deliver(kind, m, count, time, false, nullptr, nullptr);
    ASSERT_FALSE(plain.failed) << "the run without calls: " << plain.error << " (events " << plain.events << ")";
    const Delivered busy = deliver(kind, m, count, time, true, &failures, &callsMade);
    EXPECT_FALSE(busy.failed) << "the run with calls: " << busy.error << " (events " << busy.events << ")";
    reportCalls(failures, "");
    if (m == Mode::DataDriven) {
        std::vector<rv::_Tpx3Pixel> lost, added;
        std::set_difference(plain.hits.begin(), plain.hits.end(), busy.hits.begin(), busy.hits.end(),
                            std::back_inserter(lost), hitLess);
        std::set_difference(busy.hits.begin(), busy.hits.end(), plain.hits.begin(), plain.hits.end(),
                            std::back_inserter(added), hitLess);
        EXPECT_TRUE(lost.empty() && added.empty())
            << "hits: " << plain.hits.size() << " without calls, " << busy.hits.size() << " with " << callsMade
            << " calls: " << lost.size() << " lost, " << added.size() << " added";
    } else if (plain.frames != busy.frames) {
        // a board whose frames differ from run to run is compared by count
        const Delivered again = deliver(kind, m, count, time, false, nullptr, nullptr);
        if (again.frames == plain.frames)
            ADD_FAILURE() << "frames: " << plain.frames.size() << " without calls, " << busy.frames.size() << " with "
                          << callsMade << " calls, and not the same frames";
        else
            EXPECT_EQ(busy.frames.size(), plain.frames.size()) << "frames with " << callsMade << " calls";
    }
    std::printf("%s, %s: %zu calls beside the run\n", kind.c_str(), modeName(m), callsMade);
}

TEST_P(HostCalls, FromCallbackSingleFrames) { fromCallback(Mode::Frame); }
TEST_P(HostCalls, FromCallbackSeries) { fromCallback(Mode::Series); }
TEST_P(HostCalls, FromCallbackBurst) { fromCallback(Mode::Burst); }
TEST_P(HostCalls, FromCallbackTdi) { fromCallback(Mode::Tdi); }
TEST_P(HostCalls, FromCallbackDataDriven) { fromCallback(Mode::DataDriven); }
TEST_P(HostCalls, StopFromCallbackSeries) { stopFromCallback(Mode::Series); }
TEST_P(HostCalls, StopFromCallbackDataDriven) { stopFromCallback(Mode::DataDriven); }
TEST_P(HostCalls, BesideFrameSeries) { besideRun(Mode::Series, 8, 0.05); }
TEST_P(HostCalls, BesideDataDrivenStream) { besideRun(Mode::DataDriven, 1, 0.5); }

CONFORMANCE_KINDS(HostCalls);

} // namespace
