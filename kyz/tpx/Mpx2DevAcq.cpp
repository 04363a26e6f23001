// Mpx2Dev acquisition: start and stop, the worker with its three readouts
// (normal frames, bursts into the host's multi-frame, sparse frames into
// TpxPixels) and the frame finder of the sparse stream.
#include "tpx/Mpx2Dev.h"
#include "RunStorage.h"

#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

static_assert(std::is_trivially_destructible<TpxPixelFrameInfo>::value &&
                  alignof(TpxPixelFrameInfo) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
              "frame records are built in plain byte storage and never destroyed");

namespace HwKyz {

namespace {

bool isStart(const u8* p) { return p[0] == 0x55 && p[1] == 0x01 && p[7] == 0xAA; }
bool isEnd(const u8* p) { return p[0] == 0x55 && p[1] == 0xBB && p[7] == 0xAA; }

// First position q in [from, limit) where test(data + q) holds; limit when none.
template <typename Test>
size_t findMarker(const u8* data, size_t from, size_t limit, Test test)
{
    size_t q = from;
    while (q < limit) {
        const void* hit = std::memchr(data + q, 0x55, limit - q);
        if (!hit)
            return limit;
        q = static_cast<size_t>(static_cast<const u8*>(hit) - data);
        if (test(data + q))
            return q;
        q++;
    }
    return limit;
}

u64 mpx2DevAcqShutterTicks(double seconds)
{
    double t = seconds * MPX2_ACQ_CLOCK_HZ;
    if (!(t > 0))
        return 0;
    return t >= 281474976710655.0 ? 0xFFFFFFFFFFFFull : static_cast<u64>(t);
}

} // namespace

int findSparseFrames(const u8* data, size_t* length, TpxPixelFrameInfo* records, size_t* count, double acqTime,
                     double now)
{
    size_t n = length ? *length : 0;
    size_t capacity = count ? *count : 0;
    if (length)
        *length = 0;
    if (count)
        *count = 0;
    if (!data || !length || !count || !records || capacity == 0)
        return 0;
    size_t pos = 0;
    while (pos + 8 < n) {
        size_t start = pos;
        const u8* p = data + pos;
        if (!(isStart(p) && p[2] == 0x02)) {
            start = findMarker(data, pos, n - 7, isStart);
            if (start >= n - 7)
                return 0;
        }
        // the end marker follows the start marker (never inside it)
        size_t end = findMarker(data, start + 8, n - 7, isEnd);
        if (end >= n - 7 || start + 8 > n - 7)
            return 0;
        // the records may be raw storage: each one is constructed in place
        new (records + *count) TpxPixelFrameInfo(start + 8, end, acqTime, now - acqTime);
        (*count)++;
        pos = end + 8;
        *length = pos;
        if (*count >= capacity)
            return 1;
    }
    return 0;
}

int Mpx2Dev::findFrames(u8* data, size_t* length, TpxPixelFrameInfo* records, size_t* count)
{
    int rc = findSparseFrames(data, length, records, count, mLastAcqTime, getPrecTime());
    if (rc == 1)
        logError(1, "Buffer for indexes too small !");
    return rc;
}

template <typename T>
T Mpx2Dev::paramValue(const char* name, T fallback) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (!params || !params->hasParam(name))
        return fallback;
    rv::IParam* p = params->get(name);
    if (!p)
        return fallback;
    switch (p->type()) {
    case DT_BYTE: return static_cast<T>(p->getByte());
    case DT_BOOL: return static_cast<T>(p->getBOOL());
    case DT_I32: return static_cast<T>(p->getI32());
    case DT_U32: return static_cast<T>(p->getU32());
    default: return fallback;
    }
}

void Mpx2Dev::prepareTrigger()
{
    mHwTrgStart = mTrgStart;
    mHwTrgStop = mTrgStop;
    u32 byte = (mHwTrgStart ? 0x01u : 0u) | (mHwTrgStop ? 0x02u : 0u);
    const rv::IParamMgr* params = mParams;
    if (params && params->count() > 0) {
        byte |= (u32(paramValue<u8>("TriggerStg", 0)) << 2) & 0xFF;
        byte |= paramValue<bool>("TriggerWaitForReady", false) ? 0x10u : 0u;
        byte |= paramValue<bool>("TriggerMaster", false) ? 0x20u : 0u;
        byte |= paramValue<u8>("TriggerOutLevel", 0) ? 0x40u : 0u;
        byte |= paramValue<bool>("TriggerSeries", true) ? 0x80u : 0u;
    } else {
        byte |= 0x80u;
    }
    mTrgWord = (byte & 0xFF) << 8;
}

void Mpx2Dev::takeAcqClocks()
{
    const i32 delay = paramValue<i32>("PreShutterDelayClockCount", 100);
    const i32 clocks = paramValue<i32>("PreShutterClockCount", 100);
    const i32 divider = paramValue<i32>("PreShutterClockDivider", 5);
    mPreShutterWait = static_cast<u32>(delay);
    mPreShutterClocks = static_cast<u32>(clocks) << 16 | (static_cast<u32>(divider) & 0xFFFF);
}

void Mpx2Dev::setAcqClocks()
{
    if (!mCmdMgr)
        return;
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_PSWAIT, mPreShutterWait);
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_PRECLK, mPreShutterClocks);
    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_POSTCLK, 0x100005);
}

int Mpx2Dev::startAcquisition(u32 count, double seconds)
{
    // the shutter counter holds 48 bits of ticks: a longer time, or one that
    // is no time at all, would open a shutter of another length
    if (int refused = refuseStart(seconds))
        return refused;
    functionLine("Start Acquisition");
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (readoutFor(count, seconds) == Readout::Burst) {
        // a burst stores every frame: a series the memory cannot hold is
        // refused before anything starts
        const u64 bytes = (burstFrames(count, paramValue<i32>("BurstFrameCount", 0)) + 1) * MPX2_RECORD_BYTES;
        const std::string fault = burstStorageFault(count, bytes);
        if (!fault.empty())
            return logError(1, "%s", fault.c_str());
    }
    // the run is the worker's until its end event: one start at a time
    if (mWorker.exchange(true))
        return refuseBusy("start an acquisition");
    {
        ThreadLock lock(&mDevLock);
        mLastAcqTime = seconds;
        mFrameCount = count;
        mAcqTime = seconds;
        // the series keeps the settings it starts with: those made meanwhile are the next one's
        latchRunMode();
        mRunReadout = readoutFor(count, seconds);
        prepareTrigger();
        takeAcqClocks();
    }
    // claimed here, not in the thread: from now on a matrix read or a bias
    // sense takes the run's values and never reads the board under the series
    if (!mRun.claim()) {
        mWorker = false;
        return refuseBusy("start an acquisition");
    }
    if (!startAcqThread()) { // the failed start gave the claim back
        mWorker = false;
        return logError(1, "%s", mRun.startFailure());
    }
    return 0;
}

int Mpx2Dev::stopAcquisition()
{
    // the flag alone: a stop never waits for the worker's current step
    mRun.requestStop();
    return 0;
}

void Mpx2Dev::raiseMulti(unsigned event, long arg, bool async)
{
    // the end events pass once, after a close too; nothing else does. A
    // stopped series whose stop the board did not take ends with that
    // failure (the run's end tells).
    if (event == 2 || event == 6)
        endRun(event == 6);
    else if (!mRun.closed())
        mMultiDispatcher.setEvent(event, arg, async);
}

void Mpx2Dev::failMulti(int code, const std::string& text, long arg, bool stopped, const std::function<void()>& tidy)
{
    // the frames taken before the failure reach the host before it
    if (mMultiDispatcher.isThreadRunning())
        mMultiDispatcher.stopThreadAndWait(false);
    failRun(code, text, arg, stopped, [&] {
        if (tidy)
            tidy();
        mWorker = false; // the host may start the next series from the final event
    });
}

void Mpx2Dev::multiEvent(u32 event, long arg, void* device)
{
    auto* self = static_cast<Mpx2Dev*>(device);
    rv::HwEventFunc func = self->mEventFunc;
    if (func)
        func(event, arg, self->mEventUser);
}

rv::IData* Mpx2Dev::lastData()
{
    // every object handed out carries a reference of its own, which the
    // host's destroy releases; the device keeps its own reference
    {
        ThreadLock lock(&mDevLock);
        if (mSparseRunning && mPixels) {
            mPixels->incRefCount();
            return mPixels;
        }
        if (mBurstRunning && mMulti) {
            mMulti->incRefCount();
            return mMulti;
        }
    }
    return AMpx2Dev::lastData();
}

void Mpx2Dev::prepareSeries()
{
    {
        ThreadLock lock(&mDevLock);
        setAcqClocks();
    }
    functionLine("Erase Matrix");
    // a read empties the counters; its values go nowhere
    std::string failure;
    if (readCounters(nullptr, 0, false, &failure) != 0)
        logError(1, "%s", failure.c_str());
}

void Mpx2Dev::acqFunc()
{
    setCurrentThreadName("kyzacq");
    mSparseRunning = false;
    mBurstRunning = false;
    // a stop made during the start's preparation reaches the series
    prepareSeries();

    {
        ThreadLock lock(&mDevLock);
        if (!mSparseMode && mPixels && mPixels->refCount() == 1) {
            mPixels->destroy();
            mPixels = nullptr;
        }
        if (!mSparseMode) {
            mStream.clear();
            mRecordStore.clear();
        }
        if (mAcqTime > 0.01 && mMulti && mMulti->refCount() == 1) {
            mMulti->destroy();
            mMulti = nullptr;
        }
    }

    switch (mRunReadout) {
    case Readout::Sparse: sparseReadout(); break;
    case Readout::Burst: burstReadout(); break;
    default: normalReadout(); break;
    }
}

Mpx2Dev::Readout Mpx2Dev::readoutFor(u32 count, double seconds) const
{
    const int fastAcq = paramValue<int>("FastAcq", 0);
    if (mSwTrigger || count == 0)
        return Readout::Normal; // no frames: only the end
    if (mSparseMode && seconds < 0.01)
        return Readout::Sparse;
    if (fastAcq == 1 || (fastAcq == 0 && seconds < 0.01 && count >= 2))
        return Readout::Burst;
    return Readout::Normal;
}

bool Mpx2Dev::pollState(unsigned wantAbove, bool exact12, std::string* failure)
{
    for (;;) {
        long long state;
        {
            ThreadLock lock(&mDevLock);
            if (!mCmdMgr) {
                *failure = "no board";
                return false;
            }
            if (mRun.stopRequested()) {
                mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STOP, 0);
                return false;
            }
            state = mCmdMgr->readRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STATE);
            // a board that no longer answers ends the series: it would
            // never reach the state waited for
            if (state < 0) {
                *failure = mCmdMgr->lastError();
                return false;
            }
        }
        if (state & (1ll << 30)) {
            logError(1, "Trigger time out.");
            mRun.requestStop(); // the series ends as stopped
            return false;
        }
        unsigned low = static_cast<unsigned>(state & 0xFF);
        if (exact12 ? low == 12 : low > wantAbove)
            return true;
        sleepThread(0.01);
    }
}

void Mpx2Dev::setupSeries(u32 parStg, u32 frames, u64 ticks)
{
    Mpx2CmdMgr* cm = mCmdMgr;
    cm->writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, parStg);
    cm->writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_COUNTER, MPX2_PAR_COUNTER_VALUE);
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STG, mTrgWord | 1);
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_ACQCNT, frames);
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_CNTLO, static_cast<u32>(ticks));
    cm->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_CNTHI, static_cast<u32>(ticks >> 32) & 0xFFFF);
}

// ---- Normal readout ------------------------------------------------------------------------

void Mpx2Dev::normalReadout()
{
    u64 ticks = mpx2DevAcqShutterTicks(mAcqTime);
    {
        ThreadLock lock(&mDevLock);
        if (mCmdMgr) {
            mCmdMgr->switchDataPerif(MPX2_PERIF_TPXPAR, true);
            setupSeries(3, 1, ticks);
            mCmdMgr->setTpxModeMeasurement();
            mCmdMgr->setTpxParallelMode(true);
        }
        mFrameBuffer.reinit(MPX2_RECORD_BYTES);
    }
    bool hwTrigger = mHwTrgStart || mHwTrgStop;
    std::string failure; // what the board did not do, with its cause
    long failedFrame = 0;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        setBusy(true);
        functionLine("Perform Acquisition");
        if (mRunSwTrigger && waitForSoftwareTrigger(mRun.stopFlag()) != 0)
            break;
        {
            ThreadLock lock(&mDevLock);
            if (!mCmdMgr)
                break;
            mCmdMgr->setOutputDataSize(MPX2_RECORD_BYTES);
            if (mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0) < 0) {
                failure = "Cannot start the shutter (" + mCmdMgr->lastError() + ")";
            } else {
                mCmdMgr->readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_SIZE);
                mCmdMgr->readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_INFIFO);
            }
        }
        // A stop seen while polling writes STOP once; the board then sends
        // the frame in progress, or nothing. A stop that came before the
        // poll is seen by it too: the shutter is open by now.
        bool stopped = false;
        bool empty = false;
        std::string pollFailure;
        auto poll = [&](unsigned wantAbove, bool exact12) {
            if (!pollState(wantAbove, exact12, &pollFailure) && mRun.stopRequested()) {
                stopped = true;
                ThreadLock lock(&mDevLock);
                empty = !mCmdMgr || mCmdMgr->inOutputFifo() == 0;
            }
        };
        if (failure.empty() && hwTrigger)
            poll(4, false);
        if (empty)
            break;
        if (failure.empty() && pollFailure.empty() && !stopped && (mAcqTime > 0.1 || mHwTrgStop))
            poll(0, true);
        if (empty)
            break;
        if (!pollFailure.empty())
            failure = "Reading the acquisition state failed (" + pollFailure + ")";
        int rc = 0;
        if (failure.empty()) {
            ThreadLock lock(&mDevLock);
            rc = mCmdMgr ? mCmdMgr->receiveData(mFrameBuffer.data(), MPX2_RECORD_BYTES, FPDev::BLOCK_SIZE) : -1;
            if (rc != 0)
                failure = str::format("Reading matrix failed %d (%s)", rc,
                                      mCmdMgr ? mCmdMgr->lastError().c_str() : "no board");
        }
        if (!failure.empty()) {
            // nothing but event 4 and the end event follow the failure
            failedFrame = static_cast<long>(i);
            break;
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i));
    }
    setBusy(false);
    {
        ThreadLock lock(&mDevLock);
        if (mCmdMgr) {
            mCmdMgr->setTpxModeReadMatrix();
            mCmdMgr->setTpxParallelMode(false);
        }
    }
    mDispatcher.stopThread();
    mWorker = false; // the host may start the next series from the final event
    if (!failure.empty())
        failRun(1, failure, failedFrame);
    else
        endRun(mRun.stopRequested());
}

// ---- Burst readout -----------------------------------------------------------------------

int Mpx2Dev::sizeBurstStorage(rv::IHostMultiFrame* multi, u64 bytes)
{
    auto fits = [multi, bytes] { return multi->rawData() && multi->capacity() >= bytes; };
    // The host fills the storage it sizes, which takes its time: its call
    // runs on a helper thread, so that a stop is answered at once. Only the
    // worker touches the object until the helper is joined.
    auto allocate = [this, multi, bytes, fits] {
        bool ok = false;
        try {
            ok = multi->allocate(256, 256, 2, bytes, 16) == 0 && fits();
        } catch (const std::exception&) {
            ok = false;
        }
        mStorageOk = ok;
        mStorageDone = true;
    };
    mStorageDone = false;
    mStorageOk = false;
    try {
        mStorageThread = std::thread(allocate);
    } catch (const std::exception&) {
        allocate(); // no thread to spare: sized here, the stop waits for it
    }
    while (!mStorageDone) {
        if (mRun.stopRequested())
            return -1;
        sleepThread(0.002);
    }
    joinStorageHelper();
    return mStorageOk ? 1 : 0;
}

int Mpx2Dev::prepareBurstStorage(u64 needed)
{
    rv::IHostMultiFrame* multi = nullptr;
    bool fresh = false;
    {
        ThreadLock lock(&mDevLock);
        if (!mMulti) {
            rv::IDataMgr* mgr = mHost ? mHost->dataMgr() : nullptr;
            mMulti = mgr ? mgr->createMultiFrame(mHostDev) : nullptr;
            fresh = true;
        }
        multi = mMulti;
    }
    if (!multi)
        return 0;
    if (!fresh && multi->capacity() >= needed)
        return multi->rawData() ? 1 : 0;
    return sizeBurstStorage(multi, needed);
}

int Mpx2Dev::growBurstStorage(u64 stored, u64 needed)
{
    rv::IDataMgr* mgr = mHost ? mHost->dataMgr() : nullptr;
    rv::IHostMultiFrame* grown = mgr ? mgr->createMultiFrame(mHostDev) : nullptr;
    if (!grown)
        return 0;
    const int rc = sizeBurstStorage(grown, needed);
    if (rc < 0) {
        mStorageLeft = grown; // the host may still be sizing it
        return rc;
    }
    if (rc == 0) {
        grown->destroy();
        return 0;
    }
    // The frames stored so far move to the larger object, which replaces the
    // old one for lastData; an old object the host still holds keeps the
    // frames it had.
    const u64 bytes = 8 + stored * MPX2_RECORD_BYTES;
    std::memcpy(grown->rawData(), mMulti->rawData(), static_cast<size_t>(bytes));
    grown->setFrameCount(stored);
    rv::IHostMultiFrame* old = nullptr;
    {
        ThreadLock lock(&mDevLock);
        old = mMulti;
        mMulti = grown;
    }
    old->destroy();
    return 1;
}

u64 Mpx2Dev::burstFrames(u32 count, i32 batch)
{
    // a whole number of batches, one more when the count is one already;
    // no batch size gives no frames
    return batch > 0 ? u64(count) + u64(batch) - u64(count) % u64(batch) : 0;
}

u64 Mpx2Dev::burstFirstFrames(u64 frames, i32 batch)
{
    if (batch <= 0)
        return 0;
    const u64 perBatch = u64(batch) * MPX2_RECORD_BYTES;
    const u64 batches = std::max<u64>(1, BURST_FIRST_BYTES / perBatch);
    return std::min(frames, batches * u64(batch));
}

void Mpx2Dev::joinStorageHelper()
{
    if (mStorageThread.joinable())
        mStorageThread.join();
}

void Mpx2Dev::burstReadout()
{
    functionLine("Perform Burst Acquisition");
    mBurstRunning = true;
    i32 n = paramValue<i32>("BurstFrameCount", 0);
    u64 ticks = mpx2DevAcqShutterTicks(mAcqTime);
    bool hwTrigger = mHwTrgStart || mHwTrgStop;
    u64 frameCount = burstFrames(mFrameCount, n);

    {
        ThreadLock lock(&mDevLock);
        if (mCmdMgr) {
            mCmdMgr->setTpxParallelMode(true);
            mCmdMgr->switchDataPerif(MPX2_PERIF_TPXPAR, true);
            mCmdMgr->writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, 3);
            mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STG, mTrgWord | 1);
            setupSeries(3, static_cast<u32>(std::max(n, 0)), ticks);
        }
    }

    // The storage grows as the frames come: the first batches are stored
    // before the series starts, the rest once they are due (an object kept
    // from an earlier burst may hold the whole series already).
    u64 capacityFrames = burstFirstFrames(frameCount, n);
    int prepared = 0;
    if (n > 0)
        prepared = prepareBurstStorage((capacityFrames + 1) * MPX2_RECORD_BYTES);
    if (prepared > 0)
        capacityFrames = std::min(frameCount, mMulti->capacity() / MPX2_RECORD_BYTES - 1);
    if (prepared < 0) {
        // stopped while the host sized its storage: nothing was started and
        // the object is not handed out; the host's own call is left to
        // finish before the next series may start
        mBurstRunning = false;
        {
            ThreadLock lock(&mDevLock);
            if (mCmdMgr)
                mCmdMgr->setTpxParallelMode(false);
        }
        raiseMulti(6, 0, false);
        joinStorageHelper();
        mWorker = false;
        return;
    }
    const bool allocated = prepared > 0;
    // a failure of the series: reported once the frames before it are out
    std::string failure;
    int failCode = 1;
    long failedAt = 0;
    bool recover = false; // the board timed out: it is opened anew
    if (n <= 0) {
        // no batch size: no frame could ever be taken
        failure = str::format("Invalid burst frame count (BurstFrameCount=%d).", static_cast<int>(n));
        failCode = rv::ERR_INVALID_ARG;
        mBurstRunning = false; // nothing of this series to hand out
    } else if (!allocated) {
        {
            // an object without storage is not kept for the next burst
            ThreadLock lock(&mDevLock);
            if (mMulti && mMulti->refCount() <= 1) {
                mMulti->destroy();
                mMulti = nullptr;
            }
        }
        failure = str::format("Cannot allocate memory for data buffer (frameCount=%d).", static_cast<int>(frameCount));
    } else {
        mMulti->clear();
        if (frameCount > 1)
            mMultiDispatcher.startThread();
        setBusy(true);
        const size_t batch = size_t(n) * MPX2_RECORD_BYTES;
        const size_t readLen = (batch + FPDev::BLOCK_SIZE - 1) / FPDev::BLOCK_SIZE * FPDev::BLOCK_SIZE;
        u64 i = 0;
        while (i < frameCount && !mRun.stopRequested()) {
            if (i + u64(n) > capacityFrames) {
                const u64 want = std::min(frameCount, std::max(2 * capacityFrames, i + u64(n)));
                const int grown = growBurstStorage(i, (want + 1) * MPX2_RECORD_BYTES);
                if (grown < 0)
                    break; // stopped
                if (grown == 0) {
                    failure = str::format("Cannot allocate memory for data buffer (frameCount=%d).",
                                          static_cast<int>(frameCount));
                    failedAt = static_cast<long>(i);
                    break;
                }
                capacityFrames = want;
            }
            {
                ThreadLock lock(&mDevLock);
                if (!mCmdMgr)
                    break;
                mCmdMgr->setOutputDataSize(batch);
                if (hwTrigger)
                    mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STG, mTrgWord | 1);
                mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0);
            }
            std::string pollFailure;
            if (hwTrigger && !pollState(4, false, &pollFailure) && pollFailure.empty())
                break;
            if (mRun.stopRequested())
                break;
            int rc = -1;
            if (pollFailure.empty()) {
                ThreadLock lock(&mDevLock);
                u8* at = mMulti->rawData() + 8 + i * MPX2_RECORD_BYTES;
                rc = mCmdMgr ? mCmdMgr->receiveData(at, readLen, FPDev::BLOCK_SIZE) : -1;
            }
            if (rc != 0) {
                failure = "Device time out! Recovering...";
                failedAt = static_cast<long>(i);
                recover = true;
                break;
            }
            mMulti->setFrameCount(i + u64(n));
            for (u64 f = i; f < i + u64(n); f++) {
                if (f == frameCount - 1) {
                    // the last frame is delivered here, after the queued ones
                    while (mMultiDispatcher.isThreadRunning() && mMultiDispatcher.queuedCount() > 0)
                        sleepThread(0.0005);
                    raiseMulti(1, static_cast<long>(f), false);
                } else {
                    raiseMulti(1, static_cast<long>(f), true);
                }
            }
            i += u64(n);
        }
    }
    const bool aborted = mRun.stopRequested();
    // the board's clean-up after the series (after the failure's event 4,
    // a timed-out board opened anew first)
    const auto tidy = [this, aborted, recover] {
        if (recover)
            recoverDevice();
        if (aborted) {
            // a stopped batch goes on exposing on the board without its STOP:
            // its frames would come into the next series
            ThreadLock lock(&mDevLock);
            if (mCmdMgr) {
                mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STOP, 0);
                mCmdMgr->readRemainingData();
            }
        }
        setBusy(false);
        ThreadLock lock(&mDevLock);
        if (mCmdMgr)
            mCmdMgr->setTpxParallelMode(false);
    };
    if (!failure.empty()) {
        failMulti(failCode, failure, failedAt, aborted, tidy);
        return;
    }
    if (frameCount > 1)
        mMultiDispatcher.stopThreadAndWait(false);
    tidy();
    if (!mStorageLeft) {
        mWorker = false; // the host may start the next series from the final event
        raiseMulti(aborted ? 6 : 2, 0, false);
        return;
    }
    // stopped while the host sized a larger object: the run ends at once,
    // the object goes once the host's call has returned, and only then may
    // the next series start
    raiseMulti(6, 0, false);
    joinStorageHelper();
    mStorageLeft->destroy();
    mStorageLeft = nullptr;
    mWorker = false;
}

// ---- Sparse readout --------------------------------------------------------------------------

void Mpx2Dev::sparseReadout()
{
    functionLine("Perform Sparse Acquisition");
    if (mHwTrgStart || mHwTrgStop) {
        // the refused series still ends, so that a host waiting for it goes on
        failMulti(1, "Triggers are not supported in data compression mode.", 0, false, nullptr);
        return;
    }
    mSparseRunning = true;
    u64 ticks = mpx2DevAcqShutterTicks(mAcqTime);
    u64 pixelBytes = u64(paramValue<u32>("PixelBuffSize", 500)) << 20;
    const u32 frameCount = mFrameCount;

    // Every buffer is in place before the board starts streaming. None of
    // them is filled here: their pages come in as the stream arrives, and
    // the stream and record buffers are kept for the next sparse series.
    // The records are built in their byte storage as frames are found.
    bool ready = true;
    Buffer<u8>& stream = mStream;
    const size_t recordCapacity = STREAM_BUFFER_BYTES / 48;
    try {
        ThreadLock lock(&mDevLock);
        if (!mPixels) {
            mPixels = new TpxPixels(0, mHost);
            mPixels->setDevice(mHostDev);
            mPixels->init(static_cast<size_t>(pixelBytes));
        }
        if (mPixels->pixelsSize() != pixelBytes)
            mPixels->init(static_cast<size_t>(pixelBytes));
        mPixels->clear();
        stream.reinit(STREAM_BUFFER_BYTES);
        mRecordStore.reinit(recordCapacity * sizeof(TpxPixelFrameInfo));
    } catch (const std::exception&) {
        ready = false;
    }
    // a failure ends the stream as a stop does (event 6 after its event 4)
    std::string failure;
    bool failed = false;
    if (!ready) {
        failure = "Cannot allocate memory for sparse data.";
        failed = true;
    } else {
        mMultiDispatcher.startThread();
        setBusy(true);
        ThreadLock lock(&mDevLock);
        if (mCmdMgr) {
            mCmdMgr->setTpxParallelMode(true);
            mCmdMgr->switchDataPerif(MPX2_PERIF_TPXPAR, true);
            setupSeries(7, frameCount, ticks);
            mCmdMgr->setOutputDataSize(0xFFFFFFFEu);
            mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_START, 0);
        }
    }

    double deadline = steadyTime() + SPARSE_TIMEOUT;
    size_t carry = 0;
    u32 frameIndex = 0;
    while (ready && frameIndex < frameCount && !failed && !mRun.stopRequested()) {
        size_t found = 0;
        bool leave = false;
        bool full = false;
        bool recordsOut = false;
        {
            ThreadLock lock(&mDevLock);
            Mpx2CmdMgr* cm = mCmdMgr;
            if (steadyTime() > deadline || !cm) {
                failure = "Reading matrix failed, timeout.";
                leave = true;
            } else {
                const size_t freeBytes = stream.size() - carry;
                size_t f = cm->inOutputFifo();
                size_t received = 0;
                bool failed = false;
                if (f <= 5120) {
                    long long state = cm->readRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STATE);
                    if (state >= 0 && (state & 0xFF) == 0 && f > 0) {
                        cm->setOutputDataSize(0);
                        f = std::min(cm->inOutputFifo(), freeBytes);
                        failed = f == 0 || cm->receiveData(stream.data() + carry, f, FPDev::BLOCK_SIZE) != 0;
                        received = failed ? 0 : f;
                    }
                } else {
                    // never more than the buffer takes, whatever the board claims
                    size_t len = std::min((f - 4096) / 1024 * 1024, freeBytes);
                    failed = len == 0 || cm->receiveData(stream.data() + carry, len, FPDev::BLOCK_SIZE) != 0;
                    received = failed ? 0 : len;
                    leave = failed;
                }
                if (failed)
                    failure = "Reading matrix failed.";
                if (received > 0) {
                    size_t total = carry + received;
                    auto* records = reinterpret_cast<TpxPixelFrameInfo*>(mRecordStore.data());
                    recordsOut = findSparseFrames(stream.data(), &total, records, &(found = recordCapacity),
                                                  mLastAcqTime, getPrecTime()) == 1;
                    if (total > 0 && mPixels->addPixels(stream.data(), total, records, found) != 0) {
                        full = true;
                        leave = true;
                    } else {
                        carry = carry + received - total;
                        if (carry > 0 && total > 0)
                            std::memmove(stream.data(), stream.data() + total, carry);
                        deadline = steadyTime() + SPARSE_TIMEOUT;
                    }
                }
            }
        }
        // the host hears of a failure with no device lock held
        if (recordsOut)
            logError(1, "Buffer for indexes too small !");
        failed = failed || !failure.empty() || full;
        if (failed || leave)
            break;
        for (size_t k = 0; k < found && frameIndex < frameCount; k++, frameIndex++) {
            if (frameIndex == frameCount - 1) {
                while (mMultiDispatcher.isThreadRunning() && mMultiDispatcher.queuedCount() > 0)
                    sleepThread(0.0005);
                raiseMulti(1, static_cast<long>(frameIndex), false);
            } else {
                raiseMulti(1, static_cast<long>(frameIndex), true);
            }
        }
    }

    {
        ThreadLock lock(&mDevLock);
        if (mCmdMgr) {
            // a stopped stream goes on on the board without its STOP: its
            // frames would come into the next series
            if (ready && frameIndex < frameCount && mRun.stopRequested()) {
                mCmdMgr->writeRegister(MPX2_PERIF_ACQ, MPX2_ACQ_STOP, 0);
                mCmdMgr->readRemainingData();
            }
            mCmdMgr->setTpxParallelMode(false);
        }
    }
    if (failed) {
        failMulti(1, failure, -1, true, nullptr);
        return;
    }
    mMultiDispatcher.stopThreadAndWait(false);
    setBusy(false);
    const bool stopped = mRun.stopRequested();
    mWorker = false;
    raiseMulti(stopped ? 6 : 2, 0, false);
}

} // namespace HwKyz
