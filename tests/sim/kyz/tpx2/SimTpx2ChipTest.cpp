// The simulated Timepix2 chip against the chip's own description: counter
// codes, bit-plane layout, packets taken in pieces and the counter streams.
#include "kyz/tpx2/SimTpx2KyzChip.h"

#include <gtest/gtest.h>

namespace {

TEST(SimTpx2Chip, CounterCodesFollowTheShiftRegisters)
{
    const uint16_t tenBit[] = {0, 1, 2, 4, 8, 16, 32, 64, 129, 258, 516, 9};
    for (uint16_t k = 0; k < sizeof(tenBit) / sizeof(tenBit[0]); k++)
        EXPECT_EQ(tenBit[k], SimTpx2Chip::codeOf(k, 10)) << k;
    const uint16_t fourBit[] = {0, 1, 2, 4, 9, 3, 6, 13, 10, 5, 11, 7, 15, 14, 12, 8};
    for (uint16_t k = 0; k < 16; k++) {
        EXPECT_EQ(fourBit[k], SimTpx2Chip::codeOf(k, 4)) << k;
        EXPECT_EQ(k, SimTpx2Chip::countOf(fourBit[k], 4)) << k;
    }
    EXPECT_EQ(1023, SimTpx2Chip::countOf(512, 10));
    EXPECT_EQ(7, SimTpx2Chip::countOf(64, 10));
}

TEST(SimTpx2Chip, PlaneLayout)
{
    std::vector<uint16_t> v(65536, 0);
    v[255] = 512; // row 0, column 255, top bit: the first bit of the stream
    v[0] = 1;     // row 0, column 0, bit 0: the last bit of row 0
    v[256] = 8;   // row 1, column 0, top bit of four
    std::vector<uint8_t> p10 = SimTpx2Chip::planes(v, 10);
    EXPECT_EQ(0x80, p10[0]);
    EXPECT_EQ(0x01, p10[319]);
    EXPECT_EQ(v, SimTpx2Chip::unplanes(p10.data(), 10));
    std::vector<uint16_t> w(65536, 0);
    w[256] = 8;
    std::vector<uint8_t> p4 = SimTpx2Chip::planes(w, 4);
    EXPECT_EQ(0x01, p4[128 + 31]);
}

TEST(SimTpx2Chip, PacketsInPiecesAndAnswers)
{
    SimTpx2KyzChip chip;
    std::vector<uint8_t> answer;
    // set OMR in two pieces, then read it back
    const uint8_t a[] = {0x80, 0x80, 0x00, 0x12};
    const uint8_t b[] = {0x34, 0, 0, 0, 0, 0, 0, 0};
    chip.receive(a, sizeof(a), answer);
    EXPECT_TRUE(chip.commands.empty());
    chip.receive(b, sizeof(b), answer);
    EXPECT_EQ(12u, answer.size());
    EXPECT_EQ(0x12, chip.omr[0]);
    EXPECT_EQ(0x34, chip.omr[1]);
    answer.clear();
    std::vector<uint8_t> read(12, 0);
    read[0] = read[1] = 0xA0;
    chip.receive(read.data(), read.size(), answer);
    ASSERT_EQ(12u, answer.size());
    EXPECT_EQ(0x12, answer[8]);
    EXPECT_EQ(0x34, answer[9]);
    // an unknown head or a broken one is ignored
    answer.clear();
    const uint8_t junk[] = {0x80, 0x81, 0x00, 0x55, 0, 0, 0, 0, 0, 0, 0, 0};
    chip.receive(junk, sizeof(junk), answer);
    EXPECT_TRUE(answer.empty());
    // a packet cut short by enable-in is dropped
    chip.receive(a, sizeof(a), answer);
    chip.endPacket();
    chip.receive(b, sizeof(b), answer);
    EXPECT_EQ(2u, chip.commands.size());
}

TEST(SimTpx2Chip, CounterStreamsCarryHeadImageAndTail)
{
    SimTpx2KyzChip chip;
    chip.shutterCounts[0].assign(65536, 3);
    chip.shutterCounts[2].assign(65536, 17); // counts modulo 16
    chip.countShutter();
    std::vector<uint8_t> out;
    chip.appendCounter(0, out);
    ASSERT_EQ(81932u, out.size());
    std::vector<uint16_t> codes = SimTpx2Chip::unplanes(out.data() + 9, 10);
    EXPECT_EQ(SimTpx2Chip::codeOf(3, 10), codes[4242]);
    out.clear();
    chip.appendCounter(2, out);
    ASSERT_EQ(32780u, out.size());
    EXPECT_EQ(1, SimTpx2Chip::unplanes(out.data() + 9, 4)[9]);
    // configuration read: trim bit 4 comes back as bit 3
    chip.trim[5] = 0x1F;
    chip.conf[5] = 2;
    std::vector<uint8_t> cfg = chip.readData(0xD8);
    ASSERT_EQ(32780u, cfg.size());
    EXPECT_EQ(0xA, SimTpx2Chip::unplanes(cfg.data() + 9, 4)[5]);
    EXPECT_EQ(0xF, SimTpx2Chip::unplanes(chip.readData(0xD9).data() + 9, 4)[5]);
    EXPECT_TRUE(chip.readData(0x42).empty());
}

} // namespace
