// Mpx2Dev: frame series. Frame by frame (one shutter command and one
// measurement-finished message per frame, the host reads the matrix after
// each frame event), in bursts for exposures below 0.1 s (the thread reads
// each frame into the free one of two frame buffers while the host reads
// the other), or, from firmware 2 on, with one multi-frame command whose
// frames the board streams back.
#include "tpx/Mpx2Dev.h"

#include "codecs/Mpx2Stream.h"
#include "runtime/Thread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace HwTandrel {

namespace {
const char* const ACQ_NOT_READY = "Device not connected or no chip";
const size_t ABORT_DRAIN_BYTES_PER_CHIP = 2294420; // 20 frames

void acqPutBE(char* out, u32 value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
}
} // namespace

u8* Mpx2Dev::freeFrameBuffer()
{
    // The buffers' lock is not held while the frame comes in, so that the
    // host can decode and release the other frame meanwhile: the host only
    // touches the full main buffer, and exchanging the two moves the buffer
    // being written to the front, where frameWritten marks it.
    u8* buffer = mFrames.lockedData();
    if (buffer)
        mFrames.unlock();
    return buffer;
}

void Mpx2Dev::frameWritten()
{
    mFrames.setDataWritten();
    mFramesReady++;
}

void Mpx2Dev::setAcqEvent(u32 event, long arg, bool queued)
{
    // an event delivered at once comes after the frame events still queued
    if (!queued)
        mMultiDispatcher.stopThreadAndWait(false);
    mMultiDispatcher.setEvent(event, arg, queued);
}

int Mpx2Dev::startAcquisition(u32 count, double time)
{
    // the board counts the shutter in 32-bit microseconds (the range's maximum stays below it)
    if (int refused = refuseStart(time))
        return refused;
    if (!ready())
        return logError(1, "%s", ACQ_NOT_READY);
    // the thread of the last series has ended its work; let it go
    joinAcqThread();

    // The run goes busy itself, so that no event goes out with a lock of the
    // device held.
    // A stop from now on (while the matrix is erased below) is this run's:
    // its start does not clear it. Marked before the claim, so that a stop
    // which finds the series claimed, and leaves the shutter to it, has come
    // after the mark.
    const uint64_t stops = mRun.stopMark();
    {
        ThreadLock lock(&mDevLock);
        if (!mRun.claim())
            return refuseBusy("start an acquisition");
        mAcqTime = time;
        mLastAcqTime = time;
        mFrameCount = count;
        mFastMode = time < FAST_MODE_LIMIT;
        latchRunMode(); // the series keeps the mode it starts with
        mFrames.reset();
        mFramesReady = 0;
    }
    const bool erased = clearMatrix() == 0;
    if (erased && startAcqThread(stops))
        return 0;
    mRun.unclaim(); // a start that failed has given it back already
    return erased ? logError(-1, "%s", mRun.startFailure()) : -2;
}

void Mpx2Dev::acqFunc()
{
    setCurrentThreadName("tandrel_acq");
    setBusy(true);
    if (mFastMode && !mRunSwTrigger) {
        if (mMultiFrameFw)
            multiFrameAcq();
        else
            burstAcqFunc();
        return;
    }
    bool failed = false;
    mReadFailed = false;
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested() && isConnected() && !mReadFailed;) {
        readTemperature();
        if (mRunSwTrigger && waitForSoftwareTrigger(mRun.stopFlag()) != 0)
            break;
        if (doSingleNormalAcq() != 0) {
            // a stop asked meanwhile: the frame has failed, no recovery
            if (!mRun.stopRequested() && recoverDevice() == 0)
                continue;
            failed = true;
            break;
        }
        if (!mRun.stopRequested()) {
            setBusy(false);
            setAcqEvent(1, static_cast<long>(i), false);
            setBusy(true);
            i++;
        }
    }
    if (mRun.stopRequested() && !failed && !closeShutterAfterStop())
        failed = true;
    // a frame the host could not read, the camera not recovered, is a
    // failed series as well
    endSeries(failed || mReadFailed.exchange(false));
}

int Mpx2Dev::doSingleNormalAcq()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Cannot open shutter (%s)", "device closed");
    char payload[5];
    acqPutBE(payload, static_cast<u32>(mAcqTime * 1e6), 4);
    payload[4] = 0x01;
    if (cmd(CMD_OPENSHUTTER, payload, 5, nullptr, 0, 2.0) != 0)
        return logError(-1, "Cannot open shutter (%s)", cmdError().c_str());
    if (mCmdMgr->waitForBgMessage(mAcqTime + 1.0, mRun.stopFlag()) >= 0)
        return 0;
    if (mRun.stopRequested())
        return 0;
    if (mFirmwareNumber >= 2.0 && mAcqTime > LONG_EXPOSURE) {
        // long exposures of this firmware may end without the message
        closeShutter();
        return 0;
    }
    return logError(-1, "Not received measurement finished (%s)", cmdError().c_str());
}

int Mpx2Dev::readMatrixBurst(u8* buffer)
{
    InterDevLock sync(mInterDevSync);
    if (readMatrixStream(buffer, 0.5) != 0)
        return logError(-1, "Cannot read matrix (%s)", cmdError().c_str());
    return 0;
}

void Mpx2Dev::finishFastSeries(bool failed)
{
    // (a camera that took none of the stop's commands is asked nothing more)
    if (!failed && !mRun.closed() && !(mRun.stopRequested() && writesRefused()))
        readTemperature();
    endSeries(failed);
}

void Mpx2Dev::endSeries(bool failed)
{
    // every frame event is delivered before the series counts as ended, so
    // that a host reading in its event sees the frame buffers (a closed
    // device's are dropped); idle only then: a host that closes the device
    // from a frame's callback hears nothing after it but the end event
    mMultiDispatcher.stopThreadAndWait(mRun.closed());
    if (!failed)
        return endRun(false);
    // Idle, event 4, then the end event: a host waits for the end also
    // after a failure. The failure's text was logged where the series
    // failed, and the host reads it with its event 4.
    failRun(0, std::string(), 0);
}

void Mpx2Dev::burstAcqFunc()
{
    // No lock of the device is held while an event goes out: the host's
    // callback may hold a lock of its own that its other threads take
    // before they call the device.
    setBusy(true);
    mMultiDispatcher.startThread();
    readTemperature();
    bool failed = false;
    char payload[5];
    acqPutBE(payload, static_cast<u32>(mAcqTime * 1e6), 4);
    payload[4] = 0x01;
    enum class Frame { Taken, Again, Stopped, Failed };
    // one frame into the free frame buffer, under the device lock
    auto takeFrame = [&]() {
        // the wait for the host without the device lock: its callback may
        // call the device before it releases a frame
        if (!mFrames.waitForReadyToWrite(mRun.stopFlag(), true))
            return Frame::Stopped;
        ThreadLock lock(&mDevLock);
        u8* buffer = freeFrameBuffer();
        if (!buffer)
            return Frame::Again;
        if (!mCmdMgr) // closed
            return mRun.stopRequested() ? Frame::Stopped : Frame::Failed;
        const char* stage = nullptr;
        if (cmd(CMD_OPENSHUTTER, payload, 5, nullptr, 0, 2.0) != 0) {
            logError(-1, "Cannot open shutter (%s)", cmdError().c_str());
            stage = "shutter";
        } else if (mRun.stopRequested()) {
            return Frame::Stopped;
        } else {
            char data = 0;
            if (mCmdMgr->receive(CMD_BGMESSAGE, &data, 1, mAcqTime + 1.0) != 0) {
                logError(-1, "Not received measurement finished (%s)", cmdError().c_str());
                stage = "message";
            } else if (mRun.stopRequested()) {
                return Frame::Stopped;
            } else if (readMatrixBurst(buffer) != 0) {
                stage = "matrix";
            }
        }
        // the frame is taken again (its buffer stays free), unless a stop
        // was asked meanwhile: then the series has failed
        if (stage)
            return !mRun.stopRequested() && recoverDevice() == 0 ? Frame::Again : Frame::Failed;
        frameWritten();
        return Frame::Taken;
    };
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested();) {
        setBusy(true);
        const Frame frame = takeFrame();
        if (frame == Frame::Stopped)
            break;
        if (frame == Frame::Failed) {
            failed = true;
            break;
        }
        if (frame == Frame::Again)
            continue;
        setBusy(false);
        setAcqEvent(1, static_cast<long>(i), true);
        i++;
    }
    if (mRun.stopRequested() && !failed && !closeShutterAfterStop())
        failed = true;
    // the end of the series is reported also after a failure
    finishFastSeries(failed);
}

std::vector<u8> Mpx2Dev::spareFrame()
{
    std::vector<u8> frame;
    if (!mSpare.empty()) {
        frame = std::move(mSpare.back());
        mSpare.pop_back();
    }
    frame.resize(mChipCount * CHIP_STREAM_BYTES + FRAME_SPARE_BYTES);
    return frame;
}

void Mpx2Dev::passFreeFrames()
{
    while (!mPending.empty() && !mRun.stopRequested()) {
        u8* buffer = freeFrameBuffer();
        if (!buffer)
            return;
        std::vector<u8>& frame = mPending.front().second;
        std::memcpy(buffer, frame.data(), std::min(frame.size(), mFrames.size()));
        frameWritten();
        setAcqEvent(1, static_cast<long>(mPending.front().first), true);
        mSpare.push_back(std::move(frame));
        mPending.pop_front();
        mPendingTaken.notify_all();
    }
}

void Mpx2Dev::waitForPendingRoom()
{
    // The stream goes on as soon as the host has taken one pending frame,
    // not only once it has taken them all: the camera's next frames then
    // come in while the host decodes the ones before.
    std::unique_lock<std::mutex> lock(mPendingLock);
    for (;;) {
        passFreeFrames();
        if (mPending.size() < PENDING_FRAMES || mRun.stopRequested())
            return;
        mPendingTaken.wait_for(lock, std::chrono::milliseconds(50));
    }
}

bool Mpx2Dev::passPendingFrames(bool wait)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mPendingLock);
            passFreeFrames();
            if (mPending.empty() || !wait)
                return true;
        }
        // stopped: the frames pending stay undelivered
        if (mRun.stopRequested() || !mFrames.waitForReadyToWrite(mRun.stopFlag(), true))
            return false; // stopped while the host holds both frames
    }
}

int Mpx2Dev::readMatrixMultiAcq(u8* buffer)
{
    if (!mCmdMgr)
        return -1;
    InterDevLock sync(mInterDevSync);
    unsigned want = mChipCount * CHIP_STREAM_BYTES + FRAME_SPARE_BYTES;
    unsigned n = want;
    int rc = mCmdMgr->receiveRaw(reinterpret_cast<char*>(buffer), &n, 0.5, true);
    if (rc == 0 && n < want)
        return logError(-1, "Cannot read matrix (frame incomplete: %u < %u)", n, want);
    if (rc != 0)
        return logError(-1, "Cannot read matrix (%s)", cmdError().c_str());
    return 0;
}

void Mpx2Dev::multiFrameAcq()
{
    // events go out with no lock of the device held (see burstAcqFunc)
    setBusy(true);
    mMultiDispatcher.startThread();
    readTemperature();
    unsigned frameBytes = mChipCount * CHIP_STREAM_BYTES;
    {
        ThreadLock lock(&mDevLock);
        char payload[12];
        acqPutBE(payload, static_cast<u32>(mAcqTime * 1e6), 4);
        acqPutBE(payload + 4, frameBytes, 4);
        acqPutBE(payload + 8, mFrameCount, 4);
        if (mCmdMgr) {
            mCmdMgr->send(CMD_MULTIACQ, payload, 12);
            mStreaming = true;
        }
    }
    bool aborted = false, failed = false;
    for (u32 i = 0; i < mFrameCount;) {
        if (mRun.stopRequested()) {
            ThreadLock lock(&mDevLock);
            aborted = true;
            // a stop the camera did not take fails the series at its end
            if (abortMultiStream() != 0 && !writesRefused())
                failed = true;
            break;
        }
        // The next frame comes into a free frame buffer. While the host
        // still holds both, the stream goes on into frames of the device's
        // own, up to PENDING_FRAMES, which pass to the host in order as
        // buffers come free (the host's readMatrix passes the next one into
        // the buffer it releases); only with those full the thread waits,
        // until the host has taken one.
        u8* buffer = nullptr;
        std::vector<u8> own;
        bool full = false;
        {
            std::lock_guard<std::mutex> pending(mPendingLock);
            passFreeFrames();
            // frames pending go first; the host takes no buffer while none is
            if (mPending.empty())
                buffer = freeFrameBuffer();
            if (!buffer) {
                full = mPending.size() >= PENDING_FRAMES;
                if (!full)
                    own = spareFrame();
            }
        }
        if (full) {
            // without the device lock: the host's callback may call the
            // device before it takes the frame
            waitForPendingRoom(); // a stop ends the wait
            continue;
        }
        ThreadLockManual lock(&mDevLock);
        if (readMatrixMultiAcq(buffer ? buffer : own.data()) != 0) {
            // the frame is lost
            if (!buffer) {
                std::lock_guard<std::mutex> pending(mPendingLock);
                mSpare.push_back(std::move(own));
            }
            // stopped or closed meanwhile: the series has failed, the
            // stream is stopped without a recovery
            if (mRun.stopRequested()) {
                abortMultiStream();
                aborted = failed = true;
                break;
            }
            if (recoverDevice() != 0) {
                failed = true;
                break;
            }
            i++;
            continue;
        }
        // the frame's event (and the messages logged before it) with no
        // device lock held: the host may call the device back
        lock.unlock();
        if (buffer) {
            frameWritten();
            setAcqEvent(1, static_cast<long>(i), true);
        } else {
            std::lock_guard<std::mutex> pending(mPendingLock);
            mPending.emplace_back(i, std::move(own));
            passFreeFrames();
        }
        i++;
    }
    if (failed) {
        mStreaming = false; // the camera is closed
        // the frames already in go first, as far as the frame buffers take
        // them: the closed device no longer waits for the host
        passPendingFrames(false);
    }
    if (!aborted && !failed) {
        {
            ThreadLock lock(&mDevLock);
            if (mCmdMgr) {
                char closing[3];
                unsigned n = 3;
                mCmdMgr->receiveRaw(closing, &n, 0.5, true);
            }
            mStreaming = false;
        }
        // the host takes the last frames with no lock of the device held
        passPendingFrames(true);
    }
    // frames still pending after a stop are not delivered
    {
        std::lock_guard<std::mutex> pending(mPendingLock);
        while (!mPending.empty()) {
            mSpare.push_back(std::move(mPending.front().second));
            mPending.pop_front();
        }
    }
    // the series' end is reported also after a failure
    finishFastSeries(failed);
}

int Mpx2Dev::abortMultiStream()
{
    int rc = 0;
    if (mCmdMgr && mStreaming) {
        const char stop = 0;
        rc = mCmdMgr->sendRaw(&stop, 1);
        if (rc < 0 && !writesRefused()) {
            logError(rc, "Cannot stop the multi-frame series: the camera does not take the command (%s)",
                     cmdError().c_str());
        } else {
            rc = 0;
            std::vector<char> drain(mChipCount * ABORT_DRAIN_BYTES_PER_CHIP);
            unsigned n = static_cast<unsigned>(drain.size());
            mCmdMgr->receiveRaw(drain.data(), &n, 0.2, true);
        }
    }
    mStreaming = false;
    return rc;
}

int Mpx2Dev::closeShutter()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return -1;
    ThreadLock cmdLock(&mCmdMgr->lock());
    int rc = mCmdMgr->send(CMD_CLOSESHUTTER, nullptr, 0);
    if (rc != 0)
        return rc;
    // a measurement-finished message begun before comes first
    mCmdMgr->completeBgMessage(1.0);
    char answer[8] = {0};
    unsigned n = 3;
    mCmdMgr->receiveRaw(answer, &n, 1.0, false);
    if (n == 0)
        return MPX2CMD_NO_ANSWER; // the camera took the command but does not answer
    if (answer[0] == CMD_BGMESSAGE) {
        unsigned more = 4;
        mCmdMgr->receiveRaw(answer + 3, &more, 1.0, true);
    }
    return rc;
}

int Mpx2Dev::stopAcquisition()
{
    if (!ready())
        return logError(1, "%s", ACQ_NOT_READY);
    const uint64_t run = mRun.starts();
    // also ends a multi-frame series' wait for the host to take a frame; a
    // start still erasing the matrix takes it along (its stop mark)
    mRun.requestStop();
    // A running series sees the stop at its next wait and closes the
    // shutter itself, so that a camera that no longer takes the close (or
    // answers it) fails the series with event 4 before its end event, and
    // the stop never waits behind the series' commands.
    // (also one at its end: it goes idle itself, before its end event, and
    // a busy event from here could reach the host after that end)
    if (mRun.acquiring() || mRun.running())
        return 0;
    // No series: the stop closes the shutter itself, unless a series has
    // been claimed or started meanwhile (from another thread, or from the
    // end event's callback): its shutter is not the stop's.
    if (!lockUnlessRestarted(run))
        return 0;
    const bool idle = !mRun.acquiring();
    if (idle)
        closeShutter();
    mDevLock.unlock();
    if (idle)
        setBusy(false); // the event without the device lock
    return 0;
}

bool Mpx2Dev::closeShutterAfterStop()
{
    const int rc = closeShutter();
    // (a close the camera took but does not answer leaves the link's last
    // write taken)
    if (rc == 0 || writesRefused())
        return true;
    if (rc == MPX2CMD_NO_ANSWER && cmdError().empty())
        logError(rc, "Cannot close the shutter at the stop: the camera does not answer");
    else
        logError(rc, "Cannot close the shutter at the stop: the camera does not take the command (%s)",
                 cmdError().c_str());
    return false;
}

} // namespace HwTandrel
