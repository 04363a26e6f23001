// Bad start values: startAcquisition with a time outside the kind's range
// (devMpxInfo's acqTimeMin to acqTimeMax) - 0, -0, a vanishing time, just
// below the minimum, negative, NaN, infinite, or beyond the kind's timer (ten
// times acqTimeMax) - is refused with rv::ERR_INVALID_ARG and a fresh text
// naming the range, raises no event, and the next valid start works; exactly
// the minimum is taken and ends. A frame count of 0 is refused, or the run
// it starts ends.
#include "Conformance.h"
#include "HostCalls.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

using namespace conformance;

namespace {

class BadStartValues : public testing::TestWithParam<std::string> {};

// Runs every bad time through one session, and each case must leave the device fit for the next: a
// start that was taken is stopped, the recorder is detached and a valid frame is taken.
TEST_P(BadStartValues, TimesOutOfRangeAreRefused)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "bad start times");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const rv::_DevMpxInfo info = mpxInfo(dev);
    const double inf = std::numeric_limits<double>::infinity();
    // Written as a negated whole so that a NaN limit fails too, because comparisons with NaN are
    // false. The failure does not end the test, and the cases below still run.
    if (!(info.acqTimeMin > 0 && info.acqTimeMin < info.acqTimeMax))
        ADD_FAILURE() << current() << ": devMpxInfo gives no time range (acqTimeMin " << info.acqTimeMin << ")";
    struct Case {
        std::string name;
        u32 count;
        double time;
    };
    // The values pass different naive checks: -0.0 equals 0, 1e-300 is above 0, and NaN is neither
    // below the minimum nor above the maximum. nextafter gives the closest double under
    // acqTimeMin, so a comparison that is off by rounding shows.
    std::vector<Case> cases = {{"time 0", 1, 0.0},
                               {"time -0", 1, -0.0},
                               {"time 1e-300", 1, 1e-300},
                               {"0 frames, time 0", 0, 0.0},
                               {"time just below acqTimeMin", 1, std::nextafter(info.acqTimeMin, 0.0)},
                               {"time -1", 1, -1.0},
                               {"time NaN", 1, std::numeric_limits<double>::quiet_NaN()},
                               {"time +inf", 1, inf},
                               {"time -inf", 1, -inf}};
    // Only a finite, positive maximum can be multiplied into a useful case: 1000 s gives 10000 s,
    // while infinity would repeat the +inf case.
    if (info.acqTimeMax > 0 && std::isfinite(info.acqTimeMax))
        cases.push_back({"time 10 x acqTimeMax (" + std::to_string(10 * info.acqTimeMax) + " s)", 1,
                         10 * info.acqTimeMax});
    else
        ADD_FAILURE() << current() << ": devMpxInfo gives no timer maximum (acqTimeMax " << info.acqTimeMax << ")";
    char range[64];
    // Holds just the start of the range: a minimum of 0.001 gives "(0.001 to ". The error text
    // must contain exactly this, with the number printed as %g does, while the upper bound may be
    // written in any form.
    std::snprintf(range, sizeof range, "(%g to ", info.acqTimeMin);
    for (const Case& c : cases) {
        // A new recorder for each case keeps the events of one start out of the count of the next.
        // The device holds its address, so the callback is cleared before the loop body ends.
        Recorder rec(dev, false);
        dev->setEventFunc(&Recorder::callback, &rec);
        int rc = 0;
        const std::string call = "startAcquisition(" + std::to_string(c.count) + ", " + c.name + ")";
        const std::string wrong = checkRefused(dev, call, [&] { return dev->startAcquisition(c.count, c.time); }, &rc);
        if (!wrong.empty())
            ADD_FAILURE() << current() << ": " << wrong << " (events " << rec.eventText() << ")";
        if (rc == 0) {
            // taken: end the run it started before the next case
            Deadline d("stopAcquisition after a bad start", RUN_BOUND + linkTimeout(kind));
            dev->stopAcquisition();
            rec.waitEnd(RUN_BOUND);
        } else {
            // A positive code lands here as well and fails, since only ERR_INVALID_ARG is
            // accepted.
            EXPECT_EQ(rc, rv::ERR_INVALID_ARG) << current() << ": " << call << ": " << errorText(dev);
            EXPECT_NE(errorText(dev).find(range), std::string::npos)
                << current() << ": " << call << ": the text names no range " << range << "...: " << errorText(dev);
            // Events may come late from another thread; counting them straight after the call
            // could miss one.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(rec.events().size(), 0u)
                << current() << ": " << c.name << ": events after the refused start: " << rec.eventText();
        }
        rec.release();
        dev->setEventFunc(nullptr, nullptr);
        // Taken after each case, not once at the end, so a failure names the start that came
        // before it.
        expectFrame(dev, "a start with " + c.name);
    }
}

TEST_P(BadStartValues, TheShortestTimeIsTakenAndEnds)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "the shortest start time");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const double shortest = mpxInfo(dev).acqTimeMin;
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    // Declared outside the block so that the deadline covers the start call alone and the code can
    // still be read afterwards.
    int rc;
    {
        Deadline d("startAcquisition(1, acqTimeMin)", RUN_BOUND);
        rc = dev->startAcquisition(1, shortest);
    }
    EXPECT_EQ(rc, 0) << current() << ": startAcquisition(1, " << shortest << " s) refused: " << errorText(dev);
    if (rc == 0) {
        // Twice the bound of the wait inside it, so the wait gives up first and the failure can
        // list the events.
        Deadline d("the end of a run of acqTimeMin", 2 * RUN_BOUND);
        EXPECT_TRUE(rec.waitFor(EV_DONE, RUN_BOUND)) << current() << ": a frame of " << shortest
                                                     << " s never ends with 2 (events " << rec.eventText() << ")";
        EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": a frame of " << shortest << " s failed: " << errorText(dev);
        EXPECT_EQ(rec.count(EV_FRAME), 1u) << current() << ": a frame of " << shortest << " s: events "
                                           << rec.eventText();
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    // Stops only a run that was started and has not ended. The callback is already cleared, so
    // ended() tells what was recorded before the stop.
    if (!rec.ended() && rc == 0) {
        Deadline d("stopAcquisition", RUN_BOUND + linkTimeout(kind));
        dev->stopAcquisition();
    }
}

TEST_P(BadStartValues, FrameCountZeroIsRefusedOrEnds)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "a frame count of 0");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    int rc;
    {
        Deadline d("startAcquisition(0, 0.01)", RUN_BOUND);
        rc = dev->startAcquisition(0, 0.01);
    }
    // Any nonzero code counts as a refusal here, as long as there is a text with it; no particular
    // code is asked for.
    if (rc != 0) {
        EXPECT_FALSE(errorText(dev).empty()) << current() << ": refused with " << rc << " and no text";
    } else {
        Deadline d("the end of a run of 0 frames", 2 * RUN_BOUND);
        // The number of frames is not checked, only that the run ends and raises no error.
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << current() << ": a run of 0 frames taken (" << rc
                                            << ") never ends (events " << rec.eventText() << ")";
        EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": a run of 0 frames taken, then failed: "
                                           << errorText(dev);
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    if (!rec.ended() && rc == 0) {
        Deadline d("stopAcquisition", RUN_BOUND + linkTimeout(kind));
        dev->stopAcquisition();
    }
    // Comes after the stop above, so that a run of 0 frames still going does not get in the way of
    // this frame.
    expectFrame(dev, "a start of 0 frames");
}

CONFORMANCE_KINDS(BadStartValues);

} // namespace
