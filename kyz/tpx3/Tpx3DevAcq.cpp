// Tpx3Dev: acquisition. Frame mode opens the shutter for the acquisition
// time, reads the matrix and decodes it into the frame buffer (event 1 per
// frame); data-driven mode streams the board's output FIFO into the blocks
// of the hit container's ring (event 3 per block, through the dispatcher
// thread) until the time is up or a stop comes.
#include "tpx3/Tpx3Dev.h"
#include "tpx3/Tpx3AcqSteps.h"
#include "tpx3/Tpx3Matrix.h"
#include "tpx3/Tpx3Packet.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "codecs/Tpx3Luts.h"

#include "rv/Values.h"

#include <cmath>
#include <cstring>
#include <new>

namespace HwKyz {

namespace {
const u32 ACQ_REG_MODE = 5;   // data-driven acquisition
const u32 TPX3_DEV_ACQ_PIPEOUT_REG_INFIFO = 1;
const int MAX_OVERFLOW_REPEATS = 5;

const char* const TPX3_DEV_ACQ_NOT_READY_TEXT = "Device not connected or no chip";
const char* const SHUTTER_FAILURE_TEXT = "Communication timeout.";
} // namespace

// ---- Settings of an acquisition ------------------------------------------------------

u32 Tpx3Dev::getTrgSettings() const { return tpx3TriggerSettings(mParams); }

int Tpx3Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    ThreadLock lk(&mDevLock);
    mAcqMode = mode;
    mTrgSettings = (mode & rv::ACQMODE_TRIGGER_START) ? getTrgSettings() : 0;
    return 0;
}

double Tpx3Dev::lastAcqTime() const
{
    double t = mLastAcqTime.load();
    if (t != 0.0)
        return t;
    return steadyTime() - mAcqStartTime.load();
}

int Tpx3Dev::doSoftwareTrigger(u32)
{
    mSwTrigger.set();
    return 0;
}

// ---- Start and stop ------------------------------------------------------------------

int Tpx3Dev::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    logFunction("Start Acquisition");
    if (!mConnected || mNotReady || !mCmdMgr)
        return log(-1, ERR, "%s", TPX3_DEV_ACQ_NOT_READY_TEXT);
    mRun.join(); // the last run's thread (left by a restart from its own callback)

    if (mDataDriven) {
        // Sizes of nothing would leave a ring that cannot hold the stream.
        rv::IParam* block = param("DDBlockSize");
        rv::IParam* buff = param("DDBuffSize");
        if ((block && block->getU32() == 0) || (buff && buff->getU32() == 0))
            return log(rv::ERR_INVALID_ARG, ERR, "Invalid data driven buffer sizes (DDBlockSize %u MiB, DDBuffSize %u MiB)",
                       block ? block->getU32() : 0u, buff ? buff->getU32() : 0u);
    }

    // Events are raised without the device lock: a host callback may call
    // back into the device from another thread.
    setDeviceStatus(0, "");

    // one start at a time: a second one beside it is refused
    if (!mRun.claim())
        return refuseBusy("start an acquisition");
    // The run starts under the device lock, which a stop takes: a stop from
    // another thread during the start reaches the new run.
    ThreadLock lk(&mDevLock);
    mFrameCount = count;
    mReqAcqTime = time;
    // the run keeps the trigger settings it starts with: a mode set meanwhile is the next start's
    mRunTrgSettings = mTrgSettings;
    mStartPlan = tpx3PlanStart(mParams, mPolarity, mRunTrgSettings);
    mRunSwTrigger = (mAcqMode & rv::ACQMODE_SOFTWARE_TRIGGER) != 0;
    mStreamRun = mDataDriven.load();
    // Elapsed time counts from here until the shutter sets its own start.
    mAcqStartTime = steadyTime();
    if (mDataDriven)
        mLastAcqTime = 0.0;

    const bool started = mDataDriven ? mRun.start([this] { dataDrivenAcqFunc(); }) : mRun.start([this] { acqFunc(); });
    if (!started) // the failed start gave the claim back
        return log(-1, ERR, "%s", mRun.startFailure());
    return 0;
}

int Tpx3Dev::stopAcquisition()
{
    ThreadLock lk(&mDevLock);
    mRun.requestStop();
    if (!mDataDriven && mCmdMgr && mTransport)
        mCmdMgr->writeRegister(TPX3_PERIF_ACQ, TPX3_ACQ_STOP, 0, false);
    return 0;
}

void Tpx3Dev::waitForSwTrigger()
{
    raiseEvent(9, 0, false);
    while (!mRun.stopRequested()) {
        if (mSwTrigger.wait(100))
            break;
    }
}

// ---- Shutter -------------------------------------------------------------------------

// Reads the shutter's start and end time stamps: the low 16 bits of the
// start for the ToA of frame read-outs, the difference as the last
// acquisition time. Non-zero when the chip does not answer.
int Tpx3Dev::readShutterTimes()
{
    Tpx3CmdMgr* cm = mCmdMgr;
    u32 startLow = 0;
    if (cm->getShutterStartLowRawTime(&startLow) != 0)
        return -1;
    mShutterStartLow = startLow;
    double start = 0.0, end = 0.0;
    cm->getShutterEndTime(&end);
    cm->getShutterStartTime(&start);
    mLastAcqTime = end - start;
    return 0;
}

int Tpx3Dev::openShutterForTime(double time, bool wait, u32 trigger, bool ofRun)
{
    logFunction("Open Shutter For Time");
    Tpx3CmdMgr* cm = mCmdMgr;
    if (!cm)
        return log(-1, ERR, "Device not connected");

    mShutterStartLow = 0;
    mAcqStartTime = steadyTime();
    mLastAcqTime = time;
    Tpx3ShutterHooks hooks;
    hooks.lock = &mDevLock;
    hooks.timerClock = quorDevModel(mModel).timerClock;
    if (ofRun) {
        hooks.stop = mRun.stopFlag();
        if (!mStreamRun) // a frame series' stop sends STOP under the device lock
            hooks.noStartAfter = mRun.stopFlag();
        if (mRunSwTrigger)
            hooks.waitSwTrigger = [this] { waitForSwTrigger(); };
    }
    hooks.opening = [this] { mAcqStartTime = steadyTime(); };
    hooks.readShutterTimes = [this] { return readShutterTimes(); };
    hooks.afterTestPulses = [cm] {
        Tpx3Packet discard;
        cm->receiveTpx3Packet(&discard);
        cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 1, true);
        cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CLRFIFO, 0, true);
    };
    hooks.restoreConfig = [cm] { cm->setGenCfg(cm->genCfg()); };
    const int rc = tpx3OpenShutterForTime(cm, hooks, time, wait, trigger);
    if (rc > 0)
        return rc; // stopped before the shutter opened
    if (rc != 0)
        return -1; // reported by the caller, with no device lock held
    return 0;
}

// ---- Matrix read-out -------------------------------------------------------------------

int Tpx3Dev::readoutInto(Buffer<u8>& raw, size_t* received)
{
    u8 cmd[32] = {0};
    cmd[17] = 0x40;
    raw.reinit(RAW_BUFFER_BYTES);
    *received = RAW_BUFFER_BYTES;
    mCmdMgr->clearFailure();
    int rc = mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd, sizeof(cmd), raw.data(), received, 2.0);
    if (*received > raw.size())
        *received = raw.size();
    return rc;
}

std::string Tpx3Dev::readoutFailure(int rc) const
{
    if (!mCmdMgr)
        return "Device not connected";
    std::string text = mCmdMgr->lastFailure();
    return text.empty() ? str::format("error %d", rc) : text;
}

int Tpx3Dev::readMatrixFromDevice()
{
    ThreadLock lk(&mDevLock);
    logFunction("Read Matrix");
    if (!mCmdMgr)
        return log(-1, ERR, "Device not connected");
    size_t received = 0;
    int rc = readoutInto(mRawBuffer, &received);
    mFrameBuffer.zero();
    if (rc != 0)
        return rc;
    convDataToFrame(mRawBuffer.data(), received, mFrameBuffer.data());
    return 0;
}

int Tpx3Dev::readMatrix(u64* data, size_t count)
{
    ThreadLock lk(&mDevLock);
    if (!mConnected || mNotReady || !mCmdMgr)
        return log(-1, ERR, "%s", TPX3_DEV_ACQ_NOT_READY_TEXT);
    logFunction("Read Matrix");
    // no array is a read-out into nowhere, asked for with a count of 0
    if (!data && count != 0)
        return log(rv::ERR_INVALID_ARG, ERR, "readMatrix: no matrix buffer given");
    if (data && count < MATRIX_PIXELS)
        return log(rv::ERR_BUFFER, ERR, "Matrix buffer too small (%lu values, %lu needed)",
                   static_cast<unsigned long>(count), static_cast<unsigned long>(MATRIX_PIXELS));
    if (mRun.acquiring()) {
        if (data)
            std::memcpy(data, mFrameBuffer.data(), MATRIX_PIXELS * sizeof(u64));
        return 0;
    }
    size_t received = 0;
    int rc = readoutInto(mRawBuffer, &received);
    if (rc < 0)
        log(rc, ERR, "Failed reading data (%s)", readoutFailure(rc).c_str());
    if (data) {
        std::memset(data, 0, MATRIX_PIXELS * sizeof(u64));
        convDataToFrame(mRawBuffer.data(), received, data);
    }
    return rc;
}

void Tpx3Dev::convDataToFrame(const u8* data, size_t size, u64* values) const
{
    Tpx3GenCfg gen;
    Tpx3PllCfg pll;
    if (mCmdMgr) {
        gen = mCmdMgr->genCfg();
        pll = mCmdMgr->pllCfg();
    }
    tpx3DecodeFrame(data, size, gen, pll, mShutterStartLow.load(), [values](const u8*, unsigned x, unsigned y, u64 v) {
        const size_t index = x + 256u * y;
        if (index < MATRIX_PIXELS)
            values[index] = v;
    });
}

rv::IData* Tpx3Dev::lastData()
{
    if (mDataDriven)
        return mPixels;
    if (!mHost || !mHost->dataMgr())
        return nullptr;
    rv::IMpxFrame* frame = mHost->dataMgr()->createMpxFrame(mChipCount * 256, 256, 7);
    if (!frame)
        return nullptr;
    rv::RefDataBuff<u64> buffer;
    frame->pixelBuffer(&buffer, 0);
    if (!buffer.data() || static_cast<rv::IHwDevTpx3*>(this)->readMatrix(buffer.data(), buffer.size()) != 0) {
        frame->destroy();
        return nullptr;
    }
    return frame;
}

// ---- Frame thread ----------------------------------------------------------------------

void Tpx3Dev::prepareRun()
{
    bool dummyFailed = false;
    {
        ThreadLock lk(&mDevLock);
        tpx3PrepareStart(mCmdMgr, mStartPlan, [this, &dummyFailed] {
            logFunction("Dummy Acquisition");
            // Not the measurement's: no software trigger, and not cut short by
            // a stop (the run's series after it is)
            dummyFailed = openShutterForTime(0.0001, true, 0, false) < 0;
            readMatrix(nullptr, 0); // only the stored frame while acquiring: nothing read
        });
    }
    if (dummyFailed)
        log(-1, ERR, "%s", SHUTTER_FAILURE_TEXT);
}

void Tpx3Dev::acqFunc()
{
    prepareRun();
    u32 repeats = 0;
    u32 i = 0;
    while (i < mFrameCount) {
        if (mRun.stopRequested())
            break;
        const int shutter = openShutterForTime(mReqAcqTime, true, mRunTrgSettings);
        if (shutter > 0)
            break; // stopped before the shutter opened
        if (shutter != 0) {
            failRun(-1, SHUTTER_FAILURE_TEXT, -1);
            return;
        }
        int rc = readMatrixFromDevice();
        if (rc == TPX3_ERR_OVERFLOW && repeats < MAX_OVERFLOW_REPEATS) {
            log(0, ERR, "Data overflow, repeating acquisition");
            repeats++;
            continue;
        }
        if (rc < 0) {
            // a frame that never arrived ends the series as a failure; an
            // overflow that outlasts its repeats ends it as it is
            if (rc == TPX3_ERR_OVERFLOW) {
                log(rc, ERR,
                    "Failed acquiring frame - Data overflow. Repeating acq also failed. Check if debugging log not "
                    "turned on.");
                break;
            }
            const std::string failure = "Failed reading data (" + readoutFailure(rc) + ")";
            {
                ThreadLock lock(&mDevLock);
                tpx3ClearOutputFifo(mCmdMgr);
            }
            failRun(rc, failure, rc); // no lock held: the host may take the frame
            return;
        }
        raiseEvent(1, static_cast<long>(i), false);
        repeats = 0;
        i++;
    }
    endRun(false);
}

// ---- Data-driven thread ------------------------------------------------------------------

void Tpx3Dev::dataDrivenAcqFunc()
{
    auto u32Param = [this](const char* name, u32 def) {
        rv::IParam* p = param(name);
        return p ? p->getU32() : def;
    };
    prepareRun();
    Tpx3CmdMgr* cm = mCmdMgr;
    // the run's stop ends the board's transfers once one has timed out
    FPStopScope stopScope(cm ? cm->transport() : nullptr, mRun.stopFlag());
    const u64 blockMiB = u32Param("DDBlockSize", 50);
    const u64 buffMiB = u32Param("DDBuffSize", 600);
    const u32 divider = u32Param("DDBlockDivider", 1);
    rv::IParam* speedParam = param("DDDummyDataSpeed");
    const u32 dummySpeed = speedParam ? speedParam->getU16() : 24831;
    rv::IParam* processParam = param("ProcessData");
    const bool process = processParam ? processParam->getBOOL() : true;
    rv::IParam* tsParam = param("TrgTimestamp");
    const bool trgTimestamp = (mModel == QUOR_CAMERA || mModel == QUOR_DAQ_NEW) && tsParam && tsParam->getBOOL();

    // Sizes as asked; the container makes whole KiB blocks of them, at least
    // two in the ring, and every read below uses the block size it chose.
    u64 blockSize = divider ? (blockMiB << 20) / divider : 1;
    u64 blockCount = blockSize ? (buffMiB << 20) / blockSize : 0;
    u64 ringSize = blockCount * blockSize;
    const u8 phaseShift = cm->pllCfg().phShiftNum;
    try {
        mPixels->reinit(ringSize, blockSize);
    } catch (const std::bad_alloc&) {
        failRun(-1, str::format("Cannot allocate data buffer (%llu bytes)", static_cast<unsigned long long>(ringSize)),
                -1);
        return;
    }
    mPixels->setMeasParameters(phaseShift, false);
    mPixels->setProcessDataEnabled(process);

    mBlockEvents.reset();
    mDispatcher.startThread();
    // blocks are decoded ahead of the host's block events while it copies out the hits
    mPixels->startDecoding();

    cm->setDatadriven();
    cm->resetOverflow();
    cm->setOutputDataSize(0xFFFFFFFE);
    cm->isCmdFinished(0xAF00);
    cm->writeRegister(TPX3_PERIF_PIPEOUT, TPX3_DEV_ACQ_PIPEOUT_REG_INFIFO, (dummySpeed | 1) & 0xFFFF, false);
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_TOATMR, 0, false);
    cm->writeRegister(TPX3_PERIF_TPX3, TPX3_REG_TRGTS, trgTimestamp ? 1 : 0, false);
    cm->writeRegister(TPX3_PERIF_ACQ, ACQ_REG_MODE, 1, false);

    openShutterForTime(mReqAcqTime, false, mRunTrgSettings);
    mLastAcqTime = 0.0;
    cm->resetOverflow();

    Tpx3StreamHooks hooks;
    hooks.error = [this](int code, const std::string& text) { log(code, ERR, "%s", text.c_str()); };
    hooks.debug = [this](const std::string& text) { log(0, DBG, "%s", text.c_str()); };
    hooks.message = [this](const std::string& text) { log(0, MSG, "%s", text.c_str()); };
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
        blocks = tpx3StreamBlocks(cm, mPixels, steadyTime() + mReqAcqTime, *mRun.stopFlag(), TPX3_REG_STATUS, 1, hooks,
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
        endRun(true);
        return;
    }
    if (failed) {
        failRun(-1, std::string(), -1); // the stream logged its failure
        return;
    }
    raiseEvent(1, 0, false);
    endRun(false);
}

} // namespace HwKyz
