// Mpx3Dev: timed frame acquisition and test pulses.
#include "mpx3/Mpx3Dev.h"

#include "runtime/TimeUtils.h"

namespace HwKyz {

int Mpx3Dev::startAcquisition(u32 count, double seconds)
{
    if (!connected() || mNoChip)
        return logError(1, "Device not connected or no chip");
    // a longer time than the 40-bit timer holds would open a shorter shutter
    if (int refused = refuseStart(seconds, MPX3_MAX_SHUTTER_TIME))
        return refused;
    // claimed once: of two starts at once the second is refused
    if (!mRun.claim())
        return refuseBusy("start an acquisition");
    // a stop from now on (while the board is prepared and the series before
    // is joined, below) is this run's: it begins stopped
    const uint64_t stops = mRun.stopMark();
    logFunction("Start Acquisition");
    {
        ThreadLock lock(&mDevLock);
        mLastAcqTime = mAcqTime = seconds;
        mLastTime = seconds;
        mFrameCount = count;
    }
    eraseMatrix();
    // the run joins the thread of the previous series first (from that
    // series' own final event it hands it on); a stop asked since the mark
    // is kept
    if (!startAcqThread(stops)) // the failed start gave the claim back
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

int Mpx3Dev::stopAcquisition()
{
    // only asks: a start still preparing its run takes this stop along (its
    // stop mark); the shutter wait polls the run's stop flag
    mRun.requestStop();
    return 0;
}

void Mpx3Dev::acqFunc()
{
    int failure = 0;
    std::string why;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        setBusy(true);
        if (mRun.stopRequested()) // stopped or closed from the busy event
            break;
        logFunction("Perform Acquisition");
        {
            ThreadLock lock(&mDevLock);
            mHeld.held = false; // the exposure adds to the chip's counters
        }
        Mpx3CmdMgr* cm = mCmdMgr;
        int rc = cm ? cm->openShutterForTime(mAcqTime, mRun.stopFlag()) : -1;
        if (rc != 0 && !mRun.stopRequested()) {
            failure = rc;
            why = cm ? cm->lastError() : std::string("no board");
            break;
        }
        if (mRun.stopRequested())
            break;
        // the frame is read before its event: one that cannot be read fails the run
        std::string cause;
        rc = holdFrame(cause);
        if (rc != 0) {
            failure = rc;
            why = "cannot read frame " + std::to_string(i) + ": " + cause;
            break;
        }
        setBusy(false);
        raiseEvent(1, static_cast<long>(i));
    }
    // the run's end event ends the claim: its callback may start the next series
    // a failed series still ends: the host waits for 2 or 6 after the error
    if (failure != 0)
        failRun(failure, "Acquisition failed (" + std::to_string(failure) + ", " + why + ")");
    else
        endRun(mRun.stopRequested());
}

int Mpx3Dev::sendTestPulses(u32 count, double period, const u8* ctpr)
{
    if (!connected())
        return notConnected();
    if (!ctpr)
        return logError(rv::ERR_BUFFER, "Send test pulses: no CTPR given");
    if (mRun.acquiring())
        return refuseBusy("send test pulses");
    logFunction("Send Test Pulses");
    // the whole sequence on the board, which a close on another thread releases under the lock
    ThreadLock lock(&mDevLock);
    if (!connected())
        return notConnected();
    mHeld.held = false; // the pulses add to the chip's counters
    int rc = mCmdMgr->setCTPR(ctpr);
    if (rc != 0)
        return rc;
    OMR& o = mCmdMgr->omr();
    o.testPulseOn = 1;
    rc = mCmdMgr->setOMRMode(mConfig.counter ? 4 : 0);
    if (rc != 0)
        return rc;
    // no stop ends the series: it is bounded by its own time (and the
    // status margin), and the run's stop belongs to the next acquisition
    double t = period * 100.81 * 1e6 / 2.0;
    u32 ticks = !(t > 0) ? 0 : t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(t);
    rc = mCmdMgr->writeRegister(MPX3_PERIF_MPX3, MPX3_REG_TP, ((2 * count + 1) & 0xFFFF) << 16 | (ticks & 0xFFFF),
                                true);
    int failure = rc < 0 ? rc : 0;
    const double expected = double((2 * count + 1) & 0xFFFF) * (ticks & 0xFFFF) / MPX3_TICKS_PER_SECOND;
    const double deadline = steadyTime() + expected + mCmdMgr->statusMargin();
    while (failure == 0) {
        int running = mCmdMgr->readTpRunning();
        if (running < 0) { // a failed read never clears the bit
            failure = logError(running, "Cannot read the test-pulse state (%d)", running);
            break;
        }
        if (running == 0)
            break;
        if (steadyTime() > deadline) {
            failure = logError(-1, "Test pulses still running %g s after their time", mCmdMgr->statusMargin());
            break;
        }
        sleepThread(0.01);
    }
    o.testPulseOn = 0;
    rc = mCmdMgr->sendOMR();
    return failure != 0 ? failure : rc;
}

} // namespace HwKyz
