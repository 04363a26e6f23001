// UMpx2Dev: frame-by-frame acquisition, stopping and test pulses.
#include "oldfw/UMpx2Dev.h"
#include "InputRanges.h"

#include <cmath>
#include <string>

namespace HwOvarin {

namespace {
const double NO_LIMIT = 1e100;
const u8 SHUTTER_OPEN[3] = {0x22, 0x22, 0x22};
const u8 SHUTTER_CLOSED[3] = {0x44, 0x44, 0x44};

bool same(const u8* a, const u8* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
} // namespace

int UMpx2Dev::startAcquisition(u32 frameCount, double seconds)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (int refused = refuseStart(seconds))
        return refused;
    joinAcqThread(); // the previous acquisition has ended
    ThreadLock acq(&mAcqLock);
    if (mRun.acquiring()) // another thread's start came first
        return refuseBusy("start an acquisition");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    const uint64_t stops = mRun.stopMark(); // a stop from now on is the run's
    applyAcqMode();
    mLastAcqTime = seconds;
    mFrameCount = frameCount;
    mAcqTime = seconds;
    const bool burst = seconds < 0.1 && (mUAcqMode & 1) == 0;
    mFrameBuf.reinit(streamBytes() + (burst ? 30 : 24), false);
    mFrameBuf.reset();
    if (setTimer(seconds) != 0)
        return -1;
    eraseMatrix();
    const u8 pars[3] = {0, 0, static_cast<u8>(mUAcqMode | (mPolarity ? 0x80 : 0))};
    if (mCmdMgr->sendCmd(0x14, pars, nullptr, 1.0) != 0)
        return logError(1, "Cannot set measurement settings (%s)", mCmdMgr->getLastError());
    mDoubleBuf = true;
    mBoardStopSent = false;
    if (!startAcqThread(stops)) {
        mDoubleBuf = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    return 0;
}

int UMpx2Dev::startSingleAcq(bool fast, unsigned count, bool wait)
{
    const u8 pars[3] = {static_cast<u8>(fast ? 0xC0 : 0x40), static_cast<u8>((count - 1) >> 8),
                        static_cast<u8>((count - 1) & 0xFF)};
    if (mCmdMgr->sendCmd(0x22, pars, nullptr, 1.0) != 0)
        return mRun.stopRequested() ? 0 : logError(-2, "Starting acq. failed (%s)", mCmdMgr->getLastError());
    if (fast && !wait)
        return 0;
    u8 status[3] = {};
    const bool trgStart = (mUAcqMode & 1) != 0;
    const int rc = mCmdMgr->waitForFrame(0x06, status, trgStart ? NO_LIMIT : 1.0, mRun.stopFlag(), false, trgStart);
    if ((rc != 0 || !same(status, SHUTTER_OPEN)) && !mRun.stopRequested())
        return logError(-3, "Acquisition timeout (%s)", rc != 0 ? mCmdMgr->getLastError() : "shutter not opened");
    return 0;
}

int UMpx2Dev::waitForSingleAcqFinish()
{
    const bool trgStop = (mUAcqMode & 2) != 0;
    u8 status[3] = {};
    const int rc = mCmdMgr->waitForFrame(0x06, status, trgStop ? NO_LIMIT : mAcqTime + 2.0, mRun.stopFlag(), false,
                                         trgStop || mAcqTime > 1.0);
    if ((rc != 0 || !same(status, SHUTTER_CLOSED)) && !mRun.stopRequested())
        return logError(-4, "Acquisition timeout (%s)", rc != 0 ? mCmdMgr->getLastError() : "shutter not closed");
    return 0;
}

void UMpx2Dev::setEventFunc(rv::HwEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    mFrameEvents.setFunc(func, user);
}

void UMpx2Dev::acqFunc()
{
    FtdiStopScope stopScope(mFtdi, mRun.stopFlag());
    const bool trgStart = (mUAcqMode & 1) != 0;
    if (mAcqTime < 0.1 && !trgStart) {
        burstAcqFunc();
        return;
    }
    normalAcqLoop();
}

int UMpx2Dev::readFrameBlock()
{
    u8* buf = mFrameBuf.lockedData();
    int count = 0;
    if (mCmdMgr->sendFrame(0x20, 0, 0, 0) != 0 || mCmdMgr->receiveData(buf, mFrameBuf.size(), &count, 2.0) != 0) {
        mFrameBuf.unlock();
        return mRun.stopRequested() ? -1 : logError(-4, "Reading the frame failed (%s)", mCmdMgr->getLastError());
    }
    mFrameBuf.unlockAndSetDataWritten();
    return 0;
}

void UMpx2Dev::normalAcqLoop()
{
    const bool trgStart = (mUAcqMode & 1) != 0;
    mBurst = false;
    bool retry = false;
    bool failed = false;
    std::string cause; // the text of the step that failed last
    u32 i = 0;
    // events go out with the device lock released: the host's callback may call in
    while (i < mFrameCount && !mRun.stopRequested()) {
        setBusy(true);
        ThreadLockManual lock(&mDevLock);
        if (!mCmdMgr)
            break;
        if (!mRun.stopRequested() && startSingleAcq(false, 1, false) != 0) {
            cause = lastError();
            if (!mRun.stopRequested() && reinitDeviceAfterError())
                continue;
            failed = !mRun.stopRequested();
            break;
        }
        if (mRun.stopRequested())
            break;
        // the shutter waits for its trigger; not again for a frame taken once more
        if (!retry && trgStart) {
            lock.unlock();
            mRun.raise(5, 0);
            lock.lock();
            if (!mCmdMgr || mRun.stopRequested())
                break;
        }
        retry = false;
        if (!mRun.stopRequested() && waitForSingleAcqFinish() != 0) {
            cause = lastError();
            if (!mRun.stopRequested() && reinitDeviceAfterError()) {
                retry = true;
                continue;
            }
            failed = !mRun.stopRequested();
            break;
        }
        if (mRun.stopRequested())
            break;
        // the frame buffer is freed by the host: wait without the device lock
        lock.unlock();
        if (!mFrameBuf.waitForReadyToWrite(mRun.stopFlag(), true) || mRun.stopRequested())
            break;
        lock.lock();
        if (!mCmdMgr)
            break;
        if (readFrameBlock() != 0) {
            cause = lastError();
            if (!mRun.stopRequested() && reinitDeviceAfterError()) {
                retry = true;
                continue;
            }
            failed = !mRun.stopRequested();
            break;
        }
        lock.unlock();
        setBusy(false);
        mRun.raise(1, static_cast<long>(i));
        mFrameReads.releaseDelivered(); // the callback has had it (or the run is ending)
        ++i;
    }
    mDoubleBuf = false;
    if (failed) {
        failRun(-4, "Acquisition failed, device not recovered (" + cause + ")", -1);
        return;
    }
    stopBoardBeforeEnd();
    endRun(mRun.stopRequested());
}

void UMpx2Dev::burstAcqFunc()
{
    // busy goes to the host before the acquisition lock is taken, and with it
    // let go later: no host callback runs under it
    setBusy(true);
    // held for the burst, released before its last events: a start from the
    // end event's callback takes the start's locks, then this one
    ThreadLockManual acq(&mAcqLock);
    auto busy = [this, &acq](bool on) {
        acq.unlock();
        setBusy(on);
        acq.lock();
    };
    mBurst = true;
    mDoubleBuf = true;
    mFrameEvents.start();
    bool failed = false;
    std::string cause; // the text of the transfer that failed last
    u32 i = 0;
    while (i < mFrameCount && !mRun.stopRequested()) {
        busy(true);
        // the host frees a side from its event callback: wait without the device lock
        if (!mFrameBuf.waitForReadyToWrite(mRun.stopFlag(), true) || mRun.stopRequested())
            break;
        ThreadLockManual lock(&mDevLock);
        // checked under the lock the stop sends its 0x23 under: a stop since
        // the check above may have found the board idle, and no shutter is
        // started after it
        if (!mCmdMgr || mRun.stopRequested())
            break;
        int rc = 0;
        {
            ThreadLockManual inter(&mInterDevSyncObj, mInterDevSync);
            u8* buf = mFrameBuf.lockedData();
            int count = 0;
            rc = mCmdMgr->sendFrame(0x22, 0xC0, 0, 0);
            if (rc == 0)
                rc = mCmdMgr->receiveData(buf, mFrameBuf.size(), &count, BURST_READ_TIMEOUT);
            if (rc != 0)
                mFrameBuf.unlock();
            else
                mFrameBuf.unlockAndSetDataWritten();
        }
        if (rc != 0) {
            if (mRun.stopRequested())
                break;
            cause = mCmdMgr->getLastError();
            if (reinitDeviceAfterError())
                continue;
            failed = !mRun.stopRequested();
            break;
        }
        // the busy event reaches the host: never under the device lock
        lock.unlock();
        busy(false);
        // queued in order: the next shutter need not wait for the host
        mFrameEvents.queue(1, static_cast<long>(i));
        ++i;
    }
    acq.unlock();
    // every frame reaches the host before the failure and the end
    mFrameEvents.finish();
    mDoubleBuf = false;
    if (failed) {
        failRun(-4, "Acquisition and reading matrix failed, device not recovered (" + cause + ")", -1);
        return;
    }
    stopBoardBeforeEnd();
    endRun(mRun.stopRequested());
}

void UMpx2Dev::sendBoardStop()
{
    if (mBoardStopSent || !mCmdMgr)
        return;
    mBoardStopSent = true;
    mCmdMgr->sendFrame(0x23, 0, 0, 0);
    mCmdMgr->skipAllDataUntilFrame(0x23, ZEROPARS, 0.5);
}

void UMpx2Dev::stopBoardBeforeEnd()
{
    if (!mRun.stopRequested())
        return;
    ThreadLock lock(&mDevLock);
    sendBoardStop();
}

int UMpx2Dev::stopAcquisition()
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    const uint64_t run = mRun.starts();
    mPulsesStop = true;
    mRun.requestStop();
    // The stop command goes to the board once the running step has let the
    // device lock go. A run started meanwhile (from the end event's
    // callback) is another run's: the stop neither waits for its frame nor
    // stops it, nor clears its state.
    if (!lockUnlessRestarted(run))
        return 0;
    if (mTestPulsesRunning) {
        if (mCmdMgr) // not closed meanwhile
            mCmdMgr->sendCmd(0x29, ZEROPARS, nullptr, 1.0);
        mTestPulsesRunning = false;
    } else {
        sendBoardStop();
    }
    mBusy = false;
    mDoubleBuf = false;
    mDevLock.unlock();
    return 0;
}

int UMpx2Dev::sendTestPulses(u32 count, double period, double amplitude)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    // what the counters and the DAC cannot hold is refused before the DAC
    // moves
    const double longest = mSysFreq > 0 ? 2.0 * TEST_PULSE_HALF_TICKS_MAX / (mSysFreq * 1e6) : 0.0;
    const TestPulseLimits limits{longest, TEST_PULSE_REF_V - IF_DAC_MAX_V, TEST_PULSE_REF_V, TEST_PULSE_COUNT_MAX};
    if (int rc = refuseTestPulses(*this, count, period, amplitude, limits))
        return rc;
    {
        ThreadLock lock(&mDevLock);
        if (!mCmdMgr) // closed meanwhile
            return logError(1, "Device not connected or no chip");
        if (refuseWhileBusy(mStreaming, "send test pulses"))
            return HwAcqRun::BUSY_CODE;
        int rc = setInterfaceDac(0, TEST_PULSE_REF_V - amplitude);
        if (rc != 0)
            return rc;
        rc = mCmdMgr->sendCmd(0x51, 0, static_cast<u8>(count >> 8), static_cast<u8>(count & 0xFF), 1.0);
        if (rc != 0)
            return rc;
        const unsigned t = static_cast<unsigned>(mSysFreq * period * 1e6 / 2);
        rc = mCmdMgr->sendCmd(0x31, 0, static_cast<u8>(t >> 8), static_cast<u8>(t & 0xFF), 1.0);
        if (rc != 0)
            return rc;
    }
    // the busy events go out with no lock held: the host's callback may
    // call the device from any thread
    setBusy(true);
    int rc;
    {
        ThreadLock lock(&mDevLock);
        mTestPulsesRunning = true;
        // a stop ends the pulses through their own flag: the run's stays as
        // it is (only a new start clears it)
        mPulsesStop = false;
        rc = mCmdMgr ? mCmdMgr->sendCmd(0x28, 0, 0, 1, 1.0) : -1;
        if (rc == 0)
            rc = mCmdMgr->waitForFrame(0x32, nullptr, count * period + 2.0, &mPulsesStop, true, false);
        mTestPulsesRunning = false;
    }
    setBusy(false);
    return rc;
}

} // namespace HwOvarin
