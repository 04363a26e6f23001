// The end of a ladder's run closed from its own event callback, as the
// tile and the Medipix3 ladders' tests check it.
#ifndef TESTS_BRASTEL_LADDERCLOSECHECK_H
#define TESTS_BRASTEL_LADDERCLOSECHECK_H

#include "Recorders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Waits for the close made from the callback of event `at` to return, then
// for the end event: after a close at a frame only the stop's 6 follows,
// after a close at the end nothing. `before` is the count of events the
// callback saw when it closed. False when the close never returned (the
// ladder's threads then wait for each other: the caller leaves them).
inline bool ladderClosedFromCallback(const EventRecorder& events, const std::atomic<bool>& returned,
                                     const std::atomic<size_t>& before, u32 at)
{
    using Clock = std::chrono::steady_clock;
    for (auto t0 = Clock::now(); !returned && Clock::now() - t0 < std::chrono::seconds(30);)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!returned) {
        ADD_FAILURE() << "closeDevice from the callback did not return";
        return false;
    }
    for (auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(30);) {
        if (events.count(2) + events.count(6) > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<u32> ids = events.ids();
    std::vector<u32> after(ids.begin() + static_cast<std::ptrdiff_t>(before.load()), ids.end());
    if (at == 1) {
        EXPECT_EQ(std::vector<u32>{6}, after);
    } else {
        EXPECT_EQ(std::vector<u32>{}, after);
    }
    return true;
}

#endif // TESTS_BRASTEL_LADDERCLOSECHECK_H
