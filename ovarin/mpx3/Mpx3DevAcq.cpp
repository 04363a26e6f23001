// Mpx3Dev: shutter timer, timed frames and test pulses.
#include "mpx3/Mpx3Dev.h"
#include "InputRanges.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>

namespace HwOvarin {

namespace {
const size_t END_PACKET = 9;
const double NO_END = 1e100;

// Seconds of a 48-bit big-endian tick count in bytes 2-7 of an end packet.
double packetSeconds(const u8* p)
{
    u64 ticks = 0;
    for (int i = 2; i < 8; i++)
        ticks = ticks << 8 | p[i];
    return static_cast<double>(ticks) / Mpx3Dev::TICKS_PER_SECOND;
}
} // namespace

int Mpx3Dev::setTimer(double seconds)
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    logFunction("Set Timer");
    u8 t[6]; // least significant first
    doubleToInt48(seconds * TICKS_PER_SECOND, t);
    int rc = mCmdMgr->send(5, 3, t[3], t[2], t[1], t[0], 0);
    if (rc == 0)
        rc = mCmdMgr->send(5, 4, 0, 0, t[5], t[4], 0);
    return rc;
}

int Mpx3Dev::startAcquisition(u32 count, double seconds)
{
    if (int refused = refuseStart(seconds))
        return refused;
    if (!ready())
        return notReady();
    std::lock_guard<std::mutex> start(mStartMutex);
    // a stopped run ends on its own: the join below waits for it
    if (mAcquiring && !mRun.stopRequested())
        return refuseBusy("start an acquisition");
    // the previous one was stopped or has ended; its last event callback
    // may still read the matrix, so the device lock is not held here
    mRun.join();
    ThreadLock lock(&mDevLock);
    if (!ready() || mRun.closed()) // closed meanwhile
        return notReady();
    const uint64_t stops = mRun.stopMark(); // a stop from now on is the run's
    mFrameTime = mAcqTime = mAcqTimeLimit = seconds;
    mFrameCount = count;
    // a trigger mode set beside the run is the next run's
    mRunTrigger = static_cast<u8>((mTrgStart ? 2 : 0) | (mTrgStop ? 4 : 0));
    if (setTimer(seconds) != 0)
        return -1;
    eraseMatrix();
    mOmr.mode = mConfig.counter != 0 ? 4 : 0;
    setConfig(mConfig);
    mAcquiring = true;
    if (!mRun.start([this] { acqFunc(); }, stops)) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    return 0;
}

void Mpx3Dev::acqFunc()
{
    FtdiStopScope stopScope(mFtdi, mRun.stopFlag());
    mAcquiring = true;
    const u8 trigger = mRunTrigger;
    const bool triggered = trigger != 0;
    const double limit = mAcqTimeLimit;
    int failure = 0;
    std::string failureText;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        setBusy(true);
        {
            // the link from the start to the end packet: host calls wait for it
            ThreadLock lock(&mDevLock);
            ThreadLock matrixLock(&mMatrixLock);
            if (!mCmdMgr || mRun.stopRequested())
                break;
            logFunction("Perform Acquisition");
            u8 packet[END_PACKET] = {};
            // a board that refuses the start never ends the frame: no wait for it
            int rc = mCmdMgr->send(5, 1, trigger, 0, 0, 1, 2); // ACQ START
            if (rc != 0 && !mRun.stopRequested()) {
                failure = -4;
                failureText = str::format("Cannot start acquisition (%s)", mCmdMgr->getLastError());
            } else if (rc == 0) {
                rc = mCmdMgr->waitForPacket(triggered ? NO_END : limit + 2.0, mRun.stopFlag(),
                                            reinterpret_cast<char*>(packet), END_PACKET, true,
                                            triggered || limit > 1.0);
                if (rc != 0 && !mRun.stopRequested()) {
                    failure = -4;
                    failureText = str::format("Acquisition timeout (%s)", mCmdMgr->getLastError());
                }
            }
            if (failure == 0 && rc != 0) { // stopped: ACQ STOP, and the board sends the end packet at once
                mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
                rc = mCmdMgr->waitForPacket(0.4, nullptr, reinterpret_cast<char*>(packet), END_PACKET, false, false);
            }
            if (rc == 0)
                mFrameTime = packetSeconds(packet);
        }
        // events go out with no lock held: the host's callback may read the matrix
        setBusy(false);
        if (failure != 0)
            break;
        mRun.raise(1, static_cast<long>(i));
    }
    mAcquiring = false;
    // the last step: the end event's callback may start the next run or close the device
    if (failure != 0) // the frame never ended: an error, then the end of the series
        failRun(failure, failureText);
    else
        endRun(mRun.stopRequested());
}

int Mpx3Dev::stopAcquisition()
{
    if (!ready())
        return notReady();
    logFunction("Stop Acquisition");
    // the thread sees the stop in its wait, sends ACQ STOP and ends the frame;
    // a stop the run ended on is cleared by the next start and never stops
    // that one, unless it came while that start was preparing the board
    const uint64_t run = mRun.starts();
    mRun.requestStop();
    // the running frame ends (not the frame of a run started meanwhile)
    if (lockUnlessRestarted(run))
        mDevLock.unlock();
    return 0;
}

int Mpx3Dev::sendTestPulses(u32 count, double period, const u8* ctpr)
{
    if (!ctpr)
        return logError(rv::ERR_BUFFER, "Send test pulses: no CTPR given");
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    if (mAcquiring)
        return logError(1, "Acquisition running");
    logFunction("Send Test Pulses");
    double half = period * TICKS_PER_SECOND / 2;
    u32 t = !(half > 0) ? 0 : half >= 16777215.0 ? 0xFFFFFF : static_cast<u32>(half);
    int rc = mCmdMgr->send(5, 6, 0, static_cast<u8>(t >> 16), static_cast<u8>(t >> 8), static_cast<u8>(t), 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse period (%s)", mCmdMgr->getLastError());
    u32 c = 2 * count + 1;
    rc = mCmdMgr->send(5, 3, static_cast<u8>(c >> 24), static_cast<u8>(c >> 16), static_cast<u8>(c >> 8),
                       static_cast<u8>(c), 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse cuont (%s)", mCmdMgr->getLastError());
    rc = mCmdMgr->send(5, 4, 0, 0, 0, 0, 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse count (%s)", mCmdMgr->getLastError());
    if ((rc = setCTPR(ctpr, CTPR_BYTES)) != 0)
        return rc;
    mOmr.testPulseEnable = 1;
    mOmr.mode = mConfig.counter != 0 ? 4 : 0;
    if ((rc = setConfig(mConfig)) != 0)
        return rc;
    mCmdMgr->send(5, 1, 8, 0, 0, 1, 2); // ACQ START of the pulses
    u8 packet[END_PACKET] = {};
    // bounded by its own time-out; no run's stop is theirs (the run's flag
    // stays set after a stopped run until the next start)
    rc = mCmdMgr->waitForPacket(1.0, nullptr, reinterpret_cast<char*>(packet), END_PACKET, true, false);
    mOmr.testPulseEnable = 0;
    if (rc != 0) {
        sendOMR();
        return logError(-4, "Acquisition timeout (%s)", mCmdMgr->getLastError());
    }
    mFrameTime = packetSeconds(packet);
    return sendOMR();
}

} // namespace HwOvarin
