// Tpx3BlockEvents: the block events (event 3) of a data-driven measurement,
// raised by the measurement thread without waiting for the host.
//
// The dispatcher runs the host's callback under its lock, and a queued event
// raised meanwhile would wait for the callback to end: the thread that reads
// the board would then stand still while the host decodes, and the two could
// never overlap. Here a block event that finds a callback running is owed
// instead: the callback's end (afterCallback, on the dispatch thread) queues
// it, or the measurement thread does at its next block. Blocks written while
// the host decodes are thus always followed by one more event 3.
//
// When the ring is full the measurement thread waits for the host's
// callbacks (awaitFreeBlock) as long as they free blocks, or take hits
// decoded ahead (the container's decoding thread then frees the blocks; a
// block it frees during a callback is filled at once); the ring is full for
// good (the measurement fails) only when a whole callback after the ring
// filled did neither, e.g. when the host does not pass the events on to the
// hit container.
#ifndef KYZ_TPX3BLOCKEVENTS_H
#define KYZ_TPX3BLOCKEVENTS_H

#include "data/Tpx3PixelsRing.h"
#include "devices/HwEventDispatcher.h"

#include <atomic>
#include <functional>

namespace HwKyz {

class Tpx3BlockEvents {
public:
    explicit Tpx3BlockEvents(HwEventDispatcher& dispatcher) : mDispatcher(dispatcher) {}
    Tpx3BlockEvents(const Tpx3BlockEvents&) = delete;
    Tpx3BlockEvents& operator=(const Tpx3BlockEvents&) = delete;

    // A new measurement: nothing owed.
    void reset() { mOwed.store(false); }
    // Measurement thread: a block was written into the ring.
    void raise();
    // Dispatch thread, after each callback: queues the event owed, if any.
    void afterCallback();
    // Measurement thread, the ring being full: waits while the host's
    // callbacks free blocks. The block to fill, or null when a callback ran
    // after the ring filled and freed none (or no dispatcher runs), or at
    // once when stop is set: a stopped measurement reads nothing more, so
    // it does not wait for the host to work through the blocks before it.
    unsigned char* awaitFreeBlock(Tpx3PixelsRing* ring, const std::atomic<bool>* stop = nullptr);

    // Measurement thread, once the dispatcher and the ring's decoding thread
    // have stopped: the measurement's last block events, raised with
    // raise(). One, and more while the ring keeps what the host has not had
    // and each event took some of it: a ring full of hits holds more than
    // the hit buffer takes at once, and hits decoded ahead add to it. The
    // events end at the first that took nothing (a host that keeps its hits
    // or does not pass the events on).
    static void raiseLast(Tpx3PixelsRing* ring, const std::function<void()>& raise);
    // Measurement thread, the stream read: the ring's decoding thread ends,
    // then the dispatcher, and the last block events (raiseLast) follow at
    // once, so that the host has every block decoded before the end events
    // and no block event comes after them. None when the run was closed
    // meanwhile (closed() is asked once the dispatcher has stopped: the host
    // wants nothing more but the end; false), nor when no block was read.
    static bool finish(Tpx3PixelsRing* ring, HwEventDispatcher& dispatcher, const std::function<bool()>& closed,
                       u32 blocks, const std::function<void()>& raise);

    bool owed() const { return mOwed.load(); }

private:
    // Waits until no event is queued, owed or being delivered, or until
    // stop is set; null then. While the ring's decoding thread runs, a block
    // it frees meanwhile is returned at once.
    unsigned char* waitIdle(Tpx3PixelsRing* ring, const std::atomic<bool>* stop);

    HwEventDispatcher& mDispatcher;
    std::atomic<bool> mOwed{false};
};

} // namespace HwKyz

#endif // KYZ_TPX3BLOCKEVENTS_H
