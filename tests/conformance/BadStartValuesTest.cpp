// Bad start values: startAcquisition with a negative, NaN or infinite time,
// or one beyond the kind's timer (ten times devMpxInfo's acqTimeMax), is
// refused with a code and a fresh text and raises no event; the next valid
// start works. A frame count of 0 is refused, or the run it starts ends.
#include "Conformance.h"
#include "HostCalls.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace conformance;

namespace {

class BadStartValues : public testing::TestWithParam<std::string> {};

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
    struct Case {
        std::string name;
        double time;
    };
    std::vector<Case> cases = {{"time -1", -1.0},
                               {"time NaN", std::numeric_limits<double>::quiet_NaN()},
                               {"time +inf", inf},
                               {"time -inf", -inf}};
    if (info.acqTimeMax > 0 && std::isfinite(info.acqTimeMax))
        cases.push_back({"time 10 x acqTimeMax (" + std::to_string(10 * info.acqTimeMax) + " s)",
                         10 * info.acqTimeMax});
    else
        ADD_FAILURE() << current() << ": devMpxInfo gives no timer maximum (acqTimeMax " << info.acqTimeMax << ")";
    for (const Case& c : cases) {
        Recorder rec(dev, false);
        dev->setEventFunc(&Recorder::callback, &rec);
        int rc = 0;
        const std::string wrong =
            checkRefused(dev, "startAcquisition(1, " + c.name + ")", [&] { return dev->startAcquisition(1, c.time); },
                         &rc);
        if (!wrong.empty())
            ADD_FAILURE() << current() << ": " << wrong;
        if (rc == 0) {
            // taken: end the run it started before the next case
            Deadline d("stopAcquisition after a bad start", RUN_BOUND + linkTimeout(kind));
            dev->stopAcquisition();
            rec.waitEnd(RUN_BOUND);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(rec.events().size(), 0u)
                << current() << ": " << c.name << ": events after the refused start: " << rec.eventText();
        }
        rec.release();
        dev->setEventFunc(nullptr, nullptr);
        expectFrame(dev, "a start with " + c.name);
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
    if (rc != 0) {
        EXPECT_FALSE(errorText(dev).empty()) << current() << ": refused with " << rc << " and no text";
    } else {
        Deadline d("the end of a run of 0 frames", 2 * RUN_BOUND);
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
    expectFrame(dev, "a start of 0 frames");
}

CONFORMANCE_KINDS(BadStartValues);

} // namespace
