#include "tpx3/Tpx3BlockEvents.h"

namespace HwKyz {

namespace {
const unsigned IDLE_POLL_MS = 100; // one wait for the dispatcher, between checks of what is owed
// With the container's decoding thread freeing blocks during a callback:
// between checks for a free block.
const unsigned FREE_POLL_MS = 1;
} // namespace

void Tpx3BlockEvents::raise()
{
    // Owed first: a callback that ends after a failed try queues it.
    mOwed.store(true);
    if (mDispatcher.trySetEventAsync(3, 0))
        mOwed.store(false);
}

void Tpx3BlockEvents::afterCallback()
{
    // Once the dispatcher is stopped, the measurement's last block event
    // follows at once: nothing is left for the thread.
    if (mDispatcher.isThreadRunning() && mOwed.exchange(false))
        mDispatcher.setEvent(3, 0, true);
}

unsigned char* Tpx3BlockEvents::waitIdle(Tpx3PixelsRing* ring, const std::atomic<bool>* stop)
{
    for (;;) {
        if (stop && stop->load())
            return nullptr;
        const bool freeing = ring && ring->isDecodingThreadRunning();
        if (!mDispatcher.waitUntilDelivered(freeing ? FREE_POLL_MS : IDLE_POLL_MS)) {
            // the decoding thread frees blocks while the host copies out its
            // hits: the ring is not left empty until the callback ends
            if (freeing)
                if (unsigned char* dst = ring->blockToWrite())
                    return dst;
            continue;
        }
        if (!mOwed.load() || !mDispatcher.isThreadRunning())
            return nullptr;
        // A callback ended between the owed mark and the try: queue it now.
        raise();
    }
}

unsigned char* Tpx3BlockEvents::awaitFreeBlock(Tpx3PixelsRing* ring, const std::atomic<bool>* stop)
{
    DataDrivenBuff<unsigned char>& data = ring->dataRing();
    for (;;) {
        if (unsigned char* dst = ring->blockToWrite())
            return dst;
        if (!mDispatcher.isThreadRunning() || (stop && stop->load()))
            return nullptr;
        const size_t unread = data.unreadCount();
        const u64 handedOver = ring->handedOverCount();
        raise(); // the host looks at the full ring once more
        if (unsigned char* dst = waitIdle(ring, stop))
            return dst;
        if (unsigned char* dst = ring->blockToWrite())
            return dst;
        if (stop && stop->load())
            return nullptr;
        // A callback that took hits decoded ahead freed room for the
        // decoding thread, which frees the blocks behind them.
        if (data.unreadCount() >= unread && ring->handedOverCount() == handedOver)
            return nullptr; // a whole callback freed nothing
    }
}

bool Tpx3BlockEvents::finish(Tpx3PixelsRing* ring, HwEventDispatcher& dispatcher, const std::function<bool()>& closed,
                             u32 blocks, const std::function<void()>& raise)
{
    ring->stopDecoding(); // the last block events decode what is left
    dispatcher.stopThreadAndWait();
    if (closed())
        return false;
    if (blocks > 0)
        raiseLast(ring, raise);
    return true;
}

void Tpx3BlockEvents::raiseLast(Tpx3PixelsRing* ring, const std::function<void()>& raise)
{
    for (;;) {
        const Tpx3PixelsRing::Undelivered before = ring->undelivered();
        raise();
        const Tpx3PixelsRing::Undelivered left = ring->undelivered();
        if (!left.any() || !left.progressSince(before))
            return;
    }
}

} // namespace HwKyz
