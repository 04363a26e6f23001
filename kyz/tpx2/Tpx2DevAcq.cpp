// Tpx2Dev: acquisition (trigger settings, the shutter thread) and the
// counter read-out into the host matrix.
#include "tpx2/Tpx2Dev.h"

#include "codecs/Tpx2Stream.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace HwKyz {

namespace {
// Counters read (mask bits 0-3: A, B, C, D) for an operation mode.
u8 counterMask(u8 opm)
{
    switch (opm & 15) {
    case 0: case 1: case 8: case 9:
        return 15;
    case 2: case 3: case 5: case 7: case 10: case 11:
        return 9;
    case 4: case 6:
        return 1;
    default:
        return 0;
    }
}

u32 packPixel(u8 opm, u32 a, u32 b, u32 c, u32 d)
{
    switch (opm & 15) {
    case 0: case 8:
        return d << 24 | c << 20 | b << 10 | a;
    case 1: case 9:
        return c << 24 | b << 14 | d << 10 | a;
    case 2: case 3: case 5: case 7: case 10: case 11:
        return d << 10 | a;
    case 4: case 6:
        return a;
    default:
        return 0;
    }
}
} // namespace

int Tpx2Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    return ATpx2Dev::setAcqMode(mode);
}

void Tpx2Dev::setupTriggerSettings()
{
    u8 stg = 0, out = 0;
    bool waitReady = false, master = false;
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->count() > 0) {
        if (params->hasParam("TriggerStg"))
            stg = params->get("TriggerStg")->getByte();
        if (params->hasParam("TriggerWaitForReady"))
            waitReady = params->get("TriggerWaitForReady")->getBOOL();
        if (params->hasParam("TriggerMaster"))
            master = params->get("TriggerMaster")->getBOOL();
        if (params->hasParam("TriggerOutLevel"))
            out = params->get("TriggerOutLevel")->getByte();
    }
    mTrgStartFlag = mTrgStopFlag = false;
    u32 byte = (static_cast<u32>(stg) & 0x3F) << 2;
    if (mTrgStart && mTrgStop) {
        byte |= 3;
        mTrgStartFlag = mTrgStopFlag = true;
    } else if (mTrgStart) {
        byte |= 1;
        mTrgStartFlag = true;
    } else if (mTrgStop) {
        byte |= 2;
        mTrgStopFlag = true;
    }
    if (waitReady)
        byte += 0x10;
    if (master)
        byte += 0x20;
    if (out)
        byte += 0x40;
    mTriggerWord = (byte & 0xFF) << 8;
}

int Tpx2Dev::startAcquisition(u32 count, double seconds)
{
    // the timer holds 40 bits of ticks: a longer time would open a shorter shutter
    if (int refused = refuseStart(seconds, MAX_ACQ_TIME))
        return refused;
    logFunction("Start Acquisition");
    if (!readyWithChip())
        return logError(1, "Device not connected or no chip");
    // claimed, and the previous series' thread joined, with no device lock
    // held: that thread's last callback may call the device
    if (!mRun.claim())
        return refuseBusy("start an acquisition");
    {
        ThreadLock lock(&mDevLock);
        mLastAcqTime = seconds;
        mFrameCount = count;
        mAcqTime = seconds;
        latchRunMode();
        setupTriggerSettings();
    }
    // a start that fails gives the claim back
    if (!startAcqThread())
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

int Tpx2Dev::stopAcquisition()
{
    mRun.requestStop();
    return 0;
}


int Tpx2Dev::eraseMatrix()
{
    int rc = 0;
    logFunction("Erase Matrix"); // the log's own lock is not taken under the device's
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            mFrameHeld = false;
            rc = cm.resetCounters();
        }))
        return notConnected();
    return rc;
}

void Tpx2Dev::acqFunc()
{
    // A close from a callback (events 7, 9 and 1 run on this thread)
    // releases the board only once this body has returned; after each of
    // them the closed flag is looked at, so that a closed device raises
    // nothing but its end event.
    if (mCmd) {
        // the counters start from zero (a close may have taken the board
        // meanwhile); a stop made meanwhile ends the run before its first frame
        logFunction("Erase Matrix");
        {
            ThreadLock lock(&mDevLock);
            mFrameHeld = false;
            mCmd->resetCounters();
        }
        mCmd->switchDataPerif(Tpx2CmdMgr::PERIF_TPX2, true);
    }
    const u32 count = mFrameCount;
    const double seconds = mAcqTime;
    const u32 word = mTriggerWord;
    std::string failure; // why the run failed, reported as it ends
    int failCode = 0;
    long failedAt = 0;
    bool stopSent = false; // the running shutter was aborted at the stop
    for (u32 i = 0; i < count; i++) {
        if (mRun.stopRequested())
            break;
        setBusy(true);
        if (mRun.closed())
            break;
        logFunction("Perform Acquisition");
        if (mRunSwTrigger)
            waitForSoftwareTrigger(mRun.stopFlag());
        if (mRun.closed())
            break;
        {
            ThreadLock lock(&mDevLock);
            mFrameHeld = false; // the exposure adds to the chip's counters
        }
        const int started = mCmd->startAcquisition(seconds, word);
        if (started < 0) {
            failure = str::format("Cannot open the shutter for frame %u (rc=%d, %s)", i, started,
                                  mCmd->lastError().c_str());
            failCode = started;
            failedAt = static_cast<long>(i);
            break;
        }
        int failures = 0;
        bool lost = false;
        for (;;) {
            int running = mCmd->readAcqRunning();
            if (running == 0)
                break;
            if (running < 0) {
                // a board that stops answering must not keep the thread for ever
                if (++failures >= MAX_STATUS_FAILURES) {
                    lost = true;
                    break;
                }
            } else {
                failures = 0;
            }
            if (mRun.stopRequested()) {
                stopSent = true;
                mCmd->abortAcquisition();
                break;
            }
            if (seconds > 0.4 || running < 0)
                sleepThread(0.001);
        }
        if (lost) {
            failure = str::format("Lost the board while waiting for frame %u (%s)", i, mCmd->lastError().c_str());
            failCode = -1;
            failedAt = static_cast<long>(i);
            break;
        }
        // the frame is read before its event: one that cannot be read fails the run
        std::string cause;
        const int read = holdFrame(cause);
        if (read != 0) {
            failure = str::format("Cannot read frame %u (rc=%d, %s)", i, read, cause.c_str());
            failCode = read;
            failedAt = static_cast<long>(i);
            break;
        }
        setBusy(false);
        raise(1, static_cast<long>(i));
    }
    // A stop between two frames (or during the wait for a trigger) still
    // goes to the board, so that the run's end learns whether the board
    // takes writes: the abort leaves an idle chip as it is.
    if (failure.empty() && mRun.stopRequested() && !stopSent && !mRun.closed())
        mCmd->abortAcquisition();
    if (!failure.empty())
        failRun(failCode, failure, failedAt); // idle, event 4 with the frame, the end event
    else
        endRun(mRun.stopRequested());
}

int Tpx2Dev::holdFrame(std::string& why)
{
    logFunction("Read Acq Matrix");
    ThreadLock lock(&mDevLock);
    mFrameHeld = false;
    Tpx2CmdMgr* cm = mCmd;
    if (!cm) {
        why = "no board";
        return -1;
    }
    u8 opm;
    {
        ThreadLock cmdLock(cm->lock());
        opm = cm->omr().opm;
    }
    for (std::vector<u16>& c : mHeld)
        c.assign(PIXELS, 0);
    const int rc = cm->readCounters(counterMask(opm), mHeld[0].data(), mHeld[1].data(), mHeld[2].data(),
                                    mHeld[3].data(), PIXELS, false, true);
    if (rc < 0) {
        why = cm->lastError();
        return rc;
    }
    mFrameHeld = true;
    mHeldOpm = opm;
    return 0;
}

int Tpx2Dev::readMatrix(u32* data, size_t size, bool derandomize)
{
    if (!readyWithChip())
        return logError(1, "Device not connected or no chip");
    return readMatrixFast(data, size, derandomize, true);
}

int Tpx2Dev::readMatrixFast(u32* data, size_t size, bool derandomize, bool start)
{
    if (!readyWithChip())
        return logError(1, "Device not connected or no chip");
    logFunction("Read Acq Matrix");
    ThreadLockManual lock(&mDevLock);
    if (!mCmd) { // closed meanwhile
        lock.unlock();
        return logError(1, "Device not connected or no chip");
    }
    if (data && size)
        std::memset(data, 0, size * sizeof(u32));
    for (Buffer<u16>& c : mCounters)
        if (c.size() < PIXELS) {
            c.reinit(PIXELS);
            c.zero();
        }
    u8 opm;
    {
        ThreadLock cmdLock(mCmd->lock());
        opm = mCmd->omr().opm;
    }
    const u8 mask = counterMask(opm);
    int rc = 0;
    if (start && mFrameHeld && mRun.acquiring() && opm == mHeldOpm) {
        // the frame the run read after its shutter (the chip keeps its
        // counts: once the run is over they are read from it again)
        for (int i = 0; i < 4; i++) {
            if (!(mask >> i & 1))
                continue;
            std::copy(mHeld[i].begin(), mHeld[i].end(), mCounters[i].data());
            if (derandomize)
                derandomizeTpx2(mCounters[i].data(), PIXELS, static_cast<size_t>(Tpx2CmdMgr::counterBits(i)));
        }
    } else {
        rc = mCmd->readCounters(mask, mCounters[0].data(), mCounters[1].data(), mCounters[2].data(),
                                mCounters[3].data(), PIXELS, derandomize, start);
    }
    if (data && mask) {
        const u16* a = mCounters[0].data();
        const u16* b = mCounters[1].data();
        const u16* c = mCounters[2].data();
        const u16* d = mCounters[3].data();
        const size_t n = std::min(size, PIXELS);
        for (size_t i = 0; i < n; i++)
            data[i] = packPixel(opm, a[i], b[i], c[i], d[i]);
    }
    if (rc < 0) {
        // the host hears of it with no device lock held
        const std::string cause = mCmd->lastError();
        lock.unlock();
        return logError(1, "Reading matrix failed %d (%s)", rc, cause.c_str());
    }
    return 0;
}

int Tpx2Dev::writeMatrix(const u32* data, size_t size)
{
    if (!ready())
        return notConnected();
    // up to a value a pixel: the counters past them are written as zero
    if (!data || size > PIXELS)
        return logError(rv::ERR_INVALID_ARG, "Invalid matrix (%s, %zu values, out of range 0 to %zu)",
                        data ? "buffer" : "null", size, PIXELS);
    std::vector<u16> t[4];
    for (auto& v : t)
        v.assign(PIXELS, 0);
    for (size_t i = 0; i < size; i++) {
        t[0][i] = static_cast<u16>(data[i] & 0x3FF);
        t[1][i] = static_cast<u16>(data[i] >> 10 & 0x3FF);
        t[2][i] = static_cast<u16>(data[i] >> 20 & 0xF);
        t[3][i] = static_cast<u16>(data[i] >> 24 & 0xF);
    }
    int sum = 0;
    std::string cause;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            mFrameHeld = false; // the chip holds what is written now
            for (int c = 0; c < 4; c++)
                sum += cm.writeCounter(c, t[c].data(), PIXELS);
            if (sum < 0)
                cause = cm.lastError();
        }))
        return notConnected();
    if (sum < 0)
        return logError(1, "Cannot write matrix counters (rc=%d, %s)", sum, cause.c_str());
    return 0;
}

} // namespace HwKyz
