// A frame read-out that fails on a Timepix3 board device (single-chip or
// four-chip rig): a short read, no answer, and -1 (the board is gone, tried
// last). Each ends the series as a failure: event 4 with a text that names
// it (logged once; a start from event 4 is refused), then event 2, no frame
// event; after the first two the board answers
// again, and so does the device, nothing of the broken frame in its way.
#ifndef TESTS_KYZTPX3_TPX3FRAMEFAULTS_H
#define TESTS_KYZTPX3_TPX3FRAMEFAULTS_H

#include "../FailureProbe.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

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

#endif // TESTS_KYZTPX3_TPX3FRAMEFAULTS_H
