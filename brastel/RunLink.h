// Whether a device's run may still use the link to its board, and whether a
// close that came from one of the run's own threads (a host callback) left
// the release of the link to the run: such a close cannot wait for the run,
// and the run's thread may be in the middle of a transfer.
#ifndef BRASTEL_RUNLINK_H
#define BRASTEL_RUNLINK_H

#include "FtdiDev.h"

#include "devices/HwAcqRun.h"

#include <atomic>
#include <mutex>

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
    // closeDevice: true when the run still uses the link; it then releases
    // the link itself as it ends.
    bool deferRelease()
    {
        std::lock_guard<std::mutex> lk(mLock);
        if (mActive)
            mReleaseAtEnd = true;
        return mActive;
    }
    // The run's last use of the link: release() runs here when a close came
    // meanwhile.
    template <class Release>
    void end(Release release)
    {
        std::lock_guard<std::mutex> lk(mLock);
        mActive = false;
        if (mReleaseAtEnd) {
            mReleaseAtEnd = false;
            release();
        }
    }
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
        mReleaseAtEnd = false;
    }

    mutable std::mutex mLock;
    bool mActive = false;
    bool mReleaseAtEnd = false;
};

} // namespace HwBrastel

#endif // BRASTEL_RUNLINK_H
