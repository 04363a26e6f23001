// A four-chip Timepix3 board device on a simulated board, with the test
// host, the firmware image in place and event and log recorders installed.
#ifndef TESTS_KYZTPX3_TPX3QUADRIG_H
#define TESTS_KYZTPX3_TPX3QUADRIG_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"
#include "TestTarvo.h"
#include "tpx3/Tpx3DevQuad.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Board: the simulated board's class (a SimTpx3QuadBoard).
template <class Board>
struct Tpx3QuadRigOn {
    // The files go in place here, while no device exists yet; make() creates it later. With image
    // false the firmware file is left out, and empty settings leave kyz.ini unwritten.
    explicit Tpx3QuadRigOn(unsigned present = 0xF, const std::string& settings = std::string(), bool image = true)
        : host("tpx3quad"), board(boards.add<Board>(present))
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimTpx3QuadBoard::firmwareImage()), "bitstream");
        if (!settings.empty())
            TestTarvo::writeFile(host.appDataPath("kyz.ini"), settings);
    }
    // The device goes first, while the board and the host it was given still exist.
    ~Tpx3QuadRigOn() { dev.reset(); }

    // A device is given up through its own destroy(), so the unique_ptr must not use plain delete.
    struct Destroy {
        void operator()(HwKyz::Tpx3DevQuad* d) const { d->destroy(); }
    };

    HwKyz::Tpx3DevQuad& make()
    {
        // Without this separate reset, the next line would construct the new device before the old
        // one on the same board was destroyed.
        dev.reset();
        dev.reset(new HwKyz::Tpx3DevQuad(board.serial(), board.boardDeviceID(), host.logsDir(),
                                         host.appDataPath("kyz.ini"), &host));
        // Both recorders are installed before init() calls initDevice(), so what initialisation
        // reports through them can be checked.
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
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
    int setMode(bool dataDriven, u8 opMode = 2, u8 polarity = 0)
    {
        rv::_Tpx3GeneralConfig cfg{};
        cfg.polarity = polarity;
        cfg.opMode = opMode;
        cfg.dataDriven = dataDriven ? 1 : 0;
        return dev->setGeneralConfig(cfg);
    }

    // Order matters: board is a reference obtained from boards, and members are destroyed from the
    // last to the first.
    TestTarvo host;
    SimBoardSet boards;
    Board& board;
    std::unique_ptr<HwKyz::Tpx3DevQuad, Destroy> dev;
};
using Tpx3QuadRig = Tpx3QuadRigOn<SimTpx3QuadBoard>;

#endif // TESTS_KYZTPX3_TPX3QUADRIG_H
