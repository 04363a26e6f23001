// The usb command manager against scripted answers of a bare simulated FTDI
// device: framing of the answer types, the failures and their codes, and
// that every failed exchange leaves nothing behind for the next one.
#include "mpx2/CmdMgr.h"
#include "ftdi/SimFtdiBoardSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using HwUsb::CmdMgr;

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class UsbCmdMgr : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, dev.openDevice(true, 0));
        board.clearReceived();
    }
    void TearDown() override { dev.closeDevice(); }

    // The next exchange is framed from a clean start.
    void expectClean()
    {
        board.toHost(bytes("d0OK\r"));
        EXPECT_EQ(0, mgr.receive('d', nullptr, nullptr, 1.0)) << mgr.getLastError();
        EXPECT_EQ(0u, board.pendingToHost());
    }

    SimFtdiBoardSet boards;
    SimFtdiBoard& board = boards.add<SimFtdiBoard>("Medipix2 USB: 7");
    FtdiDev dev{"Medipix2 USB: 7"};
    CmdMgr mgr{&dev, nullptr};
};

TEST_F(UsbCmdMgr, NamesEveryCommandCode)
{
    EXPECT_STREQ("UNKNOWN", mgr.cmdName(0));
    EXPECT_STREQ("UNKNOWN", mgr.cmdName(31));
    EXPECT_STREQ("Synchronization", mgr.cmdName(' '));
    EXPECT_STREQ("Read chip info", mgr.cmdName('#'));
    EXPECT_STREQ("Read Matrix Finish", mgr.cmdName('r'));
    EXPECT_STREQ("!", mgr.cmdName('!'));
    EXPECT_STREQ("z", mgr.cmdName('z'));
    EXPECT_STREQ("UNKNOWN", mgr.cmdName(123));
    EXPECT_STREQ("UNKNOWN", mgr.cmdName(-3));
}

TEST_F(UsbCmdMgr, SendsTheCommandCharacterThenItsPayload)
{
    const char payload[3] = {0x06, 0x00, 0x00};
    ASSERT_EQ(0, mgr.send('#', payload, 3));
    ASSERT_EQ(0, mgr.send('_', nullptr, 0));
    EXPECT_EQ((std::vector<uint8_t>{'#', 6, 0, 0, '_'}), board.received());
}

TEST_F(UsbCmdMgr, FramesTheAnswerTypes)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        unsigned capacity;
        unsigned expectLen;
    } cases[] = {
        {"no data", bytes("d0OK\r"), 0, 0},
        {"1-byte size", {'d', '1', 2, 0xAB, 0xCD, 'O', 'K', 0x0D}, 8, 2},
        {"3-byte little-endian size", {'d', '2', 1, 0, 0, 0x5A, 'O', 'K', 0x0D}, 8, 1},
        {"background, one byte", {'d', '3', 0x77, 0x5A, 'O', 'K', 0x0D}, 8, 1},
        {"3-byte big-endian size", {'d', '4', 0, 0, 2, 1, 2, 'O', 'K', 0x0D}, 8, 2},
        {"final byte not compared", {'d', '0', 'O', 'K', 0x0A}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.toHost(c.answer);
        std::vector<char> out(c.capacity + 1, 0);
        unsigned len = c.capacity;
        EXPECT_EQ(0, mgr.receive('d', c.capacity ? out.data() : nullptr, c.capacity ? &len : nullptr, 1.0))
            << mgr.getLastError();
        if (c.capacity) {
            EXPECT_EQ(c.expectLen, len);
        }
        EXPECT_EQ(0u, board.pendingToHost());
    }
}

TEST_F(UsbCmdMgr, BigEndianSizeAnnouncesWhatLittleEndianDoesNot)
{
    // 01 00 00: one byte as type '2', 65536 as type '4'
    std::vector<uint8_t> answer = {'m', '4', 1, 0, 0};
    answer.resize(answer.size() + 65536, 0x11);
    for (char c : std::string("OK\r"))
        answer.push_back(static_cast<uint8_t>(c));
    board.toHost(answer);
    std::vector<char> out(65536);
    unsigned len = static_cast<unsigned>(out.size());
    ASSERT_EQ(0, mgr.receive('m', out.data(), &len, 1.0)) << mgr.getLastError();
    EXPECT_EQ(65536u, len);
    EXPECT_EQ(0x11, out.back());
}

TEST_F(UsbCmdMgr, FailuresGiveTheirCodesAndLeaveNothingBehind)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        unsigned capacity;
        int code;
        std::string message;
    } cases[] = {
        {"failure line", bytes("d0Error: no chip\r"), 0, CmdMgr::ERR_FAILED, "Command failed (ror: no chip)"},
        {"wrong echo", bytes("x0OK\r"), 0, CmdMgr::ERR_BAD_END, "Instead of response d (Clear Matrix) received x (Mpx Power ON)"},
        {"missing final byte", bytes("d0OK"), 0, CmdMgr::ERR_BAD_END, "Missing terminator 0xD"},
        {"missing trailer", bytes("d0"), 0, CmdMgr::ERR_NO_OK, "Missing terminator OK"},
        {"no header", {}, 0, CmdMgr::ERR_NO_ANSWER, "Could not receive command, error: 0 (Timeout)"},
        {"size missing", {'d', '2', 1}, 8, CmdMgr::ERR_NO_ANSWER, "Data command size not received: 1 (Timeout)"},
        {"short data", {'d', '1', 4, 1, 2}, 8, CmdMgr::ERR_SHORT, "Received data too short (2 < 4)."},
        // 16 MiB announced to an 8-byte buffer: refused, the rest drained
        {"oversize", {'d', '4', 0xFF, 0xFF, 0xFF, 1, 2, 3, 'O', 'K', 0x0D, 'x', 'y', 0x0D}, 8, CmdMgr::ERR_TOO_LARGE,
         "Answer of command d (Clear Matrix) too large (16777215 > 8)"},
        {"data without a buffer", {'d', '1', 2, 1, 2, 'O', 'K', 0x0D}, 0, CmdMgr::ERR_TOO_LARGE,
         "Answer of command d (Clear Matrix) too large (2 > 0)"},
        // the rest of an answer of unknown type is drained
        {"unknown type", {'d', '7', 2, 1, 2, 'O', 'K', 0x0D}, 8, CmdMgr::UNKNOWN_TYPE, "Unknown command type (55)"},
    };
    // the answers are all there: a drain or a missing trailer need not be waited for long
    mgr.setDrainTimeout(0.02);
    mgr.setTrailerTimeout(0.1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.toHost(c.answer);
        std::vector<char> out(c.capacity + 1, 0);
        unsigned len = c.capacity;
        EXPECT_EQ(c.code, mgr.receive('d', c.capacity ? out.data() : nullptr, c.capacity ? &len : nullptr, 0.1));
        EXPECT_EQ(0u, std::string(mgr.getLastError()).rfind(c.message, 0)) << mgr.getLastError();
        expectClean();
    }
}

TEST_F(UsbCmdMgr, WaitForABackgroundMessageSendsTheStopAndTakesItsAnswer)
{
    // a stop asked before the wait: 'c' goes out, and its answer is taken
    // whether it comes before the background message or after it
    std::atomic<bool> stop{true};
    const std::vector<std::vector<uint8_t>> orders[2] = {
        {bytes("c0OK\r"), {'<', '3', 0, 'O', 'O', 'K', 0x0D}},
        {{'<', '3', 0, 'O', 'O', 'K', 0x0D}, bytes("c0OK\r")}};
    for (const auto& answers : orders) {
        board.clearReceived();
        for (const auto& a : answers)
            board.toHost(a);
        char byte = 0;
        unsigned len = 1;
        ASSERT_EQ(0, mgr.waitBackground('<', &byte, &len, 1.0, 'c', &stop)) << mgr.getLastError();
        EXPECT_EQ('O', byte);
        EXPECT_EQ(bytes("c"), board.received());
        EXPECT_EQ(0u, board.pendingToHost());
    }

    // the stop's answer that comes only later is taken by the next exchange
    board.toHost({'<', '3', 0, 'O', 'O', 'K', 0x0D});
    char byte = 0;
    unsigned len = 1;
    mgr.setDrainTimeout(0.02);
    ASSERT_EQ(0, mgr.waitBackground('<', &byte, &len, 0.05, 'c', &stop));
    board.toHost(bytes("c0OK\r"));
    expectClean();

    // a background message another exchange meets first is kept for the wait
    board.toHost({'<', '3', 0, 'T', 'O', 'K', 0x0D});
    board.toHost(bytes("d0OK\r"));
    ASSERT_EQ(0, mgr.receive('d', nullptr, nullptr, 1.0));
    byte = 0;
    ASSERT_EQ(0, mgr.waitBackground('<', &byte, &len, 0.05, 0, nullptr));
    EXPECT_EQ('T', byte);

    // nothing comes: -1 after the time-out
    EXPECT_EQ(-1, mgr.waitBackground('<', &byte, &len, 0.05, 0, nullptr));
    expectClean();
}

TEST_F(UsbCmdMgr, TextLinesBecomeTheLastError)
{
    board.toHost(bytes("Medipix2 ready\rline two\r"));
    EXPECT_EQ(0, mgr.receiveText(1.0));
    EXPECT_STREQ("Text: Medipix2 ready", mgr.getLastError());
    EXPECT_EQ(0, mgr.getAllRemainingData(true));
    EXPECT_STREQ("Data: line two", mgr.getLastError());
    EXPECT_EQ(-7, mgr.logError(-7, ERR, "code %d", 5));
    EXPECT_STREQ("code 5", mgr.getLastError());
}

// Two managers' last errors, read in one statement, keep their own texts.
TEST_F(UsbCmdMgr, TwoManagersKeepTheirTextsApart)
{
    CmdMgr other{&dev, nullptr};
    mgr.logError(-1, ERR, "first");
    other.logError(-2, ERR, "second");
    char both[64];
    std::snprintf(both, sizeof both, "%s / %s", mgr.getLastError(), other.getLastError());
    EXPECT_STREQ("first / second", both);
}

} // namespace
