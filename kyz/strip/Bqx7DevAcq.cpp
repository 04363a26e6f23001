// Bqx7Dev: acquisition of frames (one exposure per frame) and TDI images
// (rows paced by an encoder, 256 rows a frame), the double buffer handed to
// the host and the decoding of frames when the host fetches them.
#include "strip/Bqx7Dev.h"

#include "codecs/Mpx2Stream.h"
#include "strip/Bqx7Stream.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>

namespace HwKyz {

namespace {
const unsigned WAIT_SLICE_MS = 300;
const double STATUS_POLL = 0.01;
const int STATUS_EXPOSING = 5;
const int STATUS_STOPPED_WITH_DATA = 12;
// How long the end of an acquisition waits for the host to fetch a frame
// announced asynchronously.
const int FRAME_FETCH_GRACE_MS = 2000;
} // namespace

// ---- Decoders ---------------------------------------------------------------------------------

void Bqx7Dev::separateChannelMatrixStream(u64 channel, const u8* stream, size_t size, u8* out) const
{
    if (stream && out && channel < u64(CHANNELS))
        bqx7SeparateChannel(stream, size / 8, int(channel), out);
}

void Bqx7Dev::convertChanMatrixStreamToMatrix(u64 channel, const u8* stream, size_t size, u16* out, bool convert)
{
    if (!out || channel >= u64(CHANNELS) || size < MATRIX_GROUPS_BYTES)
        return;
    std::lock_guard<std::mutex> lk(mBufLock);
    bqx7DecodeFrame(stream, FRAME_STREAM, 1u << channel, out, convert, mScratch.data());
}

void Bqx7Dev::convertAllChansMatrixStreamToMatrix(const u8* stream, size_t size, u16* out, bool convert)
{
    if (!out || size < FRAME_STREAM)
        return;
    mLastTime = bqx7DecodeFrame(stream, size, u32(activeChannelMask()), out, convert, mScratch.data());
}

void Bqx7Dev::convertTdiMatrixStreamToMatrix(const u8* stream, size_t size, u16* out, bool convert, double* rowTimes)
{
    double sum = bqx7DecodeTdiFrame(stream, size, u32(activeChannelMask()), out, convert, rowTimes, mScratch.data());
    mLastTime = mLastTime.load() + sum;
}

// ---- Host access --------------------------------------------------------------------------------

int Bqx7Dev::readMatrix(u16* data, size_t count, bool convert)
{
    if (!data)
        return refuseNull("readMatrix", "matrix buffer");
    return readMatrixImpl(data, count, convert, nullptr);
}

int Bqx7Dev::eraseMatrix() { return readMatrixImpl(nullptr, 0, false, nullptr); }

int Bqx7Dev::readFullMatrix()
{
    if (mFillBuf.size() < ACQ_BUFFER) {
        mFillBuf.reinit(ACQ_BUFFER);
        mFillBuf.zero();
    }
    switchChannel(-2);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_TPX, Bqx7CmdMgr::TPX_RDCNT, u32(MATRIX_GROUPS_BYTES));
    mCmd->setOutputDataSize(FRAME_STREAM);
    mCmd->setTpxModeReadMatrix();
    mCmd->setTpxEnableIn(true);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_TPX, Bqx7CmdMgr::TPX_READ, 0);
    int64_t rc = mCmd->receiveData(mFillBuf.data(), FRAME_STREAM);
    mCmd->setTpxEnableIn(false);
    if (rc < 0)
        return logError(int(rc), "Cannot read matrix (%s)", mCmd->lastError());
    return 0;
}

int Bqx7Dev::readMatrixImpl(u16* pixels, size_t count, bool convert, double* rowTimes)
{
    if (pixels && count != size_t(mChipCount) * CHIP_PIXELS)
        return logError(-1, "Invalid matrix size.");
    if (!mRun.acquiring()) {
        if (!mConnected || !mCmd)
            return notReady();
        ThreadLock hw(&mDevLock);
        ThreadLock ctl(&mCtrlLock);
        if (!mCmd) // closed meanwhile
            return notReady();
        if (readFullMatrix() != 0)
            return -1;
        std::lock_guard<std::mutex> lk(mBufLock);
        convertAllChansMatrixStreamToMatrix(mFillBuf.data(), FRAME_STREAM, pixels, convert);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(mBufLock);
        if (mRunTdi)
            convertTdiMatrixStreamToMatrix(mHostBuf.data(), TDI_FRAME, pixels, convert, rowTimes);
        else
            convertAllChansMatrixStreamToMatrix(mHostBuf.data(), FRAME_STREAM, pixels, convert);
    }
    mFrameTaken.set();
    return 0;
}

rv::IData* Bqx7Dev::lastData()
{
    double rowTimes[256] = {};
    const size_t pixels = size_t(mChipCount) * CHIP_PIXELS;
    bool tdi = mRun.acquiring() && mRunTdi;
    rv::IData* frame = lastDataFrame<u16>(
        2, [&](u16* buffer, size_t) { return readMatrixImpl(buffer, pixels, true, rowTimes); });
    if (!frame || !tdi)
        return frame;
    double acq[256], start[256];
    {
        std::lock_guard<std::mutex> lk(mBufLock);
        if (mRowQueue.size() >= 256) {
            for (size_t r = 0; r < 256; r++) {
                mRowSum = mRowSum - mRowQueue.front() + rowTimes[r];
                start[r] = mRowStart;
                mRowStart += rowTimes[r];
                mRowQueue.pop_front();
                mRowQueue.push_back(rowTimes[r]);
                acq[r] = mRowSum;
            }
        } else {
            for (size_t r = 0; r < 256; r++) {
                mRowQueue.push_back(rowTimes[r]);
                mRowSum += rowTimes[r];
                start[r] = mRowStart;
                mRowStart += rowTimes[r];
                acq[r] = mRowSum;
            }
        }
    }
    frame->addMetaData("RowAcqTimes", "RowAcqTimes", DT_DOUBLE, acq, sizeof acq);
    frame->addMetaData("RowStartTimes", "RowStartTimes", DT_DOUBLE, start, sizeof start);
    return frame;
}

// ---- Start and stop ------------------------------------------------------------------------------

int Bqx7Dev::setAcqClocks()
{
    {
        ThreadLock lk(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, "\nSet AcqClocks\n");
    }
    rv::IParam* count = param("PreShutterClockCount");
    rv::IParam* divider = param("PreShutterClockDivider");
    rv::IParam* delay = param("PreShutterDelayClockCount");
    u32 c = count ? u32(count->getI32()) : 100u;
    u32 d = divider ? u32(divider->getI32()) : (mParams ? 5u : 3u);
    u32 w = delay ? u32(delay->getI32()) : 100u;
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_PSWAIT, w);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_PRECLK, c << 16 | (d & 0xFFFF));
    return mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_POSTCLK, 0x100005);
}

int Bqx7Dev::startAcquisition(u32 count, double time)
{
    bool tdi;
    u32 trigger;
    {
        ThreadLock ctl(&mCtrlLock);
        tdi = mTdi;
        trigger = mTrigMode;
    }
    // the 48-bit timer holds a frame's time (a row's in TDI)
    if (int refused = refuseStartRows(time, tdi ? 256.0 : 1.0))
        return refused;
    logFunction("Start Acquisition");
    if (!mConnected || !mCmd || mChipCount == 0)
        return notReady();
    double perShutter = tdi ? time / 256.0 : time;
    if (tdi) {
        rv::IParam* p = param("EncoderPulseCount");
        double d = p ? p->getDouble() : 64.695;
        if (!std::isfinite(d) || d <= 0.0)
            return logError(rv::ERR_INVALID_ARG, "Invalid EncoderPulseCount (%g)", d);
        if (u64(count) * 256 > 0xFFFFFFFFull)
            return logError(rv::ERR_INVALID_ARG, "Too many TDI frames (%u)", count);
    }
    // claimed once: of two starts at once the second is refused
    if (!mRun.claim())
        return refuseBusy("start an acquisition");
    // the previous run's thread ends first, with no lock held (from its own
    // callbacks it is handed on to a later join)
    mRun.join();
    // a stop from now on (while the board is prepared below) is this run's
    const uint64_t stops = mRun.stopMark();
    bool started;
    {
        ThreadLock hw(&mDevLock);
        ThreadLock ctl(&mCtrlLock);
        mLastTime = 0.0;
        mFrames = count;
        mShutterTime = perShutter;
        mRunTdi = tdi;
        mRunTrigMode = trigger;
        mAcqError = 0;
        setAcqClocks();
        {
            ThreadLock lk(&mLogLock);
            if (mLog)
                mLog->logNoTime(DBG, "\nErase Matrix");
        }
        eraseMatrix();
        if (mCpu)
            mCpu->setOffline(true);
        started = mRun.start([this] { acqFunc(); }, stops);
        if (!started && mCpu)
            mCpu->setOffline(false);
    }
    if (!started) // the failed start gave the claim back
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

int Bqx7Dev::stopAcquisition()
{
    // a start still preparing its run takes this stop along (its stop mark)
    mRun.requestStop();
    return 0;
}

void Bqx7Dev::acqFunc()
{
    if (mRunTdi)
        tdiAcquisition();
    else
        normalAcquisition();
}

int Bqx7Dev::acqStatus()
{
    int64_t v = mCmd->readRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STATUS);
    return v < 0 ? int(v) : int(v & 0xFF);
}

u32 Bqx7Dev::decoderPulseCount()
{
    if (!mCmd)
        return 0;
    int64_t v = mCmd->readRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_START);
    return v < 0 ? 0u : u32(v);
}

// ---- Double buffer ------------------------------------------------------------------------------

void Bqx7Dev::raise(unsigned event, long arg, bool async) { mRun.raise(event, arg, async); }

void Bqx7Dev::waitForFrameTaken()
{
    // The callback of the frame announced last returns first: until then the
    // host buffer is that frame's (a read beside the run marks it taken, but
    // the callback may not have read it yet), and an event raised now would
    // overtake or replace the one still queued.
    while (!mRun.waitDelivered(WAIT_SLICE_MS))
        if (mRun.stopRequested() || mRun.closed())
            break;
    while (!mFrameTaken.wait(WAIT_SLICE_MS))
        if (mRun.stopRequested())
            break;
}

void Bqx7Dev::swapBuffers()
{
    std::lock_guard<std::mutex> lk(mBufLock);
    mFillBuf.exchangeBuffers(mHostBuf);
}

void Bqx7Dev::waitForTarvoMatrixReadAndExchangeBuffers()
{
    waitForFrameTaken();
    swapBuffers();
    mFrameTaken.reset();
}

std::string Bqx7Dev::readFullAcqMatrix()
{
    int64_t rc = mCmd->receiveData(mFillBuf.data(), FRAME_STREAM);
    if (rc < 0)
        return str::format("Cannot read matrix (%s)", mCmd->lastError());
    return std::string();
}

void Bqx7Dev::finishAcquisition(const std::string& failure)
{
    // A frame announced asynchronously just before a stop is still waiting in
    // the dispatcher: stopping it now would drop the announcement.
    if (mAsyncFramePending) {
        for (int slice = 0; slice * 100 < FRAME_FETCH_GRACE_MS && !mRun.closed(); slice++)
            if (mFrameTaken.wait(100))
                break;
        mAsyncFramePending = false;
    }
    mDispatcher.stopThreadAndWait();
    setBusy(false);
    if (mCpu)
        mCpu->setOffline(false);
    // a failed series still ends: the host waits for 2 or 6 after the error
    if (!failure.empty())
        failRun(-1, failure, -1);
    else
        endRun(mRun.stopRequested());
}

// ---- Normal mode ----------------------------------------------------------------------------------

void Bqx7Dev::normalAcquisition()
{
    {
        ThreadLock hw(&mDevLock);
        switchChannel(-2);
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_TPX, Bqx7CmdMgr::TPX_RDCNT, u32(MATRIX_GROUPS_BYTES));
        mCmd->setTpxModeReadMatrix();
        u64 ticks = u64(mShutterTime * TICKS_PER_S);
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STG, 1);
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_ACQCNT, 1);
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_CNTLO, u32(ticks & 0xFFFFFFFFu));
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_CNTHI, u32((ticks >> 32) & 0xFFFF));
    }
    mDispatcher.startThread();
    mFrameTaken.set();
    std::string failure; // what ended the series early, with its cause
    bool stopSent = false;
    for (u64 i = 0; i < mFrames; i++) {
        if (mRun.stopRequested())
            break;
        setBusy(true);
        ThreadLockManual hw(&mDevLock);
        if (mRun.stopRequested())
            break;
        logFunction("Perform Normal Acquisition");
        // a board that did not take the start exposes nothing: what it would
        // send is no frame of this series
        if (mCmd->setOutputDataSize(FRAME_STREAM) < 0 ||
            mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_START, 0) < 0) {
            failure = str::format("Cannot start the exposure (%s)", mCmd->lastError());
            break;
        }
        bool stopped = false;
        int status;
        while ((status = acqStatus()) == STATUS_EXPOSING) {
            sleepThread(STATUS_POLL);
            if (mRun.stopRequested()) {
                mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STOP, 0);
                stopped = stopSent = true;
                break;
            }
        }
        if (status < 0) {
            failure = str::format("Cannot read the acquisition status (%s)", mCmd->lastError());
            break;
        }
        // after a stop the board has a frame only when it says so; without
        // one nothing is announced
        if (stopped && acqStatus() != STATUS_STOPPED_WITH_DATA)
            break;
        failure = readFullAcqMatrix();
        if (!failure.empty())
            break;
        // the host may call in while it has not fetched the previous frame
        hw.unlock();
        waitForTarvoMatrixReadAndExchangeBuffers();
        setBusy(false);
        mAsyncFramePending = i + 1 != mFrames;
        raise(1, long(i), i + 1 != mFrames);
        setBusy(true);
    }
    // a stop between two exposures still goes to the board: one that takes
    // no more writes fails the run
    if (failure.empty() && !stopSent && mRun.stopRequested()) {
        ThreadLock hw(&mDevLock);
        mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STOP, 0);
    }
    finishAcquisition(failure);
}

// ---- TDI mode --------------------------------------------------------------------------------------

void Bqx7Dev::tdiAcquisition()
{
    setBusy(true);
    ThreadLockManual hw(&mDevLock);
    logFunction("TDI ACQUISITION");
    {
        std::lock_guard<std::mutex> lk(mBufLock);
        mRowSum = 0.0;
        mRowStart = 0.0;
        mRowQueue.clear();
    }
    mDispatcher.startThread();
    switchChannel(-2);
    mCmd->setTpxModeReadMatrix();

    u64 ticks = u64(mShutterTime * TICKS_PER_S);
    rv::IParam* dp = param("EncoderPulseCount");
    rv::IParam* dirp = param("EncoderDirection");
    double d = dp ? dp->getDouble() : 64.695;
    if (!std::isfinite(d) || d <= 0.0)
        d = 64.695;
    bool dir = dirp ? dirp->getBOOL() : true;
    double divider = 65536.0 / d + 0.5;
    u32 deccnt = divider < 4294967296.0 ? u32(u64(divider) & 0xFFFF) : 0xFFFFu;
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STG, 1u | (mRunTrigMode == 2 ? 2u : 0u));
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_CNTLO, u32(ticks & 0xFFFFFFFFu));
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_CNTHI, u32((ticks >> 32) & 0xFFFF));
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_ACQCNT, u32(mFrames * 256));
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_DECCNT, deccnt);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_DIR, dir ? 1 : 0);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_TPX, Bqx7CmdMgr::TPX_RDCNT, TDI_RDCNT);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_TDIRESET, 1);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_TDIRESET, 0);
    mCmd->setOutputDataSize(0xFFFFFFFEu);
    mFrameTaken.set();
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_START, 0);
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_TEST, Bqx7CmdMgr::TEST_CLOCK, 1);

    // what ended the run early, with its cause: logged once, as the run ends
    std::string failure;
    size_t o = 0;
    u64 f = 0;
    bool drain = true; // false when the board refused the stop: it goes on streaming
    while (f < mFrames) {
        if (mRun.stopRequested()) {
            if (mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_STOP, 0) < 0) {
                // a board that refuses the stop goes on streaming: no drain
                failure = str::format("Cannot stop the acquisition (%s)", mCmd->lastError());
                drain = false;
            }
            break;
        }
        int64_t n = mCmd->inOutputFifo();
        if (n == 0)
            continue;
        if (n < 0) {
            failure = str::format("Acquisition failed (%s)", mCmd->lastError());
            break;
        }
        size_t chunk = 0;
        size_t room = ACQ_BUFFER - o;
        size_t avail = n > 4096 ? size_t(n) - 4096 : 0;
        chunk = std::min(avail, room) / Bqx7CmdMgr::BLOCK * Bqx7CmdMgr::BLOCK;
        if (f + 1 == mFrames && size_t(n) == TDI_FRAME - o) {
            mCmd->setOutputDataSize(0);
            chunk = size_t(n);
        }
        if (chunk == 0)
            continue;
        int64_t rc = mCmd->receiveData(mFillBuf.data() + o, chunk);
        if (rc < 0) {
            failure = str::format("Acquisition failed (Cannot read the image data (%s))", mCmd->lastError());
            break;
        }
        o += chunk;
        if (o == TDI_FRAME) {
            // no device lock while the host still has the last frame: its
            // callback and its calls beside the run may need the device
            hw.unlock();
            waitForTarvoMatrixReadAndExchangeBuffers();
            o = 0;
            // the host's decoding adds this frame's row times
            mLastTime = 0.0;
            mAsyncFramePending = f + 1 != mFrames;
            raise(1, long(f), f + 1 != mFrames);
            hw.lock();
            f++;
        }
    }
    if (drain)
        mCmd->readRemainingData();
    if (rv::IParam* p = param("EncoderPulseCounter"))
        p->setU32(decoderPulseCount());
    // a host callback of a pending event may wait for the hardware
    hw.unlock();
    finishAcquisition(failure);
}

} // namespace HwKyz
