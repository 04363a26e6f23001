// The host of a camera that stops taking commands as the first frame of a
// series ends: that frame's callback stalls the simulated camera's writes
// and stops the series; the text of event 4 is kept. Works on the rigs of
// the tandrel cameras (a device and its simulated camera).
#ifndef TESTS_TANDREL_STALLATFIRSTFRAME_H
#define TESTS_TANDREL_STALLATFIRSTFRAME_H

#include <atomic>
#include <string>

template <class Rig>
class StallAtFirstFrame {
public:
    explicit StallAtFirstFrame(Rig& rig) : mRig(rig)
    {
        rig.host.devEvents().setHook([this](unsigned id, long) {
            if (id == 1 && mStops++ == 0) {
                mRig.board.setWriteStall(true);
                mRig.dev->stopAcquisition();
            }
            if (id == 4)
                failure = mRig.dev->lastError();
        });
    }
    ~StallAtFirstFrame() { release(); }
    StallAtFirstFrame(const StallAtFirstFrame&) = delete;
    StallAtFirstFrame& operator=(const StallAtFirstFrame&) = delete;

    // no callback any more, and the camera takes commands again
    void release()
    {
        mRig.host.devEvents().setHook(nullptr);
        mRig.board.setWriteStall(false);
    }

    std::string failure; // read in the event-4 callback

private:
    Rig& mRig;
    std::atomic<int> mStops{0};
};

#endif
