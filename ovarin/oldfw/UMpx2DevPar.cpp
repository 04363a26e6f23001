#include "oldfw/UMpx2DevPar.h"
#include "InputRanges.h"

#include "codecs/Mpx2Stream.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>

namespace HwOvarin {

namespace {
const u8 CLOSING[6] = {0x55, 0x20, 0xFF, 0xFF, 0xFF, 0xDF};
} // namespace

UMpx2DevPar::UMpx2DevPar(std::string name, ITarvo* host, std::string logDir, std::string iniPath,
                         std::string biasType)
    : UMpx2Dev(std::move(name), host, std::move(logDir), std::move(iniPath), std::move(biasType))
{
    mStreams = new CompTpxStreams(host ? host->dataMgr() : nullptr, 1);
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = CompTpxStreams::DATA_FORMAT;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 3;
    mTimepix = true;
}

UMpx2DevPar::~UMpx2DevPar()
{
    // the run (and its report thread) ends and the board is released, once,
    // before the streams go
    UMpx2DevPar::closeDevice();
    delete mStreams;
}

void UMpx2DevPar::joinReportThread()
{
    // the report thread is the run's: a close from its callback does not wait for it
    if (mReportThread.joinable() && mReportThread.get_id() != std::this_thread::get_id())
        mReportThread.join();
}

int UMpx2DevPar::initDevice()
{
    const int rc = UMpx2Dev::initDevice();
    if (rc != 0)
        return rc;
    ThreadLock lock(&mDevLock);
    mFrameBuf.reinit(size_t(std::max(1u, mChipCount)) * BLOCK_BYTES + 24, false);
    if (mStreams->reinit(mStreamsBytes)) {
        closeDevice();
        return logError(rv::ERR_BUFFER, "Cannot allocate %zu bytes for the frame streams", mStreamsBytes);
    }
    return 0;
}

int UMpx2DevPar::closeDevice()
{
    return closeRun([this] {
        joinReportThread(); // ended with the run
        releaseDevice();
    });
}

int UMpx2DevPar::readChipInfo()
{
    mTimepix = true;
    mChipCount = 1;
    mChipIDs.assign(1, "P00-W" + mSerial);
    return 0;
}

int UMpx2DevPar::readMatrixFromDevice()
{
    if (!mCmdMgr || mFrameBuf.size() < 24)
        return -1;
    if (mCmdMgr->sendFrame(0x20, 0, 0, 0) != 0)
        return -1;
    const int n = mCmdMgr->receiveAllDataUntil(mFrameBuf.mainBuff(), mFrameBuf.size(), CLOSING, 6.0);
    // a block is at least its frames and ends in the closing frame; anything else is no block
    if (n < 24 || std::memcmp(mFrameBuf.mainBuff() + n - 6, CLOSING, 6) != 0) {
        mReceived = 0;
        if (n >= 0)
            mCmdMgr->logError(-1, ERR, "Incomplete block (%d bytes)", n);
        return -1;
    }
    mReceived = n;
    return n;
}

int UMpx2DevPar::readFrameBlock()
{
    if (readMatrixFromDevice() >= 0)
        return 0;
    return mRun.stopRequested() ? -1 : logError(-4, "Reading the frame failed (%s)", mCmdMgr ? mCmdMgr->getLastError() : "closed");
}

int UMpx2DevPar::readMatrix(u16* values, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (!values)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    if (checkPixels(count) != 0)
        return rv::ERR_BUFFER;
    std::fill(values, values + count, 0);
    // the run's thread reads each block into the same buffer under the device
    // lock: a host thread beside the run decodes it under that lock too
    ThreadLock lock(&mDevLock);
    if (!mDoubleBuf) {
        if (!mCmdMgr) // closed meanwhile
            return logError(1, "Device not connected or no chip");
        if (readMatrixFromDevice() < 0)
            return logError(1, "Cannot read matrix (%s)", mCmdMgr->getLastError());
    }
    const int received = mReceived;
    if (received < 24)
        return logError(1, "Cannot read matrix (%s)", "no block read");
    const u8* records = mFrameBuf.mainBuff() + 6;
    const size_t recordBytes = size_t(received) - 24;
    // every chip's whole parallel stream, or the block lost data on the way
    if (CompTpxStreams::decodedBytes(records, recordBytes) < u64(mChipCount) * MPX2_MATRIX_BYTES)
        return logError(1, "Cannot read matrix (%s)", "incomplete compressed stream");
    std::vector<char> stream(streamBytes() + 10, 0);
    CompTpxStreams::decompress(records, recordBytes, stream.data(), stream.size());
    deserializeMpx2(reinterpret_cast<const u8*>(stream.data()), streamBytes(), values, count, false);
    if (convert)
        convertCountsMpx2(values, count, true);
    mLastAcqTime = mAcqTime;
    return 0;
}

int UMpx2DevPar::eraseMatrix()
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (boolParam("EraseParallel"))
        return UMpx2Dev::eraseMatrix();
    // a read-out that drops its block clears the counters
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refusedBesideRun("erase the matrix", mStreaming))
        return HwAcqRun::BUSY_CODE;
    if (readMatrixFromDevice() < 0)
        return logError(1, "Cannot erase matrix (%s)", mCmdMgr->getLastError());
    return 0;
}

rv::IData* UMpx2DevPar::lastData()
{
    if (mCompressedData)
        return mStreams;
    return UMpx2Dev::lastData();
}

int UMpx2DevPar::startAcquisition(u32 frameCount, double seconds)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (int refused = refuseStart(seconds))
        return refused;
    joinAcqThread();
    ThreadLock acq(&mAcqLock);
    if (mRun.acquiring()) // another thread's start came first
        return refuseBusy("start an acquisition");
    joinReportThread();
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    const uint64_t stops = mRun.stopMark(); // a stop from now on is the run's
    applyAcqMode();
    mLastAcqTime = seconds;
    mFrameCount = frameCount;
    mAcqTime = seconds;
    mStreams->clear();
    if (setTimer(seconds) != 0)
        return -1;
    eraseMatrix();
    const u8 pars[3] = {0, static_cast<u8>(mUAcqMode), static_cast<u8>(mPolarity ? 0x80 : 0)};
    if (mCmdMgr->sendCmd(0x14, pars, nullptr, 1.0) != 0)
        return logError(1, "Cannot set measurement settings (%s)", mCmdMgr->getLastError());
    mCompressedData = mCompression;
    mBoardStopSent = false;
    if (!startAcqThread(stops))
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

void UMpx2DevPar::acqFunc()
{
    FtdiStopScope stopScope(mFtdi, mRun.stopFlag());
    if (mCompression) {
        fastAcqFunc();
        return;
    }
    mCompressedData = false;
    mDoubleBuf = true;
    normalAcqLoop();
}

void UMpx2DevPar::fastAcqFunc()
{
    mCompressedData = true;
    bool started = false;
    bool stopped = false;
    {
        // set under the device lock: a host call that holds it ends before
        // the stream starts, and none after it writes the link
        ThreadLock lock(&mDevLock);
        // stopped (or closed) before the stream started: the run still ends
        // with its end event
        stopped = mRun.stopRequested() || !mCmdMgr;
        if (!stopped) {
            mStreaming = true;
            started = startSingleAcq(true, mFrameCount, false) == 0;
        }
    }
    if (!started) { // raised with no device lock held: the host may call in
        mStreaming = false;
        if (stopped || mRun.stopRequested()) {
            stopBoardBeforeEnd();
            endRun(true);
        } else
            failRun(-4, "Cannot start the acquisition (" + std::string(lastError()) + ")", -1);
        return;
    }
    mDoubleBuf = true;
    setBusy(true);
    mReportEnd = false;
    mReportThread = std::thread(&UMpx2DevPar::fastAcqReportFunc, this);
    std::string failure;
    double deadline = steadyTime() + mStallLimit;
    while (mStreams->count() < mFrameCount && !mRun.stopRequested()) {
        size_t free = 0;
        u8* at = mStreams->dataToWrite(&free);
        if (!at || free == 0) {
            failure = "Cannot read more frames, memory full.";
            break;
        }
        int n;
        {
            ThreadLock lock(&mDevLock);
            n = mCmdMgr ? mCmdMgr->receiveAll(at, free) : -1;
        }
        if (n < 0) {
            if (mRun.stopRequested()) // stopped, or closed from a callback
                break;
            failure = "Reading matrix failed.";
            break;
        }
        if (n > 0) {
            deadline = steadyTime() + mStallLimit;
            mStreams->processNewData(size_t(n));
        } else if (steadyTime() > deadline) {
            // a failure, not a stop: the series ends with event 4, then 2
            failure = "Reading matrix failed, timeout.";
            break;
        }
    }
    // the report thread delivers what the stream completed and ends; a
    // failure comes after those frames, and nothing but the end event after it
    mReportEnd = true;
    mStreams->wakeWaiter();
    joinReportThread();
    mStreaming = false;
    mDoubleBuf = false;
    if (!failure.empty()) {
        failRun(-4, failure, -1);
        return;
    }
    stopBoardBeforeEnd();
    endRun(mRun.stopRequested());
}

void UMpx2DevPar::fastAcqReportFunc()
{
    // one of the run's threads: a close from its callbacks does not wait for the run
    const uint64_t self = getCurThreadId();
    mRun.addOwnThread(self);
    u64 i = 0;
    while (!mRun.stopRequested() && i < mFrameCount) {
        const bool ending = mReportEnd;
        if (!mStreams->waitForNewFrame(ending ? 0.0 : 1.001) && !ending)
            continue;
        const u64 n = std::min<u64>(mStreams->count(), mFrameCount);
        for (; i < n && !mRun.stopRequested(); ++i)
            mRun.raise(1, static_cast<long>(i));
        if (ending)
            break;
    }
    mRun.removeOwnThread(self);
}

} // namespace HwOvarin
