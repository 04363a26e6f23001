// A Medipix3 board device on a simulated board, with the test host, the
// firmware image in place, fast board time and event and log recorders.
#ifndef TESTS_KYZMPX3_MPX3DEVRIG_H
#define TESTS_KYZMPX3_MPX3DEVRIG_H

#include "TestTarvo.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "mpx3/Mpx3Dev.h"

#include <memory>
#include <string>

struct Mpx3DevRig {
    explicit Mpx3DevRig(const std::string& deviceID = SimMpx3Board::defaultDeviceId(), bool image = true)
        : host("mpx3dev"), board(boards.add<SimMpx3Board>("MPX3SIM", deviceID))
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimMpx3Board::firmwareImage()), "bitstream");
        board.setTimeScale(1e-3); // a board second lasts a millisecond
    }
    ~Mpx3DevRig() { dev.reset(); }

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
    SimMpx3Board& board;
    std::unique_ptr<HwKyz::Mpx3Dev> dev;
};

#endif // TESTS_KYZMPX3_MPX3DEVRIG_H
