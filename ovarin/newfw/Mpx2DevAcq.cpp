// Mpx2Dev: acquisitions (frame loop, burst), stop, trigger modes and test
// pulses.
#include "newfw/Mpx2Dev.h"
#include "InputRanges.h"

#include "codecs/Mpx2Stream.h"
#include "runtime/TimeUtils.h"

#include <cstring>
#include <memory>

namespace HwOvarin {

u64 Mpx2Dev::endPacketTicks(const u8* p) const
{
    u64 t = 0;
    for (int i = 2; i <= 7; i++)
        t = (t << 8) | p[i];
    return t;
}

int Mpx2Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    if ((mode & 1) && (mode & 2))
        mTrgModeSet = 3;
    else if (mode & 1)
        mTrgModeSet = 1;
    else
        mTrgModeSet = mode & 2;
    if (!mRun.acquiring()) // a running acquisition keeps the mode it started with
        mTrgMode = mTrgModeSet.load();
    return 0;
}

int Mpx2Dev::setAcqTriggerStg()
{
    if (triggered() && !mRun.stopRequested())
        return setTriggerSettings();
    return 0;
}

int Mpx2Dev::prepareBurstAcq()
{
    logFunction("Prepare Burst Acquisition");
    mPins[TpxPins::ACQOVER] = 1;
    mPins[TpxPins::OUTEN] = 1;
    return sendPins();
}

int Mpx2Dev::startAcquisition(u32 count, double seconds)
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    if (int refused = refuseStart(seconds))
        return refused;
    mRun.join(); // a stopped acquisition's thread finishes its step first
    ThreadLock ss(&mStartStopLock);
    if (mRun.acquiring()) // another thread's start came first
        return refuseBusy("start an acquisition");
    // the acquisition lock before the device lock, in the order the worker takes them
    ThreadLock acq(&mAcqLock);
    ThreadLock dev(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    mTrgMode = mTrgModeSet.load();
    mAcqTime = seconds;
    mLastAcqTime = seconds;
    mFrameCount = count;
    mBurstDisable = paramValue<bool>("BurstDisable", false);
    mFrameBuf.reinit(burstFrameBytes(), false);
    mFrameBuf.reset();
    setAcqClocks();
    if (setTimer(seconds) != 0)
        return -1;
    eraseMatrix();
    if (!startAcqThread())
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

void Mpx2Dev::endAcquisition(const std::string& failure, long failArg)
{
    mInFrameLoop = false;
    mFrameEvents.finish();
    mBurstRunning = false;
    if (!failure.empty())
        failRun(-4, failure, failArg);
    else
        endRun(mRun.stopRequested());
}

void Mpx2Dev::acqFunc()
{
    FtdiStopScope stopScope(mFtdi, mRun.stopFlag());
    mBurstRunning = false;
    setAcqTriggerStg();
    if (mAcqTime < 0.1 && !mBurstDisable) {
        burstAcqFunc();
        return;
    }
    frameLoop();
}

void Mpx2Dev::frameLoop()
{
    mInFrameLoop = true;
    std::string failure;
    u32 i = 0;
    while (i < mFrameCount && !mRun.stopRequested()) {
        setBusy(true);
        if (doSingleNormalAcq() == 0) {
            setBusy(false);
            mRun.raise(1, static_cast<long>(i));
            i++;
            continue;
        }
        if (mRun.stopRequested())
            break;
        const std::string cause = lastError(); // the frame's failure, logged just now
        if (recoverDevice() != 0) {
            if (mRun.stopRequested())
                break;
            // the text names what failed, not only that the recovery did
            failure = "Acquisition failed, device not recovered (" + cause + ")";
            break;
        }
    }
    setBusy(false); // also after a failed or stopped frame: the device can start again
    endAcquisition(failure, static_cast<long>(i));
}

int Mpx2Dev::doSingleNormalAcq()
{
    ThreadLock lock(&mDevLock);
    logFunction("Perform Acquisition");
    if (!mCmdMgr)
        return -4;
    shutterPins(true);
    u8 d0 = static_cast<u8>(((mTrgMode & 1) << 1) | ((mTrgMode & 2) << 1));
    mCmdMgr->send(5, 1, d0, 0, 0, 1, 2);
    double timeout = triggered() ? 1e100 : mAcqTime + 2.0;
    bool pause = triggered() || mAcqTime > 1.0;
    u8 packet[16] = {};
    size_t len = endPacketSize();
    int rc = mCmdMgr->waitForPacket(timeout, mRun.stopFlag(), reinterpret_cast<char*>(packet), len, false, pause);
    if (rc != 0 && rc != -2 && !mRun.stopRequested())
        return logError(-4, "Acquisition timeout (%s)", mCmdMgr->getLastError());
    if (rc == -2 || rc != 0) {
        // A stop whose ACQ STOP reached the board before this step's START
        // left a shutter open: it is stopped from here too (an idle board
        // ignores it), so that its end packet comes now, not in the next run.
        mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
        std::memset(packet, 0, sizeof packet);
        rc = mCmdMgr->waitForPacket(0.4, nullptr, reinterpret_cast<char*>(packet), len, false, false);
    }
    mLastAcqTime = rc == 0 ? double(endPacketTicks(packet)) / TICKS_PER_S : 0.0;
    shutterPins(false);
    mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
    return 0;
}

void Mpx2Dev::shutterPins(bool open)
{
    mPins[TpxPins::ACQOVER] = open;
    sendPins();
}

void Mpx2Dev::burstAcqFunc()
{
    // Busy goes to the host with the acquisition lock let go: its callback
    // may stop, which takes the start lock, and a start holds that one while
    // it takes this one.
    setBusy(true);
    // held for the burst but around each busy event, released before its
    // end event: a start from that event's callback takes the start lock,
    // then this one
    ThreadLockManual acq(&mAcqLock);
    auto busy = [this, &acq](bool on) {
        acq.unlock();
        setBusy(on);
        acq.lock();
    };
    mBurstRunning = true;
    mFrameEvents.start();
    {
        ThreadLock lock(&mDevLock);
        prepareBurstAcq();
    }
    std::string failure;
    const u8 d0 = static_cast<u8>(1 | ((mTrgMode & 1) << 1) | ((mTrgMode & 2) << 1));
    const size_t h = triggered() ? endPacketSize() : 0;
    const size_t size = mFrameBuf.size();
    // A failed frame: the buffer is given back and the device recovered; true
    // when the same frame is to be taken again (a stop or a close ends it).
    auto recovered = [this, &failure]() {
        mFrameBuf.unlock();
        if (mRun.stopRequested())
            return false;
        const std::string cause = lastError(); // the failure just logged
        if (recoverDevice() != 0) {
            if (!mRun.stopRequested())
                failure = "Acquisition failed, device not recovered (" + cause + ")";
            return false;
        }
        prepareBurstAcq();
        return true;
    };
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested();) {
        busy(true);
        // the host frees a side from its event callback: waited for without the device lock
        if (!mFrameBuf.waitForReadyToWrite(mRun.stopFlag(), true) || mRun.stopRequested())
            break;
        ThreadLockManual lock(&mDevLock);
        if (!mCmdMgr) // closed from a callback
            break;
        // checked under the lock the stop sends ACQ STOP under: a stop since
        // the check above may have found the board idle, and a START after
        // it would leave the board taking a frame, or waiting for its
        // trigger, after the run has ended
        if (mRun.stopRequested())
            break;
        logFunction("Perform Burst Acquisition");
        u8* p = mFrameBuf.lockedData();
        if (!p) {
            failure = "Acquisition failed: no frame buffer";
            break;
        }
        if (!mPins[TpxPins::ACQOVER]) {
            mPins[TpxPins::ACQOVER] = 1;
            sendPins();
        }
        mCmdMgr->send(5, 1, d0, 0, 0, 1, 2);
        if (h) {
            int rc = mCmdMgr->waitForPacket(1e100, mRun.stopFlag(), reinterpret_cast<char*>(p), h, false, true);
            if (rc == -2) {
                // stopped while the frame waits for its trigger: the stop's own
                // ACQ STOP waits for this lock, so the frame is stopped from
                // here, and its end packet and read-out are taken now, not
                // left on the link for the next run
                mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
                rc = mCmdMgr->waitForPacket(0.4, nullptr, reinterpret_cast<char*>(p), h, false, false);
            } else if (rc != 0) {
                logError(-4, "Acquisition timeout (%s)", mCmdMgr->getLastError());
                if (!recovered())
                    break;
                continue;
            }
        }
        int rc;
        {
            std::unique_ptr<ThreadLock> inter(mInterDevSync ? new ThreadLock(&mInterDevSyncObj) : nullptr);
            rc = receiveExact(p + h, size - h, 1.0);
        }
        if (rc != 0) {
            if (mRun.stopRequested()) {
                mFrameBuf.unlock();
                break;
            }
            logError(-4, "Acquisition and reading matrix failed (%s)", mCmdMgr->getLastError());
            if (!recovered())
                break;
            continue;
        }
        mFrameBuf.unlockAndSetDataWritten();
        mLastAcqTime = double(endPacketTicks(p)) / TICKS_PER_S;
        lock.unlock();
        busy(false);
        // queued in order: a slow host still reads every frame, oldest first
        mFrameEvents.queue(1, static_cast<long>(i));
        i++;
    }
    {
        ThreadLock lock(&mDevLock);
        mPins[TpxPins::ACQOVER] = 0;
        mPins[TpxPins::OUTEN] = 0;
        mPins[TpxPins::PS] = 0;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::DESER] = 0;
        mPins[TpxPins::DERAN] = 0;
        sendPins();
        afterBurst();
    }
    acq.unlock();
    setBusy(false);
    endAcquisition(failure, -1);
}

int Mpx2Dev::stopAcquisition()
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    ThreadLock ss(&mStartStopLock);
    logFunction("Stop Acquisition");
    mRun.requestStop();
    // ACQ STOP once the running frame step has let the device lock go (the
    // transport is not the run's reader's and the stop's at once); a step
    // that was stopped has sent its own, so that its end packet is its own
    ThreadLock dev(&mDevLock);
    if (mCmdMgr)
        mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
    mBusy = false;
    return 0;
}

int Mpx2Dev::sendTestPulses(u32 count, double period, double height)
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    // what the counters and the DAC cannot hold is refused before the pins
    // or a DAC move
    const TestPulseLimits limits{TEST_PULSE_PERIOD_MAX, TEST_PULSE_REF_V - IF_DAC_MAX_V, TEST_PULSE_REF_V,
                                 TEST_PULSE_COUNT_MAX};
    if (int rc = refuseTestPulses(*this, count, period, height, limits))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refuseWhileBusy(streaming(), "send test pulses"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Send test pulses");
    if (mDevInfo.devKind == 5) {
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 0;
        sendPins();
        const u8 zero = 0;
        mCmdMgr->send(1, 0, &zero, 1, 1);
        mPins[TpxPins::M0] = 1;
        mPins[TpxPins::M1] = 1;
        sendPins();
    }
    char heightDac = mDevInfo.devKind == 5 ? 0 : 2;
    int rc = setInterfaceDac(heightDac, TEST_PULSE_REF_V - height);
    if (rc == 0)
        rc = setInterfaceDac(static_cast<char>(heightDac + 1), TEST_PULSE_REF_V);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse height (%s)", mCmdMgr->getLastError());
    u32 half = static_cast<u32>(period * TICKS_PER_S / 2);
    rc = mCmdMgr->send(5, 6, 0, u8(half >> 16), u8(half >> 8), u8(half), 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse period (%s)", mCmdMgr->getLastError());
    u32 n = 2 * count + 1;
    rc = mCmdMgr->send(5, 3, u8(n >> 24), u8(n >> 16), u8(n >> 8), u8(n), 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse cuont (%s)", mCmdMgr->getLastError());
    rc = mCmdMgr->send(5, 4, 0, 0, 0, 0, 0);
    if (rc != 0)
        return logError(rc, "Cannot set test pulse count (%s)", mCmdMgr->getLastError());
    setBusy(true);
    mPins[TpxPins::ACQOVER] = 1;
    mPins[TpxPins::TEST] = 1;
    mPins[TpxPins::OUTEN] = 0;
    sendPins();
    rc = mCmdMgr->send(5, 1, 8, 0, 0, 1, 2);
    if (rc != 0)
        return logError(rc, "Cannot start acquisition (%s)", mCmdMgr->getLastError());
    u8 packet[16] = {};
    // bounded by its own time-out, and not ended by a stop: the run's stop
    // flag stays set after a stopped run until the next start
    rc = mCmdMgr->waitForPacket(1.0, nullptr, reinterpret_cast<char*>(packet), endPacketSize(), false, true);
    if (rc != 0)
        return logError(rc, "Acquisition timeouted (%s)", mCmdMgr->getLastError());
    mLastAcqTime = double(endPacketTicks(packet)) / TICKS_PER_S;
    mPins[TpxPins::ACQOVER] = 0;
    mPins[TpxPins::OUTEN] = 0;
    mPins[TpxPins::TEST] = 0;
    sendPins();
    mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
    setBusy(false);
    return 0;
}

} // namespace HwOvarin
