// Values no ovarin board can take, on every kind: a start with a time its
// shutter timer cannot count is refused with -1005 and a text, before any
// event, and the next start runs; a bias that is no number and a chain's
// DAC values short of its chips are refused with a code and a text; test
// pulses and external DAC values the board cannot take are refused before
// a byte reaches it.
#include "OvarinRig.h"
#include "RefusalCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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
            EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("out of range ("))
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

// The Timepix chains take the DACs of every chip at once: fewer values, or
// more (a Medipix2 chip's 15), are refused with a text, and the values
// stored before stay (a recovery replays them).
TEST(OvarinBadValues, DacListsOfAnotherLengthAreRefused)
{
    const Case kinds[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8}, {"KM9", makeKm9}};
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.name);
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        const std::vector<u16> dacs(15, 10); // within every DAC's bits
        for (size_t n : {size_t(0), size_t(1), size_t(13), size_t(15)}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(rv::ERR_INVALID_ARG, r.dev->setDacs(dacs.data(), n, -1));
            EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("DAC values given"))
                << r.dev->lastError();
        }
        EXPECT_EQ(0, r.dev->setDacs(dacs.data(), 14, -1)) << r.dev->lastError();
    }
}

// The Medipix2/Timepix boards' test pulses and external DAC: a period, a
// height or a count their counters and DACs cannot hold, a NaN or an
// infinity, is refused with -1005 and a text naming the value, before any
// byte goes to the board and before busy is raised; the next good call runs.
TEST(OvarinBadValues, TestPulsesAndExtDacValuesTheBoardCannotTakeAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    using Call = std::function<int(rv::IHwDevMpx2&)>;
    struct Row {
        const char* what;
        Call call;
        const char* text;
        bool newFirmwareOnly; // the older boards have no external DAC
    };
    auto pulses = [](u32 count, double period, double height) {
        return [=](rv::IHwDevMpx2& d) { return d.sendTestPulses(count, period, height); };
    };
    auto extDac = [](double volts) { return [=](rv::IHwDevMpx2& d) { return d.setExtDacValue(volts); }; };
    const Row rows[] = {
        {"period NaN", pulses(1, nan, 0.5), "Invalid test pulse period", false},
        {"period -1", pulses(5, -1.0, 0.5), "Invalid test pulse period", false},
        {"period inf", pulses(1, inf, 0.5), "Invalid test pulse period", false},
        {"period -inf", pulses(1, -inf, 0.5), "Invalid test pulse period", false},
        {"period 1 s", pulses(1, 1.0, 0.5), "Invalid test pulse period", false},
        {"period 1e30 s", pulses(1, 1e30, 0.5), "Invalid test pulse period", false},
        {"height NaN", pulses(1, 1e-3, nan), "Invalid test pulse height", false},
        {"height inf", pulses(1, 1e-3, inf), "Invalid test pulse height", false},
        {"height -inf", pulses(1, 1e-3, -inf), "Invalid test pulse height", false},
        {"height 2", pulses(1, 1e-3, 2.0), "Invalid test pulse height", false},
        {"height -1e30", pulses(1, 1e-3, -1e30), "Invalid test pulse height", false},
        {"count 2^31", pulses(0x80000000u, 1e-3, 0.5), "Invalid test pulse count", false},
        {"ext DAC NaN", extDac(nan), "Invalid external DAC voltage", true},
        {"ext DAC inf", extDac(inf), "Invalid external DAC voltage", true},
        {"ext DAC -inf", extDac(-inf), "Invalid external DAC voltage", true},
    };
    const Case kinds[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8}, {"KM9", makeKm9}};
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.name);
        const bool newFirmware = std::string(c.name) == "KH2" || std::string(c.name) == "KL4";
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        auto& dev = dynamic_cast<rv::IHwDevMpx2&>(*r.dev);
        for (const Row& row : rows) {
            if (row.newFirmwareOnly && !newFirmware)
                continue;
            SCOPED_TRACE(row.what);
            r.board->clearReceived();
            r.events.clear();
            EXPECT_EQ(rv::ERR_INVALID_ARG, row.call(dev)) << r.dev->lastError();
            const std::string text = r.dev->lastError();
            EXPECT_NE(std::string::npos, text.find(row.text)) << text;
            EXPECT_NE(std::string::npos, text.find("out of range")) << text;
            EXPECT_EQ(0u, r.board->received().size()) << "bytes reached the board";
            EXPECT_EQ(0u, r.events.count()) << "a refused call raised events";
            EXPECT_FALSE(r.dev->isBusy());
        }
        // the next pulses run as usual
        r.events.clear();
        EXPECT_EQ(0, dev.sendTestPulses(2, 1e-3, 0.5)) << r.dev->lastError();
        EXPECT_FALSE(r.dev->isBusy());
        EXPECT_EQ(2u, r.events.count(7));
    }
}

// The other setters, on every kind that has them: a bias beyond any supply,
// a sense chip, sense DAC or external DAC the chain's DAC stream cannot
// carry, a Timepix clock the board's divider cannot make, a chip the board
// does not have or an external DAC voltage that is no number: each refused
// with -1005 and a text naming the value and its range, before a byte goes
// to the board and before any event.
TEST(OvarinBadValues, SetterValuesTheBoardCannotTakeAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    using Call = std::function<int(rv::IHwDevMpx&)>;
    enum Kinds { ALL_KINDS, MPX2, MPX3 };
    struct Row {
        const char* what;
        Kinds kinds;
        Call call;
        const char* text;
    };
    auto bias = [](double v) { return [=](rv::IHwDevMpx& d) { return d.setBias(v); }; };
    auto sense = [](int chip, int dac, int ext) {
        return [=](rv::IHwDevMpx& d) {
            const std::vector<u16> dacs(14, 10); // a Timepix chip's, within their bits
            return dynamic_cast<rv::IHwDevMpx2&>(d).setMpx2Dacs(dacs.data(), dacs.size(), -1, chip, dac, ext, 0);
        };
    };
    auto clock = [](double mhz) {
        return [=](rv::IHwDevMpx& d) {
            double c = mhz;
            const int rc = dynamic_cast<rv::IHwDevMpx2&>(d).setTimepixClock(&c);
            EXPECT_TRUE(c == mhz || (std::isnan(c) && std::isnan(mhz))) << "the clock given was rewritten";
            return rc;
        };
    };
    auto senseDac = [](u32 chip, u32 dac) {
        return [=](rv::IHwDevMpx& d) { return dynamic_cast<rv::IHwDevMpx3&>(d).senseDac(chip, dac); };
    };
    auto extDac = [](u32 chip, double v) {
        return [=](rv::IHwDevMpx& d) { return dynamic_cast<rv::IHwDevMpx3&>(d).setExtDac(chip, 0, v); };
    };
    const Row rows[] = {
        {"bias 1e300", ALL_KINDS, bias(1e300), "Invalid bias voltage"},
        {"bias -1e300", ALL_KINDS, bias(-1e300), "Invalid bias voltage"},
        {"bias inf", ALL_KINDS, bias(inf), "Invalid bias voltage"},
        {"bias -inf", ALL_KINDS, bias(-inf), "Invalid bias voltage"},
        {"bias 10001", ALL_KINDS, bias(10001.0), "Invalid bias voltage"},
        {"sense chip 99", MPX2, sense(99, 0, 0), "sense chip 99"},
        {"sense chip 1", MPX2, sense(1, 0, 0), "sense chip 1"},
        {"sense chip -2", MPX2, sense(-2, 0, 0), "sense chip -2"},
        {"sense DAC 99", MPX2, sense(0, 99, 0), "sense DAC 99"},
        {"sense DAC 16", MPX2, sense(0, 16, 0), "sense DAC 16"},
        {"sense DAC -1", MPX2, sense(0, -1, 0), "sense DAC -1"},
        {"external DAC 99", MPX2, sense(0, 0, 99), "external DAC 99"},
        {"external DAC 3", MPX2, sense(0, 0, 3), "external DAC 3"},
        {"external DAC -1", MPX2, sense(0, 0, -1), "external DAC -1"},
        {"clock NaN", MPX2, clock(nan), "Invalid Timepix clock"},
        {"clock -1", MPX2, clock(-1.0), "Invalid Timepix clock"},
        {"clock 0", MPX2, clock(0.0), "Invalid Timepix clock"},
        {"clock inf", MPX2, clock(inf), "Invalid Timepix clock"},
        {"clock 1e300", MPX2, clock(1e300), "Invalid Timepix clock"},
        {"clock 1e-300", MPX2, clock(1e-300), "Invalid Timepix clock"},
        {"sense DAC of chip 99", MPX3, senseDac(99, 0), "chip 99"},
        {"sense DAC 9999", MPX3, senseDac(0, 9999), "DAC number"},
        {"external DAC of chip 99", MPX3, extDac(99, 0.5), "chip 99"},
        {"external DAC NaN", MPX3, extDac(0, nan), "Invalid external DAC voltage"},
        {"external DAC inf", MPX3, extDac(0, inf), "Invalid external DAC voltage"},
    };
    for (const Case& c : ALL) {
        SCOPED_TRACE(c.name);
        Rig r;
        open(r, c);
        if (HasFatalFailure())
            return;
        const bool mpx2 = dynamic_cast<rv::IHwDevMpx2*>(r.dev) != nullptr;
        const bool mpx3 = dynamic_cast<rv::IHwDevMpx3*>(r.dev) != nullptr;
        std::vector<Refusal> taken;
        for (const Row& row : rows)
            if (row.kinds == ALL_KINDS || (row.kinds == MPX2 && mpx2) || (row.kinds == MPX3 && mpx3))
                taken.push_back({row.what, [&r, call = row.call] { return call(*r.dev); }, row.text});
        expectRefusedBeforeTheBoard(*r.dev, *r.board, r.events, taken);
    }
}

} // namespace
