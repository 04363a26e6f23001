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

class HostCalls : public testing::TestWithParam<std::string> {
protected:
    void fromCallback(Mode m);
    void stopFromCallback(Mode m);
    void besideRun(Mode m, u32 count, double time);
};

void HostCalls::fromCallback(Mode m)
{
    setCurrent(GetParam(), std::string("calls from the callback, ") + modeName(m));
    checkFromCallback(GetParam(), m, answeredCalls);
}

void HostCalls::stopFromCallback(Mode m)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("stop from the callback, ") + modeName(m));
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, m);
    if (!dev)
        return;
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

void HostCalls::besideRun(Mode m, u32 count, double time)
{
    setCurrent(GetParam(), std::string("calls beside a run, ") + modeName(m));
    checkBesideRun(GetParam(), m, count, time, answeredCalls);
}

TEST_P(HostCalls, FromCallbackSingleFrames) { fromCallback(Mode::Frame); }
TEST_P(HostCalls, FromCallbackSeries) { fromCallback(Mode::Series); }
TEST_P(HostCalls, FromCallbackBurst) { fromCallback(Mode::Burst); }
TEST_P(HostCalls, FromCallbackTdi) { fromCallback(Mode::Tdi); }
TEST_P(HostCalls, FromCallbackDataDriven) { fromCallback(Mode::DataDriven); }
TEST_P(HostCalls, StopFromCallbackSeries) { stopFromCallback(Mode::Series); }
TEST_P(HostCalls, StopFromCallbackDataDriven) { stopFromCallback(Mode::DataDriven); }
TEST_P(HostCalls, BesideFrameSeries) { besideRun(Mode::Series, 8, 0.05); }
TEST_P(HostCalls, BesideDataDrivenStream) { besideRun(Mode::DataDriven, 1, 2.0); }

CONFORMANCE_KINDS(HostCalls);

} // namespace
