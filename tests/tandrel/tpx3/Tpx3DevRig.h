// The Tandrel Timepix3 device on one simulated camera behind the libftdi1
// stand-in, with the test host's event and log recorders installed.
#ifndef TESTS_TANDREL_TPX3_TPX3DEVRIG_H
#define TESTS_TANDREL_TPX3_TPX3DEVRIG_H

#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx3/SimTandrelTpx3Board.h"
#include "TestTarvo.h"
#include "tpx3/Tpx3Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

using HwTandrel::Tpx3Dev;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Builds a simulated board, lets a test adjust it, then creates the device against it and routes
// events and log lines into the host's recorders. A test changes the board or calls settings()
// first, then init(), which is make() plus initDevice(). Members are constructed in declaration
// order, so boards must stay above board, which refers to the entry it adds.
struct Tpx3DevRig {
    explicit Tpx3DevRig(const std::string& description = "Tandrel KX7: 0042")
        : host("tandreltpx3"), description(description), board(boards.add<SimTandrelTpx3Board>(description))
    {
        board.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
    }
    ~Tpx3DevRig()
    {
        // Closes while host and boards still exist, since the device holds pointers to the host
        // and its recorders.
        if (dev)
            dev->closeDevice();
        dev.reset();
    }
    Tpx3Dev& make(u32 model = Tpx3Dev::MODEL_TPX3)
    {
        dev.reset(new Tpx3Dev(description, host.logsDir(), host.appDataPath("tandrel.ini"), &host, model));
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init(u32 model = Tpx3Dev::MODEL_TPX3)
    {
        make(model);
        return dev->initDevice();
    }
    void settings(const std::string& lines)
    {
        // ASSERT_TRUE returns from this helper alone, so the calling test goes on after a failed
        // write.
        ASSERT_TRUE(TestTarvo::writeFile(host.appDataPath("tandrel.ini"), "[Settings]\n" + lines));
    }
    size_t logCount(const std::string& piece)
    {
        // Needs a device from make(), whose serial number is part of the log's name.
        const std::string text = TestTarvo::readFile(host.logPath("tandreltpx3_" + dev->getDevSerNum() + ".log"));
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            n++;
        return n;
    }

    TestTarvo host;
    std::string description;
    SimFtdiBoardSet boards;
    SimTandrelTpx3Board& board;
    struct Deleter {
        void operator()(Tpx3Dev* d) const { d->destroy(); }
    };
    std::unique_ptr<Tpx3Dev, Deleter> dev;
};

} // namespace

#endif // TESTS_TANDREL_TPX3_TPX3DEVRIG_H
