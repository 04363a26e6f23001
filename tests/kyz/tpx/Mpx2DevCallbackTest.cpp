// A host that calls back into the Timepix chain board device: a close from
// the event callback at each event of a normal and of a burst series, the
// host operations from each callback, the ADC beside a series, and a stop
// on a board that has stopped answering.
// ctest-labels: threaded
#include "../HostCallbackRows.h"
#include "HostParams.h"
#include "Mpx2DevRig.h"

#include <gtest/gtest.h>

#include <vector>

namespace mpx2cb {

using Scenario = hostcb::Scenario<Mpx2DevRig>;

const std::vector<Scenario>& scenarios()
{
    auto frames = [](u32 n, double t) { return [n, t](Mpx2DevRig& r) { return r.dev->startAcquisition(n, t); }; };
    auto fast = [](Mpx2DevRig& r) { r.board.setTimeScale(0.01); };
    auto burst = [](Mpx2DevRig& r) {
        r.board.setTimeScale(0);
        ASSERT_EQ(0, hostWrite(r.param("BurstFrameCount"), "5"));
    };
    static const std::vector<Scenario> s = {
        {7, "busy", fast, frames(3, 0.2), false},
        {1, "frame", fast, frames(3, 0.2), false},
        {2, "end", fast, frames(1, 0.2), false},
        {4, "failure", [](Mpx2DevRig& r) { r.board.stallPipe(true); }, frames(3, 0.2), false},
        {6, "stopped", [](Mpx2DevRig& r) { r.board.setTimeScale(1.0); }, frames(3, 10.0), true},
        {1, "burst frame", burst, frames(20, 0.001), false},
        {2, "burst end", burst, frames(20, 0.001), false},
        {6, "burst stopped",
         [](Mpx2DevRig& r) {
             r.board.setTimeScale(1.0);
             ASSERT_EQ(0, hostWrite(r.param("BurstFrameCount"), "5"));
             ASSERT_EQ(0, hostWrite(r.param("FastAcq"), "1")); // a burst of 1-s frames
         },
         frames(20, 1.0), true},
    };
    return s;
}

TEST(Mpx2DevCallback, CloseFromTheCallbackAtEachEvent)
{
    hostcb::closeFromTheCallback<Mpx2DevRig>(
        scenarios(),
        [](Mpx2DevRig& r) {
            r.board.stallPipe(false);
            r.board.setTimeScale(0.01);
        },
        [](Mpx2DevRig& r) { return r.dev->startAcquisition(1, 0.2); });
}

TEST(Mpx2DevCallback, CallsFromTheCallbackAtEachEvent)
{
    hostcb::callsFromTheCallback<Mpx2DevRig>(scenarios(), [](HwKyz::Mpx2Dev* dev) {
        u16 code = 0;
        double v = 0, a = 0;
        std::vector<u16> m(65536);
        dev->getADC(3, &code);
        dev->analogValue(0, &v);
        dev->biasVoltageCurrentSense(&v, &a);
        dev->readMatrix(m.data(), m.size(), false);
        dev->doSensorRefresh();
        if (rv::IData* d = dev->lastData())
            d->destroy();
    });
}

TEST(Mpx2DevCallback, AnalogValueBesideAFrameSeries)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0.01);
    hostcb::analogValueBesideASeries<Mpx2DevRig>(rig, 20, [](auto& r) { return r.dev->startAcquisition(20, 0.2); });
}

TEST(Mpx2DevCallback, StopOnABoardThatStoppedAnswering)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1.0);
    hostcb::stopOnAStalledBoard<Mpx2DevRig>(
        rig, [](auto& r) { return r.dev->startAcquisition(3, 10.0); },
        [](auto& r) {
            r.board.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0);
            r.board.failCall(SimFpBoard::Call::WriteRegister, ok_Timeout, 0);
        });
    rig.board.clearFaults();
}

} // namespace mpx2cb
