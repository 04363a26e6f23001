// Tpx3Dev: acquisition. Frame mode opens the shutter for the acquisition
// time once per frame (event 1 per frame; the host reads the frame with
// lastData); data-driven mode opens one shutter and receives the chip's
// 6-byte stream straight into the pixel container, which decodes it block
// by block (event 3 through the dispatcher thread) until the end-of-readout
// unit, a stop, the end of a long run or a failure.
#include "tpx3/Tpx3Dev.h"

#include "FtdiDev.h"

#include "devices/ValueRange.h"

#include "codecs/Tpx3PixCfgStream.h"
#include "rv/IParam.h"
#include "runtime/StrUtils.h"

#include <algorithm>
#include <vector>

namespace HwTandrel {

namespace {
const u8 PERIF = PERF_CHIP;
const double LONG_RUN = 50.0;            // s: above, the software times the shutter
const double TICKS_PER_SECOND = 4e7;     // 25 ns
const u32 LONG_RUN_TICKS = 100;
const u32 START_UNTIL_STOP = 1;          // ASTART bit 0
const u32 MODE_TRIGGER_START = 0x1;
const u32 MODE_SOFTWARE_TRIGGER = 0x4;
const double STATUS_TIMEOUT = 1.0;
const size_t MAX_BLOCK = 66000;
const size_t MIN_BLOCK = 600;
const u64 RAW_BYTES = 10485760;
const u64 RECORD_BYTES = 13;
const double RECEIVE_TIMEOUT = 0.5;
// s: how long the link is read at most after a stop or a failure (and then
// up to one read's time-out); a stream still running then is switched off
// and dropped
const double DRAIN_TIMEOUT = 1.0;
// s: decoded hits go to the host's side, with an event 3, at most this
// often while the blocks come faster than the decoder takes them (waking
// the event thread for every block would cost the decoder a good part of
// each block); a block that took LINK_WAIT or more to arrive is handed
// over at once (at the camera's 40 MB/s a 66000-byte block takes 1.6 ms).
const double HAND_OVER_INTERVAL = 0.002;
const double LINK_WAIT = 0.0005;
// s: how far past its time the stream of a shutter the camera times may go
// on, by the camera's time stamps and by this computer's clock, before the
// camera is taken to have missed its shutter's end; also how far the stamps
// may run ahead of this computer's clock and still be taken for the
// camera's live clock (its 12-bit stamp counter is extended across wraps of
// 0.84 s: a counter reset on a trigger may look like one wrap more)
const double STREAM_END_MARGIN = 2.0;
// s: how long a full raw buffer waits for a host that saves the raw stream
const double RAW_SAVE_WAIT = 1.0;
// s: how long a host that takes no hits (and is in no event's callback) is
// waited for before the hit buffer fills
const double HOST_GIVE_UP = 5.0;
} // namespace

// ---- settings ---------------------------------------------------------------------------------

size_t Tpx3Dev::ddBlockSize(u32 param)
{
    size_t n = std::min<size_t>(param, MAX_BLOCK);
    n -= n % Tpx3PixelsTdqx::UNIT;
    return std::max(n, MIN_BLOCK);
}

u64 Tpx3Dev::ddPixelCapacity(u32 mebibytes) { return u64(mebibytes) * 1048576u / RECORD_BYTES; }

rv::IParam* Tpx3Dev::param(const char* name) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    return params && params->hasParam(name) ? params->get(name) : nullptr;
}

bool Tpx3Dev::paramBool(const char* name, bool def) const
{
    rv::IParam* p = param(name);
    return p ? p->getBOOL() : def;
}

u32 Tpx3Dev::getTrgSettings() const
{
    rv::IParam* stg = param("TrgStg");
    rv::IParam* outLevel = param("TrgOutLevel");
    u32 v = 1;
    v |= (stg ? stg->getByte() & 3u : 0u) << 1;
    v |= (paramBool("TrgT0SyncReset", false) ? 1u : 0u) << 3;
    v |= (paramBool("TrgTimestamp", false) ? 1u : 0u) << 4;
    v |= (paramBool("TrgReady", false) ? 1u : 0u) << 5;
    v |= (paramBool("TrgOutEnable", false) ? 1u : 0u) << 6;
    v |= (outLevel && outLevel->getByte() != 0 ? 1u : 0u) << 7;
    return v;
}

// ---- temperature check in the board CPU -------------------------------------------------------

int Tpx3Dev::enableCpuChipTempCheck(bool on)
{
    if (!isCpuCallSupported(1.5) || !paramBool("CheckMaxChipTempInCPU", true) || !mCmdMgr)
        return 0;
    DevLock lock(*this);
    logFunction("CPU Chip Temperature Checking");
    int rc = 0;
    if (on) {
        if (!mBandGapInCpu) {
            if (selectSense(0x1C) != 0) {
                logError(0, "Reading band gap failed.");
                rc = -300;
            } else {
                sleepThread(0.1);
                if (mCmdMgr->initCpuBandGap() == 0)
                    mBandGapInCpu = true;
                else
                    rc = -1018;
            }
        }
        if (mBandGapInCpu && selectSense(0x1D) != 0) {
            logError(0, "Reading temperature failed.");
            rc = -200;
        }
    }
    if (rc == 0) {
        mCmdMgr->readCpuChipTemperature();
        mCmdMgr->enableCpuMaxChipTempCheck(on);
    }
    if (!on)
        restoreHostSense(); // the check no longer needs the temperature output
    return rc;
}

// ---- start and stop ---------------------------------------------------------------------------

int Tpx3Dev::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    logFunction("Start Acquisition");
    if (mTempShutdown)
        return logError(-1, "Device allowed temperature exceeded, chip turned off.");
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    if (isVesmar() && mDataDriven)
        return logError(rv::ERR_NOT_SUPPORTED, "Pixels acquisition not supported.");
    // the previous thread may still be in its last event's callback, which
    // may take the device lock: joined before taking it
    if (!mRun.acquiring())
        joinAcqThread();
    if (!mRun.claim()) // started meanwhile from another thread
        return refuseBusy("start an acquisition");
    // a stop from now on (the status event's callback, another thread while
    // the board is prepared) is the run's, although the run's start clears it
    const uint64_t stops = mRun.stopMark();
    // the start's own commands below are no stream's: the run's mode is set
    // (under the device lock) just before its thread starts
    mAcqDataDriven = false;
    // A close (from another thread, or from the callback of an event below)
    // lets the board go under the device lock: the manager is used under it
    // only, looked at again each time it is taken.
    auto closed = [this]() {
        mRun.unclaim();
        return logError(-1, "Device not connected or no chip");
    };
    // with the device lock held
    auto stalled = [this]() {
        mCmdMgr->endRun();
        mRun.unclaim();
        return logError(-1, "Cannot start the acquisition: the camera does not take commands (%s)",
                        mCmdMgr->lastError().c_str());
    };

    // Events (status 0, a temperature report) go out once this lock is let
    // go, before the device lock is taken for the start itself: a host
    // callback may call back into the device from another thread.
    u8 phaseShift = 0;
    {
        DevLock lock(*this);
        if (!mConnected || !mCmdMgr)
            return closed();
        // A camera that does not take the first command costs the start one
        // send time-out: the commands after it fail at once, and the start
        // fails.
        mCmdMgr->beginRun();
        setDeviceStatus(0, "");
        if (isTemperatureError())
            reportTemperatureError();
        if (mCmdMgr->stalled())
            return stalled();
        phaseShift = mCmdMgr->pllCfg().PhShiftNum;
    }
    const bool dataDriven = mDataDriven;
    if (dataDriven) {
        // The container is made ready before the device lock is taken:
        // its own lock is never taken under the device lock (a host holds
        // it while it calls the device). Sizes in 64 bits (a large
        // "DDBuffSize" must not wrap), the memory taken here so that a
        // refusal reaches the caller.
        rv::IParam* buff = param("DDBuffSize");
        rv::IParam* block = param("DDBlockSize");
        const u32 mib = buff ? buff->getU32() : 100;
        mBlockSize = ddBlockSize(block ? block->getU32() : 66000);
        const u64 capacity = ddPixelCapacity(mib);
        mPixels->setSendDataOverflowFlags(!paramBool("DataOverflowCheck", false));
        int rc = mPixels->reinit(capacity, RAW_BYTES);
        if (rc != 0) {
            {
                DevLock lock(*this);
                if (mCmdMgr)
                    mCmdMgr->endRun();
            }
            mRun.unclaim();
            return logError(rc, "Cannot allocate memory for %llu Timepix3 pixels (DDBuffSize %u MiB)",
                            static_cast<unsigned long long>(capacity), mib);
        }
        mPixels->setResolutionDecrease(mResolutionDecrease);
        mPixels->enableSendingToaPixels(paramBool("SendDummyToaPixels", false));
        mPixels->setMeasParameters(phaseShift, false);
    }

    DevLock lock(*this);
    if (!mConnected || !mCmdMgr) // closed since the look above
        return closed();
    mFrameCount = count;
    mAcqTime = time;
    mRunAcqMode = mAcqMode; // a mode set during the run is the next run's
    mAcqStartTime = 0.0;
    mReadTempBeforeSerie = paramBool("TemperatureReadBeforeAcqSerie", true);
    mReadTempBeforeEach = paramBool("TemperatureReadBeforeEachAcq", false);

    readMatrixFor(nullptr, 0, true); // the first frame starts from cleared counters
    if (paramBool("DummyAcqNegativePolarity", true) && !mPolarity && !mCmdMgr->stalled()) {
        logFunction("Dummy Acquisition");
        openShutterForTime(1e-4, true, 0, false, false);
        readMatrixFor(nullptr, 0, true);
    }
    if (mCmdMgr->stalled())
        return stalled();

    mAcqDataDriven = dataDriven;
    if (!startAcqThread(stops)) { // the failed start gives the claim back
        mCmdMgr->endRun();
        return logError(-1, "%s", mRun.startFailure());
    }
    return 0;
}

int Tpx3Dev::stopAcquisition()
{
    logFunction("Acquisition Stop");
    mRun.requestStop(); // a frame series' end event is then 6, whenever the stop came
    // returns once the operation holding the lock has ended
    DevLock lock(*this);
    return 0;
}

void Tpx3Dev::acqFunc()
{
    // the run's stop ends the link's waits: a write the board does not
    // take, and reads from a board fallen silent after one time-out
    FtdiStopScope stopScope(mDev, mRun.stopFlag());
    if (mAcqDataDriven)
        dataDrivenAcqThreadWrapper(this);
    else
        frameAcqFunc();
}

void Tpx3Dev::dataDrivenAcqThreadWrapper(void* device)
{
    setCurrentThreadName("tandrel_ddacq");
    static_cast<Tpx3Dev*>(device)->dataDrivenAcqFunc();
}

double Tpx3Dev::lastAcqTime() const
{
    const double t = mLastAcq;
    if (t > -1e-12 && t < 1e-12)
        return now() - mShutterOpenTime; // still running
    return t;
}

// ---- shutter ----------------------------------------------------------------------------------

double Tpx3Dev::shutterStamp(int (Tpx3CmdMgr::*read)(double*)) const
{
    {
        DevLock lock(*this);
        // The chip's answer would come on the link that carries a running
        // hit stream, which the acquisition thread reads without the device
        // lock: the two would take each other's bytes. Refused while the
        // run is on, but on its own thread (its event callbacks), which is
        // not reading the stream then.
        if (!streamRunning()) {
            double seconds = 0;
            if (!mCmdMgr || (mCmdMgr->*read)(&seconds) != 0)
                return -1.0;
            return seconds;
        }
    }
    logError(-1, "Cannot read the shutter time while a data-driven acquisition is running");
    return -1.0;
}

double Tpx3Dev::shutterTimerSeconds(double time) const
{
    return mCmdMgr && mCmdMgr->genCfg().tpend != 0 ? 1.0 : time;
}

double Tpx3Dev::getShutterStartTime() const { return shutterStamp(&Tpx3CmdMgr::getShutterStartTime); }

double Tpx3Dev::getShutterEndTime() const { return shutterStamp(&Tpx3CmdMgr::getShutterEndTime); }

int Tpx3Dev::openShutterForTime(double time, bool wait, u32 acqMode, bool longRun, bool stoppable)
{
    logFunction("Open Shutter For Time");
    DevLock lock(*this);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    mShutterStartRaw = 0;
    mLastAcq = 0.0;
    const bool testPulses = mCmdMgr->genCfg().tpend != 0;
    time = shutterTimerSeconds(time);

    u8 ticks[6];
    doubleToInt48(longRun ? LONG_RUN_TICKS : time * TICKS_PER_SECOND, ticks);
    mCmdMgr->writeRegister(PERIF, PERF_CHIP_TIMER1, static_cast<u16>(ticks[0] | ticks[1] << 8), true);
    mCmdMgr->writeRegister(PERIF, PERF_CHIP_TIMER2, static_cast<u16>(ticks[2] | ticks[3] << 8), true);
    if (testPulses && wait)
        return logError(-1, "Cannot open the shutter for a frame: test pulses are enabled");

    auto stopAsked = [this, stoppable] { return stoppable && mRun.stopRequested(); };
    const u32 trigger = (acqMode & MODE_TRIGGER_START) ? getTrgSettings() << 8 : 0;
    const u32 start = longRun ? trigger | START_UNTIL_STOP : trigger;
    if (wait) {
        if (acqMode & MODE_SOFTWARE_TRIGGER) {
            // stopAcquisition, and the host's settings before its trigger,
            // must get in while waiting: the chip's output stays on for
            // their answers until the trigger has come
            lock.unlock();
            // event 9, then the trigger or the run's stop
            raiseEvent(9, 0);
            while (!mTriggerEvent.wait(100) && !stopAsked()) {
            }
            lock.lock();
            if (!mCmdMgr) // closed meanwhile
                return logError(-1, "Device not connected");
        }
        mCmdMgr->enableTpx3Output(false);
    }
    mShutterOpenTime = now();
    mShutterOpenStamp = getPrecTime();
    mCmdMgr->writeRegister(PERIF, PERF_CHIP_ACQ_START, static_cast<u16>(start), true);

    int result = 0;
    if (wait) {
        lock.unlock();
        double deadline = now() + time + 1.0 + (trigger ? 1e100 : 0.0);
        bool stopSeen = false;
        int logged = -1;
        while (now() < deadline) {
            int status;
            {
                DevLock poll(*this);
                if (stopAsked())
                    mCmdMgr->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
                status = mCmdMgr->readRegister(PERIF, PERF_CHIP_ACQ_STATUS, true, STATUS_TIMEOUT);
                if (status >= 0 && status != logged) {
                    logDbg("AcqStatus: %04X", status);
                    logged = status;
                }
            }
            if (status < 0) {
                // the shutter's state is unknown: the frame has failed
                result = logError(status, "Cannot read acquisition status (%s)", mCmdMgr->lastError().c_str());
                break;
            }
            if (status & 0xFF00) {
                logError(0, "Invalid acquisition status (0x%02X)", status);
                mCmdMgr->readAllToClear(1000, 1000000, 0.2, 0.0);
                break;
            }
            if (status == 0)
                break;
            if (!stopSeen && stopAsked()) {
                stopSeen = true;
                deadline = now() + 1.0;
            }
            sleepThread(0.001);
        }
        lock.lock();
        if (longRun)
            mCmdMgr->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
        const int sync = mCmdMgr->readSyncErrorStatus();
        if (sync >= 0 && (sync & 0x0F00)) {
            result = -101;
            logError(-101, "Acquisition failed (status=0x%02X)", sync);
        }
        if (isTemperatureError()) {
            logError(-1037, "Acquisition failed (Maximum allowed temperature exceeded)");
            result = -102;
        }
        if ((acqMode & MODE_TRIGGER_START) || longRun) {
            mCmdMgr->enableTpx3Output(true);
            double duration = 0;
            u32 startLow = 0;
            if (mCmdMgr->getShutterTime(&duration, &startLow) != 0)
                return logError(-1, "Communication timeout.");
            mLastAcq = duration;
            mShutterStartRaw = startLow;
        } else {
            mLastAcq = mAcqTime;
            mShutterStartRaw = 0;
        }
    }
    mCmdMgr->enableTpx3Output(true);
    return result;
}

// ---- frames -----------------------------------------------------------------------------------

rv::IData* Tpx3Dev::lastData()
{
    if (mDataDriven)
        return mPixels;
    rv::IDataMgr* mgr = mHost ? mHost->dataMgr() : nullptr;
    if (!mgr) {
        logError(rv::ERR_BUFFER, "Cannot create frame: the host has no data manager");
        return nullptr;
    }
    const u32 d = validResolutionDecrease(mResolutionDecrease) ? mResolutionDecrease : 1;
    const u32 chips = mMpxInfo.chipCount ? mMpxInfo.chipCount : 1;
    rv::IMpxFrame* frame = mgr->createMpxFrame(chips * 256 / d, 256 / d, 7);
    if (!frame) {
        logError(rv::ERR_BUFFER, "Cannot create frame %u x %u", chips * 256 / d, 256 / d);
        return nullptr;
    }
    rv::RefDataBuff<u64> buffer;
    frame->pixelBuffer(&buffer, 0.0);
    if (!buffer.data()) {
        frame->destroy();
        logError(rv::ERR_BUFFER, "Frame has no pixel buffer");
        return nullptr;
    }
    if (readMatrix(buffer.data(), buffer.size()) != 0) {
        frame->destroy();
        return nullptr;
    }
    return frame;
}

void Tpx3Dev::frameAcqFunc()
{
    // a camera that stops taking commands costs the series one send
    // time-out, not one per command still to come
    if (mCmdMgr)
        mCmdMgr->beginRun();
    // the end event, or with a failure's text event 4 and then the end event
    auto endWith = [this](unsigned event, const std::string& failure) {
        if (mCmdMgr)
            mCmdMgr->endRun();
        if (!failure.empty())
            return failAcquisition(-1, failure);
        // 6 when stopped or a stop was asked before the end event goes out;
        // a stop the camera did not take fails the series
        endRun(event == 6);
    };
    if (mReadTempBeforeSerie && !mReadTempBeforeEach && mFrameCount > 1) {
        readTemperature();
        if (!checkChipTemperatureOK())
            return endWith(2, "");
    }
    if (mFrameCount > 1)
        enableCpuChipTempCheck(true);
    std::string failText; // the frame that failed ends the series
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        if (mReadTempBeforeEach) {
            readTemperature();
            if (!checkChipTemperatureOK())
                return endWith(2, "");
        }
        if (openShutterForTime(mAcqTime, true, mRunAcqMode, mAcqTime > LONG_RUN) != 0) {
            failText = str::format("Acquisition failed (%s)", lastError());
            break;
        }
        mRun.raise(1, static_cast<long>(i));
    }
    const bool stopped = mRun.stopRequested();
    if (stopped)
        readMatrix(nullptr, 0); // clears the chip
    if (mFrameCount > 1)
        enableCpuChipTempCheck(false);
    // Also a failed series ends with the end event (after event 4), so that
    // a host waiting for the end is not left waiting. Idle before the end
    // event, so that the host may start the next series from it.
    if (!failText.empty())
        return endWith(0, failText);
    endWith(stopped ? 6 : 2, "");
}

// ---- data-driven ------------------------------------------------------------------------------

std::string Tpx3Dev::hitBufferFullText()
{
    rv::IParam* buff = param("DDBuffSize");
    return str::format("Memory for Timepix3 data is full. The host has not taken %llu hits (DDBuffSize %u MiB).",
                       static_cast<unsigned long long>(unreadHits()), buff ? buff->getU32() : 100u);
}

void Tpx3Dev::failAcquisition(int code, const std::string& text)
{
    if (isTemperatureError()) {
        setDeviceStatus(101, TEMPERATURE_STATUS);
        failRun(TEMPERATURE_CODE, TEMPERATURE_TEXT, -5002);
    } else {
        failRun(code, text, -1);
    }
}

int Tpx3Dev::decodeReceived(size_t received, bool& finished, bool& overflow)
{
    if (received == 0)
        return 0;
    mPixels->dataWritten(received);
    bool hitFlag = false;
    const u64 before = mPixels->hitsDecoded();
    int rc = mPixels->decodeRawData(finished, hitFlag, overflow);
    if (mPixels->hitsDecoded() != before)
        mHitEventDue = true;
    return rc;
}

u64 Tpx3Dev::unreadHits() const
{
    // the host empties the container under its lock
    mPixels->lock(RV_INFINITE);
    const u64 n = mPixels->pixelCount();
    mPixels->unlock();
    return n;
}

void Tpx3Dev::flushHitEvent()
{
    // after a close the host hears only the end event
    if (mHitEventDue.exchange(false) && (unreadHits() != 0 || mPixels->rawAwaitingSave()))
        mRun.raise(3, -1);
}

bool Tpx3Dev::drainLink(bool decode, bool& finished)
{
    // Bounded: a board that keeps sending must not keep the run from
    // ending. Decoded, what arrives is measured data for the host; once the
    // hit buffer is full the rest is only read away. Reads of one block at
    // most, so that each ends soon on a busy link.
    std::vector<u8> scratch;
    const double end = steadyTime() + DRAIN_TIMEOUT;
    bool overflow = false;
    while (!finished) {
        if (steadyTime() >= end)
            return false;
        u8* target = nullptr;
        size_t n = 0;
        if (decode) {
            target = mPixels->dataToWrite();
            n = std::min(mBlockSize, mPixels->dataToWriteSize());
            if (n <= 5) {
                logError(-1035, "Buffer full: the rest of the stream is dropped.");
                decode = false;
            }
        }
        if (!decode) {
            scratch.resize(mBlockSize);
            target = scratch.data();
            n = scratch.size();
        }
        size_t received = 0;
        const int rc = mCmdMgr->receiveData(target, n, &received, false, RECEIVE_TIMEOUT);
        if (rc < 0 && rc != CMD_ERROR_TIMEOUT)
            return true; // the link has failed: nothing more comes
        if (decode && decodeReceived(received, finished, overflow) != 0) {
            logError(-1035, "Memory for Timepix3 data is full: the rest of the stream is dropped.");
            decode = false;
        }
        // the host goes on taking the hits meanwhile; one that falls behind
        // is waited for, within the drain's time
        if (mHitEventDue && mPixels->handOverHits() != 0 && mRun.tryRaise(3, -1))
            mHitEventDue = false;
        while (decode && steadyTime() < end && unreadHits() > mPixels->pixelCapacity() / 2) {
            if (mHitEventDue && mRun.tryRaise(3, -1))
                mHitEventDue = false;
            sleepThread(0.0002);
        }
        if (rc == CMD_ERROR_TIMEOUT)
            return true; // quiet for a read's time-out
    }
    return true;
}

std::string Tpx3Dev::unendedStream(double shutterSeconds, double openedAt, double judgeFrom) const
{
    const double t = now();
    if (t <= judgeFrom)
        return {};
    const double camera = double(mPixels->stampedPeriods() * Tpx3PixelsTdqx::STAMP_PERIOD_TICKS) / TICKS_PER_SECOND;
    // still the shutter's hits: a backlog, however long the link takes
    if (camera <= shutterSeconds + STREAM_END_MARGIN)
        return {};
    // Stamps ahead of this computer's clock are no live clock of an open
    // shutter (a camera's clock keeps the same pace): a burst caught up
    // with, or a counter that jumped. Not judged by.
    if (camera > t - openedAt + STREAM_END_MARGIN)
        return {};
    return str::format("The camera did not end its stream: its time stamps went on %.1f s into a shutter of %g s; "
                       "the camera was stopped",
                       camera, shutterSeconds);
}

void Tpx3Dev::dataDrivenAcqFunc()
{
    if (mReadTempBeforeSerie) {
        readTemperature();
        if (!checkChipTemperatureOK()) {
            mCmdMgr->endRun();
            endRunWith(2);
            return;
        }
    }
    enableCpuChipTempCheck(true);
    const bool overflowCheck = paramBool("DataOverflowCheck", false);
    mHitEventDue = false;
    mDispatcher.startThread();
    bool failed = false;
    // the first failure's cause: logged with the run's event 4
    int failCode = 0;
    std::string failText;
    auto fail = [&](int code, const std::string& text) {
        if (!failed) {
            failCode = code;
            failText = text;
        }
        failed = true;
    };
    const bool longRun = mAcqTime > LONG_RUN;

    Tpx3CmdMgr* cm = mCmdMgr;
    double shutterSeconds = mAcqTime;
    {
        DevLock lock(*this);
        shutterSeconds = shutterTimerSeconds(mAcqTime);
        if (cm->setDataDriven() != 0) {
            fail(-1, str::format("Cannot switch the chip to data-driven read-out (%s)", cm->lastError().c_str()));
        }
        cm->enableTimestampSending(true);
        if (mFpgaFwVersion > 9.9 - 1e-9 && mFpgaFwVersion < 9.9 + 1e-9)
            cm->enableCommaCounter(true, paramBool("CommaCounter", false));
    }
    if (!failed && openShutterForTime(mAcqTime, false, mRunAcqMode, longRun) < 0)
        fail(-1, str::format("Acquisition failed (%s)", lastError()));
    const double openTime = mShutterOpenStamp;
    mPixels->addMetaData("Shutter open time", "Shutter open timestamp", DT_DOUBLE, &openTime, sizeof openTime);
    const double openedAt = now();
    const double triggerWait = (mRunAcqMode & (MODE_TRIGGER_START | MODE_SOFTWARE_TRIGGER)) ? 100.0 : 0.0;
    const double deadline = openedAt + mAcqTime + triggerWait;
    const double judgeFrom = openedAt + triggerWait + shutterSeconds + STREAM_END_MARGIN;
    mLastAcq = mAcqTime;
    mAcqStartTime = openTime;

    bool finished = false, stopped = false, deadlineStop = false, waitForHost = true;
    // The decoded hits are handed over to the host's side (at most every
    // HAND_OVER_INTERVAL unless the link is slower), then an event 3 is
    // queued for the dispatcher thread; while the host is still in the last
    // one's callback, the hits wait for the next hand-over's event. A host
    // saving the raw stream gets an event 3 for new bytes as well.
    u64 held = 0;
    double nextHandOver = 0;
    auto handOver = [&]() {
        const double t = steadyTime();
        if (t < nextHandOver)
            return;
        nextHandOver = t + HAND_OVER_INTERVAL;
        held = mPixels->handOverHits();
        if (((mHitEventDue && held != 0) || mPixels->rawAwaitingSave()) && mRun.tryRaise(3, -1))
            mHitEventDue = false;
    };
    u64 streamBytes = 0;
    while (!failed) {
        // dataToWrite first: it moves what is left undecoded to the front
        u8* target = mPixels->dataToWrite();
        size_t n = std::min(mBlockSize, mPixels->dataToWriteSize());
        // a host saving the raw stream frees the raw buffer with its saves:
        // waited for, as long as it saves
        const double saveWaitEnd = steadyTime() + RAW_SAVE_WAIT;
        while (n < mBlockSize && !mRun.stopRequested() && mPixels->rawAwaitingSave() && steadyTime() < saveWaitEnd) {
            nextHandOver = 0;
            handOver();
            sleepThread(0.0002);
            target = mPixels->dataToWrite();
            n = std::min(mBlockSize, mPixels->dataToWriteSize());
        }
        if (n <= 5) {
            fail(-1035, "Buffer full !!");
            break;
        }
        size_t received = 0;
        const double receiveStart = steadyTime();
        int rc = cm->receiveStream(target, n, &received, RECEIVE_TIMEOUT, streamBytes % Tpx3PixelsTdqx::UNIT);
        if (steadyTime() - receiveStart >= LINK_WAIT)
            nextHandOver = 0; // the link is the slower side: no reason to wait
        streamBytes += received;
        if (rc < 0 && rc != CMD_ERROR_TIMEOUT) {
            fail(rc, str::format("Cannot read data (%d, %s)", rc, cm->lastError().c_str()));
            // what arrived before the failure is measured data: delivered
            // before the event 4
            bool overflow = false;
            if (decodeReceived(received, finished, overflow) != 0)
                logMsg("%s", hitBufferFullText().c_str());
            break;
        }
        logDbg("Received: %u", static_cast<unsigned>(received));
        // a long run ends at its deadline as on a stop
        if (longRun && now() > deadline && !mRun.stopRequested())
            deadlineStop = true;
        if (deadlineStop || mRun.stopRequested()) {
            stopped = true;
            {
                DevLock lock(*this);
                cm->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
            }
            // the block in hand is measured data: decoded, not dropped
            bool overflow = false;
            if (decodeReceived(received, finished, overflow) != 0)
                fail(rv::ERR_BUFFER_FULL, hitBufferFullText());
            break;
        }
        if (received == 0) {
            if (now() > deadline && !longRun) {
                logDbg("######## TIMEOUT ########");
                DevLock lock(*this);
                cm->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
                break;
            }
            // the link is quiet: what was decoded goes to the host now
            nextHandOver = 0;
            handOver();
            sleepThread(0.001);
            continue;
        }
        bool overflow = false;
        rc = decodeReceived(received, finished, overflow);
        if (rc != 0) {
            fail(rv::ERR_BUFFER_FULL, hitBufferFullText());
            DevLock lock(*this);
            cm->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
            break;
        }
        if (overflowCheck && overflow) {
            fail(-1039, "Data owerflow detected !!");
            {
                DevLock lock(*this);
                cm->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
            }
            setDeviceStatus(100, "Data overflow");
            break;
        }
        // A camera that misses its shutter's end would keep the run going
        // for ever: it is stopped, and what it sent later is dropped.
        if (!longRun) {
            const std::string cause = unendedStream(shutterSeconds, openedAt, judgeFrom);
            if (!cause.empty()) {
                fail(-1, cause);
                DevLock lock(*this);
                cm->writeRegister(PERIF, PERF_CHIP_ACQ_ABORT, 0, true);
                break;
            }
        }
        handOver();
        // A host that falls behind is waited for before the hit buffer
        // fills, as long as it takes hits or is still in an event's
        // callback (a loaded host may take long to save); one that took none
        // for five seconds after its callbacks returned is not waited for again
        // until it has taken them.
        // The hits decoded since the last hand-over count too: several blocks
        // may be decoded between two hand-overs, and they fill the same
        // buffer. Past half of it they go over now, so that the host sees
        // them and can be waited for.
        const u64 half = mPixels->pixelCapacity() / 2;
        if (held + mPixels->hitsWaiting() > half) {
            if (mPixels->hitsWaiting() != 0) {
                nextHandOver = 0;
                handOver();
            }
            u64 unread = unreadHits();
            if (!waitForHost && unread <= half)
                waitForHost = true;
            double giveUpAt = steadyTime() + HOST_GIVE_UP;
            // Hits handed over while the host was in the last callback have
            // had no event of their own: once that callback has returned they
            // are announced again, once until the host takes some.
            bool announced = false;
            while (waitForHost && unread > half && !mRun.stopRequested()) {
                if (steadyTime() >= giveUpAt) {
                    waitForHost = false;
                    break;
                }
                if (mHitEventDue && mRun.tryRaise(3, -1))
                    mHitEventDue = false;
                else if (!announced && mDispatcher.waitUntilDelivered(0) && mRun.tryRaise(3, -1))
                    announced = true;
                sleepThread(0.0002);
                const u64 before = unread;
                unread = unreadHits();
                if (unread < before) {
                    announced = false;
                    giveUpAt = steadyTime() + HOST_GIVE_UP; // taking them: waited for again
                } else if (!mDispatcher.waitUntilDelivered(0)) {
                    giveUpAt = steadyTime() + HOST_GIVE_UP; // still in the callback: waited for again
                }
            }
        }
        if (finished)
            break;
    }
    {
        DevLock lock(*this);
        cm->enableTimestampSending(false);
    }
    // The rest of a stopped, timed-out or failed stream is read without the
    // device lock: decoding hands hits over under the container's lock,
    // which a host may hold while it calls into the device. What a stop or
    // the end of a long run leaves on the way is measured data: decoded.
    if (!finished && (deadlineStop || stopped || failed) &&
        !drainLink(!failed, finished)) {
        // still sending after the drain's time-out: the chip's output is
        // switched off and what is on the way dropped (after a failure a
        // note in the device log: the failure's text stays the one the host
        // reads with its event 4)
        if (failed)
            logMsg("The camera kept sending after the end of the acquisition: the rest of its data is dropped");
        else
            logError(0, "The camera kept sending after the end of the acquisition: the rest of its data is dropped");
        DevLock lock(*this);
        cm->enableTpx3Output(false);
        clearBuffers();
    }

    // A camera that stopped taking commands (the stop's abort, say) has
    // failed the run; the commands of the run's end are not tried on it.
    const bool linkStalled = cm->stalled();
    if (linkStalled && !failed) {
        fail(-1, str::format("The camera stopped taking commands during the acquisition (%s)", cm->lastError().c_str()));
    }

    mPixels->handOverHits();
    // The dispatcher ends first; an event 3 it had not delivered yet goes
    // out here, before the closing events, so the host sees every hit.
    mDispatcher.stopThreadAndWait();
    mHitEventDue = true;
    if (!linkStalled)
        enableCpuChipTempCheck(false);
    cm->endRun();
    // closed from a callback: the camera is released once the run has
    // returned; its shutter time is not asked for
    const bool closing = mRun.closed();
    double duration = 0;
    u32 startLow = 0;
    bool shutterTime = false;
    if (!failed && !closing) {
        DevLock lock(*this);
        shutterTime = cm->getShutterTime(&duration, &startLow) == 0;
    }
    if (!failed && !closing && !shutterTime && !finished && !stopped) {
        // the stream went quiet before its end and the camera does not
        // answer either: it stopped answering during the run
        fail(-1, str::format("The camera does not answer at the end of the acquisition (%s)", cm->lastError().c_str()));
    }
    flushHitEvent();
    if (failed)
        return failAcquisition(failCode, failText); // event 4, then the end event

    if (shutterTime) {
        mLastAcq = duration;
        mShutterStartRaw = startLow;
    }
    mRun.raise(1, 0);
    // a long run ends with 2 also when stopped: the host's stop is its end
    endRunWith((stopped && !longRun) ? 6 : 2);
}

} // namespace HwTandrel
