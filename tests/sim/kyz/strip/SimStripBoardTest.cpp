// The simulated strip driven through the FrontPanel stand-in the way the
// protocol describes the board: the chips' echo, their DAC register
// exchange, the interleaved readout and a microcontroller reply.
#include "codecs/Mpx2Stream.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/strip/SimStripBoard.h"
#include "okFrontPanel.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// Owns the board, its registration and one open handle. Members are built in declaration order, so
// the board exists before it is registered and is registered before the open by serial number. The
// destructor body gives up the handle while both still exist. A test sets the pins and registers,
// then moves data with send and receive.
struct StripLink {
    StripLink() : board(std::make_shared<SimStripBoard>()), reg(board)
    {
        h = okFrontPanel_Construct();
        okFrontPanel_OpenBySerial(h, board->serial().c_str());
        // The value set here is passed to the board by UpdateWireIns. The microcontroller tests
        // replace it with 0x103 before they send anything.
        okFrontPanel_SetWireInValue(h, 0, 0x104, 0xFFFFFFFF); // chips own the pipes
        okFrontPanel_UpdateWireIns(h);
    }
    ~StripLink() { okFrontPanel_Destruct(h); }
    // The top byte carries the peripheral number and the low bits the register: write(4, 2, v)
    // goes to address 0x04000002.
    void write(uint32_t perif, uint32_t r, uint32_t v) { okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    void send(const Bytes& data)
    {
        // The real length has to be announced first, because the pipe moves whole 1024-byte
        // blocks. A transfer of 32 bytes and one of 33 both arrive as 1024, and just this register
        // tells them apart.
        write(1, 0, uint32_t(data.size()));
        Bytes padded(data);
        padded.resize((data.size() + 1023) / 1024 * 1024);
        okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, long(padded.size()), padded.data());
    }
    Bytes receive(size_t n)
    {
        // The size is rounded up to whole blocks and cut back to n afterwards, so a call for 24
        // bytes asks the pipe for 1024.
        Bytes buf((n + 1023) / 1024 * 1024);
        okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, long(buf.size()), buf.data());
        buf.resize(n);
        return buf;
    }
    // pins: bit 0 PWR, 1 RST (low active), 2 ENIN (low active), 3 M0, 4 M1
    void pins(uint32_t v) { write(4, 0, v); }

    std::shared_ptr<SimStripBoard> board;
    SimBoardRegistration reg;
    okFrontPanel_HANDLE h = nullptr;
};

// ENIN_OFF sets a low-active pin, so leaving it out makes enable-in active. The tests set the pins
// with it and then without it to begin a new stream in the chosen mode.
const uint32_t POWERED = 0x03, ENIN_OFF = 0x04, SET_DACS = 0x08, WRITE_MATRIX = 0x10;

} // namespace

TEST(SimStripBoard, ChipsEchoOneByteLateOnTheirChannel)
{
    StripLink link;
    link.pins(POWERED | ENIN_OFF);
    link.write(4, 2, 0x05); // channels 0 and 2
    link.write(4, 5, 1);
    link.send({0x11, 0x22, 0x33});
    // Every byte sent gives a group of eight bytes back: a zero, then one byte for each of
    // channels 0 to 6. Channel c of group g is therefore at 8 * g + 1 + c, and 3 bytes sent make
    // 24.
    Bytes out = link.receive(24);
    for (size_t g = 0; g < 3; g++) {
        // The echo runs one byte behind: the groups carry 0x00, 0x11 and 0x22, and the last byte
        // sent, 0x33, does not appear.
        uint8_t expected = g == 0 ? 0x00 : uint8_t(0x11 * g);
        EXPECT_EQ(out[8 * g], 0);
        EXPECT_EQ(out[8 * g + 1], expected) << g;
        EXPECT_EQ(out[8 * g + 3], expected) << g;
        EXPECT_EQ(out[8 * g + 2], 0) << "channel 1 not selected";
    }
    link.write(4, 5, 0);
    link.send({0x44});
    EXPECT_EQ(link.board->outputFifoBytes(), 0u) << "no output without DOUT";
}

TEST(SimStripBoard, DacRegisterIsExchangedAndKeepsItsFuses)
{
    StripLink link;
    std::string id = link.board->chipId(3);
    link.write(4, 2, 0x08);
    link.write(4, 5, 1);
    link.pins(POWERED | ENIN_OFF | SET_DACS);
    link.pins(POWERED | SET_DACS); // enable-in active
    // One lead byte of 0xFF and the 32 bytes of the register.
    Bytes first(33, 0xA5);
    first[0] = 0xFF;
    link.send(first);
    Bytes out = link.receive(33 * 8);
    EXPECT_EQ(out[1 + 3], 0) << "lead byte";
    EXPECT_EQ(link.board->lastDacStream(3), first);
    // The copy is taken before the second stream replaces the register. The later comparison uses
    // it and not the 0xA5 pattern, because the chip's ID has survived the load.
    std::array<uint8_t, 32> reg = link.board->dacRegister(3);
    EXPECT_EQ(reg[0], 0xA5);
    EXPECT_EQ(link.board->chipId(3), id);
    // the next stream pushes that register out
    link.pins(POWERED | ENIN_OFF | SET_DACS);
    link.pins(POWERED | SET_DACS);
    Bytes second(33, 0x00);
    second[0] = 0xFF;
    link.send(second);
    out = link.receive(33 * 8);
    // Group 0 belongs to the lead byte, so register byte i is in group i + 1, at offset 4 for
    // channel 3: byte 0 at out[12], byte 31 at out[260].
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(out[8 * (i + 1) + 4], reg[i]) << i;
}

TEST(SimStripBoard, MatrixWrittenAndReadBackInterleaved)
{
    StripLink link;
    std::vector<uint16_t> states(65536);
    // The factor is odd, so the masked products run through all 16384 values of 14 bits; pixel 443
    // gives 16391, which is stored as 7.
    for (size_t i = 0; i < states.size(); i++)
        states[i] = uint16_t((i * 37) & 0x3FFF);
    // A lead byte, 256 rows of 448 bytes (256 pixels of 14 bits) and 32 closing zeros: 1 + 114688
    // + 32.
    Bytes stream(114721);
    serializeMpx2(states.data(), states.size(), stream.data(), stream.size(), true);
    link.write(4, 2, 0x40); // channel 6
    link.pins(POWERED | ENIN_OFF | WRITE_MATRIX);
    link.pins(POWERED | WRITE_MATRIX);
    link.send(stream);
    EXPECT_EQ(link.board->counterCodes(6), states);

    link.write(4, 4, 0); // READ
    Bytes frame = link.receive(SimStripBoard::FRAME_BYTES);
    // Channel 6 is the last byte of its group. The readout has to repeat the written stream byte
    // for byte, lead byte included.
    for (size_t g = 0; g < 114721; g += 997)
        EXPECT_EQ(frame[8 * g + 7], stream[g]) << g;
    EXPECT_EQ(frame[8 * 5 + 1], frame[8 * 5 + 2]) << "untouched chips hold the same counters";
}

TEST(SimStripBoard, MicrocontrollerReplyFrame)
{
    StripLink link;
    // Four different bytes make the order visible: the reply carries the low byte 0x04 first.
    link.board->cpu().setStatusWord(0x01020304);
    okFrontPanel_SetWireInValue(link.h, 0, 0x103, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(link.h);
    link.write(3, 0, 20 | 1u << 18 | 1u << 19 | 1u << 24);
    link.write(3, 2, 5);
    // The low part is the reply length less one, here 20 bytes, and the top byte the wait before
    // it is fetched. Further down the same request with 10 in place of 200 comes too early.
    link.write(3, 3, 200u << 24 | 19);
    link.send({2, 0, 0, 0, 0, 0});
    Bytes out = link.receive(28);
    const uint8_t* f = out.data() + 8;
    EXPECT_EQ(f[0], 0x55);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(f[2], 4);
    EXPECT_EQ(f[4], 0x04);
    EXPECT_EQ(f[7], 0x01);
    EXPECT_EQ(f[8], uint8_t(0x04 + 0x03 + 0x02 + 0x01));
    EXPECT_EQ(f[11], 0xAA);
    // a reply asked for too early is not there yet
    link.write(3, 3, 10u << 24 | 19);
    link.send({6, 0, 0, 0, 0, 0});
    out = link.receive(28);
    EXPECT_EQ(out[8], 0x00);
}

TEST(SimStripBoard, ChipsIgnoreTransfersOfAWrongLengthOrLayout)
{
    StripLink link;
    link.write(4, 2, 0x08); // channel 3
    link.write(4, 5, 1);    // echo to the FIFO
    // Byte 1 carries a set bit, so a stream that was wrongly taken would change the register or
    // the counters. A setAt of 0 means no further byte is set.
    auto stream = [](size_t n, uint8_t lead, size_t setAt) {
        Bytes s(n, 0);
        s[0] = lead;
        s[1] = 0x80;
        if (setAt)
            s[setAt] = 0x01;
        return s;
    };
    struct Case {
        const char* what;
        uint32_t mode;
        Bytes data;
    };
    const Case cases[] = {
        {"DACs of 34 bytes", SET_DACS, stream(34, 0xFF, 0)},
        {"DACs of 32 bytes", SET_DACS, stream(32, 0xFF, 0)},
        {"DACs of two chips", SET_DACS, stream(66, 0xFF, 0)},
        {"DACs led by 0x00", SET_DACS, stream(33, 0x00, 0)},
        {"matrix of 114720 bytes", WRITE_MATRIX, stream(114720, 0xFF, 0)},
        {"matrix of 114722 bytes", WRITE_MATRIX, stream(114722, 0xFF, 0)},
        {"matrix led by 0x12", WRITE_MATRIX, stream(114721, 0x12, 0)},
        {"matrix with a bit in its closing zeros", WRITE_MATRIX, stream(114721, 0xFF, 114720)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        link.pins(POWERED | ENIN_OFF | c.mode);
        link.pins(POWERED | c.mode); // enable-in active: a new stream
        // These copies are taken after the pins have changed and just before the transfer, so a
        // difference can come from the transfer alone.
        const unsigned refused = link.board->refusedChipTransfers();
        const auto reg = link.board->dacRegister(3);
        const auto counters = link.board->counterCodes(3);
        link.send(c.data);
        EXPECT_EQ(refused + 1, link.board->refusedChipTransfers());
        EXPECT_EQ(reg, link.board->dacRegister(3));
        EXPECT_EQ(counters, link.board->counterCodes(3));
        EXPECT_EQ(0u, link.board->outputFifoBytes()); // no echo
    }

    // The exact shapes are taken.
    const unsigned refused = link.board->refusedChipTransfers();
    link.pins(POWERED | ENIN_OFF | SET_DACS);
    link.pins(POWERED | SET_DACS);
    link.send(stream(33, 0xFF, 0));
    EXPECT_EQ(0x80, link.board->dacRegister(3)[0]);
    link.pins(POWERED | ENIN_OFF | WRITE_MATRIX);
    link.pins(POWERED | WRITE_MATRIX);
    link.send(stream(114721, 0xFF, 0));
    EXPECT_EQ(stream(114721, 0xFF, 0), link.board->lastMatrixStream(3));
    EXPECT_EQ(refused, link.board->refusedChipTransfers());
}

TEST(SimStripBoard, MicrocontrollerRefusesMisframedCommandsAndPages)
{
    StripLink link;
    SimStripCpu& cpu = link.board->cpu();
    okFrontPanel_SetWireInValue(link.h, 0, 0x103, 0xFFFFFFFF);
    okFrontPanel_UpdateWireIns(link.h);
    link.write(3, 0, 20 | 1u << 18 | 1u << 24); // pipe mode, microcontroller, no reply phase
    // Register 2 takes the byte count less one and has to be written before the data: 5 for a
    // six-byte command, 1031 for a full page frame.
    auto spi = [&](const Bytes& b) {
        link.write(3, 2, uint32_t(b.size() - 1));
        link.send(b);
    };
    // A page's data frame: 0x55 0x00, the length, the bytes, their sum, 0x00 0x00 0xAA.
    auto page = [](size_t n, size_t lengthField) {
        // Eight bytes surround the data. With 1024 bytes the sum is at 1028, the zeros at 1029 and
        // 1030 and the end byte at 1031.
        Bytes f(n + 8, 0);
        f[0] = 0x55;
        f[2] = uint8_t(lengthField);
        f[3] = uint8_t(lengthField >> 8);
        uint8_t sum = 0;
        for (size_t i = 0; i < n; i++) {
            f[4 + i] = uint8_t(i * 7 + 1);
            sum = uint8_t(sum + f[4 + i]);
        }
        f[4 + n] = sum;
        f[n + 7] = 0xAA;
        return f;
    };
    // The other three are copied from badSum while it is still a good frame, so its checksum may
    // be spoiled only after this line.
    Bytes badSum = page(1024, 1024), badEnd = badSum, badLead = badSum, badFill = badSum;
    badSum[4 + 1024] ^= 1;
    badEnd[1031] = 0x00;
    badLead[0] = 0x54;
    badFill[1029] = 0x01;
    const struct {
        const char* what;
        Bytes frame;
    } pages[] = {
        {"page of 1023 bytes", page(1023, 1023)},
        {"page of 1025 bytes", page(1025, 1025)},
        {"length field 1000 on 1024 bytes", page(1024, 1000)},
        {"wrong checksum", badSum},
        {"no end byte", badEnd},
        {"no start byte", badLead},
        {"set byte after the checksum", badFill},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(c.what);
        const unsigned refused = cpu.refusedFrames();
        // The command names page 4 and the next transfer brings its data. It is sent again for
        // each case, and the count rising by one shows that the command itself was accepted.
        spi({13, 4, 0, 0, 0, 0});
        spi(c.frame);
        EXPECT_EQ(refused + 1, cpu.refusedFrames());
        EXPECT_TRUE(cpu.flashPage(4).empty());
    }
    // The six-byte command sent at the end of the test, once a byte too long and once a byte too
    // short.
    const Bytes packets[] = {{14, 0, 5, 0, 0, 0, 0}, {14, 0, 5, 0, 0}};
    for (const Bytes& p : packets) {
        SCOPED_TRACE(p.size());
        const unsigned refused = cpu.refusedFrames();
        spi(p);
        EXPECT_EQ(refused + 1, cpu.refusedFrames());
        EXPECT_EQ(0u, cpu.biasSets());
    }

    // The exact shapes are taken.
    const unsigned refused = cpu.refusedFrames();
    spi({13, 4, 0, 0, 0, 0});
    Bytes good = page(1024, 1024);
    spi(good);
    EXPECT_EQ(Bytes(good.begin() + 4, good.begin() + 1028), cpu.flashPage(4));
    spi({14, 0, 5, 0, 0, 0});
    EXPECT_EQ(1u, cpu.biasSets());
    EXPECT_EQ(5, cpu.biasVolts());
    EXPECT_EQ(refused, cpu.refusedFrames());
}

// TDI rows due faster than the host reads them: the output FIFO never holds
// more than its size, and the rows that waited follow in order as it is
// read; a STOP drops the rows still waiting.
TEST(SimStripBoard, TdiRowsWaitWhileTheFifoIsFull)
{
    StripLink link;
    // The register counts 32-bit words, hence the factor of 4.
    auto level = [&] {
        uint32_t words = 0;
        okFrontPanel_ReadRegister(link.h, 2u << 24 | 1u, &words);
        return size_t(words) * 4;
    };
    const size_t row = SimStripBoard::TDI_ROW_BYTES;
    // Whole rows only: the division drops what is left over, so the full level is fit * row and
    // may lie below the FIFO size.
    const unsigned fit = unsigned(SimStripBoard::TDI_FIFO_BYTES / row);
    link.board->setTdiRowPeriod(1e-9); // every row due at once
    link.write(4, 3, SimStripBoard::TDI_RDCNT);
    link.write(5, 6, 4096); // ACQCNT
    link.write(5, 1, 0);    // START
    EXPECT_EQ(fit * row, level());
    // each image read (256 rows, whole blocks) lets as many waiting rows in
    unsigned rowNumber = 0;
    for (int image = 0; image < 3; image++) {
        Bytes rows = link.receive(256 * row);
        // rowNumber runs on across the images, and byte 2 of a row holds its low eight bits: row
        // 256 shows 0 again. A lost or repeated row would shift all the later ones.
        for (size_t r = 0; r < 256; r++, rowNumber++)
            ASSERT_EQ(rowNumber & 0xFF, rows[r * row + 2]) << image << " " << r;
        EXPECT_EQ(fit * row, level()) << image;
        EXPECT_EQ(fit + 256 * unsigned(image + 1), link.board->tdiRowsSent()) << image;
    }
    link.write(5, 2, 0); // STOP
    link.receive(256 * row);
    // After STOP nothing refills the space, so the level falls by the 256 rows read and the count
    // of rows sent stays where it was.
    EXPECT_EQ((fit - 256) * row, level());
    EXPECT_EQ(fit + 3 * 256, link.board->tdiRowsSent());
}
