// Rows shared by the kyz frame devices' tests of a host that calls back in:
// a close from the event callback at each event the device raises (nothing
// after it but the end event, no thread left once the device is destroyed,
// the board opens again), the host operations from each callback, and a
// check of the end event. A device's test gives its rig type, how each
// event is brought about and the operations it answers.
#ifndef TESTS_KYZ_HOSTCALLBACKROWS_H
#define TESTS_KYZ_HOSTCALLBACKROWS_H

#include "Recorders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hostcb {

const unsigned WAIT_MS = 20000;

inline size_t threadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline bool isEnd(u32 id) { return id == 2 || id == 6; }

inline void sleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for the end event of the run (2 or 6).
inline bool waitEnd(EventRecorder& ev)
{
    for (unsigned i = 0; i < WAIT_MS; i++) {
        if (ev.count(2) + ev.count(6) > 0)
            return true;
        sleepMs(1);
    }
    return false;
}

// One way of bringing an event about: the board set-up, the start, and a
// stop once the device is busy when `stopAtBusy`.
template <class Rig>
struct Scenario {
    u32 event;
    const char* what;
    std::function<void(Rig&)> before;
    std::function<int(Rig&)> start;
    bool stopAtBusy;
};

template <class Rig>
void runScenario(Rig& rig, const Scenario<Rig>& s)
{
    auto& ev = rig.host.devEvents();
    s.before(rig);
    ASSERT_EQ(0, s.start(rig)) << s.what;
    if (s.stopAtBusy) {
        ASSERT_TRUE(ev.waitFor(7, WAIT_MS)) << s.what;
        rig.dev->stopAcquisition();
    }
    ASSERT_TRUE(waitEnd(ev)) << s.what;
}

// closeDevice from the callback at the scenario's event; `reset` clears the
// board's faults before the device opens again and takes `again` frames.
template <class Rig>
void closeFromTheCallback(const std::vector<Scenario<Rig>>& scenarios, std::function<void(Rig&)> reset,
                          std::function<int(Rig&)> again)
{
    std::thread([] {}).join(); // a sanitizer's own thread starts with the first one
    const size_t threadsBefore = threadCount();
    for (const Scenario<Rig>& s : scenarios) {
        Rig rig;
        auto& ev = rig.host.devEvents();
        std::atomic<int> closed{-100};
        std::atomic<size_t> closedAt{0};
        std::atomic<decltype(rig.dev.get())> dev{nullptr};
        ev.setHook([&](u32 id, long) {
            if (id == s.event && closed == -100 && dev) {
                closed = dev.load()->closeDevice();
                closedAt = ev.events().size();
            }
        });
        ASSERT_EQ(0, rig.init()) << s.what;
        dev = rig.dev.get();
        runScenario(rig, s);
        for (unsigned i = 0; i < WAIT_MS && closed == -100; i++)
            sleepMs(1);
        ASSERT_EQ(0, closed.load()) << s.what;
        sleepMs(50); // time for an event that should not come
        auto events = ev.events();
        for (size_t i = closedAt; i < events.size(); i++)
            EXPECT_TRUE(isEnd(events[i].id)) << s.what << ": event " << events[i].id << " after the close";
        EXPECT_EQ(1u, ev.count(2) + ev.count(6)) << s.what;
        EXPECT_FALSE(rig.dev->isConnected()) << s.what;
        rig.dev.reset(); // joins what is left
        EXPECT_EQ(threadsBefore, threadCount()) << s.what;

        // the board opens again and measures
        reset(rig);
        ev.setHook(nullptr);
        ev.clear();
        ASSERT_EQ(0, rig.init()) << s.what;
        ASSERT_EQ(0, again(rig)) << s.what;
        ASSERT_TRUE(ev.waitFor(2, WAIT_MS)) << s.what;
        EXPECT_LE(1u, ev.count(1)) << s.what;
        EXPECT_EQ(0u, ev.count(4)) << s.what;
    }
}

// `calls` (the device's host operations) from the callback at the scenario's
// event: they return and the run ends with one end event.
template <class Rig>
void callsFromTheCallback(const std::vector<Scenario<Rig>>& scenarios,
                          std::function<void(decltype(std::declval<Rig&>().dev.get()))> calls)
{
    for (const Scenario<Rig>& s : scenarios) {
        Rig rig;
        auto& ev = rig.host.devEvents();
        std::atomic<decltype(rig.dev.get())> dev{nullptr};
        std::atomic<int> made{0};
        ev.setHook([&](u32 id, long) {
            if (id != s.event || !dev)
                return;
            calls(dev.load());
            EXPECT_NE(nullptr, dev.load()->lastError());
            dev.load()->deviceStatus();
            dev.load()->stopAcquisition();
            made++;
        });
        ASSERT_EQ(0, rig.init()) << s.what;
        dev = rig.dev.get();
        runScenario(rig, s);
        for (unsigned i = 0; i < WAIT_MS && made == 0; i++) // the hook runs after the event is stored
            sleepMs(1);
        EXPECT_GT(made.load(), 0) << s.what;
        sleepMs(20);
        EXPECT_EQ(1u, ev.count(2) + ev.count(6)) << s.what;
        auto events = ev.events();
        size_t last4 = events.size();
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].id == 4)
                last4 = i;
        for (size_t i = last4 + 1; i < events.size(); i++)
            EXPECT_TRUE(isEnd(events[i].id) || events[i].id == 7) << s.what << ": event " << events[i].id << " after 4";
        rig.dev.reset();
    }
}

// analogValue from another thread during a series of `frames` frames: every
// frame arrives, and each read gives the value read before the run or the
// busy refusal (-1019).
template <class Rig>
void analogValueBesideASeries(Rig& rig, u32 frames, std::function<int(Rig&)> start)
{
    double before = -1;
    ASSERT_EQ(0, rig.dev->analogValue(0, &before));
    auto& ev = rig.host.devEvents();
    ev.clear();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, reads{0};
    ASSERT_EQ(0, start(rig));
    std::thread caller([&] {
        while (!done) {
            double v = -1;
            int rc = rig.dev->analogValue(0, &v);
            if ((rc == 0 && v != before) || (rc != 0 && rc != -1019))
                wrong++;
            reads++;
        }
    });
    const bool ended = ev.waitFor(2, WAIT_MS);
    done = true;
    caller.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(frames, ev.count(1));
    EXPECT_EQ(0u, ev.count(4));
    EXPECT_EQ(0, wrong.load()) << reads.load() << " reads";
}

// A board that stops answering once the run is busy (`stall`): the stop
// returns at once and the run ends with 6 (no 2) within the link's time-outs.
template <class Rig>
void stopOnAStalledBoard(Rig& rig, std::function<int(Rig&)> start, std::function<void(Rig&)> stall)
{
    auto& ev = rig.host.devEvents();
    ev.clear();
    ASSERT_EQ(0, start(rig));
    ASSERT_TRUE(ev.waitFor(7, WAIT_MS));
    stall(rig);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(waitEnd(ev));
    EXPECT_EQ(0u, ev.count(2));
    EXPECT_EQ(1u, ev.count(6));
}

} // namespace hostcb

#endif // TESTS_KYZ_HOSTCALLBACKROWS_H
