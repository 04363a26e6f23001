// DoubleBuffer<T>: two equally sized buffers that hand frames from one
// writer thread to one reader. The writer fills the main buffer, or the back
// buffer while the reader still holds an unread main buffer; with both full
// it waits. The reader always finds the oldest unread frame in the main
// buffer and releases it with setDataRead, which moves a waiting back
// buffer to the front.
//
//   writer: waitForReadyToWrite, lockedData, fill, unlockAndSetDataWritten
//           (or unlock when the fill failed)
//   reader: data / size, consume, setDataRead
#ifndef RV_DOUBLEBUFFER_H
#define RV_DOUBLEBUFFER_H

#include "runtime/Buffer.h"
#include "runtime/Event.h"
#include "runtime/ThreadSyncObject.h"

#include <atomic>
#include <cstddef>

template <typename T>
class DoubleBuffer {
public:
    DoubleBuffer(size_t size, bool zeroFill)
    {
        reinit(size, zeroFill);
        mReadyToWrite.set();
    }
    virtual ~DoubleBuffer() {}

    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    // Resizes both buffers (contents kept where the capacity suffices unless
    // zeroFill); the full flags stay.
    void reinit(size_t size, bool zeroFill)
    {
        ThreadLock lock(&mSync);
        mMain.reinit(size);
        mBack.reinit(size);
        mSize = mMain.size();
        if (zeroFill) {
            mMain.zero();
            mBack.zero();
        }
    }

    // Both buffers count as empty again; the data stay.
    void reset()
    {
        {
            ThreadLock lock(&mSync);
            mMainFull = false;
            mBackFull = false;
        }
        mReadyToWrite.set();
    }

    // (the writer asks it too, while the reader swaps the buffers: both
    // have this size)
    size_t size() const { return mSize.load(); }
    T* data() { return mMain.data(); }
    T* mainBuff() { return mMain.data(); }
    T* backBuff() { return mBack.data(); }

    // The buffer to write, with the lock held until unlock or
    // unlockAndSetDataWritten; null (lock released) when both are full.
    T* lockedData()
    {
        mSync.lock();
        if (!mMainFull)
            return mMain.data();
        if (!mBackFull)
            return mBack.data();
        mSync.unlock();
        return nullptr;
    }

    // The write failed: nothing is marked.
    void unlock() { mSync.unlock(); }

    // Marks the written buffer full: the main one when it was empty, else
    // the back one.
    void setDataWritten()
    {
        ThreadLock lock(&mSync);
        if (!mMainFull) {
            mMainFull = true;
        } else if (!mBackFull) {
            mBackFull = true;
            mReadyToWrite.reset();
        }
    }

    // Marks the written buffer while still holding the lock taken by
    // lockedData, so the reader cannot exchange the buffers in between.
    void unlockAndSetDataWritten()
    {
        setDataWritten();
        mSync.unlock();
    }

    // The reader is done with the main buffer: a full back buffer moves to
    // the front; the writer may write again.
    void setDataRead()
    {
        {
            ThreadLock lock(&mSync);
            if (mMainFull) {
                mMain.exchangeBuffers(mBack);
                mMainFull = mBackFull;
                mBackFull = false;
            }
        }
        mReadyToWrite.set();
    }

    // True at once unless both buffers are full; else waits (in 500 ms
    // steps) until the reader frees one, or returns false once *abortFlag
    // equals abortValue. The lock is not held while waiting.
    // The flag may be a plain bool or a std::atomic<bool> set by another thread.
    template <typename F, typename V>
    bool waitForReadyToWrite(const F* abortFlag, V abortValue)
    {
        for (;;) {
            if (!bothFull())
                return true;
            if (abortFlag && loadFlag(abortFlag) == abortValue)
                return false;
            mReadyToWrite.wait(500);
        }
    }

    bool isMainFull() const
    {
        ThreadLock lock(&mSync);
        return mMainFull;
    }
    bool isBackFull() const
    {
        ThreadLock lock(&mSync);
        return mBackFull;
    }

private:
    template <typename B>
    static B loadFlag(const B* flag) { return *flag; }
    template <typename B>
    static B loadFlag(const std::atomic<B>* flag) { return flag->load(); }

    bool bothFull() const
    {
        ThreadLock lock(&mSync);
        return mMainFull && mBackFull;
    }

    Buffer<T> mMain;
    Buffer<T> mBack;
    std::atomic<size_t> mSize{0}; // of each buffer
    Event mReadyToWrite{false, false};
    mutable ThreadSyncObject mSync;
    bool mMainFull = false;
    bool mBackFull = false;
};

#endif // RV_DOUBLEBUFFER_H
