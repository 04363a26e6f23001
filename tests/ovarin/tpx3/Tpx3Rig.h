// A simulated Ovarin Timepix3 board behind the libftdi1 stand-in and a
// device opened on it, with the host's event and log recorders attached.
#ifndef TESTS_OVARIN_TPX3_TPX3RIG_H
#define TESTS_OVARIN_TPX3_TPX3RIG_H

#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "tpx3/Tpx3Dev.h"
#include "TestTarvo.h"

#include <memory>
#include <string>

// Wires the simulated board, the test host and the device under test together for one test. The
// constructor prepares the board and the settings file and then creates the device; init() starts
// it, and the destructor closes it while board and host still exist.
struct Tpx3Rig {
    static constexpr const char* NAME = "Brastel Ovarin KX7 01: 1234 A";

    explicit Tpx3Rig(const std::string& settings = "", double timeScale = 100.0, const std::string& tag = "ovq")
        : host(tag), board(boards.add<SimOvarinTpx3Board>(NAME))
    {
        board.setTimeScale(timeScale);
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setChipId(0x00600521);
        }
        // Written before the device is created, so the file is there whenever the device reads its
        // settings.
        TestTarvo::writeFile(host.appDataPath("ovarin.ini"), settings);
        dev.reset(new HwOvarin::Tpx3Dev(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini")));
    }
    ~Tpx3Rig()
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }
    int init()
    {
        int rc = dev->initDevice();
        // Attached only after initDevice, whatever it returned, so the recorders hold what follows
        // the start-up.
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return rc;
    }
    HwOvarin::Tpx3Mgr& mgr() { return *dev->manager(); }
    std::string devLogText() const { return TestTarvo::readFile(dev->debugLogPath()); }

    // Declaration order matters: boards must exist before the reference taken from it, and dev
    // comes last so that it is destroyed first.
    SimFtdiBoardSet boards;
    TestTarvo host;
    SimOvarinTpx3Board& board;
    std::unique_ptr<HwOvarin::Tpx3Dev> dev;
};

#endif // TESTS_OVARIN_TPX3_TPX3RIG_H
