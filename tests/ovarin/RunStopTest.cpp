// ctest-labels: threaded
// Stops that race a start: a stop from another thread while the start is
// still preparing the board, and a stop from the busy event of a burst
// while another thread starts the next series.
#include "OvarinRig.h"

#include "devices/HwAcqRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// A board that runs a call once, at the next write the host makes after it
// was armed, in the writing thread and before the write reaches the board.
template <class B>
class CallOnWrite : public B {
public:
    template <class... A>
    explicit CallOnWrite(A&&... args) : B(std::forward<A>(args)...)
    {
    }
    void arm(std::function<void()> call)
    {
        std::lock_guard<std::mutex> l(mArmLock);
        mCall = std::move(call);
    }
    int hostWrite(const unsigned char* data, int len) override
    {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> l(mArmLock);
            call.swap(mCall);
        }
        if (call)
            call();
        return B::hostWrite(data, len);
    }

private:
    std::mutex mArmLock;
    std::function<void()> mCall;
};

using Arm = std::function<void(std::function<void()>)>;

template <class B, class D, class... A>
Arm attachOn(Rig& r, const char* name, D* (*make)(Rig&, const char*), A&&... boardArgs)
{
    auto& b = r.boards.add<CallOnWrite<B>>(name, std::forward<A>(boardArgs)...);
    b.setTimeScale(1.0);
    r.board = &b;
    r.attach(make(r, name));
    return [&b](std::function<void()> call) { b.arm(std::move(call)); };
}

struct ArmedCase {
    const char* name;
    Arm (*make)(Rig&);
    void (*afterInit)(Rig&) = nullptr;
};

Arm makeArmedKm9(Rig& r)
{
    return attachOn<SimFrameBoard>(
        r, "Brastel Kolvex KM9A: 0009",
        +[](Rig& g, const char* n) { return new HwOvarin::UMpx2DevPar(n, &g.host, g.host.logsDir(), g.ini(), "A"); },
        1u, true);
}

const ArmedCase ARMED[] = {
    {"KH2",
     [](Rig& r) {
         return attachOn<SimKh2Board>(r, "Brastel Ovarin KH2A: 0042", +[](Rig& g, const char* n) {
             return new HwOvarin::Mpx2Dev(n, &g.host, g.host.logsDir(), g.ini(), "A");
         });
     }},
    {"KL4",
     [](Rig& r) {
         return attachOn<SimKl4Board>(r, "Brastel Kolvex KL4A: 0044", +[](Rig& g, const char* n) {
             return new HwOvarin::Mpx2DevPar(n, &g.host, g.host.logsDir(), g.ini(), "A");
         });
     }},
    {"KH8",
     [](Rig& r) {
         return attachOn<SimFrameBoard>(
             r, "Brastel Ovarin KH8A: 0008",
             +[](Rig& g, const char* n) { return new HwOvarin::UMpx2Dev(n, &g.host, g.host.logsDir(), g.ini(), "A"); },
             1u, false);
     }},
    {"KM9", makeArmedKm9},
    // the board's stream is never started: the series still ends with 6
    {"KM9 compressed", makeArmedKm9,
     [](Rig& r) { ASSERT_EQ(0, dynamic_cast<HwOvarin::UMpx2DevPar&>(*r.dev).enableDataCompression(true)); }},
    {"KR6",
     [](Rig& r) {
         Arm arm = attachOn<SimOvqMpx3Board>(r, "Brastel Ovarin KR6B 01 sn: 0042 A", +[](Rig& g, const char* n) {
             return new HwOvarin::Mpx3Dev(n, &g.host, g.host.logsDir(), g.ini(), "B");
         });
         static_cast<SimOvqMpx3Board*>(r.board)->setFuses({0x21, 0x34, 0x12, 0x00});
         return arm;
     }},
    {"KX7",
     [](Rig& r) {
         return attachOn<SimOvarinTpx3Board>(r, "Brastel Ovarin KX7 01: 1234 A", +[](Rig& g, const char* n) {
             return new HwOvarin::Tpx3Dev(n, &g.host, g.host.logsDir(), g.ini());
         });
     }},
};

// A stop from another thread while the start still writes its settings to
// the board (the stop may return before the start does): the series it
// starts ends at once, with 6 and no 2, and not after its frames.
TEST(OvarinRunStop, StopWhileTheStartPreparesTheBoardEndsTheSeries)
{
    for (const ArmedCase& c : ARMED) {
        SCOPED_TRACE(c.name);
        Rig r;
        Arm arm = c.make(r);
        ASSERT_EQ(0, r.dev->initDevice()) << r.dev->lastError();
        if (c.afterInit)
            c.afterInit(r);
        r.events.clear();
        std::thread stopper;
        std::atomic<int> stopped{-99};
        arm([&] {
            stopper = std::thread([&] { stopped = r.dev->stopAcquisition(); });
            // the stop asks while this write of the start waits; it returns
            // once the start has let go of what the stop waits for
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        ASSERT_EQ(0, r.dev->startAcquisition(3, 0.2)) << r.dev->lastError();
        ASSERT_TRUE(waitEnd(r, 60.0));
        if (stopper.joinable())
            stopper.join();
        EXPECT_EQ(0, stopped.load());
        EXPECT_EQ(1u, r.events.count(6));
        EXPECT_EQ(0u, r.events.count(2)) << "the stop was lost: the series ran to its end";
        EXPECT_EQ(0u, r.events.count(4));
    }
}

// A burst whose host stops it from the busy event while another thread of
// the host starts the next one, again and again: no busy event comes with
// a lock of the burst held (the stop from it takes the start's lock), so
// every start returns, every series ends with 6, and nothing hangs.
TEST(OvarinRunStop, StopFromABurstsBusyEventWhileAnotherThreadStarts)
{
    const Case bursts[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8}};
    for (const Case& c : bursts) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice()) << r.dev->lastError();
        // stopped from a busy event of the burst's frames, not only from
        // the one that begins the burst
        std::atomic<bool> frameSeen{false};
        r.events.setHook([&](u32 id, long) {
            if (id == 1) {
                if (rv::IData* frame = r.dev->lastData())
                    frame->destroy();
                frameSeen = true;
            } else if (id == 7 && frameSeen.exchange(false)) {
                r.dev->stopAcquisition();
            }
        });
        r.events.clear();
        const int runs = 5;
        std::atomic<int> started{0};
        std::atomic<int> otherCode{0};
        std::thread starter([&] {
            while (started < runs) {
                const int rc = r.dev->startAcquisition(1000, 0.01);
                if (rc == 0)
                    started++;
                else if (rc != HwAcqRun::BUSY_CODE)
                    otherCode = rc;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        starter.join();
        EXPECT_TRUE(r.events.waitFor(6, 60000, runs)) << r.dev->lastError();
        r.events.setHook(nullptr);
        EXPECT_EQ(0, otherCode.load()) << r.dev->lastError();
        EXPECT_EQ(0u, r.events.count(2));
        EXPECT_EQ(0u, r.events.count(4));
    }
}

} // namespace
