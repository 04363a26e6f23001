// A host that calls back into the Medipix3 board device: a close from the
// event callback at each event the device raises, the host operations from
// each callback, the same operations from another thread beside a frame
// series, and a stop on a board that has stopped answering.
// ctest-labels: threaded
#include "../HostCallbackRows.h"
#include "Mpx3DevRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mpx3cb {

const unsigned WAIT_MS = 20000;

using Scenario = hostcb::Scenario<Mpx3DevRig>;


const std::vector<Scenario>& scenarios()
{
    auto frames = [](u32 n) { return [n](Mpx3DevRig& r) { return r.dev->startAcquisition(n, 1.0); }; };
    auto nothing = [](Mpx3DevRig&) {};
    static const std::vector<Scenario> s = {
        {7, "busy", nothing, frames(3), false},
        {1, "frame", nothing, frames(3), false},
        {2, "end", nothing, frames(1), false},
        {4, "failure", [](Mpx3DevRig& r) { r.board.failStatusReads(-1); }, frames(3), false},
        {6, "stopped", [](Mpx3DevRig& r) { r.board.setStuckStatus(1); }, frames(3), true},
    };
    return s;
}

TEST(Mpx3DevCallback, CloseFromTheCallbackAtEachEvent)
{
    hostcb::closeFromTheCallback<Mpx3DevRig>(
        scenarios(),
        [](Mpx3DevRig& r) {
            r.board.failStatusReads(0);
            r.board.setStuckStatus(0);
        },
        [](Mpx3DevRig& r) { return r.dev->startAcquisition(1, 1.0); });
}

TEST(Mpx3DevCallback, CallsFromTheCallbackAtEachEvent)
{
    hostcb::callsFromTheCallback<Mpx3DevRig>(scenarios(), [](HwKyz::Mpx3Dev* dev) {
        u16 code = 0;
        double v = 0, a = 0;
        std::vector<u16> dacs(27, 10);
        std::vector<u32> m(65536);
        dev->getADC(3, &code);
        dev->analogValue(0, &v);
        dev->senseDac(0, 1);
        dev->biasVoltageCurrentSense(&v, &a);
        dev->setDacs(dacs.data(), dacs.size(), 0);
        dev->readMatrix(m.data(), m.size(), false);
        dev->doSensorRefresh();
    });
}

TEST(Mpx3DevCallback, AnalogValueBesideAFrameSeries)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    hostcb::analogValueBesideASeries<Mpx3DevRig>(rig, 20, [](auto& r) { const u32 n = 20; return r.dev->startAcquisition(n, 1.0); });
}

TEST(Mpx3DevCallback, StopOnABoardThatStoppedAnswering)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setStuckStatus(1);
    hostcb::stopOnAStalledBoard<Mpx3DevRig>(
        rig, [](auto& r) { return r.dev->startAcquisition(3, 1.0); },
        [](auto& r) {
            r.board.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0);
            r.board.failCall(SimFpBoard::Call::WriteRegister, ok_Timeout, 0);
        });
    rig.board.clearFaults();
}

// Configuration calls from two host threads at once, beside a frame series
// (the callback's thread and one of the host's): each copy the device keeps
// changes with one call at a time (the ThreadSanitizer build sees a race).
TEST(Mpx3DevCallback, ConfigurationFromTwoThreadsBesideASeries)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    auto& ev = rig.host.devEvents();
    ev.clear();
    auto configure = [&rig](int rounds) {
        std::vector<u8> cfg(2 * 65536, 0);
        std::vector<u16> dacs(27, 20);
        int failures = 0;
        for (int i = 0; i < rounds; i++) {
            failures += rig.dev->setPixelCfg(cfg.data(), cfg.size()) != 0;
            failures += rig.dev->setDacs(dacs.data(), dacs.size(), 0) != 0;
            failures += rig.dev->senseDac(0, static_cast<u32>(i % 20)) != 0;
        }
        return failures;
    };
    ASSERT_EQ(0, rig.dev->startAcquisition(4, 1.0));
    int a = -1, b = -1;
    std::thread first([&] { a = configure(3); });
    std::thread second([&] { b = configure(3); });
    first.join();
    second.join();
    ASSERT_TRUE(hostcb::waitEnd(ev));
    EXPECT_EQ(0, a);
    EXPECT_EQ(0, b);
    EXPECT_EQ(4u, ev.count(1));
}

} // namespace mpx3cb
