// A Timepix3 board device on a simulated board, with the test host, the
// firmware image in place and event and log recorders installed.
#ifndef TESTS_KYZDEV_TPX3DEVRIG_H
#define TESTS_KYZDEV_TPX3DEVRIG_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "TestTarvo.h"
#include "tpx3/Tpx3Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Board: the simulated board's class (a SimTpx3Board).
template <class Board>
struct Tpx3DevRigOn {
    explicit Tpx3DevRigOn(unsigned model_, const std::string& deviceID = std::string(), bool image = true)
        : host("tpx3dev"), board(boards.add<Board>(model_, std::string(), deviceID)), model(model_)
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(model)), "bitstream");
    }
    ~Tpx3DevRigOn() { dev.reset(); }

    // A new device object for the board (not initialised).
    HwKyz::Tpx3Dev& make()
    {
        dev.reset();
        dev = std::make_unique<HwKyz::Tpx3Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host, model);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    // make() and initDevice(); the result of initDevice.
    int init()
    {
        make();
        return dev->initDevice();
    }
    std::string debugLog() const { return TestTarvo::readFile(dev->debugLogPath()); }
    rv::IParam* param(const char* name) const
    {
        rv::IParamMgr* pm = dev->parameters();
        return pm && pm->hasParam(name) ? pm->get(name) : nullptr;
    }
    // Operation mode 2 (event count and integral ToT), frame or data-driven read-out.
    int setMode(bool dataDriven, u8 opMode = 2)
    {
        rv::_Tpx3GeneralConfig cfg{};
        cfg.polarity = 0;
        cfg.opMode = opMode;
        cfg.dataDriven = dataDriven ? 1 : 0;
        return dev->setGeneralConfig(cfg);
    }

    TestTarvo host;
    SimBoardSet boards;
    Board& board;
    unsigned model;
    std::unique_ptr<HwKyz::Tpx3Dev> dev;
};
using Tpx3DevRig = Tpx3DevRigOn<SimTpx3Board>;

#endif // TESTS_KYZDEV_TPX3DEVRIG_H
