#include "LogCallback.h"

#include "HostCalls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace conformance {

namespace {

const char* momentName(LogMoment m)
{
    switch (m) {
    case LogMoment::RefusedStart: return "a refused start outside a run";
    case LogMoment::RefusedCall: return "a refused call during a run";
    case LogMoment::StalledRun: return "the failure of a run on a board that stops answering";
    }
    return "?";
}

const char* thenName(LogThen t)
{
    switch (t) {
    case LogThen::Stop: return "getters, lastError and a stop";
    case LogThen::Close: return "getters, lastError and a close";
    case LogThen::Delete: return "getters, lastError and the library's close";
    case LogThen::HandToThread: return "another thread's getters";
    }
    return "?";
}

// The calls that need no answer from the board (a stalled board answers
// none: each of the others would wait out the link's time-out).
bool needsNoBoard(const HostCall& c)
{
    return c.name == "lastAcqStartTime" || c.name == "parameters" || c.name == "deviceStatus" ||
           c.name == "lastError";
}

// A host's user-interface thread: runs one job at a time for the log callback.
class UiThread {
public:
    UiThread() : mThread([this] { loop(); }) {}
    ~UiThread()
    {
        {
            std::lock_guard<std::mutex> lk(mMutex);
            mQuit = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    // Runs job on the thread and waits for it.
    void run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lk(mMutex);
        mJob = std::move(job);
        mDone = false;
        mChanged.notify_all();
        mChanged.wait(lk, [&] { return mDone; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lk(mMutex);
        for (;;) {
            mChanged.wait(lk, [&] { return mQuit || mJob; });
            if (mQuit)
                return;
            std::function<void()> job = std::move(mJob);
            mJob = nullptr;
            lk.unlock();
            job();
            lk.lock();
            mDone = true;
            mChanged.notify_all();
        }
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::function<void()> mJob;
    bool mDone = false;
    bool mQuit = false;
    std::thread mThread;
};

} // namespace

void checkLogCallback(const std::string& kind, LogMoment m, LogThen t)
{
    const std::string where = std::string(thenName(t)) + " from the log callback at " + momentName(m);
    setCurrent(kind, where);
    boards(kind);
    const double bound = RUN_BOUND + linkTimeout(kind);
    {
        Session s(kind);
        rv::IHwDevMpx* dev = openForMode(s, Mode::Series);
        if (!dev)
            return;
        std::vector<HostCall> calls = answeredCalls(dev);
        if (m == LogMoment::StalledRun) {
            std::vector<HostCall> kept;
            for (const HostCall& c : calls)
                if (needsNoBoard(c))
                    kept.push_back(c);
            calls = kept;
        }
        Recorder rec(dev, false);
        // a host deletes a device no other thread of its own is calling: its
        // event callback reads no frames then
        rec.takeData = t != LogThen::Close && t != LogThen::Delete;
        CallFailures failures;
        std::atomic<bool> acted{false};
        std::atomic<size_t> endsBeforeClose{0};
        std::atomic<bool> armed{false}; // the callback acts at the moment, not before
        std::atomic<bool> deleted{false};
        std::unique_ptr<UiThread> ui(t == LogThen::HandToThread ? new UiThread : nullptr);
        auto getters = [&](const std::string& at) {
            for (const HostCall& c : calls) {
                failures.add(checkCall(dev, c, at, bound));
            }
        };
        LogTap log(dev);
        log.hook = [&](u32, const std::string&) {
            if (!armed || acted.exchange(true))
                return;
            if (t == LogThen::HandToThread) {
                Deadline d("the log callback waiting for another thread's getters", 2 * bound);
                ui->run([&] { getters("from another thread while the log callback waits"); });
                return;
            }
            getters("from the log callback");
            errorText(dev);
            if (t == LogThen::Stop) {
                Deadline d("stopAcquisition from the log callback", bound);
                dev->stopAcquisition();
            } else {
                rec.takeData = false;
                // a run that ended before the refused call came (a loaded
                // machine) has had its end event: only later ones count
                endsBeforeClose = rec.count(EV_DONE) + rec.count(EV_STOPPED);
                if (t == LogThen::Close) {
                    Deadline d("closeDevice from the log callback", bound);
                    dev->closeDevice();
                } else {
                    // the device is gone once this returns: nothing touches it again
                    Deadline d("the library's close from the log callback", bound);
                    EXPECT_EQ(s.closeLibrary(), 0) << current() << ": the library's close from the log callback";
                    log.forget();
                    deleted = true;
                }
            }
        };
        dev->setEventFunc(&Recorder::callback, &rec);
        bool running = false;
        if (m == LogMoment::RefusedStart) {
            int rc = 0;
            for (double time : {-1.0, -1e9}) {
                Deadline d("a refused start", bound);
                armed = true;
                rc = dev->startAcquisition(1, time);
                if (rc != 0)
                    break;
                // taken (a fault of its own row): its run is ended at once, unheard
                armed = false;
                dev->stopAcquisition();
                rec.waitEnd(bound);
            }
            if (rc == 0) {
                // the kind takes every bad start (a fault of its own row): a refused call outside a run
                std::printf("%s: %s: no start refused, a refused call instead\n", kind.c_str(), where.c_str());
                armed = true;
                provokeLoggedRefusal(dev, log, false);
            }
        } else {
            int rc;
            {
                Deadline d("startAcquisition", bound);
                rc = m == LogMoment::StalledRun ? dev->startAcquisition(20, 1.0) : dev->startAcquisition(20, 0.05);
            }
            ASSERT_EQ(rc, 0) << current() << ": the start is refused: " << errorText(dev);
            running = true;
            rec.waitFor(EV_FRAME, bound);
            armed = true;
            if (m == LogMoment::RefusedCall) {
                provokeLoggedRefusal(dev, log, true);
            } else {
                boards(kind).setStall(false, true);
            }
        }
        if (m == LogMoment::StalledRun) {
            // the failure's message, or the host's stop after a time-out and a margin
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration<double>(linkTimeout(kind) + 10.0 * SLOWDOWN);
            while (!acted && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (running) {
            if ((t != LogThen::Close && t != LogThen::Delete) || !acted) {
                Deadline d("stopAcquisition", bound);
                dev->stopAcquisition();
            }
            Deadline d("waiting for the end", 2 * bound);
            EXPECT_TRUE(rec.waitEnd(bound)) << current() << ": the run did not end (events " << rec.eventText()
                                            << ")";
        }
        boards(kind).setStall(false, false);
        if (!acted)
            std::printf("%s: %s: no log message came\n", kind.c_str(), where.c_str());
        failures.report(current() + ": ");
        if ((t == LogThen::Close || t == LogThen::Delete) && acted && running) {
            // after the close, only the end event
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_LE(rec.count(EV_DONE) + rec.count(EV_STOPPED) - endsBeforeClose, 1u)
                << current() << ": events " << rec.eventText();
        }
        log.detach();
        rec.release();
        if (!deleted)
            dev->setEventFunc(nullptr, nullptr);
        EXPECT_EQ(s.close(), 0) << current() << ": the library's close";
        EXPECT_FALSE(s.stillLoaded()) << current() << ": the plug-in stays in the process after its close";
    }
}

} // namespace conformance
