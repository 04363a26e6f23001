// A Tandrel Timepix camera device on a simulated camera, with the test host
// and event and log recorders installed.
#ifndef TESTS_TANDREL_TPX_MPX2DEVRIG_H
#define TESTS_TANDREL_TPX_MPX2DEVRIG_H

#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "TestTarvo.h"
#include "tpx/Mpx2Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// Builds a camera device that talks to a simulated board, so a test can call the device and then
// inspect what the board received. A test may adjust the board first; init() then builds the
// device through make() and starts it, while make() alone leaves it unstarted. The host, its
// recorders and the board live as long as the rig, so their contents carry over when make()
// replaces the device.
struct Mpx2DevRig {
    explicit Mpx2DevRig(unsigned chips = 1, const std::string& fw = SimTandrelTpxBoard::FIRMWARE_V20,
                        const std::string& description = "Brastel Tandrel KH2B: 0012")
        : host("tandreltpx"), description(description),
          board(boards.add<SimTandrelTpxBoard>(description, chips, fw))
    {
        board.setTimeScale(0.001);
    }
    ~Mpx2DevRig() { dev.reset(); }

    HwTandrel::Mpx2Dev& make(const std::string& biasType = "B")
    {
        // The old device goes before its successor is constructed; assigning straight away would
        // have both alive at once.
        dev.reset();
        dev = std::make_unique<HwTandrel::Mpx2Dev>(description, &host, host.logsDir(),
                                                   host.appDataPath("tandrel.ini"), biasType);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init(const std::string& biasType = "B")
    {
        make(biasType);
        return dev->initDevice();
    }
    rv::IParam* param(const char* name) const
    {
        rv::IParamMgr* pm = dev->parameters();
        return pm && pm->hasParam(name) ? pm->get(name) : nullptr;
    }
    // The payloads of the commands with this code since the last clear.
    std::vector<std::vector<uint8_t>> payloads(uint8_t code) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimTandrelCommand& c : board.commands())
            if (c.code == code)
                out.push_back(c.payload);
        return out;
    }

    TestTarvo host;
    std::string description;
    // Must stay declared before board, whose initialiser calls boards.add().
    SimFtdiBoardSet boards;
    SimTandrelTpxBoard& board;
    std::unique_ptr<HwTandrel::Mpx2Dev> dev;
};

inline uint32_t beWord(const std::vector<uint8_t>& p, size_t at, size_t bytes)
{
    // Bytes {0x00, 0x42} give 66. More than four bytes would shift the high ones out, and at()
    // throws past the end.
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; i++)
        v = (v << 8) | p.at(at + i);
    return v;
}

#endif // TESTS_TANDREL_TPX_MPX2DEVRIG_H
