// Status polling and parameter reads from a second thread beside chip
// operations of the tiled Medipix3 device.
// ctest-labels: threaded
#include "BqxMpx3Rig.h"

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

} // namespace
