// BqxMpx3Dev: acquisition. Single frames: the thread starts each measurement
// on the acquisition periphery, waits for the board to become idle, reads
// the frame stream into the readout buffer and raises event 1; the host
// decodes it through lastData or readMatrix. Bursts and TDI series: the
// board measures all frames alone and the thread moves them in batches
// straight into the multi-frame, whose event thread raises event 1 per frame.
#include "tiledmpx3/BqxMpx3Dev.h"
#include "RunStorage.h"

#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace HwKyz {

namespace {

const double STATE_POLL = 0.01;   // waiting for the end of a single frame
const double TRIGGER_POLL = 0.001; // waiting for the first trigger of a burst
const double TDI_MIN_TIME = 5e-6;
const double DRAIN_SECONDS = 2.0;  // longest drain of the output FIFO after a stop

// Keeps a refusal's text for the caller to log once it holds no lock.
int refuse(std::string* failure, int code, const std::string& text)
{
    *failure = text;
    return code;
}

} // namespace

int BqxMpx3Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    // taken by the next start: a running series keeps the mode it started with
    mAcqModeRequested = mode;
    return 0;
}

u32 BqxMpx3Dev::triggerStartFlags() const
{
    u32 word = 0;
    if (mTriggerMode == 1 || mTriggerMode == 3)
        word |= PERF_ACQ_START_TRGSTART << 24;
    if (mTriggerMode == 2 || mTriggerMode == 3)
        word |= PERF_ACQ_START_TRGSTOP << 24;
    return word;
}

void BqxMpx3Dev::releaseMultiFrame()
{
    if (BqxMpx3MultiFrame* mf = mMultiFrame.exchange(nullptr)) {
        // a host reference that no lastData handed out is the device's to give back
        if (mHostRefPending.exchange(false))
            mf->decRefCount();
        mf->releaseHold();
    }
}

int BqxMpx3Dev::startAcquisition(u32 count, double seconds)
{
    // the 48-bit timer holds a frame's time (a row's in TDI): a longer one
    // would wrap to a shorter shutter
    if (int refused = refuseStartRows(seconds, (mAcqModeRequested.load() & 0x20) ? 256.0 : 1.0))
        return refused;
    if (mOverTemperature)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    // a refusal is logged with no lock held: the host's log callback may
    // call back in, close included
    if (mRun.acquiring())
        return refuseBusy("start an acquisition");
    // the thread of the series before ends first, with no lock held: its end
    // event's callback may call in (from that callback it is handed on)
    joinAcqThread();
    const uint64_t stops = mRun.stopMark(); // a stop from now on is the run's
    std::string failure;
    int rc = 0;
    {
        // checked and started under the lock: of two starts the second finds the run
        ThreadLock lock(&mDevLock);
        if (!mConnected || !mCmdMgr) { // closed on another thread meanwhile
            rc = -1;
            failure = "Device not connected or no chip";
        } else if (mRun.acquiring()) {
            rc = HwAcqRun::BUSY_CODE;
            failure = str::format(HwAcqRun::BUSY_TEXT, "start an acquisition");
        } else {
            logFunction("START ACQUISITION");
            rc = prepareAcquisition(count, seconds, &failure);
            if (rc == 0 && !mRun.start([this] { acqFunc(); }, stops)) {
                rc = -1;
                failure = mRun.startFailure();
            }
        }
    }
    if (rc != 0)
        return logError(rc, "%s", failure.c_str());
    return 0;
}

int BqxMpx3Dev::stopAcquisition()
{
    // accepted under the over-temperature latch too: a running series ends
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    logFunction("Stop Acquisition");
    const uint64_t run = mRun.starts();
    mRun.requestStop();
    // the transfer in progress has ended (a callback of the run does not
    // wait: the run may be waiting for it), unless that run has ended and
    // another began meanwhile (from the end event's callback): its frame is
    // not this stop's to wait for
    if (!mRun.isOwnThread() && lockUnlessRestarted(run)) {
        if (lockUnlessRestarted(run, mAcqLock))
            mAcqLock.unlock();
        mDevLock.unlock();
    }
    return 0;
}

int BqxMpx3Dev::prepareAcquisition(u32 count, double seconds, std::string* failure)
{
    const u32 mode = mAcqModeRequested.load();
    const bool tdi = (mode & 0x20) != 0;
    const bool start = (mode & 0x1) != 0, stop = (mode & 0x2) != 0;
    mTriggerMode = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    mTdiMode = tdi;
    mFrameTime = mAcqTime = seconds;
    mFrameCount = count;
    bool burstEnabled = true;
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->hasParam("BurstMeasEnabled"))
        burstEnabled = params->get("BurstMeasEnabled")->getBOOL();
    mBurstMode = (seconds < mBurstThreshold && burstEnabled) || mCrwMode;
    if (mTdiMode && !(seconds >= TDI_MIN_TIME))
        return refuse(failure, rv::ERR_INVALID_ARG, "Acquisition time cannot be smaller than 5e-6 in TDI mode.");
    if (mBurstMode || mTdiMode) {
        // START holds the hardware frame count minus one in 24 bits
        const u64 hardware = static_cast<u64>(count) * (mTdiMode ? 256 : 1);
        if (count == 0 || hardware > MAX_HW_FRAMES)
            return refuse(failure, rv::ERR_INVALID_ARG,
                          str::format("Invalid frame count %u (1 to %llu frames).", count,
                                      static_cast<unsigned long long>(MAX_HW_FRAMES / (mTdiMode ? 256 : 1))));
    }
    {
        // every frame of the series is kept until the host takes it (the
        // run's buffer, see acqFunc)
        const u32 rows = static_cast<u32>(mCmdMgr->rowCount());
        const u32 perRow = rows == 2 ? static_cast<u32>(MAX_ROW_CHANS)
                                     : static_cast<u32>(mCmdMgr->activeChannelCount());
        const u64 frame = BqxMpx3MultiFrame::frameBytes(rows, perRow, mConfig.counter, mTdiMode);
        const std::string fault = burstStorageFault(count, (static_cast<u64>(count) + 1) * frame);
        if (!fault.empty())
            return refuse(failure, rv::ERR_INVALID_ARG, fault);
    }
    const double timer = mTdiMode ? seconds / 256.0 : seconds;
    if (mCmdMgr->setAcqTimer(timer) != 0)
        return refuse(failure, -1, "Cannot set the acquisition timer (" + mCmdMgr->lastError() + ")");
    eraseMatrix();
    mCmdMgr->setReadoutOMRs();
    mCmdMgr->sendOMRMode(0);
    mCmdMgr->setReadoutStg(mConfig.counter, mCmdMgr->readoutRowSel(), true, mTdiMode);
    mCmdMgr->setActiveAllChans();
    mCmdMgr->enableOutput(true);
    setTriggerSettings();
    return 0;
}

int BqxMpx3Dev::setTriggerSettings()
{
    logFunctionNoLine("Set Trigger");
    u32 word = 0;
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->count() > 0) {
        auto byteOf = [params](const char* name) -> u32 {
            return params->hasParam(name) ? params->get(name)->getByte() : 0;
        };
        auto boolOf = [params](const char* name) -> bool {
            return params->hasParam(name) && params->get(name)->getBOOL();
        };
        word = (byteOf("TriggerStg") & 3) | (boolOf("TriggerWaitForReady") ? 4u : 0u) |
               (byteOf("TriggerOutLevel") ? 0x10u : 0u) | (boolOf("TriggerTdiSeries") ? 0x20u : 0u);
    }
    return mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_TRG, word);
}

rv::IData* BqxMpx3Dev::lastData()
{
    if (mBurstMode || mTdiMode) {
        // the device's own reference keeps it (see MultiFrameBase::hold)
        BqxMpx3MultiFrame* mf = mMultiFrame.load();
        if (mf)
            mHostRefPending = false; // the host has the series' reference now
        return mf;
    }
    if (!mCmdMgr)
        return nullptr;
    // the host makes the frame with no device lock held; the frame is read under it
    return lastDataFrame<u32>(5, [this](u32* pixels, size_t size) {
        ThreadLock lock(&mDevLock); // the decoding buffers are shared with readMatrix
        if (!mCmdMgr) // a close on another thread released the board meanwhile
            return -1;
        std::vector<double> rowTimes(256, 0.0);
        return readMatrixInternal(pixels, size, true, rowTimes.data());
    });
}

void BqxMpx3Dev::acqFunc()
{
    setCurrentThreadName("mpx3devacq");
    if (mBurstMode || mTdiMode)
        acqFuncFast();
    else
        acqFuncFrames();
}

void BqxMpx3Dev::endSeries(int result, const std::string& failure)
{
    // the run's end event ends the claim: its callback may start the next series
    if (result != 0)
        failRun(result, failure);
    else
        endRun(mRun.stopRequested());
}

void BqxMpx3Dev::acqFuncFrames()
{
    if (BqxMpx3MultiFrame* mf = mMultiFrame.load())
        if (mf->refCount() <= (mHostRefPending ? 2 : 1))
            releaseMultiFrame(); // the host has let go of the last burst, or never took it

    int result = 0;
    std::string failure;
    bool aborted = false; // the board was told to abort at the stop
    const u32 start = triggerStartFlags();
    mCmdMgr->setActiveAllChans();
    mCmdMgr->enableOutput(true);
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        setBusy(true);
        {
            ThreadLock acqLock(&mAcqLock);
            logFunction("Perform Acquisition");
            mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_START, start);
            while (!mRun.stopRequested()) {
                const int64_t state = mCmdMgr->readRegister(PERF_ACQ, PERF_ACQ_STATE);
                if (state < 0) { // an unreadable state never turns idle
                    result = -1;
                    failure = "Cannot read acquisition state (" + mCmdMgr->lastError() + ")";
                    break;
                }
                if ((state & 0xFF) == ACQ_STATE_IDLE)
                    break;
                sleepThread(STATE_POLL);
            }
            if (result != 0)
                break;
            if (mRun.stopRequested()) {
                mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_ABORT, 0);
                aborted = true;
            }
            result = readMatrixStream(true, mReadoutBuffer.data(), true, false);
            if (result != 0) {
                failure = "Cannot read matrix " + mCmdMgr->lastError();
                break;
            }
            if (mRun.stopRequested())
                break;
        }
        setBusy(false);
        raiseEvent(1, static_cast<long>(i));
    }
    // A stop between two frames (or after the last) is told to the board as
    // well: the run's end learns from the abort whether the board still
    // takes writes. An idle board stays idle.
    if (result == 0 && mRun.stopRequested() && !aborted && !mRun.closed())
        mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_ABORT, 0);
    endSeries(result, failure);
}

void BqxMpx3Dev::acqFuncFast()
{
    int result = 0;
    std::string failure;
    u32 start = (PERF_ACQ_START_READOUT << 24) | triggerStartFlags();
    // the operation-mode register is the host calls' too: changed and put back under the device lock
    ThreadLockManual devLock(&mDevLock);
    const OMR kept = mCmdMgr->omr();
    const u32 count = mFrameCount;
    const double seconds = mAcqTime;
    u64 hardware = count;
    const u32 rows = static_cast<u32>(mCmdMgr->rowCount());
    const u32 channels = static_cast<u32>(mCmdMgr->activeChannelCount());
    if (mTdiMode) {
        OMR& o = mCmdMgr->omr();
        o.rowBlock = 0;
        o.rowBlockOn = 1; // one pixel row per readout
        mCmdMgr->setReadoutOMRs();
        hardware = static_cast<u64>(count) * 256;
    }
    if (mCrwMode) {
        OMR& o = mCmdMgr->omr();
        o.continuousReadWrite = 1;
        o.mode = 0;
        mCmdMgr->sendOMR();
        mCmdMgr->setReadoutOMRs();
        start |= PERF_ACQ_START_CRW << 24;
    }
    const u32 counter = mConfig.counter;
    const int counterBits = mConfig.counterDepth == 2 ? 12 : 24;
    devLock.unlock();
    u64 batch = 100;
    if (100 * seconds > 0.05)
        batch = 10;
    if (batch * seconds > 0.5)
        batch = 1;
    const u32 perRow = rows == 2 ? static_cast<u32>(MAX_ROW_CHANS) : channels;
    const u64 frame = BqxMpx3MultiFrame::frameBytes(rows, perRow, counter, mTdiMode);

    BqxMpx3MultiFrame* mf = mMultiFrame.load();
    try {
        if (!mf) {
            mf = new BqxMpx3MultiFrame(mHost, mLog, [this](int index) { raiseEvent(1, index); },
                                       [this](bool started) {
                                           // a close from its callbacks must not wait for the run
                                           if (started)
                                               mRun.addOwnThread(getCurThreadId());
                                           else
                                               mRun.removeOwnThread(getCurThreadId());
                                       });
            mf->hold();
            mMultiFrame = mf;
        }
        if (mf->reinit((static_cast<u64>(count) + 1) * frame, rows, channels, mCmdMgr->activeChannelMask(), counter,
                       counterBits, mTdiMode) != 0)
            throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
        mf = nullptr; // the series cannot go on without its buffer
    }
    if (!mf) {
        endSeries(1, "Cannot allocate memory for data buffer.");
        return;
    }
    if (mf->refCount() == 1) {
        mf->incRefCount(); // the host's reference, handed out by lastData
        mHostRefPending = true;
    }
    mf->setLog(mLog); // the log of this open: a close and a new open replace it
    mf->clear();
    mf->setAcqTime(seconds);
    mf->setStartTime(getPrecTime());
    // the multi-frame's thread announces every frame, the only one of a
    // one-frame burst too
    mf->startProcessing();

    mCmdMgr->setActiveAllChans();
    mCmdMgr->enableOutput(true);
    start |= static_cast<u32>(hardware - 1) & 0xFFFFFF;
    mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_START, start);
    if (mTriggerMode == 1 || mTriggerMode == 3) {
        logFunctionNoLine("Waiting for first trigger frame");
        while (!mRun.stopRequested()) {
            const int64_t state = mCmdMgr->readRegister(PERF_ACQ, PERF_ACQ_STATE);
            if (state < 0) {
                result = -1;
                failure = "Cannot read acquisition state (" + mCmdMgr->lastError() + ")";
                break;
            }
            if ((state & 0xFF) > ACQ_STATE_TRG_START)
                break;
            sleepThread(TRIGGER_POLL);
        }
    }
    double last = steadyTime();
    for (u64 i = 0; result == 0 && i < count; i += batch) {
        ThreadLock acqLock(&mAcqLock);
        logFunction("Perform Acquisition");
        const double now = steadyTime();
        logDbg("Acquisition %f", now - last);
        last = now;
        batch = std::min<u64>(batch, count - i);
        const u64 bytes = batch * frame;
        // whole pipe blocks straight into the buffer when the room behind the
        // batch takes the padding (the board pads beyond the size it was given)
        u64 readBytes = (bytes + FPDev::BLOCK_SIZE - 1) / FPDev::BLOCK_SIZE * FPDev::BLOCK_SIZE;
        u8* dest = mf->dataToWrite(readBytes);
        if (!dest) {
            readBytes = bytes;
            dest = mf->dataToWrite(bytes);
        }
        if (!dest) {
            result = 1;
            failure = "Buffer full.";
            break;
        }
        if (mRun.stopRequested()) {
            logDbg("Acquisition abort.");
            mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_ABORT, 0);
            break;
        }
        mCmdMgr->setOutputDataSize(static_cast<size_t>(bytes));
        const int rc = mCmdMgr->receiveData(dest, static_cast<size_t>(readBytes), 1);
        if (rc < 0) {
            result = rc;
            failure = "Cannot read matrix: " + mCmdMgr->lastError();
            break;
        }
        mf->dataWritten(bytes);
    }
    // frames not yet announced are dropped once the series was stopped
    mf->stopProcessing(mRun.stopRequested());
    // a stop from the callback of one of the last frames announced is a
    // stop of the series too: the board is told to abort
    if (mRun.stopRequested()) {
        logFunction("Aborting");
        const int aborted = mCmdMgr->writeRegister(PERF_ACQ, PERF_ACQ_ABORT, 0);
        // an abort the board did not take is the stopped run's failure at
        // its end (a board that takes no writes); any other is this one
        if (aborted < 0 && result == 0 && !(mFpDev && mFpDev->lastWriteTookNothing())) {
            result = aborted;
            failure = "Cannot abort the acquisition: " + mCmdMgr->lastError();
        }
        logDbg("Reading remaining data...");
        // a board that did not take the abort goes on sending: what it sends
        // meanwhile is left to the next start's reset
        // (into a buffer of its own: the host's readMatrix copies the readout buffer meanwhile)
        const double drainEnd = steadyTime() + DRAIN_SECONDS;
        std::vector<u8> drained;
        for (size_t n; aborted == 0 && steadyTime() < drainEnd && (n = mCmdMgr->inOutputFifo()) > 0;) {
            n = std::min(n, mReadoutBuffer.size());
            drained.resize(std::max(drained.size(), n));
            mCmdMgr->setOutputDataSize(n);
            if (mCmdMgr->receiveData(drained.data(), n) < 0)
                break;
        }
        logDbg("Data read.");
    }
    if (mTdiMode || mCrwMode) {
        ThreadLock lock(&mDevLock);
        mCmdMgr->omr() = kept;
        mCmdMgr->setReadoutOMRs();
    }
    endSeries(result, failure);
}

} // namespace HwKyz
