// Whether a device's run may still use the link to its board: a host call
// that would interleave its transfers with the run's is refused meanwhile.
// (The device's close releases the link through the run's release-once
// close, after the run no longer uses it.)
#ifndef BRASTEL_RUNLINK_H
#define BRASTEL_RUNLINK_H

#include "FtdiDev.h"

#include "devices/HwAcqRun.h"

#include <atomic>
#include <mutex>
#include <string>

namespace HwBrastel {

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

    // At the end of a run that a stop ended: a stop cuts the writes the
    // board does not take, so a board that took none of the run's last
    // writes would end as stopped alone. The cause's text, for the run's
    // failure, when the link's last write was not taken; else empty.
    static std::string writesNotTaken(const FtdiDev* ftdi)
    {
        if (!ftdi || !ftdi->lastWriteTookNothing())
            return std::string();
        return "The board takes no commands (a write was not taken until the stop)";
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
