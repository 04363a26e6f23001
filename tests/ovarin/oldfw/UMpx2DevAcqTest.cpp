// ctest-labels: threaded
// Frame-by-frame acquisitions of the serial older-firmware device on its
// simulated board: frames and their counts through the host's read, event 5
// in trigger-start mode, stopping a trigger wait, and test pulses.
#include "Kh8AcqFixture.h"

#include <chrono>
#include <thread>

namespace {

using Kh8Acq = Kh8AcqFixture;

TEST_F(Kh8Acq, FramesCarryTheirCountsAndTime)
{
    ASSERT_EQ(0, dev->startAcquisition(3, 0.5));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ(3u, events.count(1));
    EXPECT_EQ(0u, events.count(4) + events.count(6) + events.count(5));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), reads);
    EXPECT_EQ((std::vector<u16>{5, 5, 5}), firstPixel); // the read-out clears the counters
    EXPECT_EQ((std::vector<u16>{5, 5, 5}), lastPixel);
    for (double t : times)
        EXPECT_DOUBLE_EQ(0.5, t); // the board's shutter counter
    std::vector<SimFrame> stg;
    for (const SimFrame& f : board->frames())
        if (f.cmd == 0x14)
            stg.push_back(f);
    ASSERT_FALSE(stg.empty());
    EXPECT_EQ(0x80, stg.back().p[2]); // positive polarity, no trigger
}

TEST_F(Kh8Acq, ShortFramesComeInABurstInOrderToASlowHost)
{
    std::vector<long> order;
    events.setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a slow host
        std::vector<u16> m(3 * 65536);
        int rc = dev->readMatrix(m.data(), m.size(), true);
        std::lock_guard<std::mutex> l(mu);
        order.push_back(arg);
        reads.push_back(rc);
        firstPixel.push_back(m[65536 * 2 + 77]);
        times.push_back(dev->lastAcqTime());
    });
    ASSERT_EQ(0, dev->startAcquisition(6, 0.05));
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4, 5}), order);
    EXPECT_EQ(std::vector<int>(6, 0), reads);
    EXPECT_EQ(std::vector<u16>(6, 5), firstPixel);
    for (double t : times)
        EXPECT_DOUBLE_EQ(0.05, t);
    size_t starts = 0;
    for (const SimFrame& f : board->frames())
        starts += f.cmd == 0x22 && f.p[0] == 0xC0 ? 1 : 0;
    EXPECT_EQ(6u, starts);
    EXPECT_EQ(0u, events.count(4) + events.count(6));
}

TEST_F(Kh8Acq, TriggerStartRaisesEvent5BeforeEachFrame)
{
    dev->setAcqMode(1);
    ASSERT_EQ(0, dev->startAcquisition(2, 0.2));
    // the board's trigger input, pulsed until the series ends
    for (int k = 0; k < 2000 && !events.waitFor(2, 10); ++k)
        board->trigger();
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::vector<u32> ids;
    for (u32 id : events.ids())
        if (id != 7) // busy changes
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{5, 1, 5, 1, 2}), ids);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0, 0}), reads);
}

TEST_F(Kh8Acq, RetriedFrameHasNoSecondEvent5)
{
    const std::vector<u8> cfg(3 * 65536, 0); // what the recovery writes back
    ASSERT_EQ(0, dev->setPixelCfg(cfg.data(), cfg.size()));
    dev->setAcqMode(1);
    board->dropNextCloseStatus(); // the first shutter's end is lost: recovery, then the frame again
    ASSERT_EQ(0, dev->startAcquisition(1, 0.2));
    for (int k = 0; k < 2000 && !events.waitFor(2, 10); ++k)
        board->trigger();
    ASSERT_TRUE(events.waitFor(2, 60000));
    std::vector<u32> ids;
    for (u32 id : events.ids())
        if (id != 7)
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{5, 1, 2}), ids);
    EXPECT_TRUE(log.contains("Acquisition timeout"));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0}), reads);
}

TEST_F(Kh8Acq, StopEndsATriggerWait)
{
    dev->setAcqMode(1);
    ASSERT_EQ(0, dev->startAcquisition(1, 0.1));
    // no trigger comes: the thread waits for the shutter without a time limit
    EXPECT_FALSE(events.waitFor(1, 300));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, 800)); // at once, not after a read's whole second
    EXPECT_EQ(0u, events.count(1) + events.count(2) + events.count(4) + events.count(5));
    EXPECT_FALSE(log.contains("Acquisition timeout"));
    EXPECT_FALSE(log.contains("Starting acq. failed"));
    EXPECT_EQ(0x23, board->frames().back().cmd);
}

TEST_F(Kh8Acq, TestPulses)
{
    ASSERT_EQ(0, dev->sendTestPulses(100, 0.001, 0.2));
    std::vector<SimFrame> f = board->frames();
    std::vector<SimFrame> tp;
    for (const SimFrame& x : f)
        if (x.cmd == 0x05 || x.cmd == 0x51 || x.cmd == 0x31 || x.cmd == 0x28)
            tp.push_back(x);
    ASSERT_EQ(4u, tp.size());
    EXPECT_EQ((std::array<u8, 3>{0x10, 0x06, 0x40}), tp[0].p); // DAC 0 at 0.8 V
    EXPECT_EQ((std::array<u8, 3>{0, 0, 100}), tp[1].p);
    EXPECT_EQ((std::array<u8, 3>{0, 0x5D, 0xC0}), tp[2].p);
    EXPECT_EQ((std::array<u8, 3>{0, 0, 1}), tp[3].p);
}

} // namespace
