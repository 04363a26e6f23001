/*
 * Runs the row's acquisitions, either frame by frame or as a TDI stream in which blocks of n rows
 * add up to a frame of 256. startAcquisition checks the request, claims mAcquiring and starts a
 * run that is set up by prepareAcquisition and carried out by acqFunc, which hands over to
 * acqFuncContinuous when mode bit 32 is set. Both loops wait until the host is done with the last
 * frame, refill the stream buffer and raise an event; lastData then builds the host's frame. A
 * stop is a request that the loops look for between steps.
 */
#include "row/Mpx2DevRow.h"

#include "devices/ValueRange.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "rv/IData.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace HwBrastel {

namespace {
constexpr size_t ROW_CHANNEL_BYTES = 449; // 3592 bits: a row of one channel
// Bytes of a TDI block beyond its channel data: a block of one row from one chip is 449 + 18 = 467
// bytes.
constexpr size_t BLOCK_EXTRA = 18;
constexpr u64 MAX_TDI_BLOCKS = (1u << 24) - 1;
constexpr size_t ROW_QUEUE = 256;
} // namespace

// ---- timing and settings ----------------------------------------------------------------------

int Mpx2DevRow::setAcqMode(u32 mode)
{
    // A refused mode returns before anything is stored, so the earlier mode, trigger and TDI
    // settings stay in force.
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    AMpx2Dev::setAcqMode(mode);
    mAcqMode = mode;
    // Bits 1 and 2 combine into the trigger mode, and bit 32 is looked at separately: mode 35 (32
    // + 2 + 1) gives mTrgMode 3 with TDI on, mode 4 gives mTrgMode 0 with TDI off.
    mTrgMode = ((mode & 1) && (mode & 2)) ? 3 : (mode & 1) ? 1 : (mode & 2) ? 2 : 0;
    mTdi = (mode & 32) != 0;
    return 0;
}

int Mpx2DevRow::tdiRowCount(int* rows, u32 frames) const
{
    const i32 n = paramValue<i32>("TdiRowCount", 1);
    // a block is n rows of the 256 of a frame; ACQ START counts blocks in 24 bits
    if (n <= 0 || n > int(ROWS) || ROWS % size_t(n) != 0)
        return logError(-1005, "Invalid TdiRowCount (%d): it must divide %u", n, static_cast<unsigned>(ROWS));
    // With one row per block, 65535 frames make 16776960 blocks and pass, while 65536 frames make
    // 16777216 and are refused. The product is taken in 64 bits so that it cannot wrap before the
    // comparison. Zero frames always pass, which leaves only the row count checked.
    if (u64(frames) * ROWS / u64(n) > MAX_TDI_BLOCKS)
        return logError(-1005, "Too many TDI blocks (%llu > %llu)",
                        static_cast<unsigned long long>(u64(frames) * ROWS / u64(n)),
                        static_cast<unsigned long long>(MAX_TDI_BLOCKS));
    if (rows)
        *rows = n;
    return 0;
}

int Mpx2DevRow::setReadoutBitCount()
{
    int n = 1;
    if (mTdi) {
        if (int r = tdiRowCount(&n, 0))
            return r;
    } else {
        // a frame is read without it: the TDI-only setting cannot refuse a frame-mode start
        n = std::max(1, std::min(paramValue<i32>("TdiRowCount", 1), int(ROWS)));
    }
    if (!mCmdMgr)
        return -1;
    // The count goes out as bits minus one in three bytes, high byte first. One row gives 3591,
    // sent as 0, 14, 7; the full 256 rows give 919551, sent as 14, 7, 255, so every permitted n
    // fits.
    const u32 v = static_cast<u32>(n) * 3592 - 1;
    return mCmdMgr->send(1, 5, 0, static_cast<u8>(v >> 16), static_cast<u8>(v >> 8), static_cast<u8>(v),
                         CmdMgr::FLAG_OUT);
}

int Mpx2DevRow::prepareAcquisition(double seconds)
{
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    mAcqTime = seconds;
    mLastAcqTime = seconds;
    // In TDI the timer runs once per row, so the frame time is split over the 256 rows: 2.56 s
    // becomes 0.01 s. mAcqTime keeps the whole frame's time, and the TDI code divides it again
    // where it needs a row's share.
    if (setTimer(mTdi ? seconds / double(ROWS) : seconds) != 0)
        return -1;
    if (setAcqClocks() != 0)
        return -2;
    eraseMatrix();
    if (setReadoutBitCount() != 0)
        return -3;
    setTriggerSettings(paramValue<u8>("TriggerStg", 0));
    return 0;
}

// ---- one exposure ---------------------------------------------------------------------------

int Mpx2DevRow::doSingleAcquisition()
{
    if (int r = refusal())
        return r;
    return exposeOnce();
}

int Mpx2DevRow::stopAcquisition()
{
    // a stop always stops: over temperature too
    if (!mConnected || !mCmdMgr)
        return mAcquiring ? 0 : refusal();
    mRun.requestStop();
    return 0;
}

int Mpx2DevRow::startAcquisition(u32 frames, double seconds)
{
    if (int refused = refuseStart(seconds))
        return refused;
    if (int r = refusal())
        return r;
    // The mode is read once and kept for the run as mRunAcqMode, so a later setAcqMode cannot
    // switch the loop or its trigger bits halfway through.
    const u32 mode = mAcqMode.load();
    if (mode & 32) {
        if (int r = tdiRowCount(&mTdiRows, frames))
            return r;
    }
    bool idle = false;
    // Of several callers only one can turn the flag from false to true; the others are refused.
    // The claim comes before the join, so two starts cannot both handle the old thread. From here
    // on each failing path has to clear the flag, or later starts would be refused as busy.
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread();
    mRunAcqMode = mode;
    mFrameCount = frames;
    // prepared on the run's thread, which the start waits for: a stop
    // meanwhile ends the run
    bool started = false;
    const int rc = startRun([this, seconds] { return prepareAcquisition(seconds); }, &started);
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    if (rc != 0) {
        mAcquiring = false;
        return logError(rc, "Preparing the acquisition failed (%d)", rc);
    }
    return 0;
}


void Mpx2DevRow::waitFrameRead()
{
    // Each wait is limited, so a stop request is noticed even when the host never reads the frame.
    // Callers must check for a stop afterwards, because returning does not prove that the frame
    // was read.
    while (!mRun.stopRequested() && !mFrameRead.wait(300)) {
    }
    // the handler of the last frame event has returned: the buffer may be
    // refilled and the next event replaces none
    while (!mRun.stopRequested() && !mRun.waitDelivered(300)) {
    }
}

// ---- frame mode -------------------------------------------------------------------------------

void Mpx2DevRow::acqFunc()
{
    if (mRunAcqMode & 32) {
        acqFuncContinuous();
        return;
    }
    setBusy(true);
    mAcquiring = true;
    mDispatcher.startThread();
    // No frame is outstanding yet, so the flag starts set; otherwise the first waitFrameRead would
    // hold the run until a stop.
    mFrameRead.set();
    std::string failure; // names why the run cannot go on
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested();) {
        // the trigger event goes to the host with no lock held
        if ((mRunAcqMode & 4) && (waitForSoftwareTrigger(mRun.stopFlag()) != 0 || mRun.stopRequested()))
            break;
        {
            ThreadLock devLock(&mDevLock);
            if (doSingleAcquisition() != 0) {
                // A stop can also make the exposure return an error, so it is ruled out before the
                // costly recovery. A real failure recovers the device, clears the matrix and
                // repeats the same i, so the host sees no gap in the frame numbers. Only a failed
                // recovery ends the run here.
                if (mRun.stopRequested())
                    break;
                if (recoverDevice() != 0) {
                    failure = "Cannot recover the device after a failed exposure";
                    break;
                }
                {
                    ThreadLock lock(&mCmdLock);
                    mCmdMgr->send(5, 2, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
                }
                eraseMatrix();
                continue;
            }
            if (mRun.stopRequested())
                break;
        }
        // the host reads the last frame unlocked: its event handler may call in
        waitFrameRead();
        if (mRun.stopRequested())
            break;
        {
            ThreadLock devLock(&mDevLock);
            if (readMatrixFromDevice(false) != 0) {
                if (mRun.stopRequested())
                    break;
                if (recoverDevice() != 0)
                    logError(1, "Reading matrix from device failed, reattempting acq.");
                // This pass raised no event, so no host read can be counted on to set the flag. It
                // is set here to let the repeated frame get through waitFrameRead.
                mFrameRead.set();
                continue;
            }
            // Cleared before the event is raised: if it were cleared afterwards, a host that reads
            // the frame inside its handler could have its signal wiped out, and the next wait
            // would hang.
            mFrameRead.reset();
        }
        setBusy(false);
        // The last argument tells whether more frames follow: for three frames it is true, true,
        // false. The device lock has been released by now, so the handler can call back into the
        // device.
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
        setBusy(true);
        if (mRun.stopRequested())
            break;
        i++;
    }
    finishRun(failure);
}

// ---- TDI ------------------------------------------------------------------------------------

int Mpx2DevRow::readContinuousMatrixFromDevice(int rows, std::string& failure)
{
    logFunction("Read Acq Finished & Matrix");
    const size_t chips = mChipCount;
    const size_t n = static_cast<size_t>(rows);
    const size_t size = chips * ROW_CHANNEL_BYTES * n + BLOCK_EXTRA;
    std::vector<u8> scratch(size);
    size_t got = size;
    // a block comes after its n row exposures
    const double timeout = 2.0 + mAcqTime / double(ROWS) * double(n);
    int rc = receive(scratch.data(), &got, timeout);
    if (rc == 0 && got < size) {
        failure = str::format("TDI block too short (%lu < %lu)", static_cast<unsigned long>(got),
                              static_cast<unsigned long>(size));
        return -100;
    }
    if (rc != 0) {
        failure = str::format("Reading TDI block failed (%s)", mCmdMgr->getLastError());
        return rc;
    }
    if (mRowIndex + n > ROWS) {
        failure = str::format("TDI row %lu beyond the frame", static_cast<unsigned long>(mRowIndex));
        return -101;
    }
    // Taken only once the block has arrived, so the buffer is not locked during the receive
    // timeout.
    ThreadLock lock(&mBufLock);
    if (mRowIndex == 0)
        mSecondCopied = false;
    const size_t bytes = chips * ROW_BYTES * n;
    // The rows go behind the first chips bytes of mStream, at the place given by mRowIndex, which
    // the caller zeroes before each frame. In the block they start after chips + 9 bytes: with two
    // chips, 11 bytes are skipped once per block, not once per row.
    const size_t at = chips + chips * ROW_BYTES * size_t(mRowIndex);
    if (at + bytes <= mStream.size())
        std::memcpy(mStream.data() + at, scratch.data() + chips + 9, bytes);
    mRowIndex += n;
    return 0;
}

void Mpx2DevRow::acqFuncContinuous()
{
    setBusy(true);
    mAcquiring = true;
    mDispatcher.startThread();
    mFrameRead.set();
    mRowSumS = mRowSumT = 0.0;
    mRowTimes.clear();
    const int n = mTdiRows;
    const bool start = (mRunAcqMode & 1) != 0;
    const bool stop = (mRunAcqMode & 2) != 0;
    // One start command covers the whole run: 10 frames in blocks of 4 rows are 640 blocks, sent
    // as 0, 2, 128. tdiRowCount has already made sure that the number fits in three bytes.
    const u32 blocks = static_cast<u32>(u64(mFrameCount) * ROWS / u64(n));
    int rc;
    std::string failure; // names why the run cannot go on
    {
        ThreadLock lock(&mCmdLock);
        rc = startExposure(static_cast<u8>(1 | (2 * start + 4 * stop)), static_cast<u8>(blocks >> 16),
                           static_cast<u8>(blocks >> 8), static_cast<u8>(blocks));
        if (rc == EXPOSURE_STOPPED) // stopped before the board began: nothing to read
            rc = 0;
        else if (rc != 0)
            failure = str::format("Cannot start the TDI acquisition (error %d)", rc);
    }
    bool failed = rc != 0;
    for (u32 i = 0; i < mFrameCount && !failed && !mRun.stopRequested(); i++) {
        waitFrameRead();
        if (mRun.stopRequested())
            break;
        {
            ThreadLock devLock(&mDevLock);
            mRowIndex = 0;
            for (size_t r = 0; r < ROWS; r += size_t(n)) {
                // a short block would hand stale rows over as a frame
                if (readContinuousMatrixFromDevice(n, failure) != 0) {
                    failed = true;
                    break;
                }
                if (mRun.stopRequested())
                    break;
            }
            if (failed)
                break;
            mFrameRead.reset();
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
        setBusy(true);
    }
    {
        ThreadLock lock(&mCmdLock);
        // rc separates a start that failed from a block that failed later; only in the second case
        // had the TDI run begun, and only then is this command sent.
        if (failed && rc == 0)
            mCmdMgr->send(5, 2, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
        if (mRun.stopRequested() || failed) {
            // Blocks still on their way are read and thrown away until a receive fails or brings
            // nothing, otherwise the next command could take them for its answer.
            std::vector<u8> scratch(DRAIN_CHUNK);
            for (;;) {
                size_t got = scratch.size();
                if (receive(scratch.data(), &got, 0.2) != 0 || got == 0)
                    break;
            }
        }
        mPins[TpxRowPins::ACQOVER] = 0;
        mPins[TpxRowPins::OUTEN] = 0;
        setPins(mPins);
        mCmdMgr->send(1, 0, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
    }
    finishRun(failure);
}

void Mpx2DevRow::addRowTimes(rv::IData* frame)
{
    double acq[ROWS], start[ROWS];
    const double t = mAcqTime / double(ROWS);
    for (size_t r = 0; r < ROWS; r++) {
        if (mRowTimes.size() >= ROW_QUEUE) {
            // mRowSumS is the sum of the latest 256 row times, so the oldest leaves as a new one
            // enters. With 0.01 s per row the first frame's values climb from 0.01 to 2.56 and
            // later frames stay at 2.56, while the start times run on from 0 across frames. Each
            // call moves both on by 256 rows.
            mRowSumS = mRowSumS - mRowTimes.front() + t;
            mRowTimes.pop_front();
        } else {
            mRowSumS += t;
        }
        mRowTimes.push_back(t);
        start[r] = mRowSumT;
        mRowSumT += t;
        acq[r] = mRowSumS;
    }
    frame->addMetaData("RowAcqTimes", "RowAcqTimes", DT_DOUBLE, acq, sizeof(acq));
    frame->addMetaData("RowStartTimes", "RowStartTimes", DT_DOUBLE, start, sizeof(start));
}

rv::IData* Mpx2DevRow::lastData()
{
    rv::IData* frame = lastDataFrame<u16>(2, [this](u16* buf, size_t size) { return readMatrix(buf, size, true); });
    if (frame && mAcquiring && (mRunAcqMode & 32))
        addRowTimes(frame);
    return frame;
}


// ---- recovery -------------------------------------------------------------------------------

int Mpx2DevRow::recoverDevice()
{
    logFunction("Recover device");
    if (!mFtdi || !mCmdMgr)
        return logError(-1, "Could not recover device");
    if (!reconnect(true))
        return logError(-1, "Could not recover device");
    {
        ThreadLock lock(&mCmdLock);
        setPins(TpxRowPins());
    }
    setPower(false);
    setPower(true);
    {
        ThreadLock lock(&mCmdLock);
        mPins[TpxRowPins::RST] = 0;
        setPins(mPins);
        mPins[TpxRowPins::RST] = 1;
        setPins(mPins);
    }
    setBias(mBias);
    const double set = mTimepixClock.load();
    double clock = set > 0 ? set : 10.0;
    setTimepixClock(&clock);
    int r = 0;
    // The configuration is written twice and r is assigned afresh in each pass, so an error in the
    // first pass is forgiven if the second succeeds.
    for (int pass = 0; pass < 2; pass++) {
        r = setPixelCfg(mPixelBackup.data(), mPixelBackup.size());
        r += setMpx2Dacs(mDacBackup.data(), mDacBackup.size(), 0, 0, 0, 0, 0);
        sleepThread(std::min(0.1, sPowerSettle.load()));
        r += eraseMatrix();
    }
    if (r != 0)
        return logError(-2, "Could not recover device");
    return 0;
}

} // namespace HwBrastel
