// ctest-labels: threaded
// The run's sequences a device class calls from its acquisition thread and
// its host calls: the end and failure sequences with their events and
// texts, the refusal, the close from several threads and from a callback,
// and log messages that reach the host with no device lock held.
#include "DevBaseFakes.h"

#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Ends the program when the scope is not left within the time: a deadlock
// fails the suite instead of hanging it.
class HangWatchdog {
public:
    HangWatchdog(const char* what, int seconds) : mThread([this, what, seconds] {
        std::unique_lock<std::mutex> lk(mMutex);
        if (!mCv.wait_for(lk, std::chrono::seconds(seconds), [this] { return mDone; })) {
            std::fprintf(stderr, "\nHANG: %s\n", what);
            std::fflush(stderr);
            _exit(3);
        }
    })
    {
    }
    ~HangWatchdog()
    {
        {
            std::lock_guard<std::mutex> lk(mMutex);
            mDone = true;
        }
        mCv.notify_all();
        mThread.join();
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mDone = false;
    std::thread mThread;
};

template <class F>
class DevBaseRun : public ::testing::Test
{
protected:
    DevBaseRun() : host("devbaserun") {}
    std::unique_ptr<F> make()
    {
        auto d = std::make_unique<F>(&host, host.logsDir(), host.appDataPath("lib.ini"));
        d->setSerial("1234");
        d->setEventFunc(&EventRecorder::callback, &host.devEvents());
        d->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return d;
    }
    TestTarvo host;
};

using RunBases = ::testing::Types<FakeMpx2, FakeMpx3, FakeTpx2, FakeTpx3>;
TYPED_TEST_SUITE(DevBaseRun, RunBases);

} // namespace

// endRun and failRun: idle first, then (failRun) event 4 with the text as
// the last error and in the log callback, then the end event: 6 when the
// run was stopped, else 2. acquiring() is false by the end event. An empty
// failure text (logged already) is not logged again.
TYPED_TEST(DevBaseRun, EndAndFailureSequences)
{
    struct Case {
        const char* name;
        bool fail;
        const char* text; // failRun's text
        bool stopFirst;   // a stop is requested before the sequence
        bool stopped;     // endRun's argument
        std::vector<u32> ids;
        std::vector<long> args;
    };
    const char* const failure = "Board stopped answering";
    const Case cases[] = {
        {"failed", true, failure, false, false, {7, 7, 4, 2}, {1, 0, -1003, 0}},
        {"failed while stopping", true, failure, true, false, {7, 7, 4, 6}, {1, 0, -1003, 0}},
        {"failed, logged already", true, "", false, false, {7, 7, 4, 2}, {1, 0, -1003, 0}},
        {"complete", false, "", false, false, {7, 7, 2}, {1, 0, 0}},
        {"stopped", false, "", false, true, {7, 7, 6}, {1, 0, 0}},
        {"stop requested", false, "", true, false, {7, 7, 6}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = this->make();
        EventRecorder& ev = this->host.devEvents();
        LogRecorder& log = this->host.devLog();
        ev.clear();
        log.clear();
        std::atomic<int> acquiringAtEnd{0};
        std::atomic<int> textAfterFour{0};
        std::atomic<int> busyAtFour{0};
        ev.setHook([&](u32 id, long) {
            if ((id == 2 || id == 6) && d->run().acquiring())
                acquiringAtEnd++;
            if (id == 4 && *c.text && log.count() == 0)
                textAfterFour++;
            if (id == 4 && d->isBusy())
                busyAtFour++;
        });
        d->logError(-1, "an older failure");
        log.clear();
        d->setBusy(true);
        auto* dev = d.get();
        ThreadSyncObject runLock; // a lock of the device class that the run holds throughout
        d->acqBody = [&c, dev, &runLock] {
            ThreadLock lock(&runLock);
            if (c.stopFirst)
                dev->run().sleepUnlessStopped(RV_INFINITE);
            if (c.fail)
                dev->failRun(-1003, c.text);
            else
                dev->endRun(c.stopped);
        };
        ASSERT_TRUE(d->startAcqThread());
        if (c.stopFirst) {
            EXPECT_TRUE(d->run().acquiring()); // until the stop is seen
            d->run().requestStop();
        }
        d->joinAcqThread();
        ev.setHook(nullptr);
        EXPECT_EQ(ev.ids(), c.ids);
        std::vector<long> args;
        for (const RecordedEvent& e : ev.events())
            args.push_back(e.arg);
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(0, acquiringAtEnd.load());
        EXPECT_EQ(0, textAfterFour.load()); // the host reads the text before event 4
        EXPECT_EQ(0, busyAtFour.load());
        EXPECT_FALSE(d->isBusy());
        if (*c.text) {
            EXPECT_STREQ(d->lastError(), c.text);
            ASSERT_EQ(log.count(), 1u);
            EXPECT_EQ(log.entries()[0].type, 1u);
            EXPECT_EQ(log.entries()[0].text, c.text);
        } else {
            EXPECT_STREQ(d->lastError(), "an older failure");
            EXPECT_EQ(log.count(), 0u);
        }
    }
}

TYPED_TEST(DevBaseRun, RefusalLeavesAFreshText)
{
    auto d = this->make();
    d->logError(-1, "Initializing device ...");
    EXPECT_EQ(d->refuseBusy("read the ADC"), HwAcqRun::BUSY_CODE);
    EXPECT_STREQ(d->lastError(), "Cannot read the ADC: an acquisition is running");
    EXPECT_EQ(d->refuseBusy("set the DACs"), HwAcqRun::BUSY_CODE);
    EXPECT_STREQ(d->lastError(), "Cannot set the DACs: an acquisition is running");
    EXPECT_EQ(this->host.devLog().last(), "Cannot set the DACs: an acquisition is running");
}

namespace {

struct LogHost {
    std::mutex hostLock; // the host's own lock, held while it calls the device
    std::function<void(const std::string&)> onLog;
    static void callback(u32, const char* text, void* user)
    {
        auto* self = static_cast<LogHost*>(user);
        std::lock_guard<std::mutex> lk(self->hostLock);
        if (self->onLog)
            self->onLog(text);
    }
};

} // namespace

// The run logs a failure while holding the device lock; the host's log
// callback takes the host's lock, which a host thread holds while it calls
// the device. The message reaches the host once the run has released the
// device lock (before the run's call returns), with lastError already
// holding it: nobody waits for the other.
TYPED_TEST(DevBaseRun, ALogCallbackWaitingForAHostThreadThatCallsTheDevice)
{
    HangWatchdog dog("log callback against a host thread calling the device", 120);
    auto d = this->make();
    LogHost logHost;
    std::vector<std::string> seen; // under hostLock
    std::string lastErrorSeen;
    auto* dev = d.get();
    logHost.onLog = [&](const std::string& text) {
        seen.push_back(text);
        lastErrorSeen = dev->lastError();
    };
    d->setLogMsgFunc(&LogHost::callback, &logHost);
    std::atomic<int> step{0};
    std::atomic<bool> deliveredInCall{false};
    d->acqBody = [&] {
        {
            ThreadLock lock(&dev->devLock());
            step = 1;
            while (step != 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // the host thread now waits for the device lock, holding its own
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            dev->logError(-1, "Board stopped answering");
        }
        std::lock_guard<std::mutex> lk(logHost.hostLock);
        deliveredInCall = !seen.empty();
    };
    ASSERT_TRUE(d->startAcqThread());
    while (step != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lk(logHost.hostLock);
        step = 2;
        ThreadLock lock(&d->devLock()); // a device call
    }
    d->joinAcqThread();
    std::lock_guard<std::mutex> lk(logHost.hostLock);
    EXPECT_EQ(seen, std::vector<std::string>{"Board stopped answering"});
    EXPECT_EQ(lastErrorSeen, "Board stopped answering");
    EXPECT_TRUE(deliveredInCall);
}

// The text a log callback reads from lastError is the one it is told.
TYPED_TEST(DevBaseRun, LastErrorHoldsTheTextBeforeTheLogCallback)
{
    auto d = this->make();
    LogHost logHost;
    std::vector<std::string> read;
    auto* dev = d.get();
    logHost.onLog = [&](const std::string&) { read.push_back(dev->lastError()); };
    d->setLogMsgFunc(&LogHost::callback, &logHost);
    d->logError(-1, "first");
    d->logError(2, "second");
    EXPECT_EQ(read, (std::vector<std::string>{"first", "second"}));
}

// Two host threads close a running device at once, and a third closes it
// from the run's event callback: the release runs once, after the run's
// body; the device is then deleted by a host thread that saw the end event.
TYPED_TEST(DevBaseRun, ClosersFromEveryWhereReleaseOnceThenDelete)
{
    HangWatchdog dog("closers of one device", 120);
    for (int fromCallback = 0; fromCallback < 2; fromCallback++) {
        SCOPED_TRACE(fromCallback);
        auto d = this->make();
        ASSERT_EQ(d->initDevice(), 0);
        auto* dev = d.release(); // deleted with destroy() below
        std::atomic<bool> bodyReturned{false};
        std::atomic<int> released{0};
        std::atomic<bool> releasedEarly{false};
        std::function<void()> release = [&] {
            if (!bodyReturned)
                releasedEarly = true;
            released++;
        };
        std::atomic<bool> frameSeen{false};
        this->host.devEvents().clear();
        this->host.devEvents().setHook([&](u32 id, long) {
            if (id == 1 && !frameSeen.exchange(true) && fromCallback)
                dev->closeRun(release);
        });
        dev->acqBody = [&] {
            dev->raiseEvent(1, 0);
            while (!dev->run().sleepUnlessStopped(1)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // still using the board
            bodyReturned = true;
            dev->endRun(true);
        };
        ASSERT_TRUE(dev->startAcqThread());
        while (!frameSeen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::atomic<int> early{0};
        std::vector<std::thread> closers;
        for (int i = 0; i < 2; i++)
            closers.emplace_back([&] {
                dev->closeRun(release);
                if (released != 1)
                    early++;
            });
        for (std::thread& t : closers)
            t.join();
        EXPECT_EQ(1, released.load());
        EXPECT_FALSE(releasedEarly);
        EXPECT_EQ(0, early.load());
        // the host saw the end event (6, the run was closed) and deletes
        EXPECT_TRUE(this->host.devEvents().waitFor(6, 30000));
        this->host.devEvents().setHook(nullptr);
        dev->destroy();
    }
}

namespace {

// A device class whose close releases through the run, counting releases.
template <class F>
class StartUpDev : public F
{
public:
    using F::F;
    int closeDevice() override
    {
        return this->closeRun([this] {
            released++;
            held = false;
        });
    }
    std::atomic<int> released{0};
    std::atomic<bool> held{false};
};

} // namespace

// initDevice's start-up: refused during a run (the run's own flag or a
// family's busy flag), one at a time (a second one beside it is refused and
// opens nothing), and a board still held from an earlier start-up released
// through the device's close before the board is opened anew.
TYPED_TEST(DevBaseRun, StartUpOneAtATimeNeverDuringARunHeldBoardReleasedFirst)
{
    HangWatchdog dog("start-ups of one device", 120);
    StartUpDev<TypeParam> d(&this->host, this->host.logsDir(), this->host.appDataPath("lib.ini"));
    std::atomic<int> opens{0};
    std::atomic<int> releasedAtOpen{-1};
    auto open = [&] {
        releasedAtOpen = d.released.load();
        opens++;
        d.held = true;
        return 0;
    };
    auto held = [&] { return d.held.load(); };

    // the first start-up opens; the second releases the board first
    ASSERT_EQ(0, d.startUp(false, held, open));
    EXPECT_EQ(0, releasedAtOpen.load());
    ASSERT_EQ(0, d.startUp(false, held, open));
    EXPECT_EQ(1, releasedAtOpen.load());
    EXPECT_EQ(2, opens.load());

    // during a run, or while the family says it is busy: refused, nothing opened or released
    EXPECT_EQ(HwAcqRun::BUSY_CODE, d.startUp(true, held, open));
    EXPECT_STREQ("Cannot initialise the device: an acquisition is running", d.lastError());
    d.acqBody = [&d] {
        d.run().sleepUnlessStopped(RV_INFINITE);
        d.endRun(true);
    };
    ASSERT_TRUE(d.startAcqThread());
    EXPECT_EQ(HwAcqRun::BUSY_CODE, d.startUp(false, held, open));
    d.run().requestStop();
    d.joinAcqThread();
    EXPECT_EQ(2, opens.load());
    EXPECT_EQ(1, d.released.load());

    // a second start-up beside one that is opening: refused, the first goes on
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> opening{false};
    std::atomic<int> firstRc{-1};
    std::thread first([&] {
        firstRc = d.startUp(false, held, [&] {
            opening = true;
            std::lock_guard<std::mutex> wait(gate);
            return open();
        });
    });
    while (!opening)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rv::ERR_LOCK, d.startUp(false, held, open));
    EXPECT_STREQ("Cannot initialise the device: it is being initialised", d.lastError());
    closed.unlock();
    first.join();
    EXPECT_EQ(0, firstRc.load());
    EXPECT_EQ(3, opens.load());
    EXPECT_EQ(2, d.released.load());
    // once it is done, the next start-up goes on
    EXPECT_EQ(0, d.startUp(false, held, open));
    EXPECT_EQ(4, opens.load());
    d.closeDevice();
    EXPECT_EQ(4, d.released.load());
}
