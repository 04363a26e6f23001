// Values no ovarin board can take, on every kind: a start with a time its
// shutter timer cannot count is refused with -1005 and a text, before any
// event, and the next start runs; a bias that is no number and a chain's
// DAC values short of its chips are refused with a code and a text.
#include "OvarinRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// One kind's device on its board, initialised.
void open(Rig& r, const Case& c)
{
    c.make(r);
    ASSERT_EQ(0, r.dev->initDevice());
}

TEST(OvarinBadValues, TimesTheTimerCannotCountAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : ALL) {
        SCOPED_TRACE(c.name);
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        rv::_DevMpxInfo info{};
        ASSERT_EQ(0, r.dev->devMpxInfo(&info));
        ASSERT_GT(info.acqTimeMax, 0.0);
        for (double t : {-1.0, -inf, std::nan(""), inf, 10 * info.acqTimeMax, std::nextafter(info.acqTimeMax, inf)}) {
            SCOPED_TRACE(t);
            EXPECT_EQ(rv::ERR_INVALID_ARG, r.dev->startAcquisition(1, t));
            EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("Invalid acquisition time"))
                << r.dev->lastError();
        }
        EXPECT_EQ(0u, r.events.ids().size()) << "a refused start raised events";
        // the next start runs as usual
        ASSERT_EQ(0, r.dev->startAcquisition(1, 0.01));
        ASSERT_TRUE(waitEnd(r, 30.0));
        EXPECT_EQ(1u, r.events.count(1)) << r.dev->lastError();
        EXPECT_EQ(1u, r.events.count(2));
        EXPECT_EQ(0u, r.events.count(4));
    }
}

TEST(OvarinBadValues, BiasThatIsNoNumberIsRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : ALL) {
        SCOPED_TRACE(c.name);
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        for (double v : {std::nan(""), inf, -inf}) {
            SCOPED_TRACE(v);
            EXPECT_EQ(rv::ERR_INVALID_ARG, r.dev->setBias(v));
            EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("Invalid bias voltage"))
                << r.dev->lastError();
        }
    }
}

// The Timepix chains take the DACs of every chip at once: fewer values are
// refused with a text, and the values stored before stay (a recovery
// replays them).
TEST(OvarinBadValues, ShortDacListsAreRefused)
{
    const Case kinds[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8}, {"KM9", makeKm9}};
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.name);
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        const std::vector<u16> dacs(15, 100);
        for (size_t n : {size_t(0), size_t(1), size_t(13)}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(rv::ERR_INVALID_ARG, r.dev->setDacs(dacs.data(), n, -1));
            EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("DAC values given"))
                << r.dev->lastError();
        }
        EXPECT_EQ(0, r.dev->setDacs(dacs.data(), dacs.size(), -1)) << r.dev->lastError();
    }
}

} // namespace
