// A Tandrel Timepix2 camera device on the simulated camera, with the test
// host's recorders and the device's debug log.
#ifndef TESTS_TANDREL_TPX2DEVRIG_H
#define TESTS_TANDREL_TPX2DEVRIG_H

#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"
#include "tpx2/Tpx2Dev.h"

#include <memory>
#include <string>

// Member order matters: the device's callbacks point into host's recorders and board is a
// reference into boards, so both are declared first and outlive dev.
struct Tpx2DevRig {
    explicit Tpx2DevRig(const std::string& description = "Tandrel KB8: 0042")
        : host("tandreltpx2"), description(description), board(boards.add<SimTandrelTpx2Board>(description))
    {
        board.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\nToaVersion=3\n");
        board.setTimeScale(0.001);
    }
    ~Tpx2DevRig()
    {
        // Closing comes before the reset so that the device is shut down while its board and
        // recorders still exist.
        if (dev)
            dev->closeDevice();
        dev.reset();
    }
    HwTandrel::Tpx2Dev& make()
    {
        // The new device is built before reset destroys the old one. The recorders are attached
        // here, ahead of initDevice, so that start-up events and messages are caught too.
        dev.reset(new HwTandrel::Tpx2Dev(description, host.logsDir(), host.appDataPath("tandrel.ini"), &host));
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init()
    {
        make();
        return dev->initDevice();
    }
    std::string logText() const
    {
        return TestTarvo::readFile(host.logPath("tandreltpx2_" + dev->getDevSerNum() + ".log"));
    }

    TestTarvo host;
    std::string description;
    SimFtdiBoardSet boards;
    SimTandrelTpx2Board& board;
    struct Deleter {
        // The device is released through its own destroy(), not by delete.
        void operator()(HwTandrel::Tpx2Dev* d) const { d->destroy(); }
    };
    std::unique_ptr<HwTandrel::Tpx2Dev, Deleter> dev;
};

#endif
