// A stop right after the start of a Timepix3 board device (single-chip or
// four-chip rig) belongs to the run, though the run's first step (the
// board-side start with its dummy shutter) comes after the start returned:
// the series of hour-long frames ends as stopped at once. The stop that
// ended it does not cut the next start's dummy shutter short. A second
// start while the run acquires is refused as busy.
#ifndef TESTS_KYZTPX3_TPX3STOPATSTART_H
#define TESTS_KYZTPX3_TPX3STOPATSTART_H

#include "devices/HwAcqRun.h"

#include <gtest/gtest.h>

#include <string>

template <class Rig>
void expectAStopRightAfterTheStartEndsTheRun(Rig& rig, unsigned waitMs)
{
    auto& events = rig.host.devEvents();
    auto* dev = rig.dev.get();
    ASSERT_EQ(0, dev->setPolarity(0, false)); // a dummy shutter goes ahead of each series
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(3, 3600.0));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, waitMs)) << "the stop was lost: the series exposes for hours";
    EXPECT_LE(events.count(1), 1u); // at most the frame whose shutter the stop ended
    EXPECT_EQ(0u, events.count(2));
    EXPECT_EQ(0u, events.count(4)) << dev->lastError();

    const unsigned before = rig.board.shutterCount();
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(events.waitFor(2, waitMs));
    EXPECT_EQ(before + 2, rig.board.shutterCount()); // the dummy shutter, then the frame
    EXPECT_EQ(1u, events.count(1));
}

template <class Rig>
void expectASecondStartIsRefusedAsBusy(Rig& rig, unsigned waitMs)
{
    auto& events = rig.host.devEvents();
    auto* dev = rig.dev.get();
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(1, 3600.0));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, dev->startAcquisition(1, 0.001));
    EXPECT_EQ(std::string("Cannot start an acquisition: an acquisition is running"), dev->lastError());
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, waitMs));
    EXPECT_EQ(0u, events.count(4)) << dev->lastError();
}

#endif // TESTS_KYZTPX3_TPX3STOPATSTART_H
