// Status polling and parameter reads from a second thread beside chip
// operations of the tiled Medipix3 device, and a stop beside a start.
// ctest-labels: threaded
#include "BqxMpx3Rig.h"
#include "../HeldWriteBoard.h"
#include "Recorders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(BqxMpx3Threads, StatusPollingBesideChipOperations)
{
    BqxMpx3Rig rig(0x1F03);
    rig.board.setSenseVolts(26, 0.5);
    rig.board.setSenseVolts(27, 0.6);
    ASSERT_EQ(0, rig.init());
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop) {
            EXPECT_EQ(0, rig.dev->deviceStatus());
            hostReadNumber(rig.param("TemperatureRow2"));
            hostReadNumber(rig.param("Temperature Chip  3"));
            polls++;
        }
    });
    std::vector<u16> dacs(7 * 27, 40);
    std::vector<u32> in(7 * 65536), out(in.size());
    for (size_t p = 0; p < in.size(); p++)
        in[p] = static_cast<u32>(p % 977);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(0, rig.dev->setDacs(dacs.data(), dacs.size(), -1));
        EXPECT_EQ(0, rig.dev->writeMatrix(in.data(), in.size(), true));
        EXPECT_EQ(0, rig.dev->readMatrix(out.data(), out.size(), true));
        EXPECT_EQ(in, out);
    }
    while (polls < 3)
        std::this_thread::yield();
    stop = true;
    poller.join();
    EXPECT_FALSE(rig.dev->overTemperature());
}

// A stop asked while a start still prepares its series (held here in its
// trigger set-up) stops that series, however the two calls interleave: it
// ends with 6 and no frame.
TEST(BqxMpx3Threads, AStopDuringTheStartsPreparationStopsTheSeries)
{
    BqxMpx3RigOn<HeldWriteBoard<SimTiledMpx3Board>> rig(0x1F);
    ASSERT_EQ(0, rig.init());
    rig.dev->setEventFunc(&EventRecorder::callback, &rig.host.devEvents());
    ASSERT_EQ(0, rig.setCounters(0));
    // held in the trigger set-up (ACQ periphery, register 5)
    const StartAndStop r = stopWhileTheStartIsHeld(
        rig.board, 4u << 24 | 5u, 20000, [&] { return rig.dev->startAcquisition(100, 5.0); },
        [&] { return rig.dev->stopAcquisition(); });
    ASSERT_TRUE(r.held);
    ASSERT_EQ(0, r.started);
    EXPECT_EQ(0, r.stopped);
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 20000));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
}

} // namespace
