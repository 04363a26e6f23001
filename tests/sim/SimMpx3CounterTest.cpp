// The simulated Medipix3RX counters' shift registers against the states
// the chip's description lists.
#include "SimMpx3Counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SimMpx3Counter, StatesInCountOrder)
{
    struct Case {
        unsigned bits;
        std::vector<uint16_t> first;
    };
    const Case cases[] = {
        {6, {0, 1, 3, 7, 15, 31, 63, 62, 61, 58}},
        {12, {0, 1, 3, 7, 15, 30, 61, 123, 247, 494}},
    };
    for (const Case& c : cases) {
        const size_t n = size_t(1) << c.bits;
        std::vector<uint16_t> toState(n, 0xFFFF), toCount(n, 0xFFFF);
        SimMpx3Counter::tables(c.bits, toState.data(), toCount.data());
        EXPECT_EQ(c.first, std::vector<uint16_t>(toState.begin(), toState.begin() + long(c.first.size()))) << c.bits;
        // every state is passed once, and the last one steps back to 0
        for (size_t k = 0; k < n; k++)
            ASSERT_EQ(k, toCount[toState[k]]) << c.bits << " count " << k;
        EXPECT_EQ(0u, SimMpx3Counter::next(c.bits, toState[n - 1])) << c.bits;
    }
}

} // namespace
