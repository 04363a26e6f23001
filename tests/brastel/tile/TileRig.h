// A Brastel tile on a simulated board: the board registered with the
// libftdi1 stand-in, a test host, and the device made and initialised the
// way the library does it.
#ifndef TESTS_BRASTEL_TILE_TILERIG_H
#define TESTS_BRASTEL_TILE_TILERIG_H

#include "brastel/tile/SimTileBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tile/Mpx2Dev.h"
#include "TestTarvo.h"

#include <memory>
#include <string>

struct TileRig {
    static constexpr const char* NAME = "Brastel Brastel KJ2A 0 sn: 0042 A";

    explicit TileRig(unsigned modules = 1, unsigned chips = 1, const std::string& settings = "")
        : board(boards.add<SimTileBoard>(NAME))
    {
        HwBrastel::Mpx2Dev::setPowerSettleSeconds(0.001);
        board.setModules(modules, chips);
        board.setTimeScale(0.001);
        if (!settings.empty())
            TestTarvo::writeFile(host.appDataPath("brastel.ini"), settings);
    }
    ~TileRig()
    {
        if (dev)
            dev->destroy();
    }

    int init()
    {
        dev = new HwBrastel::Mpx2Dev(NAME, &host, host.logsDir(), host.appDataPath("brastel.ini"), "A", false);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return dev->initDevice();
    }

    std::vector<std::string> log() const { return TestTarvo::readLogTexts(host.logPath("brastel_0042.log")); }

    SimFtdiBoardSet boards;
    SimTileBoard& board;
    TestTarvo host{"tile"};
    HwBrastel::Mpx2Dev* dev = nullptr;
};

#endif // TESTS_BRASTEL_TILE_TILERIG_H
