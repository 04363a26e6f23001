// Settings between two software-triggered frames, on the one thread that
// also sends the triggers (a host that sets, then triggers): every setter
// answers at once, applied (0) or refused as busy (rv::ERR_LOCK), and the
// next trigger takes the next frame. A setter that waits for the frame the
// same thread has yet to trigger never returns.
#include "OperationTable.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

using namespace conformance;

namespace {

// DACs per chip of the chip types the table's kinds carry (Medipix2,
// Timepix, Timepix3, Timepix2, Medipix3).
constexpr size_t DACS_PER_CHIP[] = {14, 15, 18, 20, 25, 27};

struct Setter {
    std::string name;
    std::function<int(rv::IHwDevMpx*)> call;
};

// setDacs with a whole set: the count the device takes, found on the idle
// device (none of the counts taken: the table's own call).
Setter dacsSetter(rv::IHwDevMpx* dev)
{
    const u32 chips = std::max<u32>(1, mpxInfo(dev).chipCount);
    for (size_t perChip : DACS_PER_CHIP) {
        auto values = std::make_shared<std::vector<u16>>(perChip * chips, 0);
        auto call = [values](rv::IHwDevMpx* d) { return d->setDacs(values->data(), values->size(), -1); };
        Deadline d("setDacs on the idle device", RUN_BOUND);
        if (call(dev) == 0)
            return {"IHwDevMpx::setDacs", call};
    }
    return {};
}

// The setters of the device's interfaces the idle device applies, each
// with the value the idle device then has (set once before): the trigger
// mode is the row's own.
std::vector<Setter> appliedSetters(rv::IHwDevMpx* dev)
{
    const std::string chip = chipInterface(dev->deviceType());
    std::vector<Setter> setters;
    for (const Operation& op : operationTable()) {
        const std::string iface = op.iface, slot = op.slot;
        if (op.use != Operation::Set || slot == "setAcqMode" ||
            (iface != "IHwDev" && iface != "IHwDevMpx" && iface != chip))
            continue;
        Setter s;
        if (slot == "setDacs") {
            s = dacsSetter(dev);
        } else {
            s = {iface + "::" + slot, [&op](rv::IHwDevMpx* d) { return op.call(d).rc; }};
            Deadline d(s.name + " on the idle device", RUN_BOUND);
            if (s.call(dev) != 0)
                s = {};
        }
        if (s.call)
            setters.push_back(s);
    }
    return setters;
}

// Waits up to `seconds` for the n-th frame event (not past the run's end).
bool waitFrames(const Recorder& rec, size_t n, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (rec.count(EV_FRAME) < n && !rec.ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return rec.count(EV_FRAME) >= n;
}

class SettersBetweenTriggers : public testing::TestWithParam<std::string> {};

TEST_P(SettersBetweenTriggers, Series)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "setters between software-triggered frames");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Series);
    if (!dev)
        return;
    if (!(mpxInfo(dev).acqModes & rv::ACQMODE_SOFTWARE_TRIGGER))
        GTEST_SKIP() << "no software trigger";
    const std::vector<Setter> setters = appliedSetters(dev);
    ASSERT_EQ(dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER), 0) << current() << ": " << errorText(dev);
    // frames long enough to be taken one by one (shorter ones make some
    // kinds take the series as a burst, which refuses settings)
    const u32 frames = 3;
    const double frameTime = 0.2;
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    {
        Deadline d("startAcquisition", RUN_BOUND);
        ASSERT_EQ(dev->startAcquisition(frames, frameTime), 0) << current() << ": " << errorText(dev);
    }
    for (u32 f = 0; f < frames; f++) {
        if (f > 0)
            for (const Setter& set : setters) {
                int rc;
                {
                    Deadline d(set.name + " after frame " + std::to_string(f - 1), RUN_BOUND);
                    rc = set.call(dev);
                }
                EXPECT_TRUE(rc == 0 || rc == rv::ERR_LOCK)
                    << current() << ": " << set.name << " after frame " << f - 1 << " answers " << rc << ": "
                    << errorText(dev);
            }
        {
            Deadline d("doSoftwareTrigger", RUN_BOUND);
            EXPECT_EQ(dev->doSoftwareTrigger(0), 0) << current() << ": " << errorText(dev);
        }
        Deadline d("waiting for frame " + std::to_string(f), 2 * RUN_BOUND);
        ASSERT_TRUE(waitFrames(rec, f + 1, RUN_BOUND)) << current() << ": no frame " << f << " after its trigger (events "
                                          << rec.eventText() << ", " << errorText(dev) << ")";
    }
    {
        Deadline d("waiting for the end", RUN_BOUND);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << current() << ": no end (events " << rec.eventText() << ")";
    }
    EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": the run failed: " << errorText(dev);
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    dev->setAcqMode(0);
}

CONFORMANCE_KINDS(SettersBetweenTriggers);

} // namespace
