// A Medipix3 board device on a simulated board (or a test's variant of it),
// with the test host, the firmware image in place, fast board time and event
// and log recorders.
#ifndef TESTS_KYZMPX3_MPX3DEVRIG_H
#define TESTS_KYZMPX3_MPX3DEVRIG_H

#include "TestTarvo.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "mpx3/Mpx3Dev.h"

#include <memory>
#include <string>

template <class Board = SimMpx3Board>
struct Mpx3DevRigOn {
    explicit Mpx3DevRigOn(const std::string& deviceID = SimMpx3Board::defaultDeviceId(), bool image = true)
        : host("mpx3dev"), board(boards.add<Board>("MPX3SIM", deviceID))
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimMpx3Board::firmwareImage()), "bitstream");
        board.setTimeScale(1e-3); // a board second lasts a millisecond
    }
    ~Mpx3DevRigOn() { dev.reset(); }

    HwKyz::Mpx3Dev& make()
    {
        dev.reset();
        dev = std::make_unique<HwKyz::Mpx3Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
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

    TestTarvo host;
    SimBoardSet boards;
    Board& board;
    std::unique_ptr<HwKyz::Mpx3Dev> dev;
};

using Mpx3DevRig = Mpx3DevRigOn<>;

#endif // TESTS_KYZMPX3_MPX3DEVRIG_H
