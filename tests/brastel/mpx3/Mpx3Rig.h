// A brastel Medipix3 board on a simulated board: the board registered with
// the libftdi1 stand-in, a test host, and the device made and initialised
// the way the library does it.
#ifndef TESTS_BRASTEL_MPX3_MPX3RIG_H
#define TESTS_BRASTEL_MPX3_MPX3RIG_H

#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "mpx3/Mpx3Dev.h"
#include "TestTarvo.h"

#include <memory>
#include <string>
#include <vector>

// Runs a Medipix3 device against a simulated board for the length of one test. The constructor
// writes the optional settings to the ini file whose path init() later hands to the device. The
// rig owns the device through a plain pointer and destroys it while the board and host still
// exist.
struct Mpx3Rig {
    static constexpr const char* NAME = "Brastel Brastel KR6A 0 sn: 0077 A";

    explicit Mpx3Rig(unsigned channels = 1, unsigned chips = 1, const std::string& settings = "")
        : board(boards.add<SimMpx3ChannelBoard>(NAME, channels, chips))
    {
        HwBrastel::Mpx3Dev::setSettleScale(0.001);
        board.setTimeScale(0.001);
        if (!settings.empty())
            TestTarvo::writeFile(host.appDataPath("brastel.ini"), settings);
    }
    ~Mpx3Rig()
    {
        // Null when the test never called init().
        if (dev)
            dev->destroy();
    }

    int init(const std::string& bias = "A")
    {
        dev = new HwBrastel::Mpx3Dev(NAME, &host, host.logsDir(), host.appDataPath("brastel.ini"), bias, false);
        // Both recorders are attached before initDevice(), so what the device reports while
        // initialising is recorded too.
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return dev->initDevice();
    }

    std::vector<SimPacket> packets(uint8_t perif, uint8_t cmd) const
    {
        std::vector<SimPacket> out;
        for (const SimPacket& p : board.packets())
            if (p.perif == perif && p.cmd == cmd)
                out.push_back(p);
        return out;
    }

    // Declared before board, whose reference the constructor takes from boards.add().
    SimFtdiBoardSet boards;
    SimMpx3ChannelBoard& board;
    TestTarvo host{"brastelmpx3"};
    HwBrastel::Mpx3Dev* dev = nullptr;
};

#endif // TESTS_BRASTEL_MPX3_MPX3RIG_H
