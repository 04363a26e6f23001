// Waits on a failing simulated Timepix tile or row made short: the end of
// its exposure may come 0.3 s late, and its replies get a tenth of their
// time-outs; the device's own timing comes back when the object goes.
#ifndef TESTS_BRASTEL_SHORTWAITS_H
#define TESTS_BRASTEL_SHORTWAITS_H

#include "TpxDev.h"

struct ShortWaits {
    ShortWaits()
    {
        HwBrastel::TpxDev::setLateLimit(0.3);
        HwBrastel::TpxDev::setReplyTimeScale(0.1);
    }
    ~ShortWaits()
    {
        HwBrastel::TpxDev::setLateLimit(2.0);
        HwBrastel::TpxDev::setReplyTimeScale(1.0);
    }
    ShortWaits(const ShortWaits&) = delete;
    ShortWaits& operator=(const ShortWaits&) = delete;
};

#endif // TESTS_BRASTEL_SHORTWAITS_H
