// A trigger mode set while a Timepix3 board device (single-chip or
// four-chip rig) runs frames belongs to the next start: the running series
// keeps the mode it started with. The mode is set from the first frame's
// event, so that the rest of the series runs after it whatever the timing;
// a series that took it would wait for triggers nobody sends.
#ifndef TESTS_KYZTPX3_TPX3LATETRIGGERMODE_H
#define TESTS_KYZTPX3_TPX3LATETRIGGERMODE_H

#include "rv/Values.h"

#include <gtest/gtest.h>

#include <atomic>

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

#endif // TESTS_KYZTPX3_TPX3LATETRIGGERMODE_H
