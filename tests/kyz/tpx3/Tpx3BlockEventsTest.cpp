// Block events of a data-driven measurement: raised without waiting for a
// host callback that runs, owed and raised again once it ends, and the wait
// for a free block of a full ring, which gives up only when a whole callback
// freed nothing.
// ctest-labels: threaded
#include "tpx3/Tpx3BlockEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using HwKyz::Tpx3BlockEvents;

namespace {

const auto WAIT = std::chrono::seconds(20);

// Waits (generously) until cond holds; false on time-out.
bool waitUntil(const std::function<bool()>& cond)
{
    const auto end = std::chrono::steady_clock::now() + WAIT;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A dispatcher whose callback runs `host`, then hands over what is owed, as
// the devices' callback wrappers do.
struct Rig {
    HwEventDispatcher dispatcher;
    Tpx3BlockEvents events{dispatcher};
    std::function<void()> host;
    std::atomic<unsigned> delivered{0};

    Rig()
    {
        dispatcher.setFunc(&Rig::callback, this);
        dispatcher.startThread();
    }
    ~Rig() { dispatcher.stopThreadAndWait(); }

    static void callback(unsigned int event, long, void* user)
    {
        auto* self = static_cast<Rig*>(user);
        if (event == 3) {
            if (self->host)
                self->host();
            ++self->delivered;
        }
        self->events.afterCallback();
    }
};

TEST(Tpx3BlockEvents, ABlockWrittenDuringACallbackGetsAnEventOnceItEnds)
{
    Rig rig;
    std::atomic<bool> inCallback{false}, release{false};
    rig.host = [&] {
        inCallback = true;
        waitUntil([&] { return release.load(); });
        inCallback = false;
    };
    rig.events.raise();
    ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
    // The host is busy: the next block's event is owed, without waiting.
    rig.events.raise();
    EXPECT_TRUE(inCallback.load());
    EXPECT_TRUE(rig.events.owed());
    release = true;
    ASSERT_TRUE(waitUntil([&] { return rig.delivered.load() == 2; }));
    EXPECT_FALSE(rig.events.owed());
    ASSERT_TRUE(rig.dispatcher.waitUntilDelivered(20000));
    EXPECT_EQ(2u, rig.delivered.load()); // nothing owed, nothing more
}

TEST(Tpx3BlockEvents, AFullRingWaitsForTheHostAndIsFullForGoodOnlyWhenNothingIsFreed)
{
    struct Case {
        const char* name;
        bool hostReads; // the host's callback frees a block
    };
    const Case cases[] = {{"the host decodes", true}, {"nobody reads the ring", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tpx3PixelsRing ring(nullptr, false);
        ring.reinit(2 * TPX3_RING_BLOCK_UNIT, TPX3_RING_BLOCK_UNIT);
        for (int b = 0; b < 2; ++b) {
            ASSERT_NE(nullptr, ring.blockToWrite());
            ring.blockWritten();
        }
        ASSERT_EQ(nullptr, ring.blockToWrite());
        Rig rig;
        rig.host = [&] {
            if (!c.hostReads)
                return;
            // a slow host: the writer must wait for it, not give up
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (ring.dataRing().blockAvailbleToRead())
                ring.dataRing().blockRead();
        };
        unsigned char* block = rig.events.awaitFreeBlock(&ring);
        EXPECT_EQ(c.hostReads, block != nullptr);
        EXPECT_EQ(1u, rig.delivered.load()); // the host looked at the full ring once
    }
}

TEST(Tpx3BlockEvents, ABlockTheDecodingThreadFreesDuringACallbackIsFilledAtOnce)
{
    // The container's decoding thread frees blocks while the host's callback
    // still runs (it copies out its hits): the writer must not wait for the
    // callback's end, or the thread runs out of blocks meanwhile.
    Tpx3PixelsRing ring(nullptr, false);
    ring.reinit(4 * TPX3_RING_BLOCK_UNIT, TPX3_RING_BLOCK_UNIT);
    ring.startDecoding();
    auto writeFillers = [&ring] { // no hits: the thread's room never runs out
        unsigned char* block = ring.blockToWrite();
        if (!block)
            return false;
        std::memset(block, 0xFF, ring.blockSize());
        ring.blockWritten();
        return true;
    };
    for (int b = 0; b < 2; ++b) { // two block events decoded: the thread may go ahead of the host
        ASSERT_TRUE(writeFillers());
        ASSERT_EQ(0, ring.processRawData());
    }
    ring.setProcessDataEnabled(false); // the thread holds back until the callback
    while (writeFillers()) {
    }
    Rig rig;
    std::atomic<bool> taken{false}, takenInCallback{false};
    rig.host = [&] {
        ring.setProcessDataEnabled(true);
        ring.onEvent(4); // the host emptied its hits: the thread decodes on
        takenInCallback = waitUntil([&] { return taken.load(); });
    };
    unsigned char* block = rig.events.awaitFreeBlock(&ring);
    taken = true;
    EXPECT_NE(nullptr, block);
    ASSERT_TRUE(rig.dispatcher.waitUntilDelivered(30000));
    EXPECT_TRUE(takenInCallback.load());
    ring.stopDecoding();
}

TEST(Tpx3BlockEvents, AStopEndsTheWaitForAFreeBlockWhileTheHostStillWorks)
{
    // A stopped measurement reads nothing more: the wait gives up without
    // waiting for the host's callback to free a block, with or without the
    // container's decoding thread.
    for (bool decoding : {false, true}) {
        SCOPED_TRACE(decoding ? "decoding thread" : "no decoding thread");
        Tpx3PixelsRing ring(nullptr, false);
        ring.reinit(2 * TPX3_RING_BLOCK_UNIT, TPX3_RING_BLOCK_UNIT);
        if (decoding)
            ring.startDecoding();
        for (int b = 0; b < 2; ++b) {
            ASSERT_NE(nullptr, ring.blockToWrite());
            ring.blockWritten();
        }
        Rig rig;
        std::atomic<bool> inCallback{false}, returned{false}, stop{false};
        rig.host = [&] {
            inCallback = true;
            waitUntil([&] { return returned.load(); }); // frees a block only once the wait is over
            if (ring.dataRing().blockAvailbleToRead())
                ring.dataRing().blockRead();
        };
        std::thread stopper([&] {
            waitUntil([&] { return inCallback.load(); });
            stop = true;
        });
        unsigned char* block = rig.events.awaitFreeBlock(&ring, &stop);
        returned = true;
        stopper.join();
        EXPECT_EQ(nullptr, block);
        EXPECT_TRUE(stop.load()) << "the wait ended before the stop";
        ASSERT_TRUE(rig.dispatcher.waitUntilDelivered(30000));
        ring.stopDecoding();
    }
}

TEST(Tpx3BlockEvents, NoDispatcherNoWait)
{
    HwEventDispatcher dispatcher; // no thread: no callback will free a block
    Tpx3BlockEvents events(dispatcher);
    Tpx3PixelsRing ring(nullptr, false);
    ring.reinit(2 * TPX3_RING_BLOCK_UNIT, TPX3_RING_BLOCK_UNIT);
    for (int b = 0; b < 2; ++b) {
        ASSERT_NE(nullptr, ring.blockToWrite());
        ring.blockWritten();
    }
    EXPECT_EQ(nullptr, events.awaitFreeBlock(&ring));
}

} // namespace
