// The simulated Medipix3 board driven through the FrontPanel stand-in the
// way a host drives the real board: the counter read-out laid out as the
// operation-mode register says (rows, planes, column block), the board ADC
// and bias DAC on the SPI bus, and the shutter timer, test pulses and
// status knobs.
#include "../SimMpx3Commands.h"
#include "codecs/OMR.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class SimMpx3 : public ::testing::Test {
protected:
    void SetUp() override
    {
        h = okFrontPanel_Construct();
        ASSERT_EQ(0, okFrontPanel_OpenBySerial(h, board.serial().c_str()));
        okFrontPanel_SetWireInValue(h, 0, 4 | 0x100, 0xFFFFFFFF); // chip data path, output enabled
        okFrontPanel_UpdateWireIns(h);
        write(4, 1, 0x03); // powered, out of reset, EnableIn 0
        write(4, 2, 1);    // chip output on
    }
    void TearDown() override { okFrontPanel_Destruct(h); }

    int write(uint32_t perif, uint32_t r, uint32_t v) { return okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    int read(uint32_t perif, uint32_t r, uint32_t* v) { return okFrontPanel_ReadRegister(h, perif << 24 | r, v); }
    void send(const Bytes& data)
    {
        write(1, 0, static_cast<uint32_t>(data.size()));
        Bytes padded(data);
        padded.resize((data.size() + 1023) / 1024 * 1024);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, static_cast<long>(padded.size()), padded.data());
    }
    Bytes receive(size_t n)
    {
        Bytes out(1024);
        okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, static_cast<long>(out.size()), out.data());
        out.resize(n);
        return out;
    }
    void sendOmr(const OMR& omr)
    {
        Bytes frame(12, 0);
        u8 image[10];
        omr.bytes(image);
        std::copy(image, image + 10, frame.begin() + 1);
        send(frame);
    }
    // Waits (up to 2 s) until the status bits under mask read as want.
    bool statusBecomes(uint32_t mask, uint32_t want)
    {
        for (int i = 0; i < 2000; i++) {
            uint32_t v = 0;
            if (read(4, 1, &v) == 0 && (v & mask) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    SimBoardSet boards;
    SimMpx3Board& board = boards.add<SimMpx3Board>();
    okFrontPanel_HANDLE h = nullptr;
};

TEST_F(SimMpx3, ReadOutFollowsTheOperationModeRegister)
{
    std::vector<uint16_t> codes(65536, 0);
    codes[0 * 256 + 95] = 0x2A; // first column of block 2
    codes[0 * 256 + 64] = 0x01; // its last column
    codes[1 * 256 + 95] = 0x3F;
    codes[2 * 256 + 95] = 0x3F; // a row outside the two read
    codes[0 * 256 + 96] = 0x3F; // a column outside the block
    board.setCounterCodes(1, codes);

    OMR omr;
    omr.mode = 4; // read counter 1
    omr.counterDepth = 1; // 6 bits
    omr.columnShift = 3;  // 32 columns
    omr.columnBlockOn = 1;
    omr.columnBlock = 2; // columns 95 down to 64
    omr.rowBlockOn = 1;
    omr.rowBlock = 1; // two rows
    sendOmr(omr);
    const uint32_t size = 56;
    write(2, 0, size / 4);
    write(4, 3, (size * 8 - 2) | 0xA0000000u);
    Bytes got = receive(size);

    Bytes want(size, 0);
    // row 0: planes 5 to 0, 4 bytes each from byte 4; 0x2A sets planes 5, 3 and 1 of column 95
    want[4 + 0 * 4] = 0x80;
    want[4 + 2 * 4] = 0x80;
    want[4 + 4 * 4] = 0x80;
    want[4 + 5 * 4 + 3] = 0x01; // plane 0 of column 64: the last bit
    for (int p = 0; p < 6; p++)  // row 1: every plane of column 95
        want[28 + p * 4] = 0x80;
    EXPECT_EQ(want, got);
    EXPECT_EQ(std::vector<uint16_t>(65536, 0), board.counterCodes(1)); // read: cleared
}

TEST_F(SimMpx3, AdcReadingAndBiasCodeOnTheSpiBus)
{
    board.setAdcRaw(3, 0xABC);
    uint32_t v = 0;
    for (int i = 0; i < 3; i++) {
        write(3, 0, 0x02200019);
        write(3, 1, 0x19C00000); // channel 3
        write(3, 0, 0x00200019);
        ASSERT_EQ(0, read(3, 0, &v));
    }
    EXPECT_EQ(0xABCu, v >> 16 & 0xFFF);

    write(3, 0, 0x01200014);
    write(3, 1, 0x77770000);
    write(3, 0, 0x00200014);
    EXPECT_EQ(0x77, board.biasDacCode());
}

TEST_F(SimMpx3, ShutterTestPulsesAndStatusKnobs)
{
    board.setTimeScale(1e-3);
    std::vector<uint16_t> counts(65536, 0);
    counts[5] = 3;
    board.setExposureCounts(0, counts);
    write(4, 4, 100810000); // 1 s of board time
    write(4, 5, 0);
    write(4, 6, 0);
    EXPECT_TRUE(statusBecomes(1, 0));
    EXPECT_EQ(1u, board.shutterCount());
    EXPECT_NE(0, board.counterCodes(0)[5]); // the exposure counted
    EXPECT_EQ(0, board.counterCodes(0)[6]);

    board.setTimeScale(0.01);
    write(4, 8, 0xFFFFFFFFu); // 0xFFFF x 0xFFFF ticks: 43 s of board time, 0.43 s here
    uint32_t v = 0;
    ASSERT_EQ(0, read(4, 1, &v));
    EXPECT_EQ(2u, v & 2);
    EXPECT_TRUE(statusBecomes(2, 0));

    board.setStuckStatus(1);
    EXPECT_TRUE(statusBecomes(1, 1));
    board.setStuckStatus(0);
    board.failStatusReads(1);
    EXPECT_NE(0, read(4, 1, &v));
    EXPECT_EQ(0, read(4, 1, &v));
}

Bytes omrFrame(uint8_t mode) { return mpx3OmrFrame(mode, 12); }

TEST_F(SimMpx3, RefusesTransfersOfAWrongLengthOrLayout)
{
    struct Case {
        const char* what;
        uint8_t mode; // set before the transfer
        Bytes data;
    };
    Bytes longOmr = omrFrame(1);
    longOmr[3] = 0x28; // mode 0 if it were taken
    Bytes shortOmr(longOmr.begin(), longOmr.begin() + 9);
    Bytes tailOmr = longOmr;
    tailOmr[11] = 0x01;
    Bytes leadOmr = longOmr;
    leadOmr[2] = 0x01;
    longOmr.resize(40);
    const size_t half = 3 + 128 * 12 * 32;
    const Case cases[] = {
        {"register of 40 bytes", 1, longOmr},
        {"register of 9 bytes", 1, shortOmr},
        {"register with a set trailing byte", 1, tailOmr},
        {"register with a wrong third byte", 1, leadOmr},
        {"DACs of 64 bytes", 1, commandBytes(64, {{0, 0xA0}, {2, 0xFF}})},
        {"DACs of 32 bytes", 1, commandBytes(32, {{0, 0xA0}, {2, 0xFF}})},
        {"DACs with lead byte 0x12", 1, commandBytes(36, {{0, 0x12}, {2, 0xFF}})},
        {"DACs with a bit after the 226", 1, commandBytes(36, {{0, 0xA0}, {2, 0xFF}, {30, 0x20}})},
        {"DACs with a set trailing byte", 1, commandBytes(36, {{0, 0xA0}, {2, 0xFF}, {35, 0x01}})},
        {"test-pulse register of 50 bytes", 5, commandBytes(50, {{1, 0xA0}, {3, 0xFF}})},
        {"test-pulse register of 56 bytes", 5, commandBytes(56, {{1, 0xA0}, {3, 0xFF}})},
        {"test-pulse register with lead 0xA0 0x00", 5, commandBytes(52, {{0, 0xA0}, {3, 0xFF}})},
        {"counter half of 49216 bytes", 2, commandBytes(49216, {{1, 0xA0}, {3, 0xFF}})},
        {"counter half of 49208 bytes", 6, commandBytes(49208, {{1, 0xA0}, {3, 0xFF}})},
        {"counter half with a set byte after the rows", 2, commandBytes(49212, {{1, 0xA0}, {3, 0xFF}, {half, 0x01}})},
        {"counter half without its 0xA0", 2, commandBytes(49212, {{3, 0xFF}})},
        {"e-fuse read of 44 bytes", 7, commandBytes(44, {{0, 0xA0}})},
        {"e-fuse read with a set byte", 7, commandBytes(40, {{0, 0xA0}, {39, 0x01}})},
        {"transfer in a read mode", 0, commandBytes(36, {{0, 0xA0}, {2, 0xFF}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send(omrFrame(c.mode));
        const unsigned refused = board.refusedTransfers();
        const auto omr = board.omrFields();
        const auto dacs = board.dacs();
        const auto ctpr = board.ctpr();
        const auto counter0 = board.counterCodes(0), counter1 = board.counterCodes(1);
        send(c.data);
        EXPECT_EQ(refused + 1, board.refusedTransfers());
        EXPECT_EQ(omr, board.omrFields());
        EXPECT_EQ(dacs, board.dacs());
        EXPECT_EQ(ctpr, board.ctpr());
        EXPECT_EQ(counter0, board.counterCodes(0));
        EXPECT_EQ(counter1, board.counterCodes(1));
        uint32_t waiting = 1;
        ASSERT_EQ(0, read(2, 1, &waiting));
        EXPECT_EQ(0u, waiting); // nothing answered
    }

    // The same commands at their exact shape are taken.
    const unsigned refused = board.refusedTransfers();
    send(omrFrame(1));
    send(commandBytes(36, {{0, 0xA0}, {2, 0xFF}}));
    EXPECT_NE(0, board.dacs()[26]);
    send(omrFrame(7));
    send(commandBytes(40, {{0, 0xA0}}));
    uint32_t waiting = 0;
    ASSERT_EQ(0, read(2, 1, &waiting));
    EXPECT_EQ(10u, waiting);
    EXPECT_EQ(refused, board.refusedTransfers());
}

} // namespace
