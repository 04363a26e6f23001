// ULadDev: frame series across the chains in the ladder's own thread.
#include "old/ULadDev.h"
#include "RunLink.h"

#include "devices/ValueRange.h"
#include "runtime/StrUtils.h"

#include <string>

namespace HwBrastel {

void ULadDev::raise(u32 event, long arg)
{
    // in this thread, through the run: after a close only the end event
    mRun.raise(event, arg);
}

int ULadDev::startAcquisition(u32 frames, double seconds)
{
    if (int refused = refuseStart(seconds))
        return refused;
    if (!mConnected)
        return logError(1, "Device not connected or no chip");
    bool idle = false;
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread();
    {
        ThreadLock lock(&mDevLock);
        mFrame.clear();
    }
    mAcqSeconds = seconds;
    mLastAcqTime = seconds;
    mFrames = frames;
    // the chains are prepared on the run's thread, which the start waits
    // for: a stop meanwhile ends the run
    auto prepare = [this, seconds] {
        UMpx2Dev* failed = nullptr;
        int rc = 0;
        {
            ThreadLock lock(&mDevLock);
            for (UMpx2Dev* m : mMembers)
                if ((rc = m->prepareAcquisition(seconds)) != 0) {
                    failed = m;
                    break;
                }
        }
        return failed ? reported(failed, rc) : 0;
    };
    bool started = false;
    const int rc = startPrepared(mRun, &started, prepare, [this] { acqFunc(); });
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    if (rc != 0)
        mAcquiring = false;
    return rc;
}

int ULadDev::stopAcquisition()
{
    mRun.requestStop();
    return 0;
}

void ULadDev::breakChains()
{
    // a close breaks the measurements still going, whether or not the run's
    // thread has ended meanwhile; a close of idle chains lets them be
    const bool closing = mRun.closed();
    // the break is this run's: a run started meanwhile (from the end event's
    // callback) prepares under the device lock and is not broken off
    const uint64_t run = mRun.starts();
    if (!lockUnlessRestarted(run))
        return;
    for (UMpx2Dev* m : mMembers)
        closing ? m->breakRunningMeasurement() : m->stopAcquisition();
    mDevLock.unlock();
}

bool ULadDev::keepFrame()
{
    // reading the chains clears them: the frame is read once, here, and every
    // lastData of the host gets a copy
    ThreadLock lock(&mDevLock);
    std::vector<u16> frame(size_t(mChipCount) * 65536);
    if (readChains(frame.data(), frame.size(), true) != 0)
        return false;
    mFrame.swap(frame);
    return true;
}

void ULadDev::acqFunc()
{
    // the failure, named, then the end of the series
    auto fail = [this](int code, const std::string& failure) {
        mAcquiring = false;
        failRun(code, failure, -1);
    };
    for (u32 i = 0; i < mFrames; i++) {
        for (int step = 0; step < 2; step++) {
            for (UMpx2Dev* m : mMembers) {
                const int rc = step == 0 ? m->startAcquisition() : m->waitForAcqFinish();
                if (rc != 0) {
                    fail(rc, str::format("Device %s reported error: %s", m->name().c_str(), m->lastError().c_str()));
                    return;
                }
                if (step == 1 && mRun.stopRequested())
                    break;
            }
        }
        // the failing chain was reported by the read
        if (!mRun.stopRequested() && !keepFrame()) {
            fail(-1, str::format("Cannot read frame %u from the chains", i));
            return;
        }
        raise(1, static_cast<long>(i));
        if (mRun.stopRequested())
            break;
    }
    const bool aborted = mRun.stopRequested();
    mAcquiring = false;
    endRun(aborted);
}

} // namespace HwBrastel
