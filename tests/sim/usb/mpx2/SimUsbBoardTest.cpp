// The simulated usb Medipix2 interface refuses the data of a command that its
// chip cannot take: a 'C' (DAC stream) or 'E' (matrix) whose count does not
// fit the one chip present, or a matrix without its lead byte 0xFF. The
// refusal is the interface's failure answer: echo, type '0' and a text line
// in place of "OK"; nothing reaches the chip. A clock code above 2 and a
// character that is no command of the interface are refused the same way.
#include "FtdiLink.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "usb/mpx2/SimUsbBoard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr size_t USB_MATRIX = 114721; // lead byte 0xFF and one 114720-byte block
constexpr size_t USB_DACS = 33;       // lead byte and one 32-byte record

// A command character with its count (3 bytes, little-endian) and `len`
// data bytes: `lead`, then zeros, with byte `marker` set to 0x01.
std::vector<uint8_t> usbCommand(char cmd, size_t len, uint8_t lead, size_t marker)
{
    std::vector<uint8_t> c = {static_cast<uint8_t>(cmd), uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16)};
    std::vector<uint8_t> data(len, 0);
    if (len > 0)
        data[0] = lead;
    if (marker < len)
        data[marker] = 0x01;
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

std::string usbText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

struct UsbRefusalCase {
    const char* what;
    char cmd;
    size_t len;
    uint8_t lead;
    std::string answer; // the whole answer, "" for the normal one
};

class SimUsbBoardLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimUsbBoard>("Medipix2 USB: 3");
        ASSERT_EQ(0, link.open("Medipix2 USB: 3"));
    }
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes) { return link.exchange(bytes); }

    SimFtdiBoardSet boards;
    SimUsbBoard* board = nullptr;
    FtdiLink link;
};

class SimUsbBoardRefusal : public SimUsbBoardLink, public ::testing::WithParamInterface<UsbRefusalCase> {};

TEST_P(SimUsbBoardRefusal, RefusesDataTheChipCannotTake)
{
    const UsbRefusalCase& c = GetParam();
    // pixel (0, 0) = 1 in a matrix block; a 1 in the chip's DAC record
    std::vector<uint8_t> answer = exchange(usbCommand(c.cmd, c.len, c.lead, c.cmd == 'E' ? 1 + 447 : 5));
    SimMpx2Chain chain = board->chain();
    if (c.answer.empty()) {
        EXPECT_EQ(0u, board->refusals());
        if (c.cmd == 'E') {
            EXPECT_EQ("E0OK\r", usbText(answer));
            EXPECT_EQ(1u, chain.matrixWrites());
            EXPECT_EQ(1u, chain.pixelWords(0)[0]);
        } else {
            ASSERT_EQ(2u + 3 + USB_DACS + 3, answer.size());
            EXPECT_EQ("C2", usbText({answer.begin(), answer.begin() + 2}));
            EXPECT_EQ(1u, chain.dacRecord(0)[4]);
        }
        return;
    }
    EXPECT_EQ(c.answer, usbText(answer));
    EXPECT_EQ(1u, board->refusals());
    EXPECT_EQ(0u, chain.matrixWrites());
    EXPECT_EQ(0u, chain.pixelWords(0)[0]);
    EXPECT_EQ(std::vector<uint8_t>(32, 0), chain.dacRecord(0));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SimUsbBoardRefusal,
    ::testing::Values(
        UsbRefusalCase{"matrix", 'E', USB_MATRIX, 0xFF, ""},
        UsbRefusalCase{"matrix_1000_more_lead_00", 'E', USB_MATRIX + 1000, 0x00, "E0Error: wrong data length\r"},
        UsbRefusalCase{"matrix_1000_more", 'E', USB_MATRIX + 1000, 0xFF, "E0Error: wrong data length\r"},
        UsbRefusalCase{"matrix_lead_00", 'E', USB_MATRIX, 0x00, "E0Error: wrong lead byte\r"},
        UsbRefusalCase{"matrix_one_byte_short", 'E', USB_MATRIX - 1, 0xFF, "E0Error: wrong data length\r"},
        UsbRefusalCase{"matrix_of_two_chips", 'E', 2 * USB_MATRIX, 0xFF, "E0Error: wrong data length\r"},
        UsbRefusalCase{"dacs", 'C', USB_DACS, 0xFF, ""},
        UsbRefusalCase{"dacs_of_two_chips", 'C', 2 * USB_DACS, 0xFF, "C0Error: wrong data length\r"},
        UsbRefusalCase{"dacs_one_byte_short", 'C', USB_DACS - 1, 0xFF, "C0Error: wrong data length\r"},
        UsbRefusalCase{"no_dacs", 'C', 0, 0xFF, "C0Error: wrong data length\r"}),
    [](const ::testing::TestParamInfo<UsbRefusalCase>& info) { return std::string(info.param.what); });

struct UsbCommandCase {
    const char* what;
    std::vector<uint8_t> sent;
    std::string answer;
};

TEST_F(SimUsbBoardLink, RefusesUnknownCommandsAndClockCodes)
{
    const UsbCommandCase cases[] = {
        {"clock code 2", {'t', 2}, "t0OK\r"},
        {"clock code 3", {'t', 3}, "t0Error: wrong value\r"},
        {"bias", {'b', 0x80}, "b0OK\r"},
        {"no command 'z'", {'z'}, "z0Error: unknown command\r"},
        {"no command 'A'", {'A'}, "A0Error: unknown command\r"},
    };
    unsigned refused = 0;
    for (const UsbCommandCase& c : cases) {
        EXPECT_EQ(c.answer, usbText(exchange(c.sent))) << c.what;
        refused += c.answer.find("Error") != std::string::npos;
        EXPECT_EQ(refused, board->refusals()) << c.what;
    }
}

// '#' and 'M' carry the count of their answer: 06 00 00 (6 bytes: byte 1 the
// chip count, bytes 3-5 the ID fuses) and 1A 00 00 (13 ADC codes, 2 bytes
// each); a payload that names another count is refused.
TEST_F(SimUsbBoardLink, ChipInfoAndAdcsTakeOnlyTheCountOfTheirAnswer)
{
    for (unsigned k = 0; k < 13; k++)
        board->setAdcCode(k, static_cast<uint16_t>(0xA00 + k));
    std::vector<uint8_t> adcs;
    for (uint8_t k = 0; k < 13; k++)
        adcs.insert(adcs.end(), {0x0A, k});
    const std::string adcAnswer = "M1\x1A" + usbText(adcs) + "OK\r";
    const UsbCommandCase cases[] = {
        {"adcs", {'M', 0x1A, 0x00, 0x00}, adcAnswer},
        {"adcs, count 27", {'M', 0x1B, 0x00, 0x00}, "M0Error: wrong data length\r"},
        {"adcs, count 6", {'M', 0x06, 0x00, 0x00}, "M0Error: wrong data length\r"},
        {"adcs, count 0x1001A", {'M', 0x1A, 0x00, 0x01}, "M0Error: wrong data length\r"},
        {"adcs, count 0", {'M', 0x00, 0x00, 0x00}, "M0Error: wrong data length\r"},
        {"chip info, count 7", {'#', 0x07, 0x00, 0x00}, "#0Error: wrong data length\r"},
        {"chip info, count 0x106", {'#', 0x06, 0x01, 0x00}, "#0Error: wrong data length\r"},
        {"chip info, count 26", {'#', 0x1A, 0x00, 0x00}, "#0Error: wrong data length\r"},
    };
    unsigned refused = 0;
    for (const UsbCommandCase& c : cases) {
        EXPECT_EQ(c.answer, usbText(exchange(c.sent))) << c.what;
        refused += c.answer.find("Error") != std::string::npos;
        EXPECT_EQ(refused, board->refusals()) << c.what;
    }
    // the chip info: type '1', 6 bytes, the one chip counted
    std::vector<uint8_t> info = exchange({'#', 0x06, 0x00, 0x00});
    ASSERT_EQ(3u + 6 + 3, info.size());
    EXPECT_EQ("#1\x06", usbText({info.begin(), info.begin() + 3}));
    EXPECT_EQ(1, info[4]);
    EXPECT_EQ("OK\r", usbText({info.end() - 3, info.end()}));
    EXPECT_EQ(refused, board->refusals());
}

// The two-step read-out: 'm' h answers up to h bytes of the read-out, 'r'
// the whole rest; counts the interface cannot serve are refused.
TEST_F(SimUsbBoardLink, ReadsTheMatrixInTwoStepsAndRefusesOtherCounts)
{
    auto countCmd = [](char cmd, size_t n) {
        return std::vector<uint8_t>{static_cast<uint8_t>(cmd), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)};
    };
    struct Step {
        char cmd;
        size_t count;
        long answered; // data bytes of the answer, -1: refused
        const char* refusal;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"halves", {{'m', 57360, 57360, ""}, {'r', 57361, 57361, ""}}},
        {"the whole read-out first", {{'m', USB_MATRIX, USB_MATRIX, ""}, {'r', 1, 0, ""}}},
        {"more than the read-out holds", {{'m', 200000, USB_MATRIX, ""}, {'r', 57361, 0, ""}}},
        {"a finish of more than the rest", {{'m', 57360, 57360, ""}, {'r', 60000, 57361, ""}}},
        {"a finish short of the rest",
         {{'m', 57360, 57360, ""}, {'r', 57360, -1, "r0Error: wrong data length\r"}, {'r', 57361, 57361, ""}}},
        {"an empty first part", {{'m', 0, -1, "m0Error: wrong data length\r"}}},
        {"an empty finish", {{'m', 57360, 57360, ""}, {'r', 0, -1, "r0Error: wrong data length\r"}}},
        {"a finish without a read-out", {{'r', 57361, -1, "r0Error: no read-out begun\r"}}},
        {"a second finish",
         {{'m', 57360, 57360, ""}, {'r', 57361, 57361, ""}, {'r', 57361, -1, "r0Error: no read-out begun\r"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exchange({'d'}); // a clean start: no read-out begun
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.cmd);
            unsigned before = board->refusals();
            std::vector<uint8_t> a = exchange(countCmd(s.cmd, s.count));
            if (s.answered < 0) {
                EXPECT_EQ(s.refusal, usbText(a));
                EXPECT_EQ(before + 1, board->refusals());
                continue;
            }
            const size_t n = static_cast<size_t>(s.answered);
            ASSERT_EQ(2u + 3 + n + 3, a.size());
            EXPECT_EQ(std::string(1, s.cmd) + "2", usbText({a.begin(), a.begin() + 2}));
            EXPECT_EQ((std::vector<uint8_t>{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16)}),
                      std::vector<uint8_t>(a.begin() + 2, a.begin() + 5));
            EXPECT_EQ("OK\r", usbText({a.end() - 3, a.end()}));
        }
    }
}

} // namespace
