// An ovarin Medipix3 device on a simulated board, with the test host, fast
// board time and event and log recorders.
#ifndef TESTS_OVARINMPX3_MPX3DEVRIG_H
#define TESTS_OVARINMPX3_MPX3DEVRIG_H

#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "mpx3/Mpx3Dev.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"

#include <memory>
#include <string>

struct Mpx3DevRig {
    static constexpr const char* NAME = "Brastel Ovarin KR6B 01 sn: 0042 A";

    explicit Mpx3DevRig(const std::string& name = NAME) : host("ovqmpx3"), name(name), board(boards.add<SimOvqMpx3Board>(name))
    {
        board.setTimeScale(1e-3); // a board second lasts a millisecond
        board.setFuses({0x21, 0x34, 0x12, 0x00});
    }
    ~Mpx3DevRig() { dev.reset(); }

    HwOvarin::Mpx3Dev& make(const std::string& bias = "B")
    {
        dev.reset();
        dev = std::make_unique<HwOvarin::Mpx3Dev>(name, &host, host.logsDir(), host.appDataPath("ovarin.ini"), bias);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init()
    {
        make();
        return dev->initDevice();
    }
    std::vector<std::string> devLog() const
    {
        return TestTarvo::readLogTexts(host.logPath("ovarin_" + dev->serial() + ".log"));
    }

    TestTarvo host;
    std::string name;
    SimFtdiBoardSet boards;
    SimOvqMpx3Board& board;
    std::unique_ptr<HwOvarin::Mpx3Dev> dev;
};

#endif // TESTS_OVARINMPX3_MPX3DEVRIG_H
