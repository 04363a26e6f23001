// A Timepix chain board device on a simulated board, with the test host, the
// firmware image in place and event and log recorders installed.
#ifndef TESTS_KYZTPX_MPX2DEVRIG_H
#define TESTS_KYZTPX_MPX2DEVRIG_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "TestTarvo.h"
#include "tpx/Mpx2Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Host: TestTarvo or a test's own host derived from it.
template <class Host>
struct Mpx2DevRigOf {
    explicit Mpx2DevRigOf(unsigned chips = 1, const std::string& deviceID = "Quorlen KL4: 0001", bool image = true)
        : host("mpx2dev"), board(boards.add<SimTpxBoard>("TPXSIM0001", deviceID))
    {
        board.setChips(chips);
        if (image)
            TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
    }
    ~Mpx2DevRigOf() { dev.reset(); }

    HwKyz::Mpx2Dev& make()
    {
        dev.reset();
        dev = std::make_unique<HwKyz::Mpx2Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init()
    {
        make();
        return dev->initDevice();
    }
    rv::IParam* param(const char* name) const
    {
        rv::IParamMgr* pm = dev->parameters();
        return pm && pm->hasParam(name) ? pm->get(name) : nullptr;
    }

    Host host;
    SimBoardSet boards;
    SimTpxBoard& board;
    std::unique_ptr<HwKyz::Mpx2Dev> dev;
};

using Mpx2DevRig = Mpx2DevRigOf<TestTarvo>;

#endif // TESTS_KYZTPX_MPX2DEVRIG_H
