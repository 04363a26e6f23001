// The simulated tiled Medipix3 board driven through the FrontPanel stand-in
// the way a host drives the real board: the e-fuse answer of the chips of
// the selected chip row, the frame stream of a readout (both chip rows, both
// counters), frames measured alone in bursts and TDI series, the
// acquisition state with its trigger wait and abort, and the pipe-out limit.
#include "../SimMpx3Commands.h"
#include "codecs/OMR.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t BASE = 40;
constexpr uint32_t P_PIPEOUT = 2, P_MPX3 = 3, P_ACQ = 4;
// readout word fields: counters bits 24-25, chip rows 26-27, counts 28, row by row 29
constexpr uint32_t CNT_BOTH = 2u << 24, ROWS_BOTH = 2u << 26, ROW_1 = 1u << 26, COUNTS = 1u << 28, TDI = 1u << 29;
constexpr uint32_t START_READOUT = 1u << 24, START_TRGSTART = 1u << 25;
constexpr size_t BLOCK = 1024;

uint16_t wordAt(const Bytes& s, size_t offset) { return static_cast<uint16_t>(s[offset] | s[offset + 1] << 8); }

class SimTiled : public ::testing::Test {
protected:
    void open(uint32_t chips)
    {
        board = &boards.add<SimTiledMpx3Board>("TLD0" + std::to_string(++opened), chips);
        h = okFrontPanel_Construct();
        ASSERT_EQ(0, okFrontPanel_OpenBySerial(h, board->serial().c_str()));
        write(P_MPX3, 2, 1);      // power on
        write(P_MPX3, 4, 0x1F1F); // every channel
        board->setTimeScale(1e-3);
        board->setExposureCounts(BASE);
        write(P_ACQ, 3, 100810); // 1 ms of 100.81 MHz ticks
    }
    void TearDown() override
    {
        if (h)
            okFrontPanel_Destruct(h);
    }
    int write(uint32_t perif, uint32_t r, uint32_t v) { return okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    uint32_t read(uint32_t perif, uint32_t r)
    {
        uint32_t v = 0;
        EXPECT_EQ(0, okFrontPanel_ReadRegister(h, perif << 24 | r, &v));
        return v;
    }
    void send(const Bytes& data)
    {
        write(1, 0, static_cast<uint32_t>(data.size()));
        Bytes padded(data);
        padded.resize((data.size() + BLOCK - 1) / BLOCK * BLOCK);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, BLOCK, static_cast<long>(padded.size()), padded.data());
    }
    // n bytes announced as the next transfer's size, read in whole blocks.
    Bytes receive(size_t n)
    {
        write(P_PIPEOUT, 0, static_cast<uint32_t>(n / 4));
        Bytes out((n + BLOCK - 1) / BLOCK * BLOCK);
        EXPECT_EQ(static_cast<long>(out.size()),
                  okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, BLOCK, static_cast<long>(out.size()), out.data()));
        out.resize(n);
        return out;
    }

    SimBoardSet boards;
    SimTiledMpx3Board* board = nullptr;
    okFrontPanel_HANDLE h = nullptr;
    unsigned opened = 0;
};

} // namespace

TEST_F(SimTiled, FuseReadAnswersForTheChipsOfTheSelectedRow)
{
    open(0x0103); // row 0: channels 0 and 1; row 1: channel 0
    board->setFuses(8, {0x01, 0x02, 0x04, 0x80});
    okFrontPanel_SetWireInValue(h, 0, P_MPX3 | 0x100, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    write(P_MPX3, 1, 1); // chip row 1
    OMR omr;
    omr.mode = 7;
    Bytes frame(16, 0);
    omr.bytes(frame.data() + 1);
    send(frame);
    write(P_MPX3, 5, 1);
    Bytes request(40, 0);
    request[1] = 0xA0;
    send(request);
    Bytes reply = receive(200);
    // channel c's byte i at c + 5 i: byte 1 0xA0, bytes 23-26 the fuses bit-reversed
    EXPECT_EQ(0xA0, reply[0 + 5 * 1]);
    EXPECT_EQ(Bytes({0x80, 0x40, 0x20, 0x01}),
              Bytes({reply[5 * 23], reply[5 * 24], reply[5 * 25], reply[5 * 26]}));
    EXPECT_EQ(0, reply[1 + 5 * 1]); // channel 1 of row 1 has no chip; row 0's are not selected
}

TEST_F(SimTiled, ReadoutOfTwoRowsAndBothCounters)
{
    open(0x0103);
    board->setLastExposureTicks(0x0102030405ull);
    board->setCounter(1, 0, 3, 7, 0x123);   // row 0, channel 1, counter 0
    board->setCounter(1, 1, 3, 7, 0x321);   // its counter 1
    board->setCounter(8, 0, 0, 0, 0x0AB);   // row 1, channel 0
    board->setCounter(8, 1, 255, 255, 0x456);
    write(P_PIPEOUT, 0, (1966104 + 655360) / 4); // the board sends the words it is told to expect
    write(P_MPX3, 10, CNT_BOTH | ROWS_BOTH);     // codes as they are
    // counter 0 of row 0 at byte 8, counter 1 at 655376; row 1's at 1310736 and 1966104;
    // every pixel row five slots of 256 words
    Bytes s = receive(1966104 + 655360);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5}), Bytes(s.begin() + 2, s.begin() + 7));
    auto at = [](size_t block, size_t y, size_t chan, size_t x) { return block + ((y * 5 + chan) * 256 + x) * 2; };
    EXPECT_EQ(0x123, wordAt(s, at(8, 3, 1, 7)));
    EXPECT_EQ(0x321, wordAt(s, at(655376, 3, 1, 7)));
    EXPECT_EQ(0x0AB, wordAt(s, at(1310736, 0, 0, 0)));
    EXPECT_EQ(0x456, wordAt(s, at(1966104, 255, 0, 255)));
    EXPECT_EQ(0, wordAt(s, at(8, 3, 2, 7))); // no chip in the slot
    // reading cleared the counters
    write(P_PIPEOUT, 0, (1966104 + 655360) / 4);
    write(P_MPX3, 10, CNT_BOTH | ROWS_BOTH);
    Bytes again = receive(1966104 + 655360);
    EXPECT_EQ(0, wordAt(again, at(8, 3, 1, 7)));
    EXPECT_EQ(0, wordAt(again, at(1966104, 255, 0, 255)));
}

TEST_F(SimTiled, BurstFramesOfTwoRows)
{
    open(0x0301); // row 0: channel 0; row 1: channels 0 and 1
    write(P_MPX3, 11, ROWS_BOTH | COUNTS);
    const unsigned k0 = board->exposures();
    write(P_ACQ, 1, START_READOUT | (3 - 1));
    EXPECT_EQ(START_READOUT | 2u, board->lastStartWord());
    // n chip places of 256 rows of 512 bytes and an 8-byte header
    const size_t frame = 10 * 131072 + 8;
    for (unsigned k = 0; k < 3; k++) {
        Bytes s = receive(frame);
        auto at = [](size_t row, size_t y, size_t chan, size_t x) {
            return 8 + row * 655360 + ((y * 5 + chan) * 256 + x) * 2;
        };
        EXPECT_EQ(SimTiledMpx3Board::exposureCounts(BASE, k0 + k, 0, 0, 5), wordAt(s, at(0, 0, 0, 5))) << k;
        EXPECT_EQ(SimTiledMpx3Board::exposureCounts(BASE, k0 + k, 9, 0, 200 * 256 + 1), wordAt(s, at(1, 200, 1, 1)))
            << k;
        EXPECT_EQ(0, wordAt(s, at(0, 200, 1, 1))) << k;
    }
    EXPECT_EQ(3u, board->framesMade());
    EXPECT_EQ(0u, board->pendingOutputBytes());
    EXPECT_EQ(0u, read(P_ACQ, 0) & 0xFF);
}

TEST_F(SimTiled, TdiFramesHoldAPixelRowOfEveryChipRowReadPerRecord)
{
    struct Case {
        uint32_t chips, rowSel;
        size_t rows;
    } cases[] = {{0x0301, ROWS_BOTH, 2}, {0x0300, ROW_1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chips);
        open(c.chips);
        write(P_MPX3, 11, CNT_BOTH | c.rowSel | COUNTS | TDI);
        const unsigned k0 = board->exposures();
        write(P_ACQ, 1, START_READOUT | (2 * 256 - 1)); // two TDI frames
        // 256 records of n x 512 + 8 bytes per counter, counter 1's record after counter 0's
        const size_t record = c.rows * 5 * 512 + 8;
        for (unsigned k = 0; k < 2; k++) {
            Bytes s = receive(2 * 256 * record);
            for (unsigned y : {0u, 99u, 255u})
                for (unsigned ctr = 0; ctr < 2; ctr++) {
                    const size_t rec = (y * 2 + ctr) * record;
                    for (unsigned bit : {0u, 8u, 9u}) {
                        if (!((c.chips >> bit) & 1u))
                            continue;
                        const size_t row = c.rows == 2 ? bit / 8 : 0;
                        const size_t off = rec + 8 + (row * 5 + bit % 8) * 512 + 2 * 17;
                        EXPECT_EQ(SimTiledMpx3Board::exposureCounts(BASE, k0 + k, bit, ctr, y * 256 + 17),
                                  wordAt(s, off))
                            << "frame " << k << " row " << y << " counter " << ctr << " bit " << bit;
                    }
                }
        }
        EXPECT_EQ(2u, board->framesMade());
        EXPECT_EQ(0u, board->pendingOutputBytes());
        okFrontPanel_Destruct(h);
        h = nullptr;
    }
}

TEST_F(SimTiled, TriggerWaitAndAbort)
{
    open(0x1F);
    board->setFramePace(3600); // no frame comes before the abort
    write(P_MPX3, 11, COUNTS);
    write(P_ACQ, 1, START_READOUT | START_TRGSTART | 9);
    EXPECT_EQ(2u, read(P_ACQ, 0) & 0xFF); // waiting for the trigger: nothing measured
    EXPECT_EQ(0u, board->framesMade());
    board->fireTrigger();
    EXPECT_EQ(3u, read(P_ACQ, 0) & 0xFF);
    write(P_ACQ, 2, 0);
    EXPECT_EQ(0u, read(P_ACQ, 0) & 0xFF);
    EXPECT_EQ(1u, board->aborts());
    EXPECT_EQ(0u, board->framesMade());
}

TEST_F(SimTiled, PipeOutSendsNoMoreThanTheWordsExpected)
{
    open(0x1F);
    board->pushOutput(Bytes(16, 0xAB));
    Bytes s = receive(8); // one block read: 8 bytes of the FIFO, zeros after them
    write(P_PIPEOUT, 0, 2);
    Bytes block(BLOCK, 0x55);
    ASSERT_EQ(long(BLOCK), okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, BLOCK, long(BLOCK), block.data()));
    EXPECT_EQ(Bytes(8, 0xAB), Bytes(block.begin(), block.begin() + 8));
    EXPECT_EQ(Bytes(BLOCK - 8, 0), Bytes(block.begin() + 8, block.end()));
    EXPECT_EQ(0u, board->pendingOutputBytes());
    EXPECT_EQ(Bytes(8, 0xAB), s);
}

namespace {

Bytes omrFrame(uint8_t mode) { return mpx3OmrFrame(mode, 16); }

} // namespace

TEST_F(SimTiled, ChipsIgnoreTransfersOfAWrongLengthOrLayout)
{
    open(0x0001); // one chip: row 0, channel 0
    okFrontPanel_SetWireInValue(h, 0, P_MPX3 | 0x100, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(h);
    write(P_MPX3, 5, 1); // output enabled: an e-fuse read would answer
    Bytes longOmr = omrFrame(1);
    longOmr[3] = 0x28; // mode 0 if it were taken
    Bytes tailOmr = longOmr, leadOmr = longOmr;
    tailOmr[15] = 0x01;
    leadOmr[0] = 0x01;
    Bytes shortOmr(longOmr.begin(), longOmr.begin() + 12);
    longOmr.resize(48);
    const size_t rowsEnd = 3 + 128 * 384;
    struct Case {
        const char* what;
        uint8_t mode; // set before the transfer
        Bytes data;
    };
    const Case cases[] = {
        {"OMR of 48 bytes", 1, longOmr},
        {"OMR of 12 bytes (the single-chip board's)", 1, shortOmr},
        {"OMR with a set trailing byte", 1, tailOmr},
        {"OMR with a wrong lead byte", 1, leadOmr},
        {"DACs of 100 bytes", 1, commandBytes(100, {{1, 0xA0}, {3, 0xFF}})},
        {"DACs of 36 bytes", 1, commandBytes(36, {{1, 0xA0}, {3, 0xFF}})},
        {"DACs with lead 0xA0 0x00", 1, commandBytes(39, {{0, 0xA0}, {3, 0xFF}})},
        {"DACs with a bit after the 226", 1, commandBytes(39, {{1, 0xA0}, {3, 0xFF}, {31, 0x20}})},
        {"DACs with a set trailing byte", 1, commandBytes(39, {{1, 0xA0}, {3, 0xFF}, {38, 0x01}})},
        {"counter command of 49313 bytes", 2, commandBytes(49313, {{1, 0xA0}, {3, 0xFF}})},
        {"counter command of 49316 bytes", 6, commandBytes(49316, {{1, 0xA0}, {3, 0xFF}})},
        {"counter command of 49212 bytes", 2, commandBytes(49212, {{1, 0xA0}, {3, 0xFF}})},
        {"counter command with a set byte after the rows", 2,
         commandBytes(49312, {{1, 0xA0}, {3, 0xFF}, {rowsEnd, 0x01}})},
        {"counter command with a wrong third byte", 6, commandBytes(49312, {{1, 0xA0}, {2, 0x01}, {3, 0xFF}})},
        {"e-fuse read of 44 bytes", 7, commandBytes(44, {{1, 0xA0}})},
        {"e-fuse read with a set byte", 7, commandBytes(40, {{1, 0xA0}, {20, 0x01}})},
        {"transfer in a read mode", 4, commandBytes(39, {{1, 0xA0}, {3, 0xFF}})},
    };
    board->setCounter(0, 0, 0, 255, 0x005);
    board->setCounter(0, 1, 0, 255, 0x005);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send(omrFrame(c.mode));
        ASSERT_EQ(c.mode, board->chipOmrMode(0));
        const unsigned refused = board->refusedTransfers();
        const auto dacs = board->chipDacs(0);
        const unsigned loads = board->chipDacLoads(0);
        send(c.data);
        EXPECT_EQ(refused + 1, board->refusedTransfers());
        EXPECT_EQ(c.mode, board->chipOmrMode(0));
        EXPECT_EQ(dacs, board->chipDacs(0));
        EXPECT_EQ(loads, board->chipDacLoads(0));
        EXPECT_EQ(0x005, board->counter(0, 0, 0, 255));
        EXPECT_EQ(0x005, board->counter(0, 1, 0, 255));
        EXPECT_EQ(0u, read(P_PIPEOUT, 1)); // nothing answered
    }

    // The same commands at their exact shape are taken.
    const unsigned refused = board->refusedTransfers();
    send(omrFrame(1));
    send(commandBytes(39, {{1, 0xA0}, {3, 0xFF}}));
    EXPECT_EQ(0x1FE, board->chipDacs(0)[26]); // its top 8 of 9 bits
    send(omrFrame(2));
    send(commandBytes(49312, {{1, 0xA0}, {3, 0xFF}}));
    EXPECT_EQ(0x800, board->counter(0, 0, 0, 255)); // the row is written whole
    send(omrFrame(7));
    send(commandBytes(40, {{1, 0xA0}}));
    EXPECT_EQ(50u, read(P_PIPEOUT, 1));
    EXPECT_EQ(refused, board->refusedTransfers());
}

TEST_F(SimTiled, RowMicrocontrollerAnswersBadCmdToAMisframedFrame)
{
    open(0x0001);
    constexpr uint32_t P_SPI = 5, CPU_ROW0 = 8;
    // One register transfer of up to 8 bytes to the row-0 microcontroller;
    // the status byte of the reply clocked out during it.
    auto frame = [&](const Bytes& f) {
        uint32_t w0 = 0, w1 = 0;
        for (size_t i = 0; i < f.size(); i++)
            (i < 4 ? w0 : w1) |= uint32_t(f[i]) << (24 - 8 * (i % 4));
        const uint32_t count = static_cast<uint32_t>(f.size()) << 20;
        write(P_SPI, 0, CPU_ROW0 << 24 | count | 100);
        write(P_SPI, 2, w1);
        write(P_SPI, 1, w0);
        write(P_SPI, 0, count | 100);
        return read(P_SPI, 1) & 0xFF; // reply byte 1 of a 6-byte exchange
    };
    const Bytes noCmd = {0xAA, 0, 0, 0, 0, 0};
    const Bytes bad[] = {
        {0xAA, 0, 0, 0, 0},          // 5 bytes
        {0xAA, 0, 0, 0, 0, 0, 0},    // 7 bytes
        {0xAA, 0, 0, 0, 0, 0, 0, 0}, // 8 bytes
        {0xAB, 0, 0, 0, 0, 0},       // lead byte
        {0xAA, 5, 0, 0, 0, 0},       // no such command
    };
    frame(noCmd);
    EXPECT_EQ(0, frame(noCmd) & 1);
    for (const Bytes& f : bad) {
        SCOPED_TRACE(f.size());
        const unsigned refused = board->refusedTransfers();
        frame(f);
        EXPECT_EQ(refused + 1, board->refusedTransfers());
        EXPECT_EQ(1, frame(noCmd) & 1); // BadCmd
        EXPECT_EQ(0, frame(noCmd) & 1); // a good frame clears it
    }
    // a bad SetMode changes no mode: the known sequence still answers
    frame({0xAA, 4, 165, 0, 0, 0});
    frame({0xAA, 4, 162, 0, 0, 0, 0});
    frame(noCmd);
    write(P_SPI, 0, CPU_ROW0 << 24 | 6u << 20 | 100);
    write(P_SPI, 2, 0);
    write(P_SPI, 1, 0xAA000000);
    write(P_SPI, 0, 6u << 20 | 100);
    // reply bytes 2-5: the two words of the known sequence, low byte first
    const uint32_t seq1 = SimTiledMpx3Board::KNOWN_SEQ_1, seq2 = SimTiledMpx3Board::KNOWN_SEQ_2;
    EXPECT_EQ((seq1 & 0xFF) << 24 | (seq1 >> 8) << 16 | (seq2 & 0xFF) << 8 | seq2 >> 8, read(P_SPI, 0));
}
