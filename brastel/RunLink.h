// Whether a device's run may still use the link to its board: a host call
// that would interleave its transfers with the run's is refused meanwhile.
// (The device's close releases the link through the run's release-once
// close, after the run no longer uses it.)
#ifndef BRASTEL_RUNLINK_H
#define BRASTEL_RUNLINK_H

#include "FtdiDev.h"

#include "devices/HwAcqRun.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace HwBrastel {

// Starts a run whose first step, prepare(), runs on the run's own thread,
// after the start has cleared the run's stop: a stop from another thread
// while the start prepares the board ends the run instead of being cleared
// by it. The caller waits for the preparation: 0 and the run goes on into
// body(); else prepare's code, the run's thread gone without an event
// (when the caller is not one of the run's threads). *started is false
// (and -1 returned) when no thread started.
template <class Prepare, class Body>
int startPrepared(HwAcqRun& run, bool* started, Prepare prepare, Body body)
{
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> prepared = result->get_future();
    *started = run.start([result, prepare, body]() mutable {
        const int rc = prepare();
        result->set_value(rc);
        if (rc == 0)
            body();
    });
    if (!*started)
        return -1;
    const int rc = prepared.get();
    if (rc != 0)
        run.join();
    return rc;
}

class RunLink {
public:
    // How long a stop waits for the command lock (ms): a link that the run's
    // transfer holds longer is not waited for, the run's waits end on the
    // stop and a write the board does not take ends at once.
    static constexpr unsigned STOP_LOCK_MS = 100;

    // Starts a run with startThread(): from now on it may use the link, and
    // the abort flag ends a write the board does not take. False, with both
    // undone, when no thread started.
    template <class StartThread>
    bool start(FtdiDev* ftdi, const std::atomic<bool>* abort, StartThread startThread)
    {
        setActive(true);
        if (ftdi)
            ftdi->setStopFlag(abort);
        if (startThread())
            return true;
        if (ftdi)
            ftdi->setStopFlag(nullptr);
        setActive(false);
        return false;
    }
    // The same as startPrepared above: the preparation uses the link as the
    // host's calls do; once it has succeeded the link is the run's, before
    // the start returns (set on the run's thread: a close releases the link
    // only after the run).
    template <class Prepare, class Body>
    int startPrepared(HwAcqRun& run, FtdiDev* ftdi, bool* started, Prepare prepare, Body body)
    {
        const std::atomic<bool>* stop = run.stopFlag();
        auto prepareLink = [this, ftdi, stop, prepare]() mutable {
            const int rc = prepare();
            if (rc == 0) {
                setActive(true);
                if (ftdi)
                    ftdi->setStopFlag(stop);
            }
            return rc;
        };
        return HwBrastel::startPrepared(run, started, prepareLink, body);
    }
    // The run's last use of the link.
    void end() { setActive(false); }
    // The run may use the link: a host call that would interleave its
    // transfers with the run's is refused meanwhile.
    bool active() const
    {
        std::lock_guard<std::mutex> lk(mLock);
        return mActive;
    }
    // A host call that cannot run beside the run: HwAcqRun::BUSY_CODE with
    // its text naming what (logged by dev) while the run may use the link,
    // else 0.
    template <class Dev>
    int refuse(const Dev& dev, const char* what) const
    {
        return active() ? dev.refuseBusy(what) : 0;
    }

private:
    void setActive(bool on)
    {
        std::lock_guard<std::mutex> lk(mLock);
        mActive = on;
    }

    mutable std::mutex mLock;
    bool mActive = false;
};

} // namespace HwBrastel

#endif // BRASTEL_RUNLINK_H
