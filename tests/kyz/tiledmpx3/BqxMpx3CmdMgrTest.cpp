// The command layer of the tiled Medipix3 detector against the simulated
// board: chip detection, readout and timer words, the SPI flashes and the
// row microcontrollers.
#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "tiledmpx3/BqxMpx3CmdMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace HwKyz;

namespace {

// Puts the command layer on a device handle that is opened by serial on a simulated board. The
// delay scale is static, so the 0.01 set here applies to every command manager in the process
// until a rig's destructor puts it back to 1.0.
struct CmdRig {
    // The board member is a reference to what add returns, so boards has to be declared before it:
    // members are initialised in declaration order. Two rigs alive at once need different serials,
    // since the device is opened by serial.
    explicit CmdRig(uint32_t chips, const char* serial = "CMD1") : board(boards.add<SimTiledMpx3Board>(serial, chips))
    {
        BqxMpx3CmdMgr::setDelayScale(0.01);
        EXPECT_EQ(0, dev.open(serial, nullptr));
        cmd.reset(new BqxMpx3CmdMgr(&dev, nullptr));
        cmd->setPowerOn(true);
    }
    ~CmdRig()
    {
        // The command manager was built on a pointer to dev, so it is destroyed while that handle
        // is still open.
        cmd.reset();
        dev.close();
        BqxMpx3CmdMgr::setDelayScale(1.0);
    }
    // The values written to one register, oldest first.
    std::vector<uint32_t> writes(uint32_t perif, uint32_t reg) const
    {
        std::vector<uint32_t> out;
        // The log pairs a combined address with the value written. Keeping the matches in log
        // order lets a test check both how often a register was written and in what sequence.
        for (const auto& w : board.registerWrites())
            if (w.first == SimFpBoard::regAddr(perif, reg))
                out.push_back(w.second);
        return out;
    }

    SimBoardSet boards;
    SimTiledMpx3Board& board;
    FPDev dev;
    std::unique_ptr<BqxMpx3CmdMgr> cmd;
};

TEST(BqxMpx3Detection, BoardShapes)
{
    // In chips and mask the low byte is row 0 and the next byte row 1. The allowed mask covers one
    // row's channels and is applied to both: 0x1F1F with 0x05 leaves 0x0505, four chips in two
    // rows. rowSel is 0 or 1 for a single row and 2 for both.
    struct Case {
        uint32_t chips;
        uint32_t allowed;
        size_t count;
        size_t rows;
        u32 activeRow;
        u32 mask;
        u8 rowSel;
    } cases[] = {
        {0x1F, 0x1F, 5, 1, 0, 0x1F, 0},
        {0x1F00, 0x1F, 5, 1, 1, 0x1F, 1},       // row 1 only: its bits shifted down
        {0x1F0B, 0x1F, 8, 2, 1, 0x1F0B, 2},     // both rows: the last row read stays selected
        {0x1F1F, 0x00, 0, 0, 1, 0, 1},          // nothing allowed: the last row read stays selected
        {0x1F1F, 0x05, 4, 2, 1, 0x0505, 2},     // allowed channels apply to both rows
    };
    for (const Case& c : cases) {
        CmdRig rig(c.chips);
        // Detection returns 0 even when it finds nothing, as in the case with no channel allowed,
        // so a caller has to look at the chip count as well.
        ASSERT_EQ(0, rig.cmd->detectChannelsAndReadChipIDs(c.allowed));
        EXPECT_EQ(c.count, rig.cmd->chipCount()) << std::hex << c.chips;
        EXPECT_EQ(c.count, rig.cmd->activeChannelCount());
        EXPECT_EQ(c.rows, rig.cmd->rowCount()) << std::hex << c.chips;
        EXPECT_EQ(c.activeRow, rig.cmd->activeRow()) << std::hex << c.chips;
        EXPECT_EQ(c.mask, rig.cmd->activeChannelMask()) << std::hex << c.chips;
        EXPECT_EQ(c.rowSel, rig.cmd->readoutRowSel()) << std::hex << c.chips;
    }
}

TEST(BqxMpx3Detection, FusesAllOnesOrUnreadableMeanNoChip)
{
    CmdRig rig(0x07);
    // Chip 1 sits between two good ones. Its ID drops out of the list without leaving a gap, so
    // list position 1 is then channel 2, and the mask goes from 0x07 to 0x05.
    rig.board.setFuses(1, {0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(0, rig.cmd->detectChannelsAndReadChipIDs(0x1F));
    EXPECT_EQ((std::vector<std::string>{"E00-W1040", "E02-W1042"}), rig.cmd->chipIDs());
    EXPECT_EQ(0x05u, rig.cmd->activeChannelMask());

    CmdRig failing(0x1F, "CMD2");
    // A failed pipe read during detection is not passed on as an error: the result is 0 with no
    // chips, the same as for an empty board.
    failing.board.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0);
    EXPECT_EQ(0, failing.cmd->detectChannelsAndReadChipIDs(0x1F));
    EXPECT_EQ(0u, failing.cmd->chipCount());
}

TEST(BqxMpx3Readout, ClocksTimerAndReadoutImages)
{
    CmdRig rig(0x1F);
    EXPECT_EQ(197408u, rig.cmd->getReadBitsSize(false, true));
    EXPECT_EQ(850u, rig.cmd->getReadBitsSize(true, true));
    EXPECT_EQ(1190u, rig.cmd->getReadBitsSize(true, false));

    ASSERT_EQ(0, rig.cmd->setAcqTimer(10.0));
    ASSERT_EQ(0, rig.cmd->setAcqTimer(50.0));
    // The timer counts 100810000 ticks per second, split over two 32-bit registers. 10 s is
    // 1008100000 ticks and fits the low word; 50 s is 5040500000, which is 1 * 2^32 + 745532704,
    // so the high word becomes 1.
    EXPECT_EQ((std::vector<uint32_t>{1008100000u, 745532704u}), rig.writes(PERF_ACQ, PERF_ACQ_CNTLOW));
    EXPECT_EQ((std::vector<uint32_t>{0u, 1u}), rig.writes(PERF_ACQ, PERF_ACQ_CNTHIGH));

    ASSERT_EQ(0, rig.cmd->startReadout(READOUT_CNT_BOTH, READOUT_ROW_1, true));
    // The read size fills the low bits and stays below bit 24, so it cannot run into the fields
    // above it: the counter choice from bit 24, where 2 means both, the row at bit 26 and a flag
    // at bit 28.
    EXPECT_EQ(197408u | 2u << 24 | 1u << 26 | 1u << 28, rig.board.lastReadoutWord());

    // counter 0 is read with mode 0, counter 1 with mode 4, both with column shift 2
    rig.cmd->omr().rowBlock = 3;
    rig.cmd->omr().rowBlockOn = 1;
    ASSERT_EQ(0, rig.cmd->setReadoutOMRs());
    EXPECT_EQ(7, rig.cmd->omr().mode); // the stored value is not changed
    for (u8 c = 0; c < 2; c++) {
        // Works on a copy of the stored register, so changing mode and shift here leaves the rig's
        // own value alone and the row block set above is carried into both expected images.
        OMR o = rig.cmd->omr();
        o.mode = c ? 4 : 0;
        o.columnShift = 2;
        u8 image[10];
        o.bytes(image);
        // The first eight bytes of the ten-byte image go out as two words, most significant byte
        // first; the last two bytes are not compared here.
        u32 hi = u32(image[0]) << 24 | u32(image[1]) << 16 | u32(image[2]) << 8 | image[3];
        u32 lo = u32(image[4]) << 24 | u32(image[5]) << 16 | u32(image[6]) << 8 | image[7];
        // Comparing with a one-element vector also proves that the register was written exactly
        // once.
        EXPECT_EQ(std::vector<uint32_t>{hi}, rig.writes(PERF_MPX3, c ? PERF_MPX3_SET_OMR_CNT1_H : PERF_MPX3_SET_OMR_CNT0_H));
        EXPECT_EQ(std::vector<uint32_t>{lo}, rig.writes(PERF_MPX3, c ? PERF_MPX3_SET_OMR_CNT1_L : PERF_MPX3_SET_OMR_CNT0_L));
    }
}

TEST(BqxMpx3Flash, RowFlashRoundTripAndTransactionForms)
{
    CmdRig rig(0x1F);
    // The board has chips in row 0 only, yet both row flashes answer: flash presence does not
    // depend on detected chips.
    EXPECT_TRUE(rig.cmd->isRowFlashConnected(0));
    EXPECT_TRUE(rig.cmd->isRowFlashConnected(1));
    EXPECT_TRUE(rig.cmd->isKyzFlashConnected());
    EXPECT_FALSE(rig.cmd->isFlashConnected(SPI_CS_BIAS));

    // four bytes through the registers, five through the pipes (eight moved)
    u8 id[5] = {0x9F, 0, 0, 0, 0}, rx[5] = {};
    // Taken as a baseline, because the presence checks above may have used the pipes already.
    unsigned long pipes = rig.board.callCount(SimFpBoard::Call::PipeIn);
    ASSERT_EQ(0, rig.cmd->flashReadWrite(SPI_CS_FLASH_ROW1, id, rx, 4));
    EXPECT_EQ(pipes, rig.board.callCount(SimFpBoard::Call::PipeIn));
    EXPECT_EQ(0x9D, rx[1]);
    ASSERT_EQ(0, rig.cmd->flashReadWrite(SPI_CS_FLASH_ROW1, id, rx, 5));
    EXPECT_EQ(pipes + 1, rig.board.callCount(SimFpBoard::Call::PipeIn));
    // Five bytes are rounded up to whole 32-bit words, so two words are expected back.
    EXPECT_EQ(2u, rig.board.expectedOutputWords());
    // The answer starts at rx[1]: SPI shifts a byte in while the command byte goes out, so rx[0]
    // carries no data.
    EXPECT_EQ((std::vector<u8>{0x9D, 0x60, 0x18}), std::vector<u8>(rx + 1, rx + 4));
    EXPECT_EQ(3u, rig.board.wireIn(0) & 0xFF) << "the chips' data path must be given back";

    std::vector<u8> page(100);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = static_cast<u8>(i * 7 + 1);
    // The erase has to come first, since programming NOR flash can clear bits but not set them.
    ASSERT_EQ(0, rig.cmd->rowFlashEraseSector(1, 0x20000));
    ASSERT_EQ(0, rig.cmd->rowFlashWritePage(1, 0x20000, page.data(), page.size()));
    std::vector<u8> stored = rig.board.rowFlash(1);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), stored.begin() + 0x20000));
    // Because the rest of the 256-byte page is programmed to zero, it cannot be filled by a later
    // write without erasing the sector again.
    EXPECT_TRUE(std::all_of(stored.begin() + 0x20000 + 100, stored.begin() + 0x20000 + 256,
                            [](u8 b) { return b == 0; })) << "a short page programs zeros behind the data";

    std::vector<u8> big(20480);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<u8>(i ^ (i >> 8));
    rig.board.setRowFlash(1, 0x40000, big);
    std::vector<u8> back(big.size());
    pipes = rig.board.callCount(SimFpBoard::Call::PipeIn);
    ASSERT_EQ(0, rig.cmd->rowFlashReadData(1, 0x40000, back.data(), back.size()));
    EXPECT_EQ(pipes + 3, rig.board.callCount(SimFpBoard::Call::PipeIn)); // 10236 + 10236 + 8
    EXPECT_EQ(big, back);
    EXPECT_EQ(3u, rig.board.wireIn(0) & 0xFF);
}

TEST(BqxMpx3Flash, FailuresAreReportedAndBusyPollsEnd)
{
    // Sixteen bytes are more than the four that go through the registers, so the write needs the
    // pipes and meets the pipe fault set below.
    const u8 page[16] = {1, 2, 3};
    {
        CmdRig rig(0x1F);
        rig.board.setFlashStuckBusy(true);
        EXPECT_EQ(ERR_FLASH_BUSY, rig.cmd->rowFlashEraseSector(0, 0));
        EXPECT_EQ(ERR_FLASH_BUSY, rig.cmd->kyzFlashWritePage(0, page, sizeof page));
    }
    {
        CmdRig rig(0x1F);
        rig.board.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 0);
        EXPECT_LT(rig.cmd->rowFlashEraseSector(0, 0), 0) << "a failed status read must end the poll";
        EXPECT_LT(rig.cmd->rowFlashWritePage(0, 0, page, sizeof page), 0);
    }
    {
        CmdRig rig(0x1F);
        rig.board.failCall(SimFpBoard::Call::PipeIn, ok_Failed, 0);
        EXPECT_LT(rig.cmd->rowFlashWritePage(0, 0, page, sizeof page), 0);
        u8 data[64];
        EXPECT_LT(rig.cmd->rowFlashReadData(0, 0, data, sizeof data), 0);
        // The data path has to be given back on the error path too, or the chips could not be read
        // after a failed flash access.
        EXPECT_EQ(3u, rig.board.wireIn(0) & 0xFF);
    }
    CmdRig rig(0x1F);
    // One byte more than a 256-byte page.
    u8 big[257] = {};
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.cmd->rowFlashWritePage(0, 0, big, sizeof big));
}

TEST(BqxMpx3RowCpu, ReadingsAndStatus)
{
    // The simulator and the command layer name these sequences separately; this check keeps the
    // two in step.
    EXPECT_EQ(SimTiledMpx3Board::KNOWN_SEQ_1, ROWCPU_KNOWN_SEQ_1);
    EXPECT_EQ(SimTiledMpx3Board::KNOWN_SEQ_2, ROWCPU_KNOWN_SEQ_2);
    // Two set bits give two names, each followed by a space, which is why a blank stands before
    // the closing bracket.
    EXPECT_EQ("[PwrDisThermal PwrGood ]", BqxMpx3CmdMgr::rowGetStatusStr(0x0C));
    EXPECT_EQ("[]", BqxMpx3CmdMgr::rowGetStatusStr(0));

    CmdRig rig(0x1F1F);
    rig.board.setRowCpuPresent(1, false);
    // Value 11 is the temperature in tenths of a degree: 251 is read back as 25.1.
    rig.board.setRowValue(0, 11, 251);
    // A negative reading checks that the 16-bit value keeps its sign on the way through.
    rig.board.setRowValue(0, 10, -42);
    rig.board.setRowFirmware(0, 2, 5, 77);
    rig.board.setRowWorkTime(0, 12, 135);
    EXPECT_TRUE(rig.cmd->isRowCpuPresent(0));
    EXPECT_FALSE(rig.cmd->isRowCpuPresent(1));
    EXPECT_EQ("Firmware 2.5.77", rig.cmd->rowCpuFw(0));
    double t = 0;
    ASSERT_EQ(0, rig.cmd->rowCpuTemperature(0, &t));
    EXPECT_DOUBLE_EQ(25.1, t);
    short values[12] = {};
    ASSERT_EQ(0, rig.cmd->rowCpuReadValues(0, values, 12));
    EXPECT_EQ(-42, values[10]);
    EXPECT_EQ(251, values[11]);
    EXPECT_EQ(100, values[0]);
    u16 days = 0, minutes = 0;
    ASSERT_EQ(0, rig.cmd->rowCpuReadWorkTime(0, &days, &minutes));
    EXPECT_EQ(12, days);
    EXPECT_EQ(135, minutes);

    // the DacOut of chip 2 is value 7: the sense output of the chip on channel 2
    ASSERT_EQ(0, rig.cmd->detectChannelsAndReadChipIDs(0x1F));
    rig.board.setSenseVolts(5, 0.25);
    rig.cmd->setActiveSingleChannel(2);
    // This is the raw code, the same number setSenseVolts takes, and it has no effect on the chip
    // until sendOMRMode sends it.
    rig.cmd->omr().senseDac = 5;
    ASSERT_EQ(0, rig.cmd->sendOMRMode(1));
    u16 dacOut = 0;
    ASSERT_EQ(0, rig.cmd->rowCpuDacOut(0, 2, &dacOut));
    // DacOut is in tenths of a millivolt: 0.25 V reads 2500. Chip 1 below reads 0 because the
    // sense code went to channel 2 alone.
    EXPECT_EQ(2500, dacOut);
    ASSERT_EQ(0, rig.cmd->rowCpuDacOut(0, 1, &dacOut));
    EXPECT_EQ(0, dacOut);

    rig.board.setThermal(0, true);
    EXPECT_EQ(1, rig.cmd->rowCpuGetTempStatus(0));
    // The clear takes no row and returns 0 here although the second row has no microcontroller.
    EXPECT_EQ(0, rig.cmd->rowCpuClearTempPowerDisable());
    EXPECT_FALSE(rig.board.thermal(0));
    EXPECT_EQ(0, rig.cmd->rowCpuGetTempStatus(0));

    rig.board.failCall(SimFpBoard::Call::WriteRegister, ok_Failed, 0);
    EXPECT_LT(rig.cmd->rowCpuSendCommand(0, ROWCPU_CMD_CLEAR_THERM, u16(0), u16(0)), 0);
    // The status has three outcomes: 1 for thermal, 0 for none and a negative value for a failed
    // transfer. Testing it for non-zero would take a link error for overheating.
    EXPECT_LT(rig.cmd->rowCpuGetTempStatus(0), 0);
}

} // namespace
