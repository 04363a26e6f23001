// ctest-labels: threaded
// Close from the callback: closeDevice called from the device's own event
// callback, at each event the kind raises (1, 2, 3, 4, 6), in each mode it
// has; and the device deleted there (the library's close, as a host that
// drops its devices does; at 6 too, once the host's stop has returned). The
// call returns; no event follows but the end event (2 or 6, once); once the
// library is closed no thread of it is left and the plug-in unloads; a new
// open of the same board works.
#include "Conformance.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace conformance;

namespace {

class CloseFromCallback : public testing::TestWithParam<std::string> {
protected:
    // How the callback ends the device: its close, or its deletion.
    enum class How { Close, Delete };
    void run(Mode m, How how = How::Close);
    enum class Outcome { Closed, NotRaised, NoMode, NoDevice };
    // One event. `after` names the close before it ("" for none): this open
    // is the new open of the board after it.
    Outcome closeAt(Mode m, u32 event, const std::string& after, How how);
    // A new open of the same board takes a frame.
    void reopen(const std::string& where);
};

bool waitUntil(const std::function<bool()>& done, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CloseFromCallback::reopen(const std::string& where)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "close from the callback, " + where + ": a new open");
    Session s(kind);
    rv::IHwDevMpx* dev = s.dev();
    ASSERT_NE(dev, nullptr) << where << ": a new open lists no device";
    ASSERT_EQ(prepareMode(dev, Mode::Frame), 0) << where << ": a new open: " << errorText(dev);
    Recorder rec(dev, false);
    dev->setEventFunc(&Recorder::callback, &rec);
    const int rc = startRun(dev, Mode::Frame);
    EXPECT_EQ(rc, 0) << where << ": a new open cannot take a frame: " << errorText(dev);
    if (rc == 0) {
        Deadline d("a frame after a new open", RUN_BOUND + 5);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << where << ": a new open: the frame did not end (events "
                                            << rec.eventText() << ")";
        EXPECT_EQ(rec.count(EV_FRAME), 1u) << where << ": a new open: events " << rec.eventText();
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
}

CloseFromCallback::Outcome CloseFromCallback::closeAt(Mode m, u32 event, const std::string& after, How how)
{
    const std::string& kind = GetParam();
    const std::string what = how == How::Close ? "close" : "delete";
    const std::string where = std::string(modeName(m)) + ", event " + std::to_string(event);
    setCurrent(kind, what + " from the callback, " + where);
    boards(kind);
    const size_t threadsBefore = threadCount();
    std::atomic<bool> closed{false};
    // Taken by the callback that ends the device, or by this thread before
    // it calls the device again: a deleted device is never called.
    std::atomic<bool> claimed{false};
    std::atomic<bool> stopReturned{false};
    // The callbacks begun when the close began (the closing one the last)
    // and when it returned: one begun later is an event after the close.
    // One begun before on another thread (a frame queue's beside the run's
    // dispatcher) may be recorded later: it overlapped the close.
    std::atomic<size_t> enteredAtClose{0};
    std::atomic<size_t> enteredAtReturn{0};
    std::atomic<int> closeRc{0};
    {
        Session s(kind);
        rv::IHwDevMpx* dev = s.dev();
        if (!dev) {
            EXPECT_TRUE(after.empty()) << after << ": a new open lists no device";
            return Outcome::NoDevice;
        }
        const int prc = prepareMode(dev, m);
        if (prc == rv::ERR_NOT_SUPPORTED)
            return Outcome::NoMode;
        EXPECT_EQ(prc, 0) << where << ": the mode is refused: " << errorText(dev)
                          << (after.empty() ? "" : " (a new open after " + after + ")");
        if (prc != 0)
            return Outcome::NotRaised;
        Recorder rec(dev, m == Mode::DataDriven);
        rec.hook = [&](u32 e, long) {
            if (e != event)
                return;
            // a host deletes a device no other thread of its own is calling
            if (how == How::Delete && e == EV_STOPPED)
                while (!stopReturned)
                    std::this_thread::yield();
            if (claimed.exchange(true))
                return;
            rec.takeData = false;
            enteredAtClose = rec.entries().size();
            if (how == How::Close) {
                Deadline d("closeDevice from the callback of event " + std::to_string(event), RUN_BOUND);
                closeRc = dev->closeDevice();
            } else {
                // the device is gone once this returns: nothing touches it again
                closeRc = s.closeLibrary();
            }
            enteredAtReturn = rec.entries().size();
            closed = true;
        };
        dev->setEventFunc(&Recorder::callback, &rec);
        const int rc = startRun(dev, m);
        if (rc == rv::ERR_NOT_SUPPORTED)
            return Outcome::NoMode;
        EXPECT_EQ(rc, 0) << where << ": the start is refused: " << errorText(dev)
                         << (after.empty() ? "" : " (a new open after " + after + ")");
        if (rc != 0)
            return Outcome::NotRaised;
        if (event == EV_STOPPED) {
            rec.waitFor(EV_FRAME, 0.05);
            if (!claimed) {
                Deadline d("stopAcquisition", linkTimeout(kind) + RUN_BOUND);
                dev->stopAcquisition();
            }
            stopReturned = true;
        } else if (event == EV_ERROR) {
            boards(kind).setStall(false, true); // the board stops answering
        }
        {
            Deadline d("waiting for event " + std::to_string(event) + " or the end", 2 * RUN_BOUND);
            waitUntil([&] { return closed || (!claimed && rec.ended()); }, RUN_BOUND + linkTimeout(kind));
        }
        if (closed) {
            // the end event may follow; nothing else
            if (event != EV_DONE && event != EV_STOPPED)
                rec.waitEnd(1.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        boards(kind).setStall(false, false);
        if (!claimed.exchange(true)) {
            // the kind does not raise the event in this mode
            if (!rec.ended()) {
                Deadline d("stopAcquisition", linkTimeout(kind) + RUN_BOUND);
                dev->stopAcquisition();
                rec.waitEnd(linkTimeout(kind) + 10);
            }
            rec.release();
            dev->setEventFunc(nullptr, nullptr);
            return Outcome::NotRaised;
        }
        const std::vector<u32> events = rec.entries();
        std::string after;
        size_t ends = 0, others = 0;
        for (size_t i = enteredAtClose; i < events.size(); i++) {
            if (events[i] == EV_DONE || events[i] == EV_STOPPED) {
                ends++; // one end, beside the close or after it
            } else if (i >= enteredAtReturn) {
                others++;
            } else {
                continue;
            }
            after += " " + std::to_string(events[i]);
        }
        EXPECT_EQ(others, 0u) << where << ": events after the close:" << after << " (all: " << rec.eventText() << ")";
        EXPECT_LE(ends, 1u) << where << ": end events after the close:" << after;
        if (event == EV_DONE || event == EV_STOPPED) {
            EXPECT_EQ(ends, 0u) << where << ": end events after the close at the end:" << after;
        }
        rec.release();
        const int libRc = s.close();
        EXPECT_EQ(libRc, 0) << where << ": the library's close after the device's close from the callback";
        EXPECT_FALSE(s.stillLoaded()) << where << ": the plug-in stays in the process after its close";
    }
    (void)closeRc.load();
    const size_t threadsAfter = waitThreadsAtMost(threadsBefore, 10.0);
    EXPECT_LE(threadsAfter, threadsBefore) << where << ": threads of the closed library left: " << threadsAfter
                                           << " threads, " << threadsBefore << " before the open";
    return Outcome::Closed;
}

void CloseFromCallback::run(Mode m, How how)
{
    const std::string& kind = GetParam();
    std::string raised, after;
    for (u32 event : {EV_FRAME, EV_DONE, EV_BLOCK, EV_ERROR, EV_STOPPED}) {
        // each case opens the board anew: after a close, that is the new open
        const Outcome o = closeAt(m, event, after, how);
        if (o == Outcome::NoDevice && after.empty()) {
            if (carriesNoDetector(kind))
                GTEST_SKIP() << "the board carries no detector";
            FAIL() << current() << ": the plug-in lists no chip device on this board";
        }
        if (o == Outcome::NoMode)
            GTEST_SKIP() << "no " << modeName(m);
        if (o == Outcome::Closed) {
            raised += " " + std::to_string(event);
            after = std::string(how == How::Close ? "a close" : "a delete") + " at " + modeName(m) + ", event " +
                    std::to_string(event);
        }
        if (HasFatalFailure())
            return;
    }
    if (!after.empty())
        reopen(after);
    std::printf("%s, %s: %s from the callback at events:%s\n", kind.c_str(), modeName(m),
                how == How::Close ? "closed" : "deleted",
                raised.empty() ? " none" : raised.c_str());
}

TEST_P(CloseFromCallback, SingleFrames) { run(Mode::Frame); }
TEST_P(CloseFromCallback, Series) { run(Mode::Series); }
TEST_P(CloseFromCallback, Burst) { run(Mode::Burst); }
TEST_P(CloseFromCallback, Tdi) { run(Mode::Tdi); }
TEST_P(CloseFromCallback, DataDriven) { run(Mode::DataDriven); }
TEST_P(CloseFromCallback, DeleteSingleFrames) { run(Mode::Frame, How::Delete); }
TEST_P(CloseFromCallback, DeleteSeries) { run(Mode::Series, How::Delete); }
TEST_P(CloseFromCallback, DeleteBurst) { run(Mode::Burst, How::Delete); }
TEST_P(CloseFromCallback, DeleteTdi) { run(Mode::Tdi, How::Delete); }
TEST_P(CloseFromCallback, DeleteDataDriven) { run(Mode::DataDriven, How::Delete); }

CONFORMANCE_KINDS(CloseFromCallback);

} // namespace
