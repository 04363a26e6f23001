// A host that calls back into the Timepix2 board device: a close from the
// event callback at each event the device raises, the host operations from
// each callback, the ADC beside a frame series, and a stop on a board that
// has stopped answering.
// ctest-labels: threaded
#include "../HostCallbackRows.h"
#include "Tpx2DevRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tpx2cb {

using Scenario = hostcb::Scenario<Tpx2DevRig>;

// Pairs an event id with the board setup and the series that make the device raise it. Event 4
// comes from a failing write to register 8, without which the shutter cannot open; event 6 needs a
// series that is still running when it is stopped, hence the 100 s frames in real time.
const std::vector<Scenario>& scenarios()
{
    // The rows live in a static vector, past the end of the first call, so the count and time are
    // captured by value: a reference to n or t would dangle.
    auto frames = [](u32 n, double t) { return [n, t](Tpx2DevRig& r) { return r.dev->startAcquisition(n, t); }; };
    auto nothing = [](Tpx2DevRig&) {};
    static const std::vector<Scenario> s = {
        {7, "busy", nothing, frames(3, 0.01), false},
        {9, "software trigger",
         [](Tpx2DevRig& r) { r.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER); }, frames(3, 0.01), true},
        {1, "frame", nothing, frames(3, 0.01), false},
        {2, "end", nothing, frames(1, 0.01), false},
        {4, "failure", [](Tpx2DevRig& r) { r.board.failTpx2Register(8); }, frames(3, 0.01), false},
        {6, "stopped", [](Tpx2DevRig& r) { r.board.setTimeScale(1.0); }, frames(3, 100.0), true},
    };
    return s;
}

TEST(Tpx2DevCallback, CloseFromTheCallbackAtEachEvent)
{
    hostcb::closeFromTheCallback<Tpx2DevRig>(
        scenarios(),
        [](Tpx2DevRig& r) {
            // Undoes what the rows set up, the register failure of event 4 and the real time of
            // event 6, so that the series started below can end.
            r.board.failTpx2Register(-1);
            r.board.setTimeScale(1e-3);
        },
        [](Tpx2DevRig& r) {
            // The row for event 9 sets the software trigger mode; left in place, it could make the
            // new frame wait for a trigger.
            r.dev->setAcqMode(0);
            return r.dev->startAcquisition(1, 0.01);
        });
}

TEST(Tpx2DevCallback, CallsFromTheCallbackAtEachEvent)
{
    hostcb::callsFromTheCallback<Tpx2DevRig>(scenarios(), [](HwKyz::Tpx2Dev* dev) {
        u16 code = 0;
        double v = 0, a = 0;
        std::vector<u32> m(65536);
        std::vector<u8> cfg(65536);
        dev->getADC(3, &code);
        dev->analogValue(0, &v);
        dev->senseDac(0, 1);
        dev->biasVoltageCurrentSense(&v, &a);
        dev->setDac(0, 0, 10);
        dev->readMatrix(m.data(), m.size(), false);
        dev->readPixelCfg(cfg.data(), cfg.size());
        dev->doSensorRefresh();
        dev->doSoftwareTrigger(0);
    });
}

TEST(Tpx2DevCallback, AnalogValueBesideAFrameSeries)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    hostcb::analogValueBesideASeries<Tpx2DevRig>(rig, 20, [](auto& r) { const u32 n = 20; return r.dev->startAcquisition(n, 0.01); });
}

TEST(Tpx2DevCallback, StopOnABoardThatStoppedAnswering)
{
    Tpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1.0);
    hostcb::stopOnAStalledBoard<Tpx2DevRig>(
        rig, [](auto& r) { return r.dev->startAcquisition(3, 100.0); },
        [](auto& r) {
            r.board.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0);
            r.board.failCall(SimFpBoard::Call::WriteRegister, ok_Timeout, 0);
        });
    // The rig's destructor destroys the device next, so the board has to answer again by then.
    rig.board.clearFaults();
}

} // namespace tpx2cb
