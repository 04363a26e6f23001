// Two host threads that close one device at once, during a run only a stop
// ends: each close returns 0 once the run has ended, the run ends once
// (event 6) and the board is let go once. Shared by the kyz device tests.
#ifndef TESTS_KYZ_TWOCLOSERS_H
#define TESTS_KYZ_TWOCLOSERS_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

namespace twoclosers {

struct Device {
    std::function<int()> start;        // a run that only a stop ends
    std::function<bool()> running;     // the run has begun on the board
    std::function<int()> close;
    std::function<size_t()> endEvents; // events 2 and 6 so far
    std::function<int()> openHandles;  // the boards' open handles
};

inline void closeFromTwoThreads(const Device& d)
{
    ASSERT_EQ(0, d.start());
    for (int i = 0; i < 30000 && !d.running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> ready{0};
    int rc[2] = {1, 1};
    auto closer = [&](int k) {
        ready++;
        while (ready.load() < 2)
            std::this_thread::yield();
        rc[k] = d.close();
    };
    std::thread a(closer, 0), b(closer, 1);
    a.join();
    b.join();
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(0, rc[1]);
    EXPECT_EQ(1u, d.endEvents());
    EXPECT_EQ(0, d.openHandles());
}

} // namespace twoclosers

#endif // TESTS_KYZ_TWOCLOSERS_H
