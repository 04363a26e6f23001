// A frame read-out that fails on a Timepix3 board device (single-chip or
// four-chip rig): a short read, no answer, and -1 (the board is gone, tried
// last). Each ends the series as a failure: event 4 with a text that names
// it (logged once; a start from event 4 is refused), then event 2, no frame
// event; after the first two the board answers
// again, and so does the device, nothing of the broken frame in its way.
// And a board that stops taking writes as a frame ends, stopped from that
// frame's callback: the stop's command is not taken either, and the stopped
// series ends with that failure, event 4 and then 6; the board taking writes
// again, the next series runs.
#ifndef TESTS_KYZTPX3_TPX3FRAMEFAULTS_H
#define TESTS_KYZTPX3_TPX3FRAMEFAULTS_H

#include "../FailureProbe.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

template <class Rig>
void expectFailedFrameReadsEndTheSeries(Rig& rig, unsigned waitMs)
{
    const std::pair<const char*, int> faults[] = {
        {"short read", 1024}, {"no answer", ok_Timeout}, {"-1", ok_Failed}};
    for (const auto& f : faults) {
        auto& events = rig.host.devEvents();
        events.clear();
        FailureProbe probe;
        probe.lastError = [&] { return std::string(rig.dev->lastError()); };
        probe.start = [&] { return rig.dev->startAcquisition(1, 0.001); };
        rig.board.failFromNextReadout(f.second);
        {
            FailureProbeHook hook(events, probe);
            ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.001)) << f.first;
            ASSERT_TRUE(events.waitFor(2, waitMs)) << f.first;
        }
        rig.board.clearFaults();
        const std::vector<std::string> seen = probe.seen();
        ASSERT_EQ(1u, seen.size()) << f.first;
        EXPECT_EQ(0u, seen[0].find("Failed reading data")) << f.first << ": " << seen[0];
        EXPECT_EQ(1u, timesLogged(rig.host.devLog(), seen[0])) << f.first << ": " << seen[0];
        EXPECT_NE(0, probe.startAnswers()[0]) << f.first;
        const std::vector<u32> ids = events.ids();
        ASSERT_GE(ids.size(), 2u) << f.first;
        EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ids.end() - 2, ids.end())) << f.first;
        EXPECT_EQ(0u, events.count(1)) << f.first;
        EXPECT_FALSE(rig.dev->isAcquiring()) << f.first;
        if (f.second == ok_Failed)
            continue;
        events.clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001)) << f.first;
        ASSERT_TRUE(events.waitFor(2, waitMs)) << f.first;
        EXPECT_EQ(1u, events.count(1)) << f.first;
        EXPECT_EQ(0u, events.count(4)) << f.first;
    }
}

template <class Rig>
void expectStopOfABoardThatTakesNoWritesFails(Rig& rig, unsigned waitMs)
{
    auto& events = rig.host.devEvents();
    events.clear();
    std::string failure; // read in the event-4 callback
    std::atomic<int> stops{0};
    events.setHook([&](u32 id, long) {
        if (id == 1 && stops++ == 0) {
            rig.board.setWriteStall(true);
            rig.dev->stopAcquisition();
        }
        if (id == 4)
            failure = rig.dev->lastError();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    const bool ended = events.waitFor(6, waitMs);
    events.setHook(nullptr);
    rig.board.setWriteStall(false);
    ASSERT_TRUE(ended);
    EXPECT_EQ((std::vector<u32>{8, 1, 4, 6}), events.ids());
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", failure);
    events.clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(events.waitFor(2, waitMs));
    EXPECT_EQ((std::vector<u32>{8, 1, 2}), events.ids());
}

#endif // TESTS_KYZTPX3_TPX3FRAMEFAULTS_H
