// Test rigs of the seven-chip strip: the command layer on an open FPDev to a
// simulated strip (Bqx7CmdRig), and the device on a simulated strip with the
// test host, the firmware image in place and recorders installed (Bqx7DevRig).
#ifndef TESTS_KYZSTRIP_BQX7RIG_H
#define TESTS_KYZSTRIP_BQX7RIG_H

#include "FPDev.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/strip/SimStripBoard.h"
#include "runtime/FileLog.h"
#include "strip/Bqx7CmdMgr.h"
#include "strip/Bqx7Dev.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Bqx7CmdRig {
    Bqx7CmdRig() : host("bqx7cmd"), board(boards.add<SimStripBoard>())
    {
        logPath = host.logPath("cmd.log");
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->setLogLevel(DBG);
        dev.open(board.serial().c_str(), nullptr);
        cm = std::make_unique<HwKyz::Bqx7CmdMgr>(&dev, log.get());
    }
    ~Bqx7CmdRig()
    {
        cm.reset();
        dev.close();
    }
    std::string logText() const { return TestTarvo::readFile(logPath); }
    // Register writes through the stand-in since the last call.
    std::vector<std::pair<uint32_t, uint32_t>> takeWrites()
    {
        auto all = board.registerWrites();
        std::vector<std::pair<uint32_t, uint32_t>> fresh(all.begin() + long(seen), all.end());
        seen = all.size();
        return fresh;
    }

    TestTarvo host;
    SimBoardSet boards;
    SimStripBoard& board;
    FPDev dev;
    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<HwKyz::Bqx7CmdMgr> cm;
    size_t seen = 0;
};

// Board: the simulated strip, or a test's variant of it.
template <class Board = SimStripBoard>
struct Bqx7DevRigOn {
    explicit Bqx7DevRigOn(const std::string& deviceID = SimStripBoard::defaultDeviceId(), bool image = true)
        : host("bqx7dev"), board(boards.add<Board>("BQX7SIM", deviceID))
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimStripBoard::firmwareImage()), "bitstream");
    }
    ~Bqx7DevRigOn() { dev.reset(); }

    HwKyz::Bqx7Dev& make()
    {
        dev.reset();
        dev = std::make_unique<HwKyz::Bqx7Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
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
    std::string debugLog() const { return TestTarvo::readFile(dev->debugLogPath()); }
    rv::IParam* param(const char* name) const
    {
        rv::IParamMgr* pm = dev->parameters();
        return pm && pm->hasParam(name) ? pm->get(name) : nullptr;
    }

    TestTarvo host;
    SimBoardSet boards;
    Board& board;
    std::unique_ptr<HwKyz::Bqx7Dev> dev;
};
using Bqx7DevRig = Bqx7DevRigOn<>;

// Register address of periphery p, register r.
inline uint32_t reg(uint32_t p, uint32_t r) { return p << 24 | r; }

// Value of the last write of a register through the stand-in, or -1.
inline int64_t lastWrite(const SimStripBoard& b, uint32_t address)
{
    int64_t v = -1;
    for (const auto& w : b.registerWrites())
        if (w.first == address)
            v = w.second;
    return v;
}

// Counts of a whole strip frame (7 chips x 65536, chip k at 65536 k) that
// differ per chip, row and column; `seed` varies the set.
inline std::vector<uint16_t> stripCounts(unsigned seed)
{
    std::vector<uint16_t> v(7 * 65536);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = uint16_t((i * 7 + seed * 131 + (i >> 16) * 1000) % 11000);
    return v;
}

#endif // TESTS_KYZSTRIP_BQX7RIG_H
