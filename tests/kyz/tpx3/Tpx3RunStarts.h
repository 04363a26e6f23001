// What a start of a Timepix3 board device (single-chip or four-chip rig)
// owns, as the tests of both rigs check it:
// - a stop right after the start belongs to the run, though the run's first
//   step (the board-side start with its dummy shutter) comes after the start
//   returned: the series of hour-long frames ends as stopped at once. The
//   stop that ended it does not cut the next start's dummy shutter short.
// - a second start while the run acquires is refused as busy.
// - a trigger mode set while the device runs frames belongs to the next
//   start: the running series keeps the mode it started with. The mode is
//   set from the first frame's event, so that the rest of the series runs
//   after it whatever the timing; a series that took it would wait for
//   triggers nobody sends.
#ifndef TESTS_KYZTPX3_TPX3RUNSTARTS_H
#define TESTS_KYZTPX3_TPX3RUNSTARTS_H

#include "devices/HwAcqRun.h"
#include "rv/Values.h"

#include <gtest/gtest.h>

#include <atomic>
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

template <class Rig>
void expectATriggerModeSetDuringARunIsTheNextStarts(Rig& rig, unsigned waitMs)
{
    auto& events = rig.host.devEvents();
    auto* dev = rig.dev.get();
    const u32 mode = rv::ACQMODE_TRIGGER_START | rv::ACQMODE_SOFTWARE_TRIGGER;
    std::atomic<int> setRc{1};
    events.clear();
    events.setHook([dev, mode, &setRc](u32 id, long arg) {
        if (id == 1 && arg == 0)
            setRc = dev->setAcqMode(mode);
    });
    ASSERT_EQ(0, dev->startAcquisition(3, 0.01));
    const bool ended = events.waitFor(2, waitMs);
    if (!ended) {
        dev->stopAcquisition();
        events.waitFor(6, waitMs);
    }
    events.setHook(nullptr);
    ASSERT_TRUE(ended) << "the series waited for a trigger of a mode set after its start";
    EXPECT_EQ(0, setRc.load());
    EXPECT_EQ(3u, events.count(1));
    EXPECT_EQ(0u, events.count(9));

    // the next start waits for the software trigger, then for the hardware one
    events.clear();
    ASSERT_EQ(0, dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(events.waitFor(9, waitMs));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, waitMs));
    EXPECT_LE(events.count(1), 1u); // at most the frame whose shutter was pending at the stop
    EXPECT_EQ(0, dev->setAcqMode(0));
}

#endif // TESTS_KYZTPX3_TPX3RUNSTARTS_H
