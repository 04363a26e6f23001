// The simulated older-firmware frame board refuses what its firmware would:
// a frame whose check byte (byte 1 ^ byte 2 ^ byte 3 ^ byte 4) is wrong is
// answered with the refusal acknowledge FF FF FF of its code and does
// nothing; a matrix write whose block does not begin with the chips' lead
// byte 0xFF loads nothing and is closed by the refusal FF FF FF; a code that
// is no command of the firmware is refused with FF FF FF.
#include "FtdiLink.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/oldfw/SimFrameBoard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using FrameBytes = std::vector<uint8_t>;

constexpr size_t FRAME_MATRIX = 114721; // one chip: 0xFF and a 114720-byte block

FrameBytes join(std::initializer_list<FrameBytes> parts)
{
    FrameBytes out;
    for (const FrameBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A matrix block whose first byte is `lead` and whose pixel (0, 0) is 1
// (byte 447 of the chip's block is 0x01).
FrameBytes matrixBlock(uint8_t lead)
{
    FrameBytes b(FRAME_MATRIX, 0);
    b[0] = lead;
    b[1 + 447] = 0x01;
    return b;
}

struct FrameRefusalCase {
    const char* what;
    FrameBytes sent;
    FrameBytes answer;
    unsigned badFrames;
    unsigned matrixWrites;
};

class SimFrameBoardRefusal : public ::testing::TestWithParam<FrameRefusalCase> {
protected:
    void SetUp() override
    {
        board = &boards.add<SimFrameBoard>("Brastel Ovarin KH8 sim", 1u, false);
        board->setCounter(0x123456);
        ASSERT_EQ(0, link.open("Brastel Ovarin KH8 sim", 0x40));
    }
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes) { return link.exchange(bytes); }

    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    FtdiLink link;
};

TEST_P(SimFrameBoardRefusal, RefusesWhatTheFirmwareRefuses)
{
    const FrameRefusalCase& c = GetParam();
    EXPECT_EQ(c.answer, exchange(c.sent));
    EXPECT_EQ(c.badFrames, board->badFrames());
    EXPECT_EQ(c.matrixWrites, board->chain().matrixWrites());
    if (c.matrixWrites)
        EXPECT_EQ(1u, board->chain().pixelWords(0)[0]);
    else
        EXPECT_EQ(0u, board->chain().pixelWords(0)[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SimFrameBoardRefusal,
    ::testing::Values(
        // "Chip Count" with its check byte: the count of the one chip
        FrameRefusalCase{"chip_count", {0x55, 0x13, 0, 0, 0, 0x13}, {0x55, 0x13, 0, 0, 1, 0x12}, 0, 0},
        FrameRefusalCase{"chip_count_bad_check",
                         {0x55, 0x13, 0, 0, 0, 0x12},
                         {0x55, 0x13, 0xFF, 0xFF, 0xFF, 0xEC},
                         1,
                         0},
        // "Erase Matrix" with check byte 0 in place of 0x27
        FrameRefusalCase{"erase_bad_check", {0x55, 0x27, 0, 0, 0, 0}, {0x55, 0x27, 0xFF, 0xFF, 0xFF, 0xD8}, 1, 0},
        // a bad frame holding a frame start is not searched for frames
        FrameRefusalCase{"start_byte_inside_a_bad_frame",
                         {0x55, 0x00, 0x55, 0x13, 0x00, 0x00},
                         {0x55, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                         1,
                         0},
        // 0x15 is no command of the firmware; 0x09 "Signal Delay" is
        FrameRefusalCase{"unknown_code", {0x55, 0x15, 1, 2, 3, 0x15}, {0x55, 0x15, 0xFF, 0xFF, 0xFF, 0xEA}, 0, 0},
        FrameRefusalCase{"signal_delay", {0x55, 0x09, 1, 2, 3, 0x09}, {0x55, 0x09, 1, 2, 3, 0x09}, 0, 0},
        FrameRefusalCase{"matrix_write",
                         join({{0x55, 0x21, 0, 0, 0, 0x21}, matrixBlock(0xFF)}),
                         join({{0x55, 0x21, 0, 0, 0, 0x21}, {0x55, 0x21, 0, 0, 0, 0x21}}),
                         0,
                         1},
        FrameRefusalCase{"matrix_write_lead_00",
                         join({{0x55, 0x21, 0, 0, 0, 0x21}, matrixBlock(0x00)}),
                         join({{0x55, 0x21, 0, 0, 0, 0x21}, {0x55, 0x21, 0xFF, 0xFF, 0xFF, 0xDE}}),
                         0,
                         0}),
    [](const ::testing::TestParamInfo<FrameRefusalCase>& info) { return std::string(info.param.what); });

} // namespace
