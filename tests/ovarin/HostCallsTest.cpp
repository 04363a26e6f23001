// ctest-labels: threaded
// A host calls the ovarin devices back from their event callbacks and from
// threads of its own beside a series: every call returns (a true value or
// an error code), the series goes on, and no event reaches the host while
// the device holds its lock.
#include "OvarinRig.h"
#include "rv/IHwDevMpx2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

// A host whose event-1 callback hands work to a thread of its own and
// waits for it (as a host that keeps its devices behind its own lock does):
// the device's operations from that thread return, because no event comes
// with the device lock held; the calls made in the callback itself return
// as well, and the series goes on to its end.
TEST(OvarinHostCalls, FromTheCallbackAndFromAThreadItWaitsFor)
{
    for (const Case& c : ALL) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::atomic<int> stuck{0};
        r.events.setHook([&](u32 id, long) {
            if (id != 1)
                return;
            if (rv::IData* frame = r.dev->lastData())
                frame->destroy();
            (void)r.dev->adcValue(0);
            double v = 0;
            (void)r.dev->analogValue(0, &v);
            (void)r.dev->lastError();
            rv::IHwDevMpx* dev = r.dev;
            // a call that waits for a lock this thread holds never returns
            if (!returnsWithin([dev] { (void)dev->adcValue(0); }, 10.0))
                stuck++;
        });
        ASSERT_EQ(0, r.dev->startAcquisition(3, 0.1));
        ASSERT_TRUE(waitEnd(r, 60.0));
        EXPECT_EQ(0, stuck.load()) << "an event came with the device lock held";
        EXPECT_EQ(3u, r.events.count(1));
        EXPECT_EQ(1u, r.events.count(2));
        EXPECT_EQ(0u, r.events.count(4));
    }
}

// KH8 test pulses: the busy events (7) come with no device lock held, so a
// host whose callback waits for a thread of its own that calls the device
// is not stuck until the pulses end.
TEST(OvarinHostCalls, Kh8TestPulsesBusyEventsComeWithNoLockHeld)
{
    Rig r;
    makeKh8(r);
    ASSERT_EQ(0, r.dev->initDevice());
    std::atomic<int> stuck{0};
    r.events.setHook([&](u32 id, long) {
        if (id != 7)
            return;
        rv::IHwDevMpx* dev = r.dev;
        if (!returnsWithin([dev] { (void)dev->adcValue(0); }, 10.0))
            stuck++;
    });
    auto& kh8 = dynamic_cast<HwOvarin::UMpx2Dev&>(*r.dev);
    EXPECT_EQ(0, kh8.sendTestPulses(10, 0.001, 0.5)) << r.dev->lastError();
    r.events.setHook(nullptr);
    EXPECT_EQ(2u, r.events.count(7));
    EXPECT_EQ(0, stuck.load()) << "a busy event came with the device lock held";
}

// A host that stops a series and then sends test pulses from its frame
// callback: the pulses do not take back the stop; the series ends at once
// with 6, no frame after it.
TEST(OvarinHostCalls, TestPulsesDoNotTakeBackAStop)
{
    const Case kinds[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8}};
    for (const Case& c : kinds) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        auto* mpx2 = dynamic_cast<rv::IHwDevMpx2*>(r.dev);
        ASSERT_NE(nullptr, mpx2);
        std::atomic<int> pulses{-99};
        r.events.setHook([&](u32 id, long) {
            if (id != 1 || pulses != -99)
                return;
            r.dev->stopAcquisition();
            pulses = mpx2->sendTestPulses(2, 0.001, 0.1);
        });
        ASSERT_EQ(0, r.dev->startAcquisition(6, 0.2));
        ASSERT_TRUE(waitEnd(r, 60.0));
        r.events.setHook(nullptr);
        EXPECT_EQ(1u, r.events.count(1)) << "frames after the stop";
        EXPECT_EQ(1u, r.events.count(6));
        EXPECT_EQ(0u, r.events.count(2));
    }
}

// A host that starts the next series from the end event's callback: the
// start is taken (the series has ended), and the new series runs to its
// own end.
TEST(OvarinHostCalls, RestartFromTheEndEventCallback)
{
    for (const Case& c : ALL) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::atomic<int> restart{-99};
        r.events.setHook([&](u32 id, long) {
            if (id == 1) {
                if (rv::IData* frame = r.dev->lastData())
                    frame->destroy();
            } else if (id == 2 && restart == -99) {
                restart = r.dev->startAcquisition(1, 0.01);
            }
        });
        ASSERT_EQ(0, r.dev->startAcquisition(1, 0.01));
        EXPECT_TRUE(r.events.waitFor(2, 30000, 2)) << "no second series";
        r.events.setHook(nullptr);
        EXPECT_EQ(0, restart.load()) << r.dev->lastError();
        EXPECT_EQ(2u, r.events.count(1));
        EXPECT_EQ(0u, r.events.count(4));
    }
}

// The Medipix3 board's ADC read from a thread of the host beside a frame
// series: the read takes the link between two frames, so each read is the
// value the board's ADC holds, never a piece of the frame's stream; the
// series is untouched. The board hands out its bytes in small pieces and
// the exposures are short: the frames' read-outs fill most of the series,
// so that reads made one after another meet every read-out.
TEST(OvarinHostCalls, Kr6AdcBesideASeriesIsTheTrueValue)
{
    Rig r;
    makeKr6(r);
    auto* board = static_cast<SimOvqMpx3Board*>(r.board);
    board->setAdcCode(5, 0x3E7);
    ASSERT_EQ(0, r.dev->initDevice());
    const double before = r.dev->adcValue(5);
    ASSERT_NEAR(0x3E7 / 4096.0 * 5.0, before, 1e-9);
    board->setReadCap(512);
    ASSERT_EQ(0, r.dev->startAcquisition(6, 0.01));
    std::vector<double> seen;
    const auto t0 = Clock::now();
    while (!ended(r) && since(t0) < 60.0) {
        seen.push_back(r.dev->adcValue(5));
        (void)r.dev->lastAcqTime(); // written by the series' thread meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(waitEnd(r, 30.0));
    ASSERT_FALSE(seen.empty());
    size_t wrong = 0;
    for (double v : seen)
        wrong += v != before;
    EXPECT_EQ(0u, wrong) << "of " << seen.size() << " reads";
    EXPECT_EQ(6u, r.events.count(1));
    EXPECT_EQ(1u, r.events.count(2));
    EXPECT_EQ(0u, r.events.count(4));
}

// The boards that stream a whole series on their own (KL4 compressed, KM9
// fast): an ADC read from a thread of the host beside the stream is refused
// with the busy code, or is the true value; every frame still arrives.
TEST(OvarinHostCalls, AdcBesideAStreamingSeriesIsRefusedOrTrue)
{
    struct Streaming {
        const char* name;
        void (*make)(Rig&);
        void (*stream)(Rig&);
    };
    const Streaming cases[] = {
        {"KL4 compressed", makeKl4, [](Rig& r) { r.dev->setAcqMode(0x10); }},
        {"KM9 fast", makeKm9, [](Rig& r) { dynamic_cast<HwOvarin::UMpx2DevPar&>(*r.dev).enableDataCompression(true); }},
    };
    for (const Streaming& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        const double before = r.dev->adcValue(1);
        c.stream(r);
        r.events.setHook(nullptr); // the frames stay in the device's container
        ASSERT_EQ(0, r.dev->startAcquisition(40, 0.01));
        size_t refused = 0, reads = 0;
        const auto t0 = Clock::now();
        while (!ended(r) && since(t0) < 30.0) {
            const double v = r.dev->adcValue(1);
            reads++;
            if (v != before) {
                EXPECT_NE(std::string::npos, std::string(r.dev->lastError()).find("an acquisition is running"))
                    << v << " where " << before;
                refused++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(waitEnd(r, 30.0));
        EXPECT_GT(reads, 0u);
        EXPECT_EQ(40u, r.events.count(1));
        EXPECT_EQ(1u, r.events.count(2));
        EXPECT_EQ(0u, r.events.count(4)) << r.dev->lastError();
    }
}

// The same streaming boards, with calls that write the board's command link
// (the interface DAC, test pulses, the bias, the matrix) from a thread of the
// host beside the stream: each one is refused with the busy code and its
// text, or ran while no stream was on the link; every frame still arrives.
TEST(OvarinHostCalls, LinkWritesBesideAStreamingSeriesAreRefused)
{
    constexpr u32 FRAMES = 200;
    struct Streaming {
        const char* name;
        void (*make)(Rig&);
        void (*stream)(Rig&);
    };
    const Streaming cases[] = {
        {"KL4 compressed", makeKl4, [](Rig& r) { r.dev->setAcqMode(0x10); }},
        {"KM9 fast", makeKm9, [](Rig& r) { dynamic_cast<HwOvarin::UMpx2DevPar&>(*r.dev).enableDataCompression(true); }},
    };
    struct Call {
        const char* name;
        int (*call)(rv::IHwDevMpx*);
        bool busyCode; // refused with the busy code (else with a refusal of its own and a text)
    };
    const Call calls[] = {
        {"setExtDacValue", [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevMpx2*>(d)->setExtDacValue(0.5); }, true},
        {"sendTestPulses", [](rv::IHwDevMpx* d) { return static_cast<rv::IHwDevMpx2*>(d)->sendTestPulses(1, 1e-3, 0.5); }, true},
        {"setBias", [](rv::IHwDevMpx* d) { return d->setBias(10.0); }, false},
        {"eraseMatrix", [](rv::IHwDevMpx* d) { return d->eraseMatrix(); }, true},
    };
    for (const Streaming& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        c.stream(r);
        r.events.setHook(nullptr); // the frames stay in the device's container
        ASSERT_EQ(0, r.dev->startAcquisition(FRAMES, 0.01));
        size_t refused = 0, made = 0;
        const auto t0 = Clock::now();
        for (size_t k = 0; !ended(r) && since(t0) < 30.0; k++) {
            const Call& call = calls[k % (sizeof calls / sizeof calls[0])];
            const int rc = call.call(r.dev);
            made++;
            if (rc != 0) {
                const std::string text = r.dev->lastError();
                if (call.busyCode) {
                    EXPECT_EQ(HwAcqRun::BUSY_CODE, rc) << call.name << ": " << text;
                    EXPECT_NE(std::string::npos, text.find("an acquisition is running")) << call.name << ": " << text;
                } else {
                    EXPECT_LT(rc, 0) << call.name << ": " << text;
                    EXPECT_FALSE(text.empty()) << call.name;
                }
                refused++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(waitEnd(r, 30.0));
        EXPECT_GT(refused, 0u) << made << " calls";
        EXPECT_EQ(FRAMES, r.events.count(1));
        EXPECT_EQ(1u, r.events.count(2));
        EXPECT_EQ(0u, r.events.count(4)) << r.dev->lastError();
    }
}

} // namespace
