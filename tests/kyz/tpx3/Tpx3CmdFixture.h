// Test fixtures of the Timepix3 command layer: a command manager on an open
// FPDev to a simulated board, with its command log in a scratch file.
#ifndef TESTS_KYZTPX3_TPX3CMDFIXTURE_H
#define TESTS_KYZTPX3_TPX3CMDFIXTURE_H

#include "FPDev.h"
#include "TestTmp.h"
#include "runtime/FileLog.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "tpx3/Tpx3CmdMgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The test program's scratch folder, removed when the program ends.
inline std::string tpx3ScratchDir()
{
    static const TestScratchDir dir("kyztpx3");
    return dir.path();
}

inline std::string readTextFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Command manager, transport and log around a simulated board of type B.
template <typename B>
class Tpx3CmdBench {
public:
    template <typename... Args>
    explicit Tpx3CmdBench(const std::string& logName, Args&&... args)
        : board(boards.add<B>(std::forward<Args>(args)...))
    {
        logPath = tpx3ScratchDir() + "/" + logName + ".log";
        std::remove(logPath.c_str());
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->setLogLevel(DBG);
        cm = std::make_unique<HwKyz::Tpx3CmdMgr>(&dev, log.get());
    }
    ~Tpx3CmdBench()
    {
        cm.reset();
        dev.close();
    }
    Tpx3CmdBench(const Tpx3CmdBench&) = delete;
    Tpx3CmdBench& operator=(const Tpx3CmdBench&) = delete;

    int open(const char* image = nullptr) { return dev.open(board.serial().c_str(), image); }
    std::string logText() const { return readTextFile(logPath); }

    SimBoardSet boards;
    B& board;
    FPDev dev;
    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<HwKyz::Tpx3CmdMgr> cm;
};

// A firmware image file for the simulated Timepix3 board.
inline std::string tpx3Image(unsigned model)
{
    std::string path = tpx3ScratchDir() + "/" + SimTpx3Board::firmwareImage(model);
    std::ofstream(path, std::ios::binary) << "simulated FPGA design";
    return path;
}

// Opens a simulated Timepix3 board and brings its chip up the way the device
// does: pins, clock, data path, power and reset, high-speed links, stream
// alignment.
class Tpx3ChipTest : public ::testing::Test {
protected:
    static constexpr unsigned MODEL = 1;

    void SetUp() override
    {
        bench = std::make_unique<Tpx3CmdBench<SimTpx3Board>>(
            ::testing::UnitTest::GetInstance()->current_test_info()->name(), MODEL);
        board = &bench->board;
        cm = bench->cm.get();
        ASSERT_EQ(0, bench->open(tpx3Image(MODEL).c_str())) << bench->dev.lastError();
    }
    void TearDown() override { bench.reset(); }

    // 0 when the chip came up with aligned links.
    int bringUp(u32 chanMask = 0xFF, u8 speed = 2, u8 phaseShift = 4)
    {
        cm->setPins(cm->pins());
        cm->setClockSettings(1);
        cm->switchDataPerif(HwKyz::TPX3_PERIF_TPX3, true);
        cm->resetTpx3Power();
        cm->resetTpx3();
        cm->resetTimer(false);
        cm->setTimerT0Sync(false);
        cm->enableOutputChannels(1);
        cm->setupHighSpeedOutput(chanMask, speed, phaseShift);
        return cm->synchronizeStream(chanMask);
    }

    std::unique_ptr<Tpx3CmdBench<SimTpx3Board>> bench;
    SimTpx3Board* board = nullptr;
    HwKyz::Tpx3CmdMgr* cm = nullptr;
};

#endif // TESTS_KYZTPX3_TPX3CMDFIXTURE_H
