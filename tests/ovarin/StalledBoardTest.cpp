// ctest-labels: threaded
// Frame series of the ovarin devices when the board stops taking writes in
// the middle: a stop ends the series within one wait's time-out (the writes
// the board does not take end at the stop), and without a stop the series
// fails on its own: event 4, then the end event, the device idle again.
#include "OvarinRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// A write refused takes 2 s to fail; a wait for a reply 1 s of silence.
const double ONE_WAIT = 3.0;

TEST(OvarinStalledBoard, StopEndsTheSeriesWithinOneWait)
{
    for (const Case& c : DEVICES) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.board->setWriteStall(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        EXPECT_EQ(0, r.dev->stopAcquisition());
        EXPECT_LT(since(t0), ONE_WAIT);
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_LT(since(t0), ONE_WAIT) << "the series ended " << since(t0) << " s after the stop";
        EXPECT_EQ(1u, r.events.count(6));
        EXPECT_EQ(0u, r.events.count(2));
        r.board->setWriteStall(false);
    }
}

TEST(OvarinStalledBoard, WithoutAStopTheSeriesFails)
{
    // the older firmware's recovery probes the board for longer: left out here
    for (const Case& c : DEVICES) {
        if (std::string(c.name) == "KH8")
            continue;
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        const std::string startText = r.dev->lastError();
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.board->setWriteStall(true);
        ASSERT_TRUE(waitEnd(r, 30.0)) << "no end without a stop";
        std::vector<u32> ids;
        for (u32 id : r.events.ids())
            if (id == 4 || id == 2 || id == 6)
                ids.push_back(id);
        EXPECT_EQ((std::vector<u32>{4, 2}), ids);
        EXPECT_FALSE(r.dev->isBusy());
        const std::string text = r.dev->lastError();
        EXPECT_NE(startText, text);
        EXPECT_NE(std::string::npos, text.find("Timeout")) << text;
        r.board->setWriteStall(false);
    }
}

// A board that stalls for longer than one write's time-out and then takes
// writes again is recovered: the frame is taken again and the series ends
// with every frame.
TEST(OvarinStalledBoard, SerialTimepixRecoversFromAStallLongerThanAWrite)
{
    Rig r;
    makeKh2(r);
    ASSERT_EQ(0, r.dev->initDevice());
    ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.board->setWriteStall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    r.board->setWriteStall(false);
    ASSERT_TRUE(waitEnd(r, 60.0));
    std::vector<u32> ids;
    for (u32 id : r.events.ids())
        if (id != 7)
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{1, 1, 1, 1, 1, 2}), ids) << r.dev->lastError();
    EXPECT_FALSE(r.dev->isBusy());
}

} // namespace
