/*
 * Keeps one running flag, one ok flag and one frame total per module in three parallel vectors
 * under a single lock. A report overwrites its module's slots and then signals the change event,
 * so a woken waiter finds the new values. init sizes the vectors and has to come before the
 * reports, which are dropped while the board is empty.
 */
#include "multicam/ModuleAcqSync.h"

#include <algorithm>

namespace HwKyz {

ModuleAcqSync::~ModuleAcqSync() { abort(); }

void ModuleAcqSync::init(u32 count)
{
    {
        ThreadLock lock(&mLock);
        mRunning.assign(count, true);
        mOk.assign(count, true);
        mFrames.assign(count, 0);
    }
    clear();
}

void ModuleAcqSync::setLog(FileLog* log)
{
    ThreadLock lock(&mLock);
    mLog = log;
}

void ModuleAcqSync::clear()
{
    ThreadLock lock(&mLock);
    mAbort = false;
    std::fill(mRunning.begin(), mRunning.end(), true);
    std::fill(mOk.begin(), mOk.end(), true);
    std::fill(mFrames.begin(), mFrames.end(), 0);
    // Drops a signal left from earlier reports, which would otherwise end the next wait early.
    mChange.reset();
}

void ModuleAcqSync::setModuleAcqStatus(u32 index, bool running, bool statusOk, u32 frames)
{
    ThreadLock lock(&mLock);
    if (index >= mFrames.size())
        return;
    mRunning[index] = running;
    mOk[index] = statusOk;
    mFrames[index] = frames;
    // The count calls take mLock again on this thread, so the lock has to be re-entrant.
    if (mLog)
        mLog->log(DBG,
                  "Module Status Change: index=%u, running=%u, status=%u, framesCount=%u, runCount=%u, "
                  "statusOkCount=%u",
                  index, running ? 1u : 0u, statusOk ? 1u : 0u, frames, acqRunningCount(), acqStatusOkCount());
    mChange.set();
}

void ModuleAcqSync::waitForAcqChange()
{
    // abort only sets a flag and signals nothing, so the wait is cut into slices to notice it.
    while (!mAbort && !mChange.wait(100)) {
    }
}

u32 ModuleAcqSync::acqStatusOkCount() const
{
    ThreadLock lock(&mLock);
    return static_cast<u32>(std::count(mOk.begin(), mOk.end(), true));
}

u32 ModuleAcqSync::acqRunningCount() const
{
    ThreadLock lock(&mLock);
    return static_cast<u32>(std::count(mRunning.begin(), mRunning.end(), true));
}

u32 ModuleAcqSync::framesCount() const
{
    ThreadLock lock(&mLock);
    return mFrames.empty() ? 0 : *std::min_element(mFrames.begin(), mFrames.end());
}

ModuleAcqSync::Counts ModuleAcqSync::counts() const
{
    ThreadLock lock(&mLock);
    Counts c;
    c.running = static_cast<u32>(std::count(mRunning.begin(), mRunning.end(), true));
    c.ok = static_cast<u32>(std::count(mOk.begin(), mOk.end(), true));
    // Modules at 300, 600 and 450 frames give 300, the frames present in every channel.
    c.frames = mFrames.empty() ? 0 : *std::min_element(mFrames.begin(), mFrames.end());
    return c;
}

u32 ModuleAcqSync::moduleCount() const
{
    ThreadLock lock(&mLock);
    return static_cast<u32>(mFrames.size());
}

} // namespace HwKyz
