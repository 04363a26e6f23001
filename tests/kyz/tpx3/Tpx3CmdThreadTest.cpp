// ctest-labels: threaded
// Chip exchanges from several threads on one command manager: each exchange
// (EnableIn, packet, reply) is serialised by the manager's lock, so replies
// never reach the wrong caller.
#include "Tpx3CmdFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace HwKyz;

namespace {

TEST_F(Tpx3ChipTest, ConcurrentExchangesKeepTheirReplies)
{
    ASSERT_EQ(0, bringUp());
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    auto worker = [&](u8 dac) {
        for (int i = 0; i < 40; i++) {
            const u16 value = static_cast<u16>((dac * 37 + i * 11) & 0x1FF);
            u16 back = 0;
            if (cm->setDac(dac, value) != 0 || cm->readDac(dac, &back) != 0 || back != value)
                wrong++;
        }
    };
    std::thread reader([&] {
        while (!done) {
            (void)cm->lastError();
            (void)cm->inOutputFifo();
        }
    });
    std::thread a(worker, 3), b(worker, 4);
    u8 ctpr[32] = {0};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(0, cm->readCTPR(ctpr));
    a.join();
    b.join();
    done = true;
    reader.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
