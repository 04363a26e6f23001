// The four-chip command layer against the simulated four-chip board: chip
// multiplexer, chip detection and link masks, stream alignment of several
// chips, the I2C words, the power sequence and the bias-module bridge.
#include "AnsweringQuadBoard.h"
#include "Tpx3CmdFixture.h"

#include "kyz/tpx3/SimTpx3QuadBoard.h"
#include "tpx3/BiasModTpx3.h"
#include "tpx3/Tpx3CmdMgrQuad.h"

#include <algorithm>
#include <cstring>

using HwKyz::Tpx3CmdMgrQuad;

namespace {

std::string quadImage()
{
    std::string path = tpx3ScratchDir() + "/" + SimTpx3QuadBoard::firmwareImage();
    std::ofstream(path, std::ios::binary) << "simulated FPGA design";
    return path;
}

// A command manager on an open four-chip board with its chips powered.
struct QuadBench {
    explicit QuadBench(unsigned present) : board(boards.add<AnsweringQuadBoard>(present))
    {
        logPath = tpx3ScratchDir() + "/quadcmd.log";
        log = std::make_unique<FileLog>(logPath, true, false, false, true);
        log->setLogLevel(DBG);
        EXPECT_EQ(0, dev.open(board.serial().c_str(), quadImage().c_str()));
        cm = std::make_unique<Tpx3CmdMgrQuad>(&dev, log.get());
        cm->switchDataPerif(HwKyz::TPX3_PERIF_TPX3, true);
        cm->resetTpx3Power();
        cm->resetTpx3();
    }
    ~QuadBench()
    {
        cm.reset();
        dev.close();
    }
    u32 lastWrite(u32 address) const
    {
        u32 v = 0xDEADBEEF;
        for (const auto& w : board.registerWrites())
            if (w.first == address)
                v = w.second;
        return v;
    }
    // The register writes that reached the board during call().
    template <class Call>
    std::vector<std::pair<u32, u32>> writesOf(Call&& call)
    {
        const unsigned long before = board.callCount(SimFpBoard::Call::WriteRegister);
        call();
        const size_t n = board.callCount(SimFpBoard::Call::WriteRegister) - before;
        const auto all = board.registerWrites();
        return {all.end() - static_cast<long>(std::min(n, all.size())), all.end()};
    }

    SimBoardSet boards;
    AnsweringQuadBoard& board;
    FPDev dev;
    std::string logPath;
    std::unique_ptr<FileLog> log;
    std::unique_ptr<Tpx3CmdMgrQuad> cm;
};

} // namespace

TEST(QuadCmd, ChipMultiplexerFollowsTheAllChipMask)
{
    QuadBench b(0xF);
    ASSERT_EQ(0, b.cm->switchChip(2));
    EXPECT_EQ(4u, b.board.chipMux());
    EXPECT_EQ(1u, b.cm->answeringChips());
    b.cm->setAllChipMAsk(0xB);
    ASSERT_EQ(0, b.cm->switchChip(-1));
    EXPECT_EQ(0xBu, b.board.chipMux());
    EXPECT_EQ(3u, b.cm->answeringChips());
    EXPECT_NE(std::string::npos, readTextFile(b.logPath).find("CHIPMUX"));
}

struct DetectCase {
    unsigned present;
    bool keep;
    u32 chanIn;
    u32 chanOut;
    u32 masks;
};

class QuadDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(QuadDetect, MasksFollowTheChipsWhoseFirstLinkSyncs)
{
    const DetectCase& c = GetParam();
    QuadBench b(c.present);
    u32 masks = 0xFFFFFFFF, chan = c.chanIn;
    b.cm->detectAndGetChipCountAngGetMask(masks, chan, c.keep);
    EXPECT_EQ(c.chanOut, chan);
    EXPECT_EQ(c.masks, masks);
}

INSTANTIATE_TEST_SUITE_P(Boards, QuadDetect,
                         ::testing::Values(DetectCase{0xF, false, 3, 3, 0x03030303},
                                           DetectCase{0x7, false, 3, 3, 0x00030303},
                                           DetectCase{0x5, false, 3, 0x0F, 0x000F000F},
                                           DetectCase{0x5, true, 3, 3, 0x00030003},
                                           DetectCase{0x2, false, 3, 0x1F, 0x00001F00}));

TEST(QuadCmd, StreamOfSeveralChipsAlignsAfterMisalignedLocks)
{
    QuadBench b(0x5);
    b.board.misalignLinks(2);
    b.cm->setupHighSpeedOutputQuad(0x000F000F, 2);
    EXPECT_TRUE(b.cm->isChansSynced(0x000F000F, 0.5));
    EXPECT_EQ(0, b.cm->synchronizeStream(0x000F000F));
    EXPECT_NE(std::string::npos, readTextFile(b.logPath).find("InFifo: 320"));
    EXPECT_NE(std::string::npos, readTextFile(b.logPath).find("Stream synchronized."));

    b.board.setLinksNeverSync(0x4);
    EXPECT_FALSE(b.cm->isChansSynced(0x000F000F, 0.05));
    EXPECT_EQ(-1, b.cm->synchronizeStream(0x000F000F));
    EXPECT_NE(std::string::npos, readTextFile(b.logPath).find("Stream synchronization failed."));
}

TEST(QuadCmd, I2cCommandWordAndChipAdc)
{
    QuadBench b(0x1);
    ASSERT_EQ(0, b.cm->writeI2CCommand(1, 4, 0));
    EXPECT_EQ(0x6807u, b.lastWrite(SimFpBoard::regAddr(6, 1)));
    u16 v = 0xBEEF;
    EXPECT_EQ(-1, b.cm->getChipADC(2, &v)); // no chip there: no answer
    EXPECT_EQ(0xBEEF, v);
    EXPECT_EQ(0xEu, static_cast<u32>(b.cm->readRegister(4, 4))); // PGOOD: chips 1-3 absent

    // the ADC value is the 12 bits from bit 8 of the last answer
    struct Case {
        u32 answer;
        int rc;
        u16 value;
    };
    for (const Case& c : {Case{0x00ABC123, 0, 0xBC1}, Case{0x00000100, 0, 0x001}, Case{0xFFFFF0FF, 0, 0xFF0},
                          Case{0x00000000, -1, 0xBEEF}}) {
        b.board.answer(SimFpBoard::regAddr(6, 1), c.answer);
        v = 0xBEEF;
        EXPECT_EQ(c.rc, b.cm->getChipADC(3, &v)) << std::hex << c.answer;
        EXPECT_EQ(c.value, v) << std::hex << c.answer;
        EXPECT_EQ(3u, b.lastWrite(SimFpBoard::regAddr(6, 2))); // the chip addressed
    }
}

// Power off with the chip held out of reset, then on: PINS carries power in
// bit 0, reset in bit 1, EnableIn in bit 2 and the power pulse in bit 5,
// which this board keeps set. A failed write ends the sequence.
TEST(QuadCmd, PowerResetSwitchesPowerOffThenOn)
{
    QuadBench b(0x1);
    const u32 pins = SimFpBoard::regAddr(4, 1);
    using Writes = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ((Writes{{pins, 0x24}, {pins, 0x25}}), b.writesOf([&] { EXPECT_EQ(0, b.cm->resetTpx3Power()); }));

    b.board.failCall(SimFpBoard::Call::WriteRegister, ok_Failed, 1);
    const unsigned long before = b.board.callCount(SimFpBoard::Call::WriteRegister);
    EXPECT_NE(0, b.cm->resetTpx3Power());
    EXPECT_EQ(before + 1, b.board.callCount(SimFpBoard::Call::WriteRegister));
}

TEST(QuadCmd, BiasBridgeCarriesFramesAndReplies)
{
    QuadBench b(0x1);
    HwKyz::BiasModTpx3 bias(b.cm.get(), b.log.get());
    ASSERT_EQ(0, bias.setVolts(100.0));
    EXPECT_EQ(0xE8030000u, b.lastWrite(SimFpBoard::regAddr(3, 0x2BB)));
    ASSERT_EQ(1000, b.board.biasModule().voltageTenths());
    ASSERT_EQ(0, bias.initialize());
    EXPECT_TRUE(bias.biasModulePresent());
    EXPECT_DOUBLE_EQ(-500.0, bias.biasMin());
    EXPECT_DOUBLE_EQ(500.0, bias.biasMax());
    EXPECT_EQ(0u, b.lastWrite(SimFpBoard::regAddr(3, 0xBB))); // NoCmd before each reply

    // A bridge that stays busy holds a command up for 0.2 s, not for ever.
    b.board.biasModule().setBusyPolls(-1);
    u8 frame[6] = {0xAA, 2, 0x0A, 0, 0, 0};
    EXPECT_EQ(0, bias.writeData(frame));
}

// A reply is read from 0x1BB (frame bytes 2-5, byte 2 in bits 31-24) and
// 0x2BB (mode in bits 15-8, status in bits 7-0); a failed read of either
// leaves the reply as it was.
TEST(QuadCmd, BiasBridgeReplyFromItsTwoRegisters)
{
    QuadBench b(0x1);
    HwKyz::BiasModTpx3 bias(b.cm.get(), b.log.get());
    const u32 data = SimFpBoard::regAddr(3, 0x1BB), status = SimFpBoard::regAddr(3, 0x2BB);
    b.board.answer(data, 0x11223344);
    b.board.answer(status, 0x0120);
    u8 reply[6] = {};
    ASSERT_EQ(0, bias.readData(reply));
    const u8 expected[6] = {0x01, 0x20, 0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(0, std::memcmp(expected, reply, 6));

    for (u32 failing : {data, status}) {
        b.board.answer(data, 0x55667788);
        b.board.answer(status, 0x0233);
        b.board.answer(failing, 0, ok_Failed);
        EXPECT_EQ(-1, bias.readData(reply)) << std::hex << failing;
        EXPECT_EQ(0, std::memcmp(expected, reply, 6)) << std::hex << failing;
    }
}

TEST(QuadCmd, LastReadTooBigForTheBufferNamesBothSizes)
{
    QuadBench b(0x5);
    b.cm->setupHighSpeedOutputQuad(0x000F000F, 2);
    ASSERT_EQ(0, b.cm->synchronizeStream(0x000F000F));
    ASSERT_EQ(0, b.cm->switchChip(0));
    u8 out[16] = {};
    size_t size = sizeof out;
    EXPECT_EQ(0, b.cm->sendTpx3PixCmdRecvData(0, HwKyz::TPX3_MTX_READ_CTPR, nullptr, 0, out, &size, 2.0));
    EXPECT_EQ(0u, size);
    EXPECT_THAT(b.cm->lastError(), ::testing::MatchesRegex("Buffer small \\(16 < [0-9]+\\)!!"));
}
