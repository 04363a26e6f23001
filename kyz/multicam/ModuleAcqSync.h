// ModuleAcqSync: the status board of a fast series on the multi-camera
// device. Each module's reading thread reports (running, ok, frames placed
// so far) after every batch; the device's acquisition thread waits for a
// change and reads the counts over all modules.
#ifndef KYZ_MODULEACQSYNC_H
#define KYZ_MODULEACQSYNC_H

#include "runtime/Event.h"
#include "runtime/FileLog.h"
#include "runtime/ThreadSyncObject.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <vector>

namespace HwKyz {

class ModuleAcqSync {
public:
    ModuleAcqSync() = default;
    virtual ~ModuleAcqSync();

    void init(u32 count);
    void setLog(FileLog* log);
    // Every module running and ok with no frame; the abort flag off.
    void clear();
    // Makes a waiter return.
    void abort() { mAbort = true; }
    // Wakes a waiter once without a report (it reads the counts again).
    void wake() { mChange.set(); }
    // Reports of an index outside the board are ignored.
    void setModuleAcqStatus(u32 index, bool running, bool statusOk, u32 frames);
    // Waits until a report came in or the board was aborted.
    void waitForAcqChange();
    u32 acqStatusOkCount() const;
    u32 acqRunningCount() const;
    // The smallest frame count over the modules (0 without modules).
    u32 framesCount() const;
    u32 moduleCount() const;
    // The three counts read at one moment: a module that ends its series
    // reports its last frames and that it no longer runs at once, so a
    // reader never sees it stopped short of frames it has placed.
    struct Counts {
        u32 running = 0;
        u32 ok = 0;
        u32 frames = 0;
    };
    Counts counts() const;

private:
    mutable ThreadSyncObject mLock;
    Event mChange{false, false};
    std::vector<bool> mRunning;
    std::vector<bool> mOk;
    std::vector<u32> mFrames;
    FileLog* mLog = nullptr;
    std::atomic<bool> mAbort{false};
};

} // namespace HwKyz

#endif
