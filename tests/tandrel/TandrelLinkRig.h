// A simulated Tandrel camera board opened through the libftdi1 stand-in, a
// command manager on it and its debug log.
#ifndef TESTS_TANDREL_LINKRIG_H
#define TESTS_TANDREL_LINKRIG_H

#include "FtdiDev.h"
#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "runtime/FileLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Registers a simulated board under a device name, opens it in synchronous FIFO mode and builds a
// manager on that link, so that a test can compare what the board received with what was logged.
template <typename Board, typename Mgr>
struct TandrelLinkRig {
    explicit TandrelLinkRig(const char* name = "Tandrel KX7: 0001")
        : board(boards.add<Board>(name)), ftdi(name), host("tandrellink")
    {
        EXPECT_EQ(0, ftdi.openDevice(false));
        ftdi.setBitMode(FTDI_SYNC_FIFO);
        log.reset(new FileLog(host.logPath("link.log"), true, false, false, true));
        log->setLogLevel(DBG);
        mgr.reset(new Mgr(&ftdi, log.get()));
        // Whatever the setup above sent is dropped, so that a test sees only its own bytes.
        board.clearReceived();
    }
    ~TandrelLinkRig()
    {
        // The manager was given a raw pointer to ftdi, so it goes before the link closes.
        mgr.reset();
        ftdi.closeDevice();
    }
    std::vector<std::string> logTexts() const { return TestTarvo::readLogTexts(host.logPath("link.log")); }
    std::string logFile() const { return TestTarvo::readFile(host.logPath("link.log")); }

    SimFtdiBoardSet boards;
    Board& board;
    FtdiDev ftdi;
    TestTarvo host;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<Mgr> mgr;
};

#endif
