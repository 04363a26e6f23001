/*
 * Writes pixel matrices to the chips, reads frames back as raw byte streams, unpacks those into
 * counts, and runs the thread that takes a series of frames. A read-out goes into mStream, either
 * module after module or with the modules' bytes interleaved, and getConvertedMatrix() unpacks it
 * by the same choice. During a run acqFunc() exposes, reads out and raises an event, and the
 * host's readMatrix() frees the buffer for the next frame through mFrameRead. Where locks nest,
 * the order is mDevLock, mCmdLock, mBufLock; the first two are taken again by nested calls and so
 * have to be re-entrant.
 */
#include "tile/Mpx2Dev.h"

#include "devices/ValueRange.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/TimeUtils.h"
#include "rv/ITarvo.h"

#include <cmath>
#include <cstring>
#include <string>

namespace HwBrastel {

namespace {
constexpr size_t MPX2_DEV_ACQ_END_PACKET = 9;
constexpr u32 BITS_PER_CHIP = 917768; // 114721 x 8
// Bytes the parallel read-out lacks per module, by chips per module.
const int PARALLEL_SHORT[9] = {0, 0, 2, 2, 2, 0, 0, 0, 0};
} // namespace

// ---- pixel configuration and matrix ---------------------------------------------------------

int Mpx2Dev::setPixelCfg(const u8* cfg, size_t n)
{
    if (int rc = refuseInRun("set the pixel configuration"))
        return rc;
    if (!ready())
        return notReady();
    if (!cfg || n != size_t(mChipCount) * PIXELS)
        return logError(-1005, "Invalid size of pixel configuration (%lu given, %lu needed)",
                        static_cast<unsigned long>(n), static_cast<unsigned long>(size_t(mChipCount) * PIXELS));
    std::vector<u16> words(n);
    for (size_t i = 0; i < n; i++)
        words[i] = pixelCfgWord(cfg[i], mTimepix);
    return writeMatrix(words.data(), n, false);
}

// Sends each active module its own slice of values. A module that is off or has no chips takes
// none: with modules of 4 chips, off, and 2 chips, the last one's slice starts 4 * PIXELS words
// in. The first failure ends the call, and modules already written keep their new matrix.
int Mpx2Dev::writeMatrix(const u16* values, size_t n, bool convert)
{
    if (int rc = refuseInRun("write the matrix"))
        return rc;
    if (!ready())
        return notReady();
    const size_t need = size_t(mChipCount) * PIXELS;
    // fewer values than the chips hold would be read past the end of the buffer, more lost
    if (int rc = refuseMatrixSize(*this, values, n, need, rv::ERR_INVALID_ARG))
        return rc;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Write Matrix");
    // recoverDevice() passes the backup itself as values; reinit() would then drop the very data
    // that is to be written, so the copy is left out.
    if (values != mPixelBackup.data()) {
        mPixelBackup.reinit(need);
        std::memcpy(mPixelBackup.data(), values, need * sizeof(u16));
    }
    size_t o = 0;
    for (int m = 0; m < MODULES; m++) {
        if (mModuleState[m] == 0)
            continue;
        const size_t c = static_cast<size_t>(mModuleChips[m]);
        if (c == 0)
            continue;
        int rc = switchModule(m);
        if (rc != 0)
            return rc;
        // the chain takes one 114721-byte block per chip: a byte more or less shifts it
        std::vector<u8> stream(c * CHIP_STREAM, 0);
        std::vector<u16> module(values + o, values + o + c * PIXELS);
        if (convert)
            convertCountsMpx2(module.data(), module.size(), false);
        serializeMpx2(module.data(), module.size(), stream.data(), stream.size(), true);
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 1;
        rc = shiftThroughChain(stream.data(), stream.size(), 0);
        // The mode pins go back to 0 before rc is looked at, so a failed shift does not leave M1
        // raised.
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 0;
        setPins(mPins);
        if (rc != 0)
            return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
        o += c * PIXELS;
    }
    return 0;
}

// Compares only modules that take part in a read-out: 4 chips, 4 chips and an inactive one pass, 4
// and 2 do not. With no such module chips stays -1 and the answer is true.
bool Mpx2Dev::equalModules() const
{
    int chips = -1;
    for (int m = 0; m < MODULES; m++) {
        if (mModuleState[m] == 0 || mModuleChips[m] == 0)
            continue;
        if (chips >= 0 && chips != mModuleChips[m])
            return false;
        chips = mModuleChips[m];
    }
    return true;
}

int Mpx2Dev::parallelChipsPerModule() const { return mModuleCount > 0 ? int(mChipCount) / mModuleCount : 0; }

// Only fills mStream; conversion is left to getConvertedMatrix(). That method repeats the layout
// test made here, so the two conditions must change together. The limit of 8 also keeps the index
// into PARALLEL_SHORT within its nine entries.
int Mpx2Dev::readMatrixFromDevice()
{
    ThreadLock cmdLock(&mCmdLock);
    if (!ready())
        return notReady();
    logFunction("Read Matrix");
    ThreadLock bufLock(&mBufLock);
    mSecondCopied = false;
    // the interleaved layout needs equal chains: other tiles are read module by module
    if (mReadParallel && equalModules() && parallelChipsPerModule() <= 8)
        return readParallelStream();
    return readSerial();
}

// Sends two lengths: the expected bytes less 10, then the bits of one chain less 2. A serial read
// of one chip expects 114728 bytes, so the values are 114718 and 917766. Below 10 expected bytes
// the subtraction would wrap around.
void Mpx2Dev::sendReadout(size_t expected, size_t chips)
{
    u8 w[4];
    be32(static_cast<u32>(expected - 10), w);
    mCmdMgr->send(1, 5, w[0], w[1], w[2], w[3], CmdMgr::FLAG_OUT);
    be32(static_cast<u32>(chips * BITS_PER_CHIP - 2), w);
    mCmdMgr->send(1, 4, w[0], w[1], w[2], w[3], CmdMgr::FLAG_OUT);
}

// Reads the active modules in turn, each to its own place in mStream. L is 7 bytes more than the
// chip data, while p moves on by 8, the step by which getConvertedMatrix() finds the next module.
// Two one-chip modules are read as 114728 bytes at 0 and 114728 bytes at 114729.
int Mpx2Dev::readSerial()
{
    size_t p = 0;
    for (int m = 0; m < MODULES; m++) {
        if (mModuleState[m] == 0 || mModuleChips[m] <= 0)
            continue;
        const size_t c = static_cast<size_t>(mModuleChips[m]);
        int rc = switchModule(m);
        if (rc != 0)
            return rc;
        const size_t L = c * CHIP_STREAM + 7;
        if (p + L > mStream.size())
            return logError(-1004, "Reading matrix failed - stream buffer too small");
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 0;
        mPins[TpxPins::OUTEN] = 1;
        setPins(mPins);
        mPins[TpxPins::ENIN] = 0;
        mPins[TpxPins::PS] = 0;
        setPins(mPins);
        sendReadout(L, c);
        size_t r = L;
        rc = receive(mStream.data() + p, &r, 1.5);
        const u8* data = mStream.data() + p;
        // r >= 10 keeps both indexes inside the received bytes. Draining surplus data is logged
        // but does not fail the read-out.
        if (rc == 0 && r >= 10 && data[r - 9] != 0x55 && data[r - 8] != 1) {
            logError(1, "Reading more data");
            drain(SIZE_MAX, 0.2);
        }
        mPins[TpxPins::ENIN] = 1;
        mPins[TpxPins::OUTEN] = 0;
        setPins(mPins);
        if (rc != 0)
            return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->getLastError());
        if (r < L)
            return logError(1, "Reading matrix failed - not enough data received (%u < %u)", static_cast<unsigned>(r),
                            static_cast<unsigned>(L));
        p += c * CHIP_STREAM + 8;
    }
    return 0;
}

// The chains shift out side by side, so one receive() takes the whole tile: bytes are counted over
// all chips, bits over a single module. Two modules of 4 chips give L = 8 * 114721 + 9 - 2 * 2 =
// 917773 bytes and 4 * 917768 - 2 = 3671070 bits. The caller has to make sure that the modules are
// equal and have at most 8 chips.
int Mpx2Dev::readParallelStream()
{
    const int c = parallelChipsPerModule();
    int rc = switchModule(MUX_ACTIVE);
    if (rc != 0)
        return rc;
    const size_t L = size_t(mChipCount) * CHIP_STREAM + 9 - size_t(PARALLEL_SHORT[c]) * size_t(mModuleCount);
    if (L > mStream.size())
        return logError(-1004, "Reading matrix failed - stream buffer too small");
    mPins[TpxPins::M0] = 0;
    mPins[TpxPins::M1] = 0;
    mPins[TpxPins::OUTEN] = 1;
    mPins[TpxPins::ENIN] = 0;
    mPins[TpxPins::PS] = 0;
    setPins(mPins);
    sendReadout(L, static_cast<size_t>(c));
    size_t r = L;
    rc = receive(mStream.data(), &r, 0.5);
    if (rc == 0 && r >= 10 && mStream[r - 9] != 0x55 && mStream[r - 8] != 1)
        drain(20, 1.0);
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 0;
    setPins(mPins);
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->getLastError());
    if (r < L)
        return logError(-1, "Reading matrix failed - not enough data received (%u < %u)", static_cast<unsigned>(r),
                        static_cast<unsigned>(L));
    return 0;
}

// Unpacks the raw stream into one word per pixel, module after module. out is cleared first, so a
// module whose data or room does not suffice reads as zeros and the call still returns 0.
int Mpx2Dev::getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond)
{
    if (!out)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    ThreadLock lock(&mBufLock);
    std::memset(out, 0, n * sizeof(u16));
    const Buffer<u8>& src = fromSecond ? mStream2 : mStream;
    size_t o = 0;
    if (mReadParallel && equalModules() && parallelChipsPerModule() <= 8) {
        const size_t M = static_cast<size_t>(mModuleCount);
        const size_t c = static_cast<size_t>(parallelChipsPerModule());
        const size_t B = c * CHIP_STREAM;
        std::vector<u8> buffer(B + 1);
        for (size_t i = 0; i < M && o + c * PIXELS <= n; i++) {
            std::fill(buffer.begin(), buffer.end(), 0);
            const u8* s = src.data() + i;
            // Module i owns bytes i, i + M, i + 2M and so on, and this rounds up to the number of
            // them inside the buffer. With 10 bytes, M = 3 and i = 1 it is (9 + 2) / 3 = 3, for
            // bytes 1, 4 and 7.
            const size_t have = src.size() > i ? (src.size() - i + M - 1) / M : 0;
            const size_t count = std::min(B, have);
            for (size_t j = 0; j < count; j++)
                buffer[j] = s[M * j];
            deserializeMpx2(buffer.data() + 1, B + 1, out + o, n - o, true);
            o += c * PIXELS;
        }
    } else {
        size_t s = 0;
        for (int m = 0; m < MODULES; m++) {
            if (mModuleState[m] == 0 || mModuleChips[m] <= 0)
                continue;
            const size_t c = static_cast<size_t>(mModuleChips[m]);
            // The 8 on both sides cancels out: a module needs its leading byte and its full chip
            // data, while the 8 bytes behind them may be cut short, which the std::min() below
            // allows for. Later modules lie further back, so the first that does not fit ends the
            // loop.
            if (s + 1 + c * CHIP_STREAM + 8 > src.size() + 8 || o + c * PIXELS > n)
                break;
            const size_t size = std::min(c * CHIP_STREAM + 8, src.size() - s - 1);
            deserializeMpx2(src.data() + s + 1, size, out + o, n - o, true);
            s += c * CHIP_STREAM + 8;
            o += c * PIXELS;
        }
    }
    if (convert)
        convertCountsMpx2(out, n, true);
    return 0;
}

// Outside a run this reads the device on the spot; during a run it hands out the frame acqFunc()
// has already fetched. Only need words are filled, and the rest of a larger out stays untouched.
int Mpx2Dev::readMatrix(u16* out, size_t n, bool convert)
{
    const size_t need = size_t(mChipCount) * PIXELS;
    if (!out || n < need) {
        // A refused call counts as a read too, or acqFunc() would wait for this frame until a
        // stop.
        mFrameRead.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(n),
                        static_cast<unsigned long>(need));
    }
    const bool running = mAcquiring.load();
    // the frame's stream is copied once: a second read of the same frame
    // must not copy while the thread refills the stream buffer
    if (running && !mSecondCopied.load())
        copyMatrixStreamToSecondBuffer();
    mFrameRead.set();
    if (!running) {
        ThreadLock devLock(&mDevLock);
        ThreadLock cmdLock(&mCmdLock);
        int rc = readMatrixFromDevice();
        if (rc != 0)
            return rc;
    }
    return getConvertedMatrix(out, need, convert, running);
}

int Mpx2Dev::eraseMatrix()
{
    if (int rc = refuseInRun("erase the matrix"))
        return rc;
    if (!ready())
        return notReady();
    ThreadLock lock(&mCmdLock);
    logFunction("Erase matrix");
    readMatrixFromDevice();
    return 0;
}

rv::IData* Mpx2Dev::lastData()
{
    rv::IData* frame = lastDataFrame<u16>(2, [this](u16* buf, size_t size) { return readMatrix(buf, size, true); });
    if (frame)
        addMetaDataToFrame(frame);
    return frame;
}

// ---- timing ---------------------------------------------------------------------------------

int Mpx2Dev::prepareAcquisition(double seconds)
{
    ThreadLock lock(&mCmdLock);
    mAcqTime = seconds;
    if (setTimer(seconds) != 0)
        return -1;
    if (setAcqClocks() != 0)
        return -2;
    eraseMatrix();
    setTriggerSettings(paramValue<u8>("TriggerStg", 0));
    return 0;
}

int Mpx2Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    AMpx2Dev::setAcqMode(mode);
    // The two low bits go to mTrgMode, while acqFunc() tests the value 4 for the software trigger:
    // mode 6 gives mTrgMode 2 and a wait for the trigger.
    mTrgMode = mode & 3;
    return 0;
}

// ---- single frames --------------------------------------------------------------------------

int Mpx2Dev::startSingleAcquisition()
{
    if (!ready())
        return notReady();
    ThreadLock lock(&mCmdLock);
    logFunction("Start Acquisition");
    return startExposure(0, 0, 0, 1);
}

int Mpx2Dev::doSingleAcquisition()
{
    if (!ready())
        return notReady();
    // the stop is cleared when the acquisition starts, not per frame: a
    // stop between two frames must end the run
    return exposeOnce();
}

// Allows 0.5 s for quick, otherwise the exposure time plus sLateLimit. A failed wait is an error
// only without a stop: after a stop finishExposure() still runs and the result is 0. mCmdLock is
// taken here just for that last step, not for the wait.
int Mpx2Dev::waitForAcqFinish(bool quick)
{
    if (!mCmdMgr)
        return notReady();
    char packet[MPX2_DEV_ACQ_END_PACKET];
    int rc = mCmdMgr->waitForPacket(quick ? 0.5 : mAcqTime + sLateLimit, stopFlag(), packet, MPX2_DEV_ACQ_END_PACKET,
                                    false, mAcqTime > 1.0);
    if (rc != 0 && !stopped())
        return logError(-4, "Acquisition timeout (%s)", mCmdMgr->getLastError());
    ThreadLock lock(&mCmdLock);
    finishExposure(rc == -2);
    return 0;
}

int Mpx2Dev::stopAcquisition()
{
    if (!ready())
        return mAcquiring ? 0 : notReady();
    mRun.requestStop();
    return 0;
}

// ---- acquisition ----------------------------------------------------------------------------

int Mpx2Dev::startAcquisition(u32 frames, double seconds)
{
    if (int refused = refuseStart(seconds))
        return refused;
    if (!ready())
        return notReady();
    bool idle = false;
    // The exchange claims the run in one step, so of two threads calling at once one is refused.
    // If no thread starts, the claim has to be given back, as done below.
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    // The run's thread reads the fields set below, so the previous thread must have ended before
    // they change, and they must be in place before startRun().
    joinAcqThread();
    mRunAcqMode = mAcqMode.load();
    mFrameCount = frames;
    mLastAcqTime = seconds;
    // prepared on the run's thread: a stop meanwhile ends the run
    bool started = false;
    startRun(
        [this, seconds] {
            prepareAcquisition(seconds);
            return 0;
        },
        &started);
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    return 0;
}

// Body of the run's thread. i grows only after a frame has been announced, so a failed exposure or
// read-out repeats the same frame once recoverDevice() has worked. Every way out of the loop
// passes finishRun(), with an empty failure unless the recovery failed.
void Mpx2Dev::acqFunc()
{
    setBusy(true);
    mAcquiring = true;
    mDispatcher.startThread();
    mFrameRead.set();
    std::string failure; // names why the run cannot go on
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested();) {
        // the trigger event goes to the host with no lock held
        if ((mRunAcqMode & 4) && waitForSoftwareTrigger(mRun.stopFlag()) != 0)
            break;
        {
            ThreadLock devLock(&mDevLock);
            if (doSingleAcquisition() != 0) {
                if (mRun.stopRequested())
                    break;
                if (recoverDevice() != 0) {
                    failure = "Cannot recover the device after a failed exposure";
                    break;
                }
                {
                    ThreadLock lock(&mCmdLock);
                    mCmdMgr->send(5, 2, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
                    drain(5, 0.05);
                }
                eraseMatrix();
                continue;
            }
        }
        // the host reads the last frame unlocked: its event handler may call in;
        // the buffer is refilled only once that handler has returned (it may
        // read twice), and the next frame event then replaces none
        while (!mRun.stopRequested() && !mFrameRead.wait(300)) {
        }
        while (!mRun.stopRequested() && !mRun.waitDelivered(300)) {
        }
        if (mRun.stopRequested())
            break;
        {
            ThreadLock devLock(&mDevLock);
            if (readMatrixFromDevice() != 0) {
                if (mRun.stopRequested())
                    break;
                if (recoverDevice() != 0) {
                    failure = "Cannot recover the device after a failed matrix read";
                    break;
                }
                logError(1, "Reading matrix from device failed, reattempting acq.");
                // The retry must not wait for the host to read a frame that was never announced.
                mFrameRead.set();
                continue;
            }
            // Cleared before the event is raised: the handler may call readMatrix() at once, and a
            // later reset would wipe out its signal.
            mFrameRead.reset();
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
        setBusy(true);
        if (mRun.stopRequested())
            break;
        i++;
    }
    finishRun(failure);
}

// Reconnects, cycles the power and then rebuilds what the chips lose with it: pins, bias, clock,
// DACs and matrix, the last two from their backups. The settings have to follow the power cycle,
// which would wipe them otherwise.
int Mpx2Dev::recoverDevice()
{
    logFunction("Recover device");
    if (!mFtdi || !mCmdMgr)
        return logError(-1, "Could not recover device");
    if (!reconnect(false))
        return logError(-1, "Could not recover device");
    setPins(TpxPins());
    setPower(false);
    setPower(true);
    sleepThread(0.1);
    resetMedipix();
    setBias(mBias);
    double clock = mTimepixClock;
    setTimepixClock(&clock);
    int r = setMpx2Dacs(mDacBackup.data(), mDacBackup.size(), 0, 0, 0, 0, 0) +
            writeMatrix(mPixelBackup.data(), mPixelBackup.size(), false);
    // inside the acquisition the stop stays as the host left it
    if (mAcquiring) {
        ThreadLock lock(&mCmdLock);
        // Repeats the steps of prepareAcquisition(), so that the retried frame gets the run's own
        // time, clocks and trigger.
        setTimer(mAcqTime);
        setAcqClocks();
        eraseMatrix();
        setTriggerSettings(paramValue<u8>("TriggerStg", 0));
    }
    if (r != 0)
        return logError(-2, "Could not recover device");
    return 0;
}

} // namespace HwBrastel
