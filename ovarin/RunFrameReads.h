// The host's reads of the frame a burst (or a series) has made ready in its
// double buffer. A frame belongs to its event: a host that takes its events
// through a callback reads it there, and it goes back to the run once that
// callback has returned, so that a read from another thread meanwhile never
// takes it from the event. A host with no callback takes each frame by
// reading it. Readers go one at a time: a frame another reader released may
// be written over by the run's thread.
#ifndef OVARIN_RUNFRAMEREADS_H
#define OVARIN_RUNFRAMEREADS_H

#include "RunFrameEvents.h"
#include "runtime/DoubleBuffer.h"

#include <cstddef>
#include <functional>
#include <mutex>

namespace HwOvarin {

class RunFrameReads {
public:
    // inRun: whether the run's thread is filling the buffer (frames to release).
    RunFrameReads(DoubleBuffer<unsigned char>& buf, RunFrameEvents& events, std::function<bool()> inRun)
        : mBuf(buf), mEvents(events), mInRun(std::move(inRun))
    {
        mEvents.setAfterDelivery([this](unsigned int event, long) {
            if (event == 1)
                releaseDelivered();
        });
    }
    RunFrameReads(const RunFrameReads&) = delete;
    RunFrameReads& operator=(const RunFrameReads&) = delete;

    // Hands the ready frame (its bytes and size) to read, which answers
    // whether it could use it. False with no frame ready or a frame read
    // refused; the caller reports it (no lock held then).
    template <class Read>
    bool read(Read&& read)
    {
        std::lock_guard<std::mutex> reader(mLock);
        if (!mBuf.isMainFull() || !read(static_cast<const unsigned char*>(mBuf.data()), mBuf.size()))
            return false;
        if (!mEvents.delivers())
            mBuf.setDataRead();
        return true;
    }

    // The frame whose event the host's callback has had goes back to the run.
    void releaseDelivered()
    {
        if (!mEvents.delivers() || !mInRun())
            return;
        std::lock_guard<std::mutex> reader(mLock);
        if (mBuf.isMainFull())
            mBuf.setDataRead();
    }

private:
    DoubleBuffer<unsigned char>& mBuf;
    RunFrameEvents& mEvents;
    std::function<bool()> mInRun;
    std::mutex mLock;
};

} // namespace HwOvarin

#endif // OVARIN_RUNFRAMEREADS_H
