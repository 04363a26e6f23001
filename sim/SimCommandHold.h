// Holds a board's answer to one command until the test lets it go: the
// host's call that sent it waits meanwhile, with whatever locks it holds, so
// that a test can act while that call is under way.
#ifndef SIM_SIMCOMMANDHOLD_H
#define SIM_SIMCOMMANDHOLD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class SimCommandHold {
public:
    // The next time the board takes cmd, it waits in take() until release().
    void arm(int cmd)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCmd = cmd;
        mReleased = false;
    }
    // Called by the board as it takes cmd, before it answers.
    void take(int cmd)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mCmd < 0 || cmd != mCmd)
            return;
        mCmd = -1;
        mHolding = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
        mHolding = false;
    }
    // Waits up to ms for a held command; true when one waits.
    bool waitHolding(unsigned ms)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mHolding; });
    }
    // Lets a held command (and an armed one) go.
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCmd = -1;
        mReleased = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCmd = -1;
    bool mHolding = false;
    bool mReleased = true;
};

#endif // SIM_SIMCOMMANDHOLD_H
