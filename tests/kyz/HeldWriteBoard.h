// A simulated board that holds one register write until the test lets it
// go: the test then acts while the device is in the middle of the step that
// writes it (a start's preparation, say). The whole board waits meanwhile:
// the test touches it only after release().
#ifndef TESTS_KYZ_HELDWRITEBOARD_H
#define TESTS_KYZ_HELDWRITEBOARD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

template <class Board>
class HeldWriteBoard : public Board {
public:
    using Board::Board;
    ~HeldWriteBoard() override { release(); }

    // Holds the next write of `address` until release().
    void holdNext(uint32_t address)
    {
        std::lock_guard<std::mutex> lk(mHoldLock);
        mAddress = address;
        mArmed = true;
        mHeld = false;
    }
    // True once a write is being held; false after `ms` without one.
    bool waitHeld(unsigned ms)
    {
        std::unique_lock<std::mutex> lk(mHoldLock);
        return mHoldCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return mHeld; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lk(mHoldLock);
        mArmed = false;
        mHoldCv.notify_all();
    }

    int writeRegister(uint32_t address, uint32_t value) override
    {
        {
            std::unique_lock<std::mutex> lk(mHoldLock);
            if (mArmed && address == mAddress) {
                mHeld = true;
                mHoldCv.notify_all();
                mHoldCv.wait(lk, [&] { return !mArmed; });
            }
        }
        return Board::writeRegister(address, value);
    }

private:
    std::mutex mHoldLock;
    std::condition_variable mHoldCv;
    uint32_t mAddress = 0;
    bool mArmed = false;
    bool mHeld = false;
};

// A start on one thread and a stop on another, asked while the board holds
// the start's write of `address`; the board lets it go a moment after the
// stop was asked (a stop that comes after the start returned stops the run
// all the same). held: the write was held; started, stopped: the answers.
struct StartAndStop {
    bool held = false;
    int started = -1;
    int stopped = -1;
};
template <class Board>
StartAndStop stopWhileTheStartIsHeld(HeldWriteBoard<Board>& board, uint32_t address, unsigned waitMs,
                                     const std::function<int()>& start, const std::function<int()>& stop)
{
    board.holdNext(address);
    std::atomic<int> started{-1}, stopped{-1};
    std::thread starter([&] { started = start(); });
    StartAndStop out;
    out.held = board.waitHeld(waitMs);
    std::thread stopper([&] { stopped = stop(); });
    // a stop that does not wait for the start returns while the start is
    // held; one that waits for it is given time to be under way
    for (int i = 0; i < 2000 && stopped.load() == -1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    board.release();
    starter.join();
    stopper.join();
    out.started = started;
    out.stopped = stopped;
    return out;
}

#endif // TESTS_KYZ_HELDWRITEBOARD_H
