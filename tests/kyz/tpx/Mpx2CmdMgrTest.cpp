// The Timepix chain board's command manager on a transport to the simulated
// board: pin word, register forms, transfers, firmware text, the FIFO drain
// and the debug log lines.
#include "FPDev.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "runtime/FileLog.h"
#include "tpx/Mpx2CmdMgr.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using HwKyz::Mpx2CmdMgr;

namespace {

// Builds a fresh command manager for each test on a transport opened to a simulated board, so a
// test drives the manager and then checks the board's pins, registers and FIFO or the log file.
// Members are destroyed in reverse order, so cm goes before the log and transport whose raw
// pointers it was given.
class Mpx2CmdMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logPath = host.logPath("cm.log");
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->setLogLevel(DBG);
        // If the open fails, the assertion leaves cm null and the test body is skipped; TearDown
        // still runs, and its reset accepts null.
        ASSERT_EQ(0, dev.open(board.serial().c_str(), nullptr));
        cm = std::make_unique<Mpx2CmdMgr>(&dev, log.get());
    }
    void TearDown() override
    {
        cm.reset();
        dev.close();
    }
    // Gives the writes to one address in the order made, so front and back are the oldest and the
    // newest.
    std::vector<std::pair<uint32_t, uint32_t>> writesTo(uint32_t address) const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (auto& w : board.registerWrites())
            if (w.first == address)
                out.push_back(w);
        return out;
    }

    TestTarvo host{"mpx2cm"};
    SimBoardSet boards;
    SimTpxBoard& board = boards.add<SimTpxBoard>();
    FPDev dev;
    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<Mpx2CmdMgr> cm;
};

TEST_F(Mpx2CmdMgrTest, PinWordStartsUnwrittenAndFollowsTheSetters)
{
    // Constructing the manager writes nothing: the board still reads 0 while the manager's own
    // copy holds the initial word. The first setter sends the whole word, not just its bit.
    EXPECT_EQ(0u, board.pins());
    EXPECT_EQ(0x100A5u, cm->pins().byteData());
    ASSERT_EQ(0, cm->setTpxReset(true));
    EXPECT_EQ(0x100A5u, board.pins()); // reset asserted was already the initial state
    cm->setTpxParallelMode(true);
    // Parallel mode moves the high part from 0x10000 to 0x20000 and sets bit 6: 0xA5 becomes 0xE5.
    EXPECT_EQ(0x200E5u, board.pins());
    cm->setTpxParallelMode(false);
    cm->setTpxReset(false);
    cm->setTpxEnableIn(true);
    cm->setTpxPolarityPositive(false);
    EXPECT_EQ(0x10023u, board.pins());
    cm->setTpxModeMeasurement();
    // The mode sits in bits 3 and 4: measurement sets both (0x23 to 0x3B), and writing the matrix
    // keeps only bit 4 (0x33).
    EXPECT_EQ(0x1003Bu, board.pins());
    cm->setTpxModeWriteMatrix();
    EXPECT_EQ(0x10033u, board.pins());
    cm->setTpxPower(false);
    EXPECT_EQ(0u, board.pins() & 1u);
}

TEST_F(Mpx2CmdMgrTest, RegisterFormsAndSizes)
{
    cm->setOutputDataSize(12);
    cm->setOutputDataSize(0x20010);
    auto sizes = writesTo(SimFpBoard::PIPEOUT_DATASIZE);
    ASSERT_EQ(2u, sizes.size());
    // The output size is written in 32-bit words: 12 / 4 = 3, and 0x20010 / 4 = 0x8004.
    EXPECT_EQ(3u, sizes[0].second);
    EXPECT_EQ(0x8004u, sizes[1].second);

    board.setReg(SimFpBoard::regAddr(6, 8), 0x80000001u);
    // The result is wider than 32 bits, so a register with its top bit set stays positive and
    // cannot be confused with the -1 of a failed read.
    EXPECT_EQ(0x80000001ll, cm->readRegister(6, 8));
    board.failCall(SimFpBoard::Call::ReadRegister);
    EXPECT_EQ(-1, cm->readRegister(6, 8));
    EXPECT_NE(std::string::npos, cm->lastError().find("Could not receive register"));

    board.pushOutput(std::vector<uint8_t>(12, 0x42));
    cm->setOutputDataSize(12);
    std::vector<u8> buf(12);
    EXPECT_EQ(0, cm->receiveData(buf.data(), buf.size(), FPDev::BLOCK_SIZE));
    EXPECT_EQ(std::vector<u8>(12, 0x42), buf);
    EXPECT_EQ(12, cm->sendData(buf.data(), buf.size()));
    // Unlike the output size, the input size is written in bytes.
    EXPECT_EQ(12u, writesTo(SimFpBoard::PIPEIN_DATASIZE).back().second);

    board.failCall(SimFpBoard::Call::PipeOut, ok_Timeout);
    EXPECT_LT(cm->receiveData(buf.data(), buf.size(), FPDev::BLOCK_SIZE), 0);
    EXPECT_NE(std::string::npos, cm->lastError().find("Cannot receive data (rc = "));
}

TEST_F(Mpx2CmdMgrTest, FirmwareTextKeepsThePreviousOnZero)
{
    board.setFirmwareWord(0x12150624);
    // The digits are read as hex nibbles: 1 and 2 give the version, then 15, 06 and 24 the day,
    // month and year.
    EXPECT_EQ("Firmware v 1.2 (15.06.2024)", cm->getFirmwareVersion());
    board.setFirmwareWord(0);
    EXPECT_EQ("Firmware v 1.2 (15.06.2024)", cm->getFirmwareVersion());
}

TEST_F(Mpx2CmdMgrTest, DrainReadsOnlyWhatWaits)
{
    // Taken before the drain, so an equal count afterwards proves that an empty FIFO costs no pipe
    // read.
    unsigned long reads = board.callCount(SimFpBoard::Call::PipeOut);
    EXPECT_EQ(0, cm->readRemainingData());
    EXPECT_EQ(reads, board.callCount(SimFpBoard::Call::PipeOut));
    board.pushOutput(std::vector<uint8_t>(3000, 1));
    EXPECT_EQ(0, cm->readRemainingData());
    EXPECT_EQ(0u, board.outputFifoBytes());
}

TEST_F(Mpx2CmdMgrTest, DebugLogLinesAndNames)
{
    cm->writeRegister(6, 18, 14);
    cm->switchDataPerif(5, true);
    cm->setTpxModeSetDacs();
    // The file is read while the log is still open, so the lines must have been written out by the
    // time the calls return.
    std::string text = TestTarvo::readFile(logPath);
    // Register and value are in hex inside the brackets (18 is 12, 14 is 0000000E); the value is
    // repeated in decimal after the names.
    EXPECT_NE(std::string::npos, text.find("RGIN  [06 | 12 | 0000000E]  (ACQ     TPXCLK  14)")) << text;
    EXPECT_NE(std::string::npos, text.find("PERF  [                01]  (PERIF   TPXPAR  OUTPUT ENABLED)"));
    EXPECT_NE(std::string::npos, text.find("PINS  [             100A5]  (TPX     MODE    SET DACS)"));

    struct Case {
        u8 perif;
        u32 reg;
        const char* perifName;
        const char* regName;
    };
    const Case cases[] = {{0, 0, "???", "???"},     {2, 1, "PIPEOUT", "INFIFO "}, {6, 0, "ACQ    ", ""},
                          {6, 10, "ACQ    ", ""},   {6, 20, "ACQ    ", "???"},    {9, 0, "", "???"},
                          {17, 0, "???", "???"},    {5, 2, "TPXPAR ", "READOUT"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(c.perifName, HwKyz::mpx2PerifName(c.perif)) << int(c.perif);
        EXPECT_STREQ(c.regName, HwKyz::mpx2RegName(c.perif, c.reg)) << int(c.perif) << " " << c.reg;
    }
}

} // namespace
