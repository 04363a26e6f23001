// A stop that comes while a start prepares the board, before the run's
// start clears the run's stop flag: it is carried over to the run that
// start begins, so that a stop the host asked for (and that may already
// have returned) is not lost with the clearing.
//
// The stop counts itself before it asks the run to stop; the start marks
// the count as its preparation begins and, once the run has started, asks
// the run to stop when the count moved meanwhile.
#ifndef OVARIN_STOPSDURINGSTART_H
#define OVARIN_STOPSDURINGSTART_H

#include <atomic>
#include <cstdint>

namespace HwOvarin {

class StopsDuringStart {
public:
    // stopAcquisition, before it asks the run to stop.
    void stopAsked() { mStops.fetch_add(1, std::memory_order_acq_rel); }
    // The start, as its preparation begins.
    uint64_t mark() const { return mStops.load(std::memory_order_acquire); }
    // The start, once the run has started: a stop came since mark.
    bool stoppedSince(uint64_t mark) const { return mStops.load(std::memory_order_acquire) != mark; }

private:
    std::atomic<uint64_t> mStops{0};
};

} // namespace HwOvarin

#endif // OVARIN_STOPSDURINGSTART_H
