// Rows shared by the kyz devices' tests of a start with a time the board's
// timer cannot take: negative, NaN, infinite, or past the timer's longest
// time. Each is refused with ERR_INVALID_ARG and a text naming the range,
// raises no event and starts nothing: the next valid start of the same
// device runs and ends with its own end event alone.
#ifndef TESTS_KYZ_BADSTARTROWS_H
#define TESTS_KYZ_BADSTARTROWS_H

#include "Recorders.h"

#include "rv/IHwDev.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace badstart {

// dev: the device (ready for a start of one frame of validTime s); maxTime:
// the longest time its timer holds.
template <class Dev>
void expectBadTimesRefused(Dev& dev, EventRecorder& events, double maxTime, double validTime, unsigned waitMs)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[] = {-1.0, -1e-9, std::numeric_limits<double>::quiet_NaN(), inf, -inf, maxTime * 1.001,
                          maxTime * 10.0};
    events.clear();
    for (double t : bad) {
        SCOPED_TRACE(t);
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev.startAcquisition(1, t));
        EXPECT_NE(std::string::npos, std::string(dev.lastError()).find("out of range")) << dev.lastError();
    }
    // a bad time that had started a run would leave it running: this start
    // would be refused, and its end event would not be the only one
    ASSERT_EQ(0, dev.startAcquisition(1, validTime)) << dev.lastError();
    ASSERT_TRUE(events.waitFor(2, waitMs));
    EXPECT_EQ(1u, events.count(2));
    EXPECT_EQ(0u, events.count(4)) << dev.lastError();
    EXPECT_EQ(0u, events.count(6));
}

} // namespace badstart

#endif // TESTS_KYZ_BADSTARTROWS_H
