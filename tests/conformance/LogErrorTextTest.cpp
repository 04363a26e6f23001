// The text is there before the log callback: when the host's log callback
// hears of a refusal (an error message), lastError() already holds that
// text, outside a run and during one; and a refusal does reach it.
#include "Conformance.h"
#include "HostCalls.h"

#include <mutex>

using namespace conformance;

namespace {

class LogErrorText : public testing::TestWithParam<std::string> {
protected:
    void run(bool inRun);
};

void LogErrorText::run(bool inRun)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("lastError at the log callback, ") + (inRun ? "during a run" : "outside a run"));
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Series);
    if (!dev)
        return;
    // Guards stale and errors, which the hook fills while the device logs and the end of this
    // function reads.
    std::mutex mutex;
    std::vector<std::string> stale;
    size_t errors = 0;
    LogTap log(dev);
    log.hook = [&](u32 type, const std::string& text) {
        if (type != rv::LOGMSG_ERROR)
            return;
        // lastError is read before the lock is taken, so the device is not called with the mutex
        // held, and the text compared is the one it gives while the message is still being
        // delivered.
        const std::string now = errorText(dev);
        std::lock_guard<std::mutex> lk(mutex);
        errors++;
        if (now != text)
            stale.push_back("\"" + text + "\" logged while lastError() gave \"" + now + "\"");
    };
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    if (inRun) {
        ASSERT_EQ(dev->startAcquisition(20, 0.05), 0) << current() << ": the start is refused: " << errorText(dev);
        // Waiting for a frame puts the refusal inside a run that is already delivering, not one
        // that has only been asked for.
        rec.waitFor(EV_FRAME, RUN_BOUND);
    }
    // An expectation, not an assertion: when it fails the function goes on, so a started run is
    // still stopped.
    EXPECT_FALSE(provokeLoggedRefusal(dev, log, inRun).empty())
        << current() << ": no refused call reached the host's log callback";
    if (inRun) {
        Deadline d("stopAcquisition", RUN_BOUND + linkTimeout(kind));
        dev->stopAcquisition();
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << current() << ": the run did not end (events " << rec.eventText()
                                            << ")";
    }
    // The hook and the recorder refer to locals of this function, so the device is parted from
    // both before it returns.
    log.detach();
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    std::lock_guard<std::mutex> lk(mutex);
    for (const std::string& f : stale)
        ADD_FAILURE() << current() << ": " << f;
    std::printf("%s: %zu error messages\n", kind.c_str(), errors);
}

TEST_P(LogErrorText, OutsideARun) { run(false); }
TEST_P(LogErrorText, DuringARun) { run(true); }

CONFORMANCE_KINDS(LogErrorText);

} // namespace
