// The simulated four-chip Timepix3 board driven through the FrontPanel C
// operations: the chip multiplexer and per-chip answers, the status words
// (STATOLD, STATUS, SYNC, CMDVAL, PGOOD), the chip bits of read-out and hit
// packets, the I2C registers and the bias-module bridge.
#include "SimTpx3Link.h"

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The board opened and configured, its present chips powered and out of
// reset, the chip peripheral selected for the data path.
struct QuadLink {
    explicit QuadLink(unsigned present) : board(std::make_shared<SimTpx3QuadBoard>(present)), reg(board)
    {
        h = okFrontPanel_Construct();
        EXPECT_EQ(0, okFrontPanel_OpenBySerial(h, board->serial().c_str()));
        EXPECT_EQ(0, okFrontPanel_ConfigureFPGA(h, simTpx3Image(SimTpx3QuadBoard::firmwareImage()).c_str()));
        okFrontPanel_SetWireInValue(h, 0, 0x104, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
        write(4, 1, 0x07);
        write(4, 1, 0x05); // powered, EnableIn
    }
    ~QuadLink() { okFrontPanel_Destruct(h); }

    void write(uint32_t perif, uint32_t r, uint32_t v) { okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    uint32_t read(uint32_t perif, uint32_t r)
    {
        uint32_t v = 0;
        okFrontPanel_ReadRegister(h, perif << 24 | r, &v);
        return v;
    }
    size_t inFifo() { return size_t(read(2, 1)) * 4; }
    Bytes take(size_t n)
    {
        Bytes buf((n + 1023) / 1024 * 1024);
        okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, static_cast<long>(buf.size()), buf.data());
        buf.resize(n);
        return buf;
    }
    void send(const Bytes& data)
    {
        write(1, 0, static_cast<uint32_t>(data.size()));
        Bytes padded(data);
        padded.resize(1024);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, 1024, padded.data());
    }
    void command(uint8_t code, uint8_t d1 = 0, uint8_t d2 = 0) { send({0x00, 0xAA, 0, 0, 0, 0, code, d1, d2, 0x00}); }

    std::shared_ptr<SimTpx3QuadBoard> board;
    SimBoardRegistration reg;
    okFrontPanel_HANDLE h = nullptr;
};

} // namespace

// A matrix command frame with 32 data bytes: 00 00 AA, header 0, the
// command, the data, 00 00.
Bytes matrixFrame(uint8_t code, Bytes data)
{
    Bytes f = {0x00, 0x00, 0xAA, 0, 0, 0, 0, code};
    data.resize(32, 0);
    f.insert(f.end(), data.begin(), data.end());
    f.insert(f.end(), {0x00, 0x00});
    return f;
}

// A sequential read-out: byte 17 of its data is 0x40.
Bytes readoutFrame()
{
    Bytes data(32, 0);
    data[17] = 0x40;
    return matrixFrame(0xA0, data);
}

TEST(SimQuadBoard, SelectedPresentChipsAnswerInChipOrder)
{
    QuadLink l(0xB); // chips 0, 1, 3
    l.write(4, 2, 0x01010101);
    l.write(4, 8, 0xF);
    l.write(2, 0, 0);
    l.command(0x09); // e-fuse read: data packet and acknowledge from each chip
    ASSERT_EQ(3u * 16, l.inFifo());
    Bytes r = l.take(48);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(0x09, r[k * 16]) << k;
        EXPECT_EQ(0x71, r[k * 16 + 8]) << k;
    }
    EXPECT_EQ(0u, l.read(4, 3)); // no read-out: CMDVAL stays 0
    l.write(4, 8, 0x2);
    l.command(0x09);
    EXPECT_EQ(16u, l.inFifo());
}

TEST(SimQuadBoard, StatusWords)
{
    QuadLink l(0x5);
    EXPECT_EQ(0xAu, l.read(4, 4)); // PGOOD: chips 1 and 3 absent
    l.write(4, 2, 0x00030003);
    // chip links as the chips drive them (link 0 after power-up), absent chips all set
    EXPECT_EQ(0xFFFEFFFEu, l.read(4, 2));
    l.board->setLinksNeverSync(0x1);
    EXPECT_EQ(0xFFFEFFFFu, l.read(4, 2));
    l.board->setLinksNeverSync(0);

    // A read-out marks each chip's CMDVAL byte; STATOLD clears it.
    l.write(4, 8, 0x5);
    l.board->overflowReadouts(1);
    l.write(2, 0, 0xFFFFFFFE);
    l.send(readoutFrame());
    EXPECT_EQ(0x00A000A0u, l.read(4, 3));
    EXPECT_NE(0u, l.read(4, 1) & 0xFF00); // the read-out overflowed
    EXPECT_EQ(1u, l.read(4, 0) & 1u);
    EXPECT_EQ(0u, l.read(4, 3));
    l.write(4, 4, 1);
    EXPECT_EQ(0u, l.read(4, 1));
}

TEST(SimQuadBoard, ReadoutAndHitPacketsCarryTheirChip)
{
    QuadLink l(0xA);
    l.write(4, 2, 0x01000100);
    l.write(4, 8, 0xA);
    l.board->setPixelCounts(3, 0, 0, SimTpx3Counts{1, 2, 3});
    l.write(2, 0, 0xFFFFFFFE);
    l.send(readoutFrame());
    const size_t n = l.inFifo();
    ASSERT_EQ(2u * 65536 * 8, n);
    Bytes r = l.take(n);
    size_t chip1 = 0, chip3 = 0;
    for (size_t i = 0; i < n; i += 8) {
        unsigned c = r[i + 6] >> 6;
        chip1 += c == 1;
        chip3 += c == 3;
    }
    EXPECT_EQ(65536u, chip1);
    EXPECT_EQ(65536u, chip3);

    // Data-driven: both chips' hits merged, the chip in bits 7-6 of byte 6.
    SimTpx3Hit h;
    h.x = 5;
    h.y = 6;
    h.toa = 0x0FC00000; // bits 22-27 set
    l.board->loadHits(1, {h});
    l.board->loadHits(3, {h, h});
    l.write(2, 0, 0);
    l.send(matrixFrame(0xB0, {}));
    l.take(l.inFifo()); // acknowledges
    l.write(5, 1, 0);
    l.write(5, 2, 0);
    l.write(5, 3, 0); // shutter open until STOP
    Bytes s = l.take(1024);
    std::vector<unsigned> bytes6;
    for (size_t i = 0; i + 8 <= s.size(); i += 8)
        if ((s[i] >> 4) == 0xB)
            bytes6.push_back(s[i + 6]);
    EXPECT_EQ((std::vector<unsigned>{0x7F, 0xFF, 0xFF}), bytes6);
    EXPECT_EQ(3u, l.board->hitsSent());
}

TEST(SimQuadBoard, I2cRegistersAndBiasBridge)
{
    QuadLink l(0x3);
    l.board->setChipTemperature(1, 45.5);
    l.board->setOverTemperature(0, true);
    EXPECT_EQ((1u << 30) | 45500u, l.read(6, 11));
    EXPECT_EQ(3u << 30, l.read(6, 10) & (3u << 30));
    EXPECT_EQ(0u, l.read(6, 12)); // no chip in position 2
    l.write(6, 2, 1);
    EXPECT_NE(0u, l.read(6, 1));
    l.write(6, 2, 3);
    EXPECT_EQ(0u, l.read(6, 1));
    l.board->setI2cFailure(true);
    uint32_t v = 0;
    EXPECT_NE(0, okFrontPanel_ReadRegister(l.h, 6u << 24 | 11, &v));

    // SetVolts 100.0 V, then the reply of mode 0 (sensed voltage in tenths).
    l.write(3, 0x2BB, 0xE8030000);
    EXPECT_EQ(1000, l.board->biasModule().voltageTenths());
    l.write(3, 0xBB, 0);
    EXPECT_EQ(0u, l.read(3, 0xBB));
    EXPECT_EQ(0xE8030000u, l.read(3, 0x1BB) & 0xFFFF0000u);
    EXPECT_EQ(0u, l.read(3, 0x2BB) >> 8); // mode 0
}
