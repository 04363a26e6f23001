// ctest-labels: threaded
// A host may close an ovarin device from the event callback of its own
// series: the close releases the transport at once, and the ending thread
// touches it no more (the AddressSanitizer build sees any such touch). The
// device then ends the series with its end event and can be opened again.
#include "OvarinRig.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(OvarinCloseFromCallback, TheEndingThreadLeavesTheTransportAlone)
{
    for (const Case& c : DEVICES) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::atomic<int> closeResult{1};
        r.events.setHook([&](u32 id, long) {
            if (id == 1 && closeResult == 1)
                closeResult = r.dev->closeDevice();
        });
        ASSERT_EQ(0, r.dev->startAcquisition(3, 0.2));
        ASSERT_TRUE(waitEnd(r, 30.0));
        EXPECT_EQ(0, closeResult.load());
        EXPECT_EQ(1u, r.events.count(1));
        EXPECT_FALSE(r.dev->isConnected());
        // the thread has let go: the device opens and runs again
        r.events.setHook(nullptr);
        r.events.clear();
        ASSERT_EQ(0, r.dev->initDevice()) << r.dev->lastError();
        ASSERT_EQ(0, r.dev->startAcquisition(1, 0.2));
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_EQ(1u, r.events.count(1));
    }
}

// Deletes the device in another thread: false when that has not returned
// within the time.
bool destroyedWithin(Rig& r, double seconds)
{
    // one holder that every copy of the call shares: the reset deletes the device
    auto holder = std::make_shared<std::shared_ptr<rv::IHwDevMpx>>(std::move(r.holder));
    r.dev = nullptr;
    return returnsWithin([holder] { holder->reset(); }, seconds);
}

// One kind through each event it raises in a series, in both of its frame
// modes (frames of 0.1 s one by one; frames of 0.01 s, a burst where the
// kind has one): the host reads each frame and closes the device from the
// callback of the chosen event. The close returns, nothing but the end event
// follows it, the device opens and runs again, and deleting it returns.
void closeAtEachEvent(const Case& c)
{
    const double times[] = {0.1, 0.01};
    const u32 at[] = {1, 2, 6};
    for (double t : times) {
        for (u32 closeAt : at) {
            SCOPED_TRACE(std::string(c.name) + " frames of " + std::to_string(t) + " s, close at event " +
                         std::to_string(closeAt));
            Rig r;
            c.make(r);
            ASSERT_EQ(0, r.dev->initDevice());
            std::atomic<int> closeResult{1};
            std::atomic<size_t> closedAfter{0};
            std::atomic<bool> stopped{false};
            r.events.setHook([&](u32 id, long) {
                if (id == 1)
                    if (rv::IData* frame = r.dev->lastData())
                        frame->destroy();
                if (id == 1 && closeAt == 6 && !stopped.exchange(true))
                    r.dev->stopAcquisition();
                if (id == closeAt && closeResult == 1) {
                    closedAfter = r.events.count();
                    closeResult = r.dev->closeDevice();
                }
            });
            ASSERT_EQ(0, r.dev->startAcquisition(3, t));
            ASSERT_TRUE(waitEnd(r, 30.0)) << "no end event";
            // the end event is recorded before its callback closes
            const auto t0 = Clock::now();
            while (closeResult == 1 && since(t0) < 30.0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(0, closeResult.load());
            // a late event would come now
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<u32> after;
            const std::vector<u32> ids = r.events.ids();
            for (size_t i = closedAfter; i < ids.size(); i++)
                if (ids[i] != 7)
                    after.push_back(ids[i]);
            if (closeAt == 1)
                EXPECT_TRUE(after == std::vector<u32>{2} || after == std::vector<u32>{6})
                    << testing::PrintToString(ids);
            else
                EXPECT_TRUE(after.empty()) << testing::PrintToString(ids);
            EXPECT_EQ(1u, r.events.count(2) + r.events.count(6)) << testing::PrintToString(ids);
            EXPECT_FALSE(r.dev->isConnected());

            r.events.setHook([&](u32 id, long) {
                if (id == 1)
                    if (rv::IData* frame = r.dev->lastData())
                        frame->destroy();
            });
            r.events.clear();
            ASSERT_EQ(0, r.dev->initDevice()) << r.dev->lastError();
            ASSERT_EQ(0, r.dev->startAcquisition(2, t));
            EXPECT_TRUE(waitEnd(r, 30.0));
            EXPECT_EQ(2u, r.events.count(1));
            ASSERT_TRUE(destroyedWithin(r, 30.0)) << "deleting the device hangs";
        }
    }
}

TEST(OvarinCloseFromCallback, Kh2AtEachEvent) { closeAtEachEvent({"KH2", makeKh2}); }
TEST(OvarinCloseFromCallback, Kl4AtEachEvent) { closeAtEachEvent({"KL4", makeKl4}); }
TEST(OvarinCloseFromCallback, Kh8AtEachEvent) { closeAtEachEvent({"KH8", makeKh8}); }
TEST(OvarinCloseFromCallback, Km9AtEachEvent) { closeAtEachEvent({"KM9", makeKm9}); }
TEST(OvarinCloseFromCallback, Kr6AtEachEvent) { closeAtEachEvent({"KR6", makeKr6}); }
TEST(OvarinCloseFromCallback, Kx7AtEachEvent) { closeAtEachEvent({"KX7", makeKx7}); }

} // namespace
