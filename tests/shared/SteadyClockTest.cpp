// ctest-labels: threaded
// The clock of waits, time-outs and deadlines is the steady one: a step of
// the system time (a time service, an operator) moves no wait. This program
// stands in for the system's wall clock (gettimeofday) with one that a test
// can step; the wall clock still gives the time stamps.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "runtime/Deadline.h"
#include "runtime/osdepend.h"

namespace {
std::atomic<long long> gWallStepUs{0};

double realSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Steps the stand-in wall clock for as long as it lives.
struct WallStep {
    explicit WallStep(double seconds) { gWallStepUs = static_cast<long long>(seconds * 1e6); }
    ~WallStep() { gWallStepUs = 0; }
};
} // namespace

// The wall clock of this program: the system's, moved by the current step.
extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long us = static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000 + gWallStepUs.load();
    tv->tv_sec = static_cast<time_t>(us / 1000000LL);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000LL);
    return 0;
}

TEST(SteadyClock, WallClockStepsMoveNoWait)
{
    const double wall = getPrecTime();
    for (double step : {-60.0, 60.0}) {
        WallStep stepped(step);
        // the stamps follow the wall clock
        EXPECT_NEAR(getPrecTime() - wall, step, 5.0) << "step " << step;
        // the waits do not
        const double s0 = steadyTime();
        const double t0 = realSeconds();
        Event ev;
        EXPECT_FALSE(ev.wait(200)) << "step " << step;
        const double waited = realSeconds() - t0;
        EXPECT_GE(waited, 0.199) << "a 200-ms wait with the wall clock stepped by " << step << " s";
        EXPECT_LT(waited, 30.0) << "a 200-ms wait with the wall clock stepped by " << step << " s";
        EXPECT_GE(steadyTime() - s0, 0.199);
        EXPECT_LT(steadyTime() - s0, 30.0);
    }
}

// A thread that was held back past its deadline looks once more before it
// calls a time-out; then it gives up.
TEST(SteadyClock, ADeadlineGivesOneMoreLookAfterItsTime)
{
    Deadline limit(0.05);
    EXPECT_TRUE(limit.pending());
    EXPECT_GT(limit.left(), 0.0);
    sleepThread(0.1); // the thread held back past its time
    EXPECT_EQ(limit.left(), 0.0);
    EXPECT_TRUE(limit.pending()) << "the look after the time";
    EXPECT_FALSE(limit.pending());
    EXPECT_FALSE(limit.pending());
    limit.restart(10.0);
    EXPECT_TRUE(limit.pending());
    limit.shorten(20.0); // later: kept
    EXPECT_GT(limit.left(), 5.0);
    limit.shorten(0.0);
    EXPECT_TRUE(limit.pending()) << "the look after the time";
    EXPECT_FALSE(limit.pending());
}

// Without a simulated stand-in that sets one, the clock runs in real time.
TEST(SteadyClock, RealTimeWithoutAStandInScale)
{
    EXPECT_EQ(timeScale(), 1.0);
    const double s0 = steadyTime();
    const double t0 = realSeconds();
    sleepThread(0.2);
    // a faster clock would have gone on by seconds
    EXPECT_NEAR(steadyTime() - s0, realSeconds() - t0, 1.0);
}
