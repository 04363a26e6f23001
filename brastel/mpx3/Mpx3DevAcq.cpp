// Mpx3Dev: matrix transfer, the read-out stream and its decoding, the
// timer and triggers, and the acquisition thread in its three modes.
#include "mpx3/Mpx3Dev.h"

#include "devices/ValueRange.h"
#include "mpx3/Mpx3Tdi.h"

#include "codecs/Mpx3Stream.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace HwBrastel {

namespace {
const double REPLY_TIMEOUT = 0.5;
const size_t MATRIX_BLOCK = 49207; // 00 A0 00, 128 rows of 12 planes, 52 bytes
const size_t HALF_BYTES = 49152;
const size_t ACQ_END_PACKET = 9;
const size_t DRAIN_CHUNK = 100000;
const double DRAIN_TIMEOUT = 0.2;
const double DRAIN_LIMIT = 2.0; // the link's time-out
} // namespace

u32 Mpx3Dev::getReadBitsSize() const
{
    return mOmr.rowNumber() * mOmr.colNumber() * std::min(mOmr.bitsCount(), 12u) + (mTwoChips ? 42 : 34);
}

u32 Mpx3Dev::readoutLength() const { return getReadBitsSize() + (mTwoChips ? 5 : 0); }

int Mpx3Dev::setMatrixStreamParams()
{
    const u32 len = readoutLength();
    return mCmdMgr ? mCmdMgr->send(1, 4, counterCode(mConfig.counter), static_cast<u8>(len >> 16), static_cast<u8>(len >> 8),
                                   static_cast<u8>(len), 0)
                   : -1;
}

// ---- writing ---------------------------------------------------------------------------------

int Mpx3Dev::writeMatrixSingleCounter(const u32* in, size_t size, bool lowHalf)
{
    const size_t length = mTwoChips ? 2 * MATRIX_BLOCK : MATRIX_BLOCK;
    std::vector<u8> buf((length + 500) * 2);
    for (int pass = 0; pass < 2; pass++) {
        const bool swap = pass == 1;
        std::fill(buf.begin(), buf.end(), 0);
        buf[1] = 0xA0;
        serializeMpx3(in, std::min<size_t>(size, PIXELS), buf.data() + 3, HALF_BYTES, lowHalf, swap);
        if (mTwoChips && size >= 2 * PIXELS) {
            buf[MATRIX_BLOCK + 1] = 0xA0;
            serializeMpx3(in + PIXELS, PIXELS, buf.data() + MATRIX_BLOCK + 3, buf.size() - MATRIX_BLOCK - 3, lowHalf,
                          swap);
        }
        int rc = mCmdMgr->send(1, 0xFF, buf.data(), length, 5);
        if (rc != 0)
            return logError(rc, "Cannot write matrix: %s", mCmdMgr->getLastError());
    }
    return mCmdMgr->send(1, 1, 0, 0, 0, 15, 0);
}

int Mpx3Dev::writeMatrixChannel(const u32* in, size_t size, u8 counter, int channel, bool convert)
{
    logFunction("Write Matrix");
    ThreadLock dev(&mDevLock);
    ThreadLock matrix(&mMatrixLock);
    ThreadLock lock(&mCmdLock);
    switchChannel(channel, false, false, true);
    OMR saved = mOmr;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlockSelect = 0;
    mOmr.columnBlock = 0;
    mOmr.rowBlock = 7;
    mOmr.columnWidth = 0;
    mOmr.counterDepth = 2;
    std::vector<u32> copy(in, in + size);
    int rc = 0;
    if (counter == 2) {
        // both counters: bits 16 and up with mode 2, bits 0-11 with mode 6
        if (convert)
            convertCountsMpx3(copy.data(), copy.size(), 24, false, false);
        if ((rc = sendOMRMode(2)) == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), false);
        if (rc == 0 && (rc = sendOMRMode(6)) == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), true);
    } else {
        if (convert && convertCountsMpx3(copy.data(), copy.size(), 12, true, false) != 0)
            rc = logError(-1, "Cannot convert counts.");
        if (rc == 0 && (rc = sendOMRMode(counter ? 6 : 2)) == 0)
            rc = writeMatrixSingleCounter(copy.data(), copy.size(), true);
    }
    mOmr = saved;
    return rc;
}

int Mpx3Dev::writeMatrix(const u32* in, size_t size, u8 counter, bool convert)
{
    if (int rc = refuse())
        return rc;
    // a matrix load turns the channels' outputs off and leaves the chips
    // in another operation mode: the run's frames would come out wrong
    if (int rc = refuseDuringRun("write the matrix"))
        return rc;
    if (int rc = refuseMatrixSize(*this, in, size, size_t(mChipCount) * PIXELS, rv::ERR_BUFFER))
        return rc;
    const size_t k = mChannelCount ? mChipCount / static_cast<u32>(mChannelCount) : 0;
    for (int i = 0; i < mChannelCount; i++) {
        int rc = writeMatrixChannel(in + i * k * PIXELS, k * PIXELS, counter, i, convert);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (chan=%d, counter=%d).", i, counter);
    }
    return 0;
}

int Mpx3Dev::writeMatrix(const u32* data, size_t count, bool convert)
{
    if (int rc = refuse())
        return rc;
    return writeMatrix(data, count, mConfig.counter, convert);
}

int Mpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (int rc = refuseDuringRun("set the pixel configuration"))
        return rc;
    const size_t needed = size_t(mChipCount) * 2 * PIXELS;
    if (!cfg || size != needed || needed == 0) {
        if (int rc = refuse())
            return rc;
        return logError(rv::ERR_BUFFER, "Pixel configuration: %u bytes given, %u needed",
                        static_cast<unsigned>(cfg ? size : 0), static_cast<unsigned>(needed));
    }
    return AMpx3Dev::setPixelCfg(cfg, needed);
}

// ---- reading ---------------------------------------------------------------------------------

int Mpx3Dev::readMatrixStream(int channel, bool sendStart, u8 counter)
{
    const size_t n = channel == -1 ? static_cast<size_t>(mChannelCount) : 1;
    const u32 len = readoutLength();
    size_t expected = (len / 8) * n + 9;
    if (counter == 2)
        expected *= 2;
    if (sendStart) {
        int rc = mCmdMgr->send(1, 2, counterCode(counter), static_cast<u8>(len >> 16), static_cast<u8>(len >> 8),
                               static_cast<u8>(len), 2);
        if (rc != 0)
            return rc;
    }
    size_t want = mTwoChips ? 2 * expected : expected;
    if (want > mStream.size())
        return logError(rv::ERR_BUFFER, "Read-out of %u bytes does not fit the stream buffer",
                        static_cast<unsigned>(want));
    mStreamLength = 0;
    int rc = receiveReply(mStream.data(), want, REPLY_TIMEOUT, "Read Matrix");
    if (rc == 0)
        mStreamLength = want;
    return rc;
}

int Mpx3Dev::readTDIMatrixFromDevice()
{
    const size_t r = mpx3TdiRowBytes(getReadBitsSize(), mChannelCount, mConfig.counter == 2);
    size_t n = r;
    if (r * (size_t(mTdiRow) + 1) > mStream.size())
        return rv::ERR_BUFFER;
    int rc = mCmdMgr->receiveRaw(mStream.data() + r * size_t(mTdiRow), &n, REPLY_TIMEOUT);
    mStreamLength = rc == 0 ? n : 0;
    return rc;
}

int Mpx3Dev::convertMatrixStream(const u8* stream, size_t length, u32* out, size_t size, int counter, int channel,
                                 bool convert)
{
    if (!out)
        return 0;
    const int n = channel == -1 ? mChannelCount : 1;
    const size_t half = length / 2;
    const u32 bits = mOmr.bitsCount();
    const size_t readBytes = getReadBitsSize() / 8;
    const size_t need = mpx3StreamSize(mOmr, n);
    auto decode = [&](size_t at, bool low, int stride, int offset) {
        if (at + need > length)
            return false;
        deserializeMpx3MultiChannel(stream + at, out, mOmr, low, n, stride, offset);
        return true;
    };
    bool ok = true;
    const bool tdi = mAcquiring && mTdi;
    if (mTwoChips) {
        const size_t a = 4 * size_t(n), b = readBytes * size_t(n) + 5 * size_t(n);
        if (counter == 2) {
            ok = decode(a, false, 2, 0) && decode(b, false, 2, 1) && decode(half + a, true, 2, 0) &&
                 decode(half + b, true, 2, 1);
        } else {
            ok = decode(a, true, 2, 0) && decode(b, true, 2, 1);
        }
    } else if (tdi) {
        const size_t r = mpx3TdiRowBytes(getReadBitsSize(), n, counter == 2);
        if (length < 256 * r)
            ok = false;
        else
            deserializeMpx3Tdi(stream, out, bits, mOmr.columnBlockSelect, mOmr.columnBlock, mOmr.columnWidth, counter,
                               true, n, r);
    } else if (counter == 2) {
        ok = decode(3 * size_t(n), false, 1, 0) && decode(half + 3 * size_t(n), true, 1, 0);
    } else {
        ok = decode(3 * size_t(n), true, 1, 0);
    }
    if (!ok)
        return logError(ERR_SHORT_REPLY, "Read-out stream too short (%u bytes)", static_cast<unsigned>(length));
    if (counter == 2 && mOmr.counterDepth != 3 && convert)
        convertCountsMpx3(out, size, static_cast<u8>(bits), false, true);
    if (convert)
        return convertCountsMpx3(out, size, static_cast<u8>(bits), true, true);
    return 0;
}

int Mpx3Dev::readMatrix(u32* out, size_t size, u8 counter, bool convert)
{
    if (!out || size < size_t(mChipCount) * PIXELS)
        return logError(rv::ERR_BUFFER, "Read matrix: room for %u values, %u needed", static_cast<unsigned>(size),
                        static_cast<unsigned>(mChipCount * PIXELS));
    if (mAcquiring) {
        ThreadLock lock(&mCopyLock);
        // the read-out layout (OMR) is set under the link lock, by the run
        // and by the start that may still be preparing it
        ThreadLock cmd(&mCmdLock);
        size_t len = std::min(mStreamLength, mCopy.size());
        std::memcpy(mCopy.data(), mStream.data(), len);
        mFrameTaken.set();
        std::fill(out, out + size, 0u);
        return convertMatrixStream(mCopy.data(), len, out, size, counter, -1, convert);
    }
    logFunction("Read Matrix");
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    std::fill(out, out + size, 0u);
    if (mReadParallel) {
        switchChannel(-1, true, false, true);
        int rc = readMatrixStream(-1, true, counter);
        if (rc != 0)
            return logError(rc, "Cannot read matrix (counter=%d).", counter);
        return convertMatrixStream(mStream.data(), mStreamLength, out, size_t(mChipCount) * PIXELS, counter, -1,
                                   convert);
    }
    const size_t k = mChannelCount ? mChipCount / static_cast<u32>(mChannelCount) : 0;
    int last = 0;
    for (int c = 0; c < mChannelCount; c++) {
        switchChannel(c, true, false, true);
        int rc = readMatrixStream(c, true, counter);
        if (rc != 0)
            return logError(rc, "Cannot read matrix (chan=%d, counter=%d).", c, counter);
        last = convertMatrixStream(mStream.data(), mStreamLength, out + c * k * PIXELS, k * PIXELS, counter, c,
                                   convert);
    }
    return last;
}

int Mpx3Dev::readMatrix(u32* data, size_t count, bool convert)
{
    if (int rc = refuse())
        return rc;
    return readMatrix(data, count, mConfig.counter, convert);
}

int Mpx3Dev::eraseMatrix()
{
    if (!connected())
        return logError(1, "Device not connected or no chip");
    if (int rc = refuseDuringRun("erase the matrix"))
        return rc;
    ThreadLock lock(&mCmdLock);
    // a close may have let the board go meanwhile (its release takes this lock)
    if (!connected())
        return logError(1, "Device not connected or no chip");
    logFunction("Erase Matrix");
    OMR saved = mOmr;
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlockSelect = 0;
    mOmr.columnBlock = 0;
    mOmr.rowBlock = 0;
    mOmr.columnWidth = 0;
    mOmr.counterDepth = 2;
    setReadoutOMRs();
    switchChannel(-1, false, false, true);
    const u32 bits = getReadBitsSize();
    int rc = mCmdMgr->send(1, 2, 3, static_cast<u8>(bits >> 16), static_cast<u8>(bits >> 8), static_cast<u8>(bits), 2);
    if (rc == 0) {
        u8 reply[18];
        rc = receiveReply(reply, sizeof reply, REPLY_TIMEOUT, "Erase Matrix");
    }
    mOmr = saved;
    return rc;
}

int Mpx3Dev::fastClearMatrix()
{
    ThreadLock lock(&mCmdLock);
    logFunction("Fast Clear Matrix");
    int sum = mCmdMgr->send(1, 1, 0, 0, 0, 3, 0);
    sum += switchChannel(-1, false, true, false);
    const u8 zeros[80] = {};
    sum += mCmdMgr->send(1, 0, zeros, sizeof zeros, 5);
    sum += mCmdMgr->send(1, 1, 0, 0, 0, 7, 0);
    if (sum != 0)
        return logError(sum, "Cannot fast clear matrix: %s", mCmdMgr->getLastError());
    return 0;
}

int Mpx3Dev::setCTPR(const u8* ctpr, size_t len)
{
    if (int rc = refuse())
        return rc;
    if (!ctpr || len < CTPR_BYTES)
        return logError(rv::ERR_BUFFER, "Set CTPR: %u bytes given, %u needed", static_cast<unsigned>(ctpr ? len : 0),
                        static_cast<unsigned>(CTPR_BYTES));
    if (int rc = refuseDuringRun("set the test-pulse register"))
        return rc;
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    logFunction("Set CTPR");
    u8 payload[CTPR_BYTES + 4] = {0xA0, 0x00};
    std::memcpy(payload + 2, ctpr, CTPR_BYTES);
    int rc = sendOMRMode(5);
    if (rc != 0)
        return rc;
    // a transfer that did not reach the board leaves the register unset: reported
    rc = chipTransfer(payload, sizeof payload, 5);
    if (rc != 0)
        return logError(rc, "Cannot set CTPR: %s", mCmdMgr->getLastError());
    return 0;
}

// ---- timer and triggers ----------------------------------------------------------------------

int Mpx3Dev::setTimer(double seconds)
{
    if (int rc = refuse())
        return rc;
    if (int rc = refuseDuringRun("set the timer"))
        return rc;
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    logFunction("Set Timer");
    u8 w[6];
    doubleToInt48(std::floor(seconds * 1e8), w); // least significant first
    mCmdMgr->send(5, 3, w[3], w[2], w[1], w[0], 0);
    mCmdMgr->send(5, 4, 0, 0, w[5], w[4], 0);
    return 0;
}

int Mpx3Dev::setTriggerSettings()
{
    logFunction("Set Trigger");
    u8 v = static_cast<u8>(paramValue<u8>("TriggerStg", 0) | (paramValue<bool>("TriggerWaitForReady", false) << 2) |
                           (paramValue<bool>("TriggerMaster", false) << 3) |
                           ((paramValue<u8>("TriggerOutLevel", 0) != 0) << 4) |
                           (paramValue<bool>("TriggerTdiSeries", false) << 5));
    return mCmdMgr->send(5, 5, 0, 0, 0, v, 0);
}

int Mpx3Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    // the run and the host's frame reads go by the mode it started with
    if (int rc = refuseDuringRun("set the acquisition mode"))
        return rc;
    AMpx3Dev::setAcqMode(mode);
    const bool start = mode & 1, stop = mode & 2;
    mAcqModeValue = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    mTdi = (mode & 0x20) != 0;
    return 0;
}

// ---- acquisition -----------------------------------------------------------------------------

int Mpx3Dev::prepareAcquisition(u32 count, double seconds, bool allowBurst)
{
    {
        // a new run: a stop still on its way for the one before leaves it
        // (the run's stop itself is cleared by the run's start)
        ThreadLock lock(&mCmdLock);
        mRunNumber++;
        mStopSent = false;
        mStartSent = false;
    }
    mAcqTime = seconds;
    mAcqTimeLimit = seconds;
    mFrameCount = count;
    mBurst = allowBurst && seconds < BURST_THRESHOLD;
    if (setTimer(mTdi ? seconds / 256 : seconds) != 0)
        return -1;
    int rc = eraseMatrix();
    ThreadLock lock(&mCmdLock);
    setMatrixStreamParams();
    setReadoutOMRs();
    sendOMRMode(4);
    setTriggerSettings();
    switchChannel(-1, true, false, true);
    mPrepared = true;
    return rc;
}

int Mpx3Dev::startAcquisition(u32 count, double seconds)
{
    // in TDI the timer takes the time of one of the 256 rows
    if (int refused = refuseStartRows(seconds, mTdi ? 256.0 : 1.0))
        return refused;
    if (int rc = refuse())
        return rc;
    logFunction("START ACQUISITION");
    bool idle = false;
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread(); // one stopped before has ended
    // prepared on the run's thread, which the start waits for: a stop
    // meanwhile ends the run
    bool started = false;
    const int rc = mRunLink.startPrepared(
        mRun, mFtdi, &started,
        [this, count, seconds] {
            ThreadLock dev(&mDevLock);
            return prepareAcquisition(count, seconds, true);
        },
        [this] { acqFunc(); });
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    if (rc != 0)
        mAcquiring = false;
    return rc;
}

int Mpx3Dev::startAcquisitionFromLad()
{
    if (int rc = refuse())
        return rc;
    logFunction("START ACQUISITION");
    bool idle = false;
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread();
    if (!startRun()) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    return 0;
}

bool Mpx3Dev::startRun()
{
    return mRunLink.start(mFtdi, mRun.stopFlag(), [this] { return startAcqThread(); });
}


int Mpx3Dev::refuseDuringRun(const char* what) const
{
    return mRunLink.refuse(*this, what);
}

int Mpx3Dev::stopAcquisition()
{
    // a stop always stops, also with the over-temperature latch set
    if (!connected())
        return logError(1, "Device not connected or no chip");
    logFunction("Stop Acquisition");
    // the run this stop is for: one started from its end event meanwhile
    // (the host's callback) is not stopped by it
    const unsigned run = mRunNumber.load();
    mRun.requestStop();
    {
        // a link held by the run's transfer is not waited for: the run's
        // waits end on the stop, and a write the board does not take
        // ends at once
        ThreadLockTimeout lock(&mCmdLock, RunLink::STOP_LOCK_MS);
        if (lock.locked() && mAcquiring && mStartSent && mCmdMgr && mRunNumber.load() == run &&
            !mStopSent.exchange(true))
            mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
    }
    // a run goes idle itself, before its end event: a busy event from here
    // could reach the host after that end
    if (!mRunLink.active())
        setBusy(false);
    if (mRunNumber.load() == run)
        mAcquiring = false;
    return 0;
}

void Mpx3Dev::acqFunc()
{
    setCurrentThreadName("mpx3devacq");
    const uint64_t self = getCurThreadId();
    if (mOwnerRun)
        mOwnerRun->addOwnThread(self);
    if (mTdi)
        acqFuncTDI();
    else if (mCrw)
        acqFuncCRW();
    else
        acqFuncFrames();
    if (mOwnerRun)
        mOwnerRun->removeOwnThread(self);
}

void Mpx3Dev::drainInput()
{
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    // the board streams until it takes a STOP: the stop's own may not have
    // been sent (the link was busy with this run then), so one goes here
    // (the board answers an idle STOP with an end packet, drained below)
    mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
    // a board that takes no writes streams on: the drain gives up after
    // the link's time-out
    std::vector<u8> scratch(DRAIN_CHUNK);
    const double start = steadyTime();
    for (int i = 0; i < 1000 && steadyTime() - start < DRAIN_LIMIT; i++) {
        size_t n = scratch.size();
        if (mCmdMgr->receiveRaw(scratch.data(), &n, DRAIN_TIMEOUT) != 0 || n == 0)
            break;
    }
}

void Mpx3Dev::endAcquisition(int rc, std::string failure)
{
    // a frame event still queued is delivered (not after a close)
    mRun.waitDelivered();
    mDispatcher.stopThreadAndWait();
    setBusy(false);
    mAcquiring = false;
    mPrepared = false;
    if (mFtdi) // the link is still the run's: a close meanwhile leaves it
        mFtdi->setStopFlag(nullptr);
    mRunLink.end();
    if (rc == 0) {
        // a stop the board took none of fails the run (the run's end tells)
        endRun(mRun.stopRequested());
        return;
    }
    if (failure.empty()) // every failing step names its cause; a code alone still says something
        failure = str::format("Acquisition failed (error %d)", rc);
    failRun(rc, failure, rc);
}

int Mpx3Dev::frameLoop(bool startEach, u8 t, std::string& failure)
{
    const bool triggered = mAcqModeValue != 0;
    int rc = 0;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        setBusy(true);
        // the trigger is awaited outside the matrix lock: the host thread
        // that sends it may load DACs first, and that load takes the lock
        if (startEach && mSwTrigger && waitForSoftwareTrigger(mRun.stopFlag()) != 0)
            break;
        // a DAC load waiting for the gap between two frames goes first
        while (startEach && mDacLoadsWaiting > 0 && !mRun.stopRequested())
            sleepThread(0.001);
        {
            ThreadLock matrix(&mMatrixLock);
            logFunction("Perform Acquisition");
            if (startEach) {
                ThreadLock lock(&mCmdLock);
                if (mRun.stopRequested()) // stopped before this frame's START: none goes out
                    break;
                if ((rc = mCmdMgr->send(5, 1, t, 0, 0, 0, 2)) != 0) {
                    failure = str::format("Cannot start acquisition (%s)", mCmdMgr->getLastError());
                    break;
                }
                mStartSent = true;
            }
            char packet[ACQ_END_PACKET] = {};
            const double timeout = triggered ? 1e100 : mAcqTime + sLateLimit;
            rc = mCmdMgr->waitForPacket(timeout, mRun.stopFlag(), packet, sizeof packet, true, triggered || mAcqTime > 1.0);
            if (rc == -2) {
                // stopped: the board ends its exposure with an end packet
                // once it has the STOP (sent here when the stop could not
                // take the link); a packet left behind would end the next
                // run's first frame at once
                {
                    ThreadLock lock(&mCmdLock);
                    if (!mStopSent.exchange(true))
                        mCmdMgr->send(5, 2, 0, 0, 0, 0, 2);
                }
                rc = mCmdMgr->waitForPacket(DRAIN_LIMIT, nullptr, packet, sizeof packet, false, true);
            }
            if (startEach) { // the exposure has ended: a stop sends no STOP until the next START
                ThreadLock lock(&mCmdLock);
                mStartSent = false;
            }
            if (rc != 0) {
                if (!mRun.stopRequested())
                    failure = str::format("Acquisition timeout (%s)", mCmdMgr->getLastError());
                else
                    rc = 0;
                break;
            }
            u64 ticks = 0;
            for (int b = 3; b < 8; b++)
                ticks = ticks << 8 | static_cast<u8>(packet[b]);
            mLastAcqTime = ticks / 1e8;
            if (mBurst) {
                while (!mFrameTaken.wait(300) && !mRun.stopRequested()) {
                }
                // the handler of the last frame event has returned: the
                // buffer may be refilled and the next event replaces none
                while (!mRun.stopRequested() && !mRun.waitDelivered(300)) {
                }
            }
            {
                ThreadLock copy(&mCopyLock);
                ThreadLock lock(&mCmdLock);
                rc = readMatrixStream(-1, false, mConfig.counter);
            }
            if (rc != 0) {
                failure = str::format("Cannot read matrix %s", mCmdMgr->getLastError());
                break;
            }
            if (mRun.stopRequested())
                break;
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i), mBurst && i + 1 < mFrameCount);
    }
    return rc;
}

void Mpx3Dev::acqFuncFrames()
{
    const u8 t = static_cast<u8>(1 | ((mAcqModeValue & 1) ? 2 : 0) | ((mAcqModeValue & 2) ? 4 : 0));
    if (mBurst)
        mDispatcher.startThread();
    mFrameTaken.set();
    std::string failure;
    const int rc = frameLoop(true, t, failure);
    if (rc == 0 && mRun.stopRequested() && !mRun.closed())
        stopBetweenFrames();
    endAcquisition(rc, failure);
}

void Mpx3Dev::stopBetweenFrames()
{
    // A stop that came while no exposure ran (between two frames) sent the
    // board nothing: its STOP goes here, so that the run's end learns
    // whether the board still takes writes. An idle board answers it with
    // an end packet, taken here: left behind, it would end the next run's
    // first frame at once.
    ThreadLock lock(&mCmdLock);
    if (!mCmdMgr || mStopSent.exchange(true))
        return;
    if (mCmdMgr->send(5, 2, 0, 0, 0, 0, 2) != 0)
        return; // not taken: the run's end tells
    char packet[ACQ_END_PACKET] = {};
    mCmdMgr->waitForPacket(DRAIN_LIMIT, nullptr, packet, sizeof packet, false, true);
}

void Mpx3Dev::acqFuncTDI()
{
    logFunction("Perform Continuous Acquisition");
    mRowWindowSum = 0;
    mRowStart = 0;
    mRowTimes.clear();
    const OMR saved = mOmr;
    {
        ThreadLock lock(&mCmdLock);
        mOmr.rowBlock = 0;
        mOmr.rowBlockSelect = 1;
        setReadoutOMRs();
        setMatrixStreamParams();
    }
    const u8 t = static_cast<u8>(1 | ((mAcqModeValue & 1) ? 2 : 0) | ((mAcqModeValue & 2) ? 4 : 0));
    mDispatcher.startThread();
    mFrameTaken.set();
    const u32 n = mFrameCount * 256 - 1;
    int rc;
    {
        ThreadLock lock(&mCmdLock);
        rc = mCmdMgr->send(5, 1, t, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n), 2);
        mStartSent = rc == 0;
    }
    std::string failure;
    if (rc != 0) {
        // the board runs nothing: the acquisition ends here
        failure = str::format("Cannot start acquisition (%s)", mCmdMgr->getLastError());
        {
            ThreadLock lock(&mCmdLock);
            mOmr = saved;
            setReadoutOMRs();
        }
        endAcquisition(-1, failure);
        return;
    }
    const double rowSeconds = mAcqTime / 256;
    const double rowLimit = std::max(sLateLimit.load(), 4 * rowSeconds);
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested() && rc == 0; i++) {
        setBusy(true);
        // the handler of the last frame event returns before the buffer is
        // refilled, so the next event replaces none
        while (!mRun.stopRequested() && !mRun.waitDelivered(300)) {
        }
        {
            ThreadLock matrix(&mMatrixLock);
            while (!mFrameTaken.wait(300) && !mRun.stopRequested()) {
            }
            ThreadLock copy(&mCopyLock);
            mTdiRow = 0;
            double lastRow = steadyTime();
            while (mTdiRow < 256 && !mRun.stopRequested()) {
                {
                    ThreadLock lock(&mCmdLock);
                    rc = readTDIMatrixFromDevice();
                }
                if (rc != 0) {
                    failure = str::format("Cannot read matrix %s", mCmdMgr->getLastError());
                    break;
                }
                if (mStreamLength > 0) {
                    mTdiRow++;
                    lastRow = steadyTime();
                } else if (steadyTime() - lastRow > rowLimit) {
                    failure = "Acquisition timeout (no row from the board)";
                    rc = -1;
                    break;
                }
            }
            mStreamLength = size_t(mTdiRow) * mpx3TdiRowBytes(getReadBitsSize(), mChannelCount, mConfig.counter == 2);
            mFrameTaken.reset();
        }
        if (rc != 0)
            break;
        // a stop ends the series after the frame under way has been handed over
        setBusy(false);
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
        if (mRun.stopRequested())
            break;
        setBusy(true);
    }
    if (mRun.stopRequested())
        drainInput();
    {
        ThreadLock lock(&mCmdLock);
        mOmr = saved;
        setReadoutOMRs();
    }
    endAcquisition(rc, failure);
}

void Mpx3Dev::acqFuncCRW()
{
    const u8 t = static_cast<u8>(8 | ((mAcqModeValue & 1) ? 3 : 1) | ((mAcqModeValue & 2) ? 4 : 0));
    const OMR saved = mOmr;
    int rc;
    std::string failure;
    {
        ThreadLock lock(&mCmdLock);
        switchChannel(-1, false, false, true);
        mCmdMgr->send(1, 9, 0, 0, 0, 1, 0);
        mOmr.continuousReadWrite = 1;
        mOmr.mode = 0;
        sendOMR();
        setMatrixStreamParams();
        switchChannel(-1, true, false, true);
    }
    if (mBurst)
        mDispatcher.startThread();
    mFrameTaken.set();
    {
        const u32 n = mFrameCount ? mFrameCount - 1 : 0;
        ThreadLock lock(&mCmdLock);
        rc = mCmdMgr->send(5, 1, t, static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n), 2);
        mStartSent = rc == 0;
    }
    if (rc != 0) {
        rc = -1;
        failure = str::format("Cannot start acquisition (%s)", mCmdMgr->getLastError());
    } else {
        rc = frameLoop(false, t, failure);
    }
    if (mRun.stopRequested() || rc != 0)
        drainInput();
    {
        ThreadLock lock(&mCmdLock);
        mOmr = saved;
        sendOMR();
        mCmdMgr->send(1, 9, 0, 0, 0, 0, 0);
    }
    endAcquisition(rc, failure);
}

rv::IData* Mpx3Dev::lastData()
{
    rv::IData* frame = AMpx3Dev::lastData();
    if (frame && mAcquiring && mTdi)
        addRowTimes(frame);
    return frame;
}

void Mpx3Dev::addRowTimes(rv::IData* frame)
{
    double acq[256], start[256];
    const double rowTime = mAcqTime / 256;
    for (int row = 0; row < 256; row++) {
        if (mRowTimes.size() < 256) {
            mRowTimes.push_back(rowTime);
            mRowWindowSum += rowTime;
        } else {
            mRowWindowSum -= mRowTimes.front();
            mRowTimes.pop_front();
            mRowTimes.push_back(rowTime);
            mRowWindowSum += rowTime;
        }
        start[row] = mRowStart;
        mRowStart += rowTime;
        acq[row] = mRowWindowSum;
    }
    frame->addMetaData("RowAcqTimes", "RowAcqTimes", DT_DOUBLE, acq, sizeof acq);
    frame->addMetaData("RowStartTimes", "RowStartTimes", DT_DOUBLE, start, sizeof start);
}

} // namespace HwBrastel
