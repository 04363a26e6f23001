// Values no board can take, as the brastel devices' and ladders' tests check
// them. A start with a time the device's timer cannot take (negative, NaN,
// infinite, or past the maximum the device gives): each is refused with
// -1005 and a text that names the time, raises no event and starts nothing;
// a valid start then runs to its end. A bias that is not a number, infinite
// or beyond any supply: refused with -1005 and its text.
#ifndef TESTS_BRASTEL_BADVALUECHECK_H
#define TESTS_BRASTEL_BADVALUECHECK_H

#include "Recorders.h"

#include "rv/IHwDev.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

template <class Dev>
void expectBadTimesRefused(Dev* dev, EventRecorder& events, double validSeconds = 0.01)
{
    rv::_DevMpxInfo info{};
    ASSERT_EQ(0, dev->devMpxInfo(&info));
    const size_t before = events.count();
    for (double t : {-1.0, -1e-9, std::nan(""), HUGE_VAL, -HUGE_VAL, 10 * info.acqTimeMax, info.acqTimeMax * 1.001}) {
        SCOPED_TRACE(t);
        char text[96];
        std::snprintf(text, sizeof text, "Acquisition time %.10g s out of range (%g to %g s)", t, info.acqTimeMin,
                      info.acqTimeMax);
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev->startAcquisition(1, t));
        EXPECT_EQ(std::string(text), dev->lastError());
    }
    EXPECT_EQ(before, events.count()) << "events after refused starts";
    ASSERT_EQ(0, dev->startAcquisition(1, validSeconds)) << dev->lastError();
    EXPECT_TRUE(events.waitFor(2, 60000));
}

template <class Dev>
void expectBadBiasRefused(Dev* dev)
{
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 10001.0}) {
        SCOPED_TRACE(v);
        char text[96];
        std::snprintf(text, sizeof text, "Invalid bias voltage (%g V, out of range -10000 to 10000 V)", v);
        EXPECT_EQ(rv::ERR_INVALID_ARG, dev->setBias(v));
        EXPECT_EQ(std::string(text), dev->lastError());
    }
}

#endif // TESTS_BRASTEL_BADVALUECHECK_H
