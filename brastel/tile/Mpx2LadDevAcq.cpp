#include "tile/Mpx2LadDev.h"
#include "devices/ValueRange.h"
#include "tile/ThreadObject.h"

#include "devices/ParamValue.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

#include <memory>

namespace HwBrastel {

int Mpx2LadDev::prepareAcq()
{
    for (Mpx2Dev* m : mMembers)
        if (m->prepareAcquisition(mAcqTime) != 0)
            return reported(m);
    return 0;
}

int Mpx2LadDev::startAcquisition(u32 frames, double seconds)
{
    if (int refused = refuseStart(seconds))
        return refused;
    if (!mConnected)
        return logError(1, "Device not connected or no chip");
    bool idle = false;
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread();
    mAcqTime = seconds;
    mLastAcqTime = seconds;
    mFrameCount = frames;
    // the members are prepared on the run's thread, which the start waits
    // for: a stop meanwhile ends the run
    bool started = false;
    const int rc = mRunLink.startPrepared(mRun, nullptr, &started, [this] { return prepareAcq(); },
                                          [this] { acqFunc(); });
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    if (rc != 0)
        mAcquiring = false;
    return rc;
}

int Mpx2LadDev::stopAcquisition()
{
    mRun.requestStop();
    return 0;
}

void Mpx2LadDev::stopMembers()
{
    // a close while no run goes has no exposure to end: the members are let be
    if (mRun.closed() && !mAcquiring)
        return;
    // a host that stops does not read the frame the thread waits for
    mFrameRead.set();
    std::lock_guard<std::mutex> lk(mMembersLock);
    for (Mpx2Dev* m : mMembers)
        m->stopAcquisition();
}

void Mpx2LadDev::endExposures(size_t from, size_t to, const Mpx2Dev* lost)
{
    // the members that expose end it here, so that no end packet of theirs
    // is left to end the next run's first exposure
    for (size_t k = from; k < to; k++) {
        if (mMembers[k] == lost)
            continue;
        mMembers[k]->stopAcquisition();
        mMembers[k]->waitForAcqFinish(true);
    }
}

void Mpx2LadDev::abortAcqAllDevs()
{
    for (Mpx2Dev* m : mMembers) {
        m->stopAcquisition();
        m->eraseMatrix();
    }
}

int Mpx2LadDev::recoverDevice(Mpx2Dev* member)
{
    logError(1, "Reconnecting device %s ...", member->deviceName());
    for (int a = 0; a < mRecoverAttempts && !mRun.stopRequested(); a++) {
        int r = member->recoverDevice();
        if (mAcquiring)
            r += member->prepareAcquisition(mAcqTime);
        if (r == 0)
            return 0;
    }
    return -1;
}

int Mpx2LadDev::readMatrixesFromDevices(Mpx2Dev** unrecovered)
{
    Mpx2Dev* none = nullptr;
    if (!unrecovered)
        unrecovered = &none;
    *unrecovered = nullptr;
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->get("ParallelReadout"))
        mParallelReadout = devbase::paramValue<bool>(params, "ParallelReadout", false);
    int result = 0;
    // a member that cannot be brought back ends the run: its frame would
    // never be handed over, and exposing it again only fails once more (a
    // stop ends the run anyway)
    auto recovered = [&](Mpx2Dev* m) {
        reported(m);
        if (*unrecovered || recoverDevice(m) == 0 || mRun.stopRequested())
            return true;
        *unrecovered = m;
        return false;
    };
    if (!mParallelReadout) {
        for (Mpx2Dev* m : mMembers) {
            int rc = m->readMatrixFromDevice();
            if (rc != 0) {
                result = rc;
                if (!recovered(m))
                    break;
            }
        }
        return result;
    }
    std::vector<std::unique_ptr<ThreadObject>> objects;
    for (Mpx2Dev* m : mMembers) {
        objects.emplace_back(new ThreadObject(m));
        ThreadObject* o = objects.back().get();
        // the run's own thread: a close from it would not wait for the run
        o->thread = std::thread([this, o] {
            const uint64_t self = getCurThreadId();
            mRun.addOwnThread(self);
            o->result = o->device->readMatrixFromDevice();
            o->finished.store(true, std::memory_order_release);
            mRun.removeOwnThread(self);
        });
    }
    // every thread is joined before its object goes
    for (std::unique_ptr<ThreadObject>& o : objects) {
        o->thread.join();
        if (o->finished.load(std::memory_order_acquire) && o->result != 0) {
            recovered(o->device);
            result = o->result;
        }
    }
    return result;
}

void Mpx2LadDev::acqFunc()
{
    setBusy(true);
    mAcquiring = true;
    mDispatcher.startThread();
    mFrameRead.set();
    bool failed = false;
    std::string failure; // names the member that could not be recovered
    auto unrecoverable = [&](Mpx2Dev* m) {
        failed = true;
        failure = str::format("Cannot recover device %s (%s)", m->deviceName(), m->lastError());
    };
    // a stop starts no further frame; the frame under way is still read and handed over
    for (u32 i = 0; i < mFrameCount && !failed && !mRun.stopRequested();) {
        bool repeat = false;
        bool lost = false;
        {
            ThreadLock devLock(&mDevLock);
            // the members [ended, begun) expose now
            size_t begun = 0, ended = 0;
            // start all, then wait for all: the exposures run together
            for (int step = 0; step < 2 && !repeat && !failed && !lost; step++) {
                for (Mpx2Dev* m : mMembers) {
                    int rc = step == 0 ? m->startSingleAcquisition() : m->waitForAcqFinish(false);
                    if (rc == 0) {
                        (step == 0 ? begun : ended)++;
                        continue;
                    }
                    if (mRun.stopRequested()) {
                        // a member that fails, or begins no exposure, while
                        // stopping leaves no frame to hand over
                        lost = true;
                        endExposures(ended, begun, nullptr);
                        break;
                    }
                    reported(m);
                    if (recoverDevice(m) != 0) {
                        unrecoverable(m);
                        // the run ends here: a close after it finds the
                        // ladder idle and ends no exposure
                        endExposures(ended, begun, m);
                    } else {
                        abortAcqAllDevs();
                        repeat = true;
                    }
                    break;
                }
            }
            if (failed || lost)
                break;
        }
        if (repeat)
            continue;
        // the host reads the previous frame without the device lock; the
        // buffer is refilled only once its frame event has been handled (also
        // after a stop: the dispatcher's one pending event would otherwise be
        // replaced by this frame's)
        while (!mRun.stopRequested() && !mFrameRead.wait(300)) {
        }
        mRun.waitDelivered();
        {
            ThreadLock devLock(&mDevLock);
            Mpx2Dev* unrecovered = nullptr;
            if (readMatrixesFromDevices(&unrecovered) != 0) {
                if (unrecovered) {
                    unrecoverable(unrecovered);
                    break;
                }
                logError(1, "Reading matrix from devices failed, reattempting acq.");
                mFrameRead.set();
                if (mRun.stopRequested())
                    break;
                continue;
            }
            mFrameRead.reset();
            mSecondCopied = false;
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
        setBusy(true);
        if (mRun.stopRequested())
            break;
        i++;
    }
    // a frame event still queued is delivered (not after a close)
    mRun.waitDelivered();
    mDispatcher.stopThreadAndWait();
    setBusy(false);
    const bool aborted = mRun.stopRequested();
    mAcquiring = false;
    mRunLink.end();
    // a failed series still ends: the host waiting for its end is released
    if (failed)
        failRun(1, failure, -1);
    else
        endRun(aborted);
}

int Mpx2LadDev::readMatrix(u16* out, size_t n, bool convert)
{
    const size_t need = memberChips() * Mpx2Dev::PIXELS;
    if (!out || n < need) {
        mFrameRead.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(n),
                        static_cast<unsigned long>(need));
    }
    const bool running = mAcquiring.load();
    // the frame is copied once: a second read of it must not copy while
    // the thread refills the members' streams
    if (running && !mSecondCopied.exchange(true))
        eachMember([](Mpx2Dev* m) {
            m->copyMatrixStreamToSecondBuffer();
            return 0;
        });
    mFrameRead.set();
    // under the members lock: a start-up of another thread replaces them
    size_t offset = 0;
    const std::string failure = eachMember([&](Mpx2Dev* m) {
        const size_t size = size_t(m->chipCount()) * Mpx2Dev::PIXELS;
        if (offset + size > n) // members of more chips than the host was told of
            return 0;
        if (!running) {
            ThreadLock devLock(&mDevLock);
            if (int rc = m->readMatrixFromDevice())
                return rc;
        }
        m->getConvertedMatrix(out + offset, size, convert, running);
        offset += size;
        return 0;
    });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

rv::IData* Mpx2LadDev::lastData()
{
    return lastDataFrame<u16>(2, [this](u16* buf, size_t size) { return readMatrix(buf, size, true); });
}

} // namespace HwBrastel
