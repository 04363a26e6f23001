// The Medipix3 board command layer against the simulated board: the exact
// chip transfers (operation-mode register, DACs, test-pulse register,
// matrix halves, e-fuses), the timer words, and failures that must end a
// step rather than hang it or pass as success.
#include "FPDev.h"
#include "TestTmp.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "mpx3/Mpx3CmdMgr.h"
#include "runtime/FileLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace HwKyz;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives a command manager over an opened device whose far end is a simulated board, then inspects
// both the raw bytes the chip received and the fields the board decoded from them. The fixture
// powers the chip and drops the transfers recorded so far, so each test starts with an empty frame
// list. A DAC, CTPR or matrix write sends an operation-mode frame first, which is why those tests
// look for their data from index 1. Later tests inject faults and expect an error code or empty
// text.
class Mpx3Cmd : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = std::make_unique<FileLog>(scratch.file("cmd.log"), true, false, false, true);
        log->setLogLevel(DBG);
        ASSERT_EQ(0, dev.open(board.serial().c_str(), nullptr));
        cm = std::make_unique<Mpx3CmdMgr>(&dev, log.get());
        // chip powered and out of reset
        Mpx3Pins p;
        p.PWR = 1;
        ASSERT_EQ(0, cm->setPins(p));
        board.clearChipFrames();
    }
    // The manager holds a raw pointer to the device, so it goes before the device is closed.
    void TearDown() override
    {
        cm.reset();
        dev.close();
    }
    // Pipe-in transfers the chip took since the last call.
    std::vector<Bytes> frames()
    {
        std::vector<Bytes> f = board.chipFrames();
        board.clearChipFrames();
        return f;
    }
    // Walks the whole write history and keeps the newest value for this register of peripheral 4;
    // 0xDEADBEEF coming back means it was not written.
    uint32_t lastWrite(uint32_t reg)
    {
        uint32_t v = 0xDEADBEEF;
        for (auto& w : board.registerWrites())
            if (w.first == SimFpBoard::regAddr(4, reg))
                v = w.second;
        return v;
    }

    TestScratchDir scratch{"kyzmpx3cmd"};
    SimBoardSet boards;
    SimMpx3Board& board = boards.add<SimMpx3Board>();
    FPDev dev;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<Mpx3CmdMgr> cm;
};

TEST_F(Mpx3Cmd, OmrChangeSendsTwelveBytesThatTheChipDecodes)
{
    cm->omr().counterDepth = 3;
    cm->omr().rowBlock = 5;
    cm->omr().rowBlockOn = 1;
    ASSERT_EQ(0, cm->setOMRMode(4));
    auto f = frames();
    ASSERT_EQ(1u, f.size());
    ASSERT_EQ(12u, f[0].size());
    u8 image[10];
    cm->omr().bytes(image);
    EXPECT_EQ(Bytes({0x00, 0x30, 0x00}), Bytes(f[0].begin(), f[0].begin() + 3));
    // Only image bytes 2 to 7 are compared with the frame: three header bytes, these six and three
    // zeros make the twelve.
    EXPECT_EQ(Bytes(image + 2, image + 8), Bytes(f[0].begin() + 3, f[0].begin() + 9));
    EXPECT_EQ(Bytes({0, 0, 0}), Bytes(f[0].begin() + 9, f[0].end()));
    auto omr = board.omrFields();
    EXPECT_EQ(4u, omr[SimMpx3Board::OMR_MODE]);
    EXPECT_EQ(3u, omr[SimMpx3Board::OMR_DEPTH]);
    EXPECT_EQ(5u, omr[SimMpx3Board::OMR_ROW_BLOCK]);
    EXPECT_EQ(1u, omr[SimMpx3Board::OMR_ROW_BLOCK_ON]);
    // the input is enabled again afterwards, with its clock pulse
    EXPECT_EQ(1, cm->pins().ENIN);
}

TEST_F(Mpx3Cmd, DacImages)
{
    std::vector<u16> dacs(27, 0);
    ASSERT_EQ(0, cm->setDacs(dacs.data(), dacs.size()));
    auto f = frames();
    ASSERT_EQ(2u, f.size()); // mode 1, then the DACs
    Bytes zero(36, 0);
    zero[0] = 0xA0;
    EXPECT_EQ(zero, f[1]);

    dacs[0] = 511; // Threshold0: the last nine packed bits
    ASSERT_EQ(0, cm->setDacs(dacs.data(), dacs.size()));
    f = frames();
    Bytes expect = zero;
    expect[29] = 0x7F; // byte 29 bits 6-0
    expect[30] = 0xC0; // byte 30 bits 7-6
    EXPECT_EQ(expect, f[1]);

    // Each value is masked to its field width, or it could not come back equal: entries 0 to 7, 25
    // and 26 have nine bits, the others eight. Entry 7 stays 270, while entry 8 goes from 307 to
    // 51. The widths add up to 226 bits, which start at byte 2 and so end in the top two bits of
    // byte 30.
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((i * 37 + 11) & ((i < 8 || i >= 25) ? 511 : 255));
    ASSERT_EQ(0, cm->setDacs(dacs.data(), dacs.size()));
    auto got = board.dacs();
    EXPECT_EQ(dacs, std::vector<u16>(got.begin(), got.end()));

    EXPECT_EQ(MPX3_ERR_BUFFER, cm->setDacs(dacs.data(), 26));
    EXPECT_EQ(MPX3_ERR_BUFFER, cm->setDacs(nullptr, 27));
}

TEST_F(Mpx3Cmd, CtprGoesOutReversedAndPaddedWithZeros)
{
    u8 ctpr[32];
    // The end bytes differ from the rest and are not bit-symmetric, so both reversals show: byte
    // order and the bits within each byte. Entry i lands at frame byte 34 - i, so byte 10 holds
    // entry 24, where 0x0F has become 0xF0.
    for (int i = 0; i < 32; i++)
        ctpr[i] = static_cast<u8>(i == 0 ? 0x01 : i == 31 ? 0x80 : 0x0F);
    ASSERT_EQ(0, cm->setCTPR(ctpr));
    auto f = frames();
    ASSERT_EQ(2u, f.size());
    ASSERT_EQ(52u, f[1].size()); // 50 rounded up: the padding is zeros
    EXPECT_EQ(0xA0, f[1][1]);
    EXPECT_EQ(0x01, f[1][3]);  // ctpr[31] reversed
    EXPECT_EQ(0x80, f[1][34]); // ctpr[0] reversed
    EXPECT_EQ(0xF0, f[1][10]);
    EXPECT_EQ(Bytes(17, 0), Bytes(f[1].begin() + 35, f[1].end()));
    EXPECT_EQ(MPX3_ERR_BUFFER, cm->setCTPR(nullptr));
}

TEST_F(Mpx3Cmd, MatrixWriteSendsTwoHalvesAndReadReturnsThem)
{
    std::vector<u32> values(65536);
    // Scatters 12-bit values over the pixels, so swapped or shifted pixels show up; pixel 1 gets
    // 2531.
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<u32>((i * 2654435761u) >> 20) & 0xFFF;
    ASSERT_EQ(0, cm->writeMatrixSingleCounter(values.data(), 1, true));
    auto f = frames();
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ(6u, board.omrFields()[SimMpx3Board::OMR_MODE]);
    for (int h = 1; h <= 2; h++) {
        // Half the matrix is 32768 pixels of 12 bits, or 49152 bytes; the other 60 bytes of the
        // frame are not pixel data.
        ASSERT_EQ(49212u, f[h].size());
        EXPECT_EQ(Bytes({0x00, 0xA0}), Bytes(f[h].begin(), f[h].begin() + 2));
    }
    auto codes = board.counterCodes(1);
    EXPECT_EQ(std::vector<u16>(values.begin(), values.end()), codes);

    std::vector<u32> back(65536, 0);
    ASSERT_EQ(0, cm->readMatrixSingleCounter(back.data(), 1, false, false));
    // Counter 1 comes back in the upper 16 bits of each word. Every 997th pixel is sampled.
    for (size_t i = 0; i < values.size(); i += 997)
        ASSERT_EQ(values[i] << 16, back[i]) << i;
    // the read cleared the counter
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(0, cm->readMatrixSingleCounter(back.data(), 1, true, true));
    EXPECT_EQ(std::vector<u32>(65536, 0), back);
}

TEST_F(Mpx3Cmd, ReadOutLengthAndCommandWord)
{
    EXPECT_EQ(98328u, Mpx3CmdMgr::readSize(98317));
    std::vector<u8> buffer(MPX3_READ_BUFFER);
    ASSERT_EQ(0, cm->readMatrixStream(buffer.data(), 0));
    // The command word carries the read length in bits less 2 under its top command bits: 98328
    // bytes give 786622, or 0xC00BE, so the register receives 0xA00C00BE.
    EXPECT_EQ((98328u * 8 - 2) | 0xA0000000u, lastWrite(3));
    EXPECT_EQ(1u, board.readouts());
}

TEST_F(Mpx3Cmd, FailedTransfersAreReported)
{
    std::vector<u8> stream(MPX3_STREAM_BYTES, 0);
    board.failCall(SimFpBoard::Call::PipeIn, ok_Failed, -1);
    EXPECT_LT(cm->writeMatrixStream(stream.data(), 0), 0);
    // The fault has to go before the good chip ID read below, which shows that the later empty
    // text comes from the injected failure.
    board.clearFaults();

    // the chip ID exchange: a failed receive gives no text
    EXPECT_EQ("C05-W0123", cm->readChipID());
    board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 1);
    EXPECT_EQ("", cm->readChipID());
    u16 dacs[27] = {0};
    board.failCall(SimFpBoard::Call::PipeIn, ok_Failed, 1);
    EXPECT_LT(cm->setDacs(dacs, 27), 0);
}

TEST_F(Mpx3Cmd, ShutterTimerWordsAndStatusFailure)
{
    // Seconds become ticks of 100.81 MHz split over two 32-bit registers: 50 s is 5040500000
    // ticks, one times 2^32 plus 745532704. Zero and negative times both program 0 and still
    // return success.
    struct { double s; u32 low, high; } cases[] = {{1.0, 100810000u, 0}, {50.0, 745532704u, 1}, {0.0, 0, 0}, {-1.0, 0, 0}};
    for (auto& c : cases) {
        EXPECT_EQ(0, cm->setShutterTime(c.s)) << c.s;
        EXPECT_EQ(c.low, lastWrite(MPX3_REG_TMRLOW)) << c.s;
        EXPECT_EQ(c.high, lastWrite(MPX3_REG_TMRHIGH)) << c.s;
    }
    board.setTimeScale(1e-3);
    std::atomic<bool> abort{false};
    EXPECT_EQ(0, cm->openShutterForTime(2.0, &abort));
    EXPECT_EQ(1u, board.shutterCount());
    // a timer that never seems to stop ends the wait after the margin
    board.setStuckStatus(1);
    // A short margin keeps this timeout quick, because the wait lasts the exposure time plus the
    // margin.
    cm->setStatusMargin(0.05);
    EXPECT_EQ(-1, cm->openShutterForTime(0.01, &abort));
    board.setStuckStatus(0);
    // a status read that fails would never show the timer stopped
    board.failStatusReads(-1);
    // The abort flag is still false and the stuck status is cleared, so the negative result can
    // only come from the failed read.
    EXPECT_LT(cm->openShutterForTime(2.0, &abort), 0);
    EXPECT_LT(cm->readTpRunning(), 0);
}

TEST_F(Mpx3Cmd, ChipIdAndNames)
{
    int wafer = 0, position = 0;
    const u8 fuses[4] = {0x1A, 0x34, 0x02, 0x00};
    // The low nibble of the first byte is the position (0xA is 10) and its high nibble gives the
    // letter (1 is A). The next two bytes hold the wafer, low byte first: 0x0234 is 564, padded to
    // four digits in the text.
    EXPECT_EQ("A10-W0564", Mpx3CmdMgr::getFuseText(fuses, &wafer, &position));
    EXPECT_EQ(564, wafer);
    EXPECT_EQ(10, position);
    board.setFuses({0x1A, 0x34, 0x02, 0x00});
    EXPECT_EQ("A10-W0564", cm->readChipID());
    // Peripheral numbers 0 and 6 have no register names and yield a placeholder string rather than
    // a null pointer.
    EXPECT_STREQ("???", mpx3PerifRegAddr(0, 1));
    EXPECT_STREQ("???", mpx3PerifRegAddr(6, 1));
    EXPECT_STREQ("TP", mpx3PerifRegAddr(4, 8));
    EXPECT_STREQ("MPX3", mpx3PerifStr(4));
}

} // namespace
