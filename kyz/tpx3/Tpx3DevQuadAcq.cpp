// Tpx3DevQuad: acquisition. Frame mode reads the chips one by one after each
// shutter into one frame of all chips; data-driven mode streams the merged
// output of all chips into the hit container's block ring.
#include "tpx3/Tpx3DevQuad.h"
#include "tpx3/Tpx3AcqSteps.h"
#include "tpx3/Tpx3Matrix.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include "rv/Values.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace HwKyz {

namespace {
const u32 QUAD_ACQ_REG_MODE = 5;
const u32 QUAD_PIPEOUT_REG_INFIFO = 1;
const int QUAD_MAX_OVERFLOW_REPEATS = 5;
} // namespace

u32 Tpx3DevQuad::getTrgSettings() const { return tpx3TriggerSettings(mParams); }

int Tpx3DevQuad::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    ThreadLock lock(&mDevLock);
    ATpx3Dev::setAcqMode(mode);
    mTrgSettings = (mode & rv::ACQMODE_TRIGGER_START) ? getTrgSettings() : 0;
    return 0;
}

double Tpx3DevQuad::lastAcqTime() const
{
    const double t = mLastAcqTimeQ.load();
    return t != 0.0 ? t : steadyTime() - mAcqStartTime.load();
}

int Tpx3DevQuad::doSoftwareTrigger(u32 arg) { return ATpx3Dev::doSoftwareTrigger(arg); }

int Tpx3DevQuad::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    logFunction("Start Acquisition");
    if (!ready())
        return -1;
    joinAcqThread();
    if (mDataDriven) {
        // A block of nothing, or one larger than the ring, leaves no block to read into.
        rv::IParam* block = param("DDBlockSize");
        rv::IParam* buff = param("DDBuffSize");
        const u32 b = block ? block->getU32() : 50, r = buff ? buff->getU32() : 600;
        if (b == 0 || b > r)
            return logError(rv::ERR_INVALID_ARG,
                            "Invalid data driven buffer sizes (DDBlockSize %u MiB, DDBuffSize %u MiB)", b, r);
    }
    setDeviceStatus(0, "");

    // one start at a time: a second one beside it is refused
    if (!mRun.claim())
        return refuseBusy("start an acquisition");
    // The run starts under the device lock, which a stop takes: a stop from
    // another thread during the start reaches the new run.
    ThreadLock lock(&mDevLock);
    mFrameCount = count;
    mReqAcqTime = time;
    // the run keeps the trigger settings it starts with: a mode set meanwhile is the next start's
    mRunTrgSettings = mTrgSettings;
    mStartPlan = tpx3PlanStart(mParams, mPolarity, mRunTrgSettings);
    mRunSwTrigger = mSwTrigger;
    mStreamRun = mDataDriven.load();
    mAcqStartTime = steadyTime();
    if (mDataDriven)
        mLastAcqTimeQ = 0.0;
    if (!startAcqThread()) // the failed start gave the claim back
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

int Tpx3DevQuad::stopAcquisition()
{
    bool connected;
    {
        ThreadLock lock(&mDevLock);
        connected = mCmdMgr != nullptr;
        if (connected) {
            mRun.requestStop();
            mTriggerEvent.set();
            if (!mDataDriven)
                mCmdMgr->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, false);
        }
    }
    // answered with no device lock held: the host's log callback may call the device
    if (!connected)
        return logError(-1, "Device not connected");
    return 0;
}

// ---- Shutter ------------------------------------------------------------------------------

int Tpx3DevQuad::readShutterTimes()
{
    // Read from one chip: every selected chip would answer.
    switchActiveChip(0);
    u32 startLow = 0;
    int rc = mCmdMgr->getShutterStartLowRawTime(&startLow);
    double start = 0.0, end = 0.0;
    if (rc == 0) {
        mShutterStartLow = startLow;
        mCmdMgr->getShutterEndTime(&end);
        mCmdMgr->getShutterStartTime(&start);
        mLastAcqTimeQ = end - start;
    }
    switchActiveChip(-1);
    return rc == 0 ? 0 : -1;
}

int Tpx3DevQuad::openShutterForTime(double time, bool wait, u32 trigger, bool ofRun, std::string* failure)
{
    logFunction("Open Shutter For Time");
    // the failure goes to the caller when it asks for it, else to the log
    auto fail = [this, failure](const char* text) {
        if (!failure)
            return logError(-1, "%s", text);
        *failure = text;
        return -1;
    };
    Tpx3CmdMgrQuad* cm = mCmdMgr;
    if (!cm)
        return fail("Device not connected");
    mShutterStartLow = 0;
    mAcqStartTime = steadyTime();
    mLastAcqTimeQ = time;
    Tpx3ShutterHooks hooks;
    hooks.lock = &mDevLock;
    hooks.timerClock = TIMER_CLOCK;
    if (ofRun) {
        hooks.stop = mRun.stopFlag();
        if (!mStreamRun) // a frame series' stop sends STOP under the device lock
            hooks.noStartAfter = mRun.stopFlag();
        if (mRunSwTrigger)
            hooks.waitSwTrigger = [this] { waitForSoftwareTrigger(mRun.stopFlag()); };
    }
    hooks.opening = [this] { mAcqStartTime = steadyTime(); };
    hooks.readShutterTimes = [this] { return readShutterTimes(); };
    // Every chip's end-of-pulses packet goes with the FIFO.
    hooks.afterTestPulses = [cm] {
        cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 1, true);
        cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 0, true);
    };
    hooks.restoreConfig = [this, cm] {
        sendGenCfgPerChip(cm->genCfg());
        switchActiveChip(-1);
    };
    const int rc = tpx3OpenShutterForTime(cm, hooks, time, wait, trigger);
    if (rc > 0)
        return rc; // stopped before the shutter opened
    if (rc != 0)
        return fail("Communication timeout.");
    return 0;
}

// ---- Frames -------------------------------------------------------------------------------

void Tpx3DevQuad::convDataToFrame(const u8* data, size_t size, u64* values, size_t count) const
{
    Tpx3GenCfg gen;
    Tpx3PllCfg pll;
    if (mCmdMgr) {
        gen = mCmdMgr->genCfg();
        pll = mCmdMgr->pllCfg();
    }
    const u32 chips = mChipCount;
    const u32* toIndex = mChipToIndex;
    tpx3DecodeFrame(data, size, gen, pll, mShutterStartLow,
                    [values, count, chips, toIndex](const u8* p, unsigned x, unsigned y, u64 v) {
                        const u32 index = toIndex[p[6] >> 6];
                        if (index >= chips)
                            return; // a chip that is not in the frame
                        const size_t at = index * MATRIX_PIXELS + x + 256u * y;
                        if (at < count)
                            values[at] = v;
                    });
}

int Tpx3DevQuad::readMatrixFromDevice()
{
    ThreadLock lock(&mDevLock);
    logFunction("Read Matrix From Device");
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    mFrameBuffer.zero();
    u8 cmd[32] = {0};
    mRawBuffer.reinit(std::max<u32>(mChipCount, 1) * RAW_BYTES_PER_CHIP);
    int rc = 0;
    for (u32 i = 0; i < mChipCount; i++) {
        if (mLog)
            mLog->logNoTime(DBG, "\n\n");
        switchActiveChip(static_cast<int>(i));
        mCmdMgr->setEnableIn(1);
        cmd[17] = 0x40;
        size_t received = mRawBuffer.size();
        rc = mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd, sizeof(cmd), mRawBuffer.data(), &received,
                                             2.0);
        convDataToFrame(mRawBuffer.data(), std::min(received, mRawBuffer.size()), mFrameBuffer.data(),
                        mFrameBuffer.size());
        if (rc < 0)
            break;
    }
    switchActiveChip(-1);
    return rc;
}

int Tpx3DevQuad::readMatrix(u64* values, size_t count)
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return -1;
    // no array is a read-out into nowhere, asked for with a count of 0
    if (!values && count != 0)
        return logError(rv::ERR_INVALID_ARG, "readMatrix: no matrix buffer given");
    const size_t needed = mChipCount * MATRIX_PIXELS;
    if (values && count < needed)
        return logError(rv::ERR_BUFFER, "Matrix buffer too small (%lu values, %lu needed)",
                        static_cast<unsigned long>(count), static_cast<unsigned long>(needed));
    // the run's frame until its end event: the host takes it on event 4
    if (mRun.acquiring()) {
        if (values)
            std::memcpy(values, mFrameBuffer.data(), std::min(needed, mFrameBuffer.size()) * sizeof(u64));
        return 0;
    }
    logFunction("Read Matrix");
    switchActiveChip(-1);
    u8 cmd[32] = {0};
    cmd[17] = 0x40;
    mRawBuffer.reinit(std::max<u32>(mChipCount, 1) * RAW_BYTES_PER_CHIP);
    size_t received = mRawBuffer.size();
    int rc = mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd, sizeof(cmd), mRawBuffer.data(), &received,
                                             2.0);
    if (rc < 0)
        logError(rc, "Failed reading data (%s)", mCmdMgr->lastError().c_str());
    if (values) {
        std::memset(values, 0, needed * sizeof(u64));
        convDataToFrame(mRawBuffer.data(), std::min(received, mRawBuffer.size()), values, needed);
    }
    return rc;
}

rv::IData* Tpx3DevQuad::lastData()
{
    if (mDataDriven)
        return mPixels;
    return lastDataFrame<u64>(7, [this](u64* data, size_t count) { return readMatrix(data, count); });
}

void Tpx3DevQuad::prepareRun()
{
    std::string dummyFailure;
    {
        ThreadLock lock(&mDevLock);
        tpx3PrepareStart(mCmdMgr, mStartPlan, [this, &dummyFailure] {
            logFunction("Dummy Acquisition");
            // Not the measurement's: no software trigger, and not cut short by
            // a stop (the run's series after it is)
            openShutterForTime(0.0001, true, 0, false, &dummyFailure);
            readMatrix(nullptr, 0); // only the stored frame while acquiring: nothing read
        });
    }
    if (!dummyFailure.empty())
        logErrorText(-1, dummyFailure);
}

void Tpx3DevQuad::acqFunc()
{
    prepareRun();
    if (mDataDriven) {
        dataDrivenAcqFunc();
        return;
    }
    u32 i = 0, repeats = 0;
    std::string failure; // what ended the series early, with its cause
    int failureCode = 0;
    long failureArg = 0;
    while (i < mFrameCount && !mRun.stopRequested()) {
        const int shutter = openShutterForTime(mReqAcqTime, true, mRunTrgSettings, true, &failure);
        if (shutter > 0)
            break; // stopped before the shutter opened
        if (shutter != 0) {
            failureCode = -1;
            failureArg = -1;
            break;
        }
        int rc = readMatrixFromDevice();
        if (rc == TPX3_ERR_OVERFLOW && repeats < QUAD_MAX_OVERFLOW_REPEATS) {
            logMsg("Data overflow, repeating acquisition");
            mCmdMgr->resetOverflow();
            mCmdMgr->readRegister(TPX3_PERIF_TPX3, TPX3Q_RD_STATUS, true);
            repeats++;
            continue;
        }
        if (rc < 0) {
            // a frame that never arrived ends the series as a failure; an
            // overflow that outlasts its repeats ends it as it is
            if (rc == TPX3_ERR_OVERFLOW) {
                logError(rc, "Failed reading data - data overflow.");
            } else {
                failure = str::format("Failed reading data (%s)",
                                      mCmdMgr ? mCmdMgr->lastError().c_str() : "no board");
                failureCode = rc;
                failureArg = rc;
                ThreadLock lock(&mDevLock);
                tpx3ClearOutputFifo(mCmdMgr);
            }
            break;
        }
        raiseEvent(1, static_cast<long>(i), false);
        i++;
        repeats = 0;
    }
    // The run ends with its end event, so that the host may start the next
    // one from it or close the device: nothing is touched after it.
    if (!failure.empty())
        failRun(failureCode, failure, failureArg);
    else
        endRun(mRun.stopRequested());
}

// ---- Data-driven ---------------------------------------------------------------------------

void Tpx3DevQuad::dataDrivenAcqFunc()
{
    Tpx3CmdMgrQuad* cm = mCmdMgr;
    // the run's stop ends the board's transfers once one has timed out
    FPStopScope stopScope(cm ? cm->transport() : nullptr, mRun.stopFlag());
    auto u32Param = [this](const char* name, u32 def) {
        rv::IParam* p = param(name);
        return p ? p->getU32() : def;
    };
    const u64 blockMiB = u32Param("DDBlockSize", 50);
    const u64 buffMiB = u32Param("DDBuffSize", 600);
    rv::IParam* speedParam = param("DDDummyDataSpeed");
    const u32 dummySpeed = speedParam ? speedParam->getU16() : 24831;
    rv::IParam* processParam = param("ProcessData");
    const bool process = processParam ? processParam->getBOOL() : true;
    rv::IParam* tsParam = param("TrgTimestamp");
    const bool trgTimestamp = tsParam && tsParam->getBOOL();

    const u64 blockSize = blockMiB << 20;
    const u64 blockCount = blockSize ? (buffMiB << 20) / blockSize : 0;
    const u8 phaseShift = cm->pllCfg().phShiftNum;
    try {
        mPixels->setDevice(mHostDev);
        mPixels->reinit(blockCount * blockSize, blockSize);
    } catch (const std::bad_alloc&) {
        failRun(-1,
                str::format("Cannot allocate data buffer (%llu bytes)",
                            static_cast<unsigned long long>(blockCount * blockSize)),
                -1);
        return;
    }
    mPixels->setMeasParameters(phaseShift, false);
    mPixels->setProcessDataEnabled(process);

    mBlockEvents.reset();
    mDispatcher.startThread();
    // blocks are decoded ahead of the host's block events while it copies out the hits
    mPixels->startDecoding();
    switchActiveChip(-1);
    cm->setDatadriven();
    cm->resetOverflow();
    cm->resetStatus();
    cm->setOutputDataSize(0xFFFFFFFE);
    cm->writeRegister(TPX3_PERIF_PIPEOUT, QUAD_PIPEOUT_REG_INFIFO, (dummySpeed | 1) & 0xFFFF, false);
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_TOATMR, 0, false);
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_TRGTS, trgTimestamp ? 1 : 0, false);
    cm->writeRegister(TPX3_PERIF_ACQ, QUAD_ACQ_REG_MODE, 1, false);

    openShutterForTime(mReqAcqTime, false, mRunTrgSettings);
    mLastAcqTimeQ = 0.0;
    cm->resetOverflow();

    Tpx3StreamHooks hooks;
    // every error of the stream ends it: the first one is the run's failure
    int failureCode = -1;
    std::string failure;
    hooks.error = [&failureCode, &failure](int code, const std::string& text) {
        if (!failure.empty())
            return;
        failureCode = code;
        failure = text;
    };
    hooks.debug = [this](const std::string& text) { logDbg("%s", text.c_str()); };
    hooks.message = hooks.debug;
    hooks.overflow = [this, phaseShift] {
        mPixels->setMeasParameters(phaseShift, false);
        setDeviceStatus(100, "Data overflow");
    };
    hooks.block = [this] { mBlockEvents.raise(); };
    hooks.freeBlock = [this] { return mBlockEvents.awaitFreeBlock(mPixels, mRun.stopFlag()); };
    hooks.log = mLog;
    bool failed = mRunTrgSettings != 0 && tpx3WaitForTrigger(cm, *mRun.stopFlag(), hooks) < 0;
    u32 blocks = 0;
    // the block a stop cut short, filled on by the end of the stream
    Tpx3OpenBlock open;
    if (!failed)
        blocks = tpx3StreamBlocks(cm, mPixels, steadyTime() + mReqAcqTime, *mRun.stopFlag(), TPX3Q_RD_STATUS, 0xFF00, hooks,
                                  &failed, &open);

    mDrainedBlocks = 0;
    // closed from a block event: the host wants nothing more, nothing more is read
    if (!failed && !mRun.closed() && !tpx3EndDataStream(cm, mPixels, &mDrainedBlocks, hooks, *mRun.stopFlag(), &open))
        failed = true;
    // every block of the stream the host gets, those read after the shutter included
    if (!failed)
        if (rv::IParam* p = param("BlockCount"))
            p->setU32(blocks + mDrainedBlocks);

    // A failure keeps what arrived before it: the blocks written are
    // delivered, then the error.
    if (!Tpx3BlockEvents::finish(mPixels, mDispatcher, [this] { return mRun.closed(); },
                                 failed ? blocks + mDrainedBlocks : 1, [this] { raiseEvent(3, 0, false); })) {
        // Closed meanwhile: the close releases the board once this thread has returned.
        if (failed)
            logErrorText(failureCode, failure);
        endRun(true);
        return;
    }
    if (failed) {
        failRun(failureCode, failure.empty() ? std::string("Data-driven acquisition failed") : failure, -1);
        return;
    }
    raiseEvent(1, 0, false);
    endRun(mRun.stopRequested());
}

} // namespace HwKyz
