// ctest-labels: threaded
// Every operation of the table twice at once, from two threads, on an idle
// device and beside a series: each answer is the true value or a refusal
// with a code and a text; no crash, no hang; the run ends without failing
// and the device takes a frame afterwards.
#include "OperationTable.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace conformance;

namespace {

class OperationsTwiceAtOnce : public testing::TestWithParam<std::string> {
protected:
    void run(bool inRun);
};

void OperationsTwiceAtOnce::run(bool inRun)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("every operation twice at once, ") + (inRun ? "beside a series" : "idle"));
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Series);
    if (!dev)
        return;
    const std::vector<HostCall> calls = tableCalls(dev, true);
    const double bound = RUN_BOUND + linkTimeout(kind);
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    if (inRun) {
        ASSERT_EQ(dev->startAcquisition(20, 0.05), 0) << current() << ": the start is refused: " << errorText(dev);
        rec.waitFor(EV_FRAME, RUN_BOUND);
    }
    CallFailures failures;
    for (const HostCall& c : calls) {
        std::atomic<int> ready{0};
        auto twin = [&] {
            ready++;
            while (ready < 2)
                std::this_thread::yield();
            failures.add(checkCall(dev, c, "twice at once", bound));
        };
        std::thread a(twin), b(twin);
        a.join();
        b.join();
    }
    if (inRun) {
        Deadline d("the end of the series", 2 * bound);
        EXPECT_TRUE(rec.waitEnd(bound)) << current() << ": the series did not end (events " << rec.eventText() << ")";
        EXPECT_EQ(rec.count(EV_ERROR), 0u) << current() << ": the series failed: " << errorText(dev);
    }
    failures.report(current() + ": ");
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    dev->setAcqMode(0);
    expectFrame(dev, "the calls");
}

TEST_P(OperationsTwiceAtOnce, Idle) { run(false); }
TEST_P(OperationsTwiceAtOnce, BesideASeries) { run(true); }

CONFORMANCE_KINDS(OperationsTwiceAtOnce);

} // namespace
