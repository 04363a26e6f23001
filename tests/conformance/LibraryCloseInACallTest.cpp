// ctest-labels: threaded
// The library's close from an event the device raises on the host's own
// thread inside the host's call (busy or status during a start): the call
// is still in the device, so the close is refused with -1019 and the device
// stays whole; the start returns, its run ends as usual and the host's next
// close, once the call has returned, closes the library. The same for the
// log callback of a message a refused call gives on the host's thread.
#include "Conformance.h"

#include <atomic>
#include <thread>

using namespace conformance;

namespace {

class LibraryCloseInACall : public testing::TestWithParam<std::string> {
protected:
    void run(Mode m);
    void fromTheLogOfARefusedStart();
};

void LibraryCloseInACall::run(Mode m)
{
    const std::string& kind = GetParam();
    setCurrent(kind, std::string("the library's close inside a start, ") + modeName(m));
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, m);
    if (!dev)
        return;
    Recorder rec(dev, m == Mode::DataDriven);
    const std::thread::id host = std::this_thread::get_id();
    std::atomic<bool> inStart{false};
    std::atomic<int> closeRc{1};
    std::atomic<u32> closedAt{0};
    rec.hook = [&](u32 event, long) {
        if (!inStart || std::this_thread::get_id() != host || closedAt != 0)
            return;
        closedAt = event;
        closeRc = s.closeLibrary();
    };
    dev->setEventFunc(&Recorder::callback, &rec);
    int rc;
    {
        Deadline d("a start whose event callback closes the library", RUN_BOUND);
        inStart = true;
        rc = startRun(dev, m);
        inStart = false;
    }
    if (closedAt != 0) {
        EXPECT_EQ(closeRc.load(), rv::ERR_LOCK)
            << modeName(m) << ": the library's close from event " << closedAt << " inside the start";
    }
    if (rc == 0) {
        Deadline d("the run after a refused close", RUN_BOUND + 5);
        EXPECT_TRUE(rec.waitEnd(RUN_BOUND)) << modeName(m) << ": the run did not end (events " << rec.eventText()
                                            << ")";
    }
    rec.release();
    dev->setEventFunc(nullptr, nullptr);
    EXPECT_EQ(s.close(), 0) << modeName(m) << ": the library's close after the start returned";
}

void LibraryCloseInACall::fromTheLogOfARefusedStart()
{
    const std::string& kind = GetParam();
    setCurrent(kind, "the library's close from the log callback of a refused start");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const std::thread::id host = std::this_thread::get_id();
    std::atomic<int> closeRc{1};
    std::atomic<bool> closed{false};
    LogTap log(dev);
    log.hook = [&](u32, const std::string&) {
        if (std::this_thread::get_id() != host || closed.exchange(true))
            return;
        closeRc = s.closeLibrary();
    };
    int rc;
    {
        Deadline d("a refused start whose log callback closes the library", RUN_BOUND);
        rc = dev->startAcquisition(1, -1.0);
    }
    EXPECT_LT(rc, 0) << "a start of -1 s";
    ASSERT_TRUE(closed.load()) << "the refused start logged nothing on the host's thread";
    EXPECT_EQ(closeRc.load(), rv::ERR_LOCK) << "the library's close from the log callback inside the start";
    // the device is whole: it answers
    errorText(dev);
    EXPECT_EQ(prepareMode(dev, Mode::Frame), 0);
    log.forget();
    EXPECT_EQ(s.close(), 0) << "the library's close after the start returned";
}

TEST_P(LibraryCloseInACall, SingleFrame) { run(Mode::Frame); }
TEST_P(LibraryCloseInACall, FromTheLogOfARefusedStart) { fromTheLogOfARefusedStart(); }
TEST_P(LibraryCloseInACall, DataDriven) { run(Mode::DataDriven); }

} // namespace

CONFORMANCE_KINDS(LibraryCloseInACall);
