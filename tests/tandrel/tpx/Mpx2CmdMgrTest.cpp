// The Timepix camera's command layer on a raw simulated FTDI device: the
// bytes of a command, the checks of an answer, and the background messages.
#include "tpx/Mpx2CmdMgr.h"

#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using HwTandrel::Mpx2CmdMgr;
using HwTandrel::MPX2CMDTABLE;

namespace {

// Runs the command manager against scripted bytes: send is judged by what the board received,
// receive and waitForBgMessage by bytes queued with toHost beforehand. Each test or table row
// builds its own rig, so no unread bytes carry over.
struct CmdRig {
    CmdRig() : board(boards.add<SimFtdiBoard>("Tandrel KH2A: 0001")), dev("Tandrel KH2A: 0001", false)
    {
        EXPECT_EQ(0, dev.openDevice(false, 0));
        board.clearReceived();
    }
    ~CmdRig() { dev.closeDevice(); }

    SimFtdiBoardSet boards;
    SimFtdiBoard& board;
    FtdiDev dev;
    Mpx2CmdMgr mgr{&dev, nullptr, MPX2CMDTABLE, 20};
};

} // namespace

// A command is 0x55, its number and then the bare payload, with no length or terminator: command
// 14 with three bytes goes out as 55 0E 01 02 03.
TEST(Mpx2CmdMgr, CommandBytes)
{
    CmdRig rig;
    EXPECT_EQ(0, rig.mgr.send(1, nullptr, 0));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x01}), rig.board.received());
    rig.board.clearReceived();
    const char payload[3] = {0x01, 0x02, 0x03};
    EXPECT_EQ(0, rig.mgr.send(14, payload, 3));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x0E, 0x01, 0x02, 0x03}), rig.board.received());
}

TEST(Mpx2CmdMgr, AnswerChecks)
{
    // A good answer is the command's echo, len data bytes, a zero status and 0x0A: with len 2, 09
    // AB CD 00 0A splits into echo 09, data AB CD, status 00 and the end. A wrong last byte gives
    // -4 even when the status is 0, a missing one -3.
    struct Case {
        std::vector<uint8_t> answer;
        unsigned len;
        int rc;
        const char* error;
    } cases[] = {
        {{0x09, 0x00, 0x0A}, 0, 0, ""},
        {{0x09, 0x01, 0x0A}, 0, -4, "Command failed (error code: 1)"},
        {{0x09, 0x00, 0x0B}, 0, -4, "Command failed (error code: 0)"},
        {{0x08, 0x00, 0x0A}, 0, -5, "Instead of response 09 (ReadMatrix) received 08 (WriteMatrix)"},
        {{0x17, 0x00, 0x0A}, 0, -5, "Instead of response 09 (ReadMatrix) received 17 (Unknown)"},
        {{0x09, 0x00}, 0, -3, "Missing termination of command !"},
        {{0x09, 0xAB, 0xCD, 0x00, 0x0A}, 2, 0, ""},
        {{0x09, 0xAB}, 2, -2, "Received data too short (1 < 2)."},
    };
    for (const Case& c : cases) {
        CmdRig rig;
        rig.board.toHost(c.answer);
        char out[4] = {0};
        EXPECT_EQ(c.rc, rig.mgr.receive(9, out, c.len, 0.05)) << c.error;
        if (c.rc != 0) {
            EXPECT_EQ(c.error, rig.mgr.getLastError());
        }
    }
}

TEST(Mpx2CmdMgr, MissingEcho)
{
    CmdRig rig;
    EXPECT_EQ(-1, rig.mgr.receive(1, nullptr, 0, 0.05));
    EXPECT_EQ("Could not receive command, error: 0 (Timeout)", rig.mgr.getLastError());
}

TEST(Mpx2CmdMgr, BackgroundMessageSplitAcrossReadsIsKept)
{
    CmdRig rig;
    rig.board.toHost({0x13, 0x00});
    EXPECT_EQ(-1, rig.mgr.waitForBgMessage(0.1, nullptr));
    EXPECT_EQ(2u, rig.mgr.pendingBgBytes());
    // the rest arrives, followed by the answer of the next command
    rig.board.toHost({0x00, 0x0A, 0x01, 0x00, 0x0A});
    // The kept 13 00 is completed by 00 0A; the wait must stop there, as 01 00 0A answers the
    // receive below.
    EXPECT_EQ(0, rig.mgr.waitForBgMessage(0.1, nullptr));
    EXPECT_EQ(0u, rig.mgr.pendingBgBytes());
    EXPECT_EQ(0, rig.mgr.receive(1, nullptr, 0, 0.1));
}

TEST(Mpx2CmdMgr, AbortEndsTheWait)
{
    CmdRig rig;
    std::atomic<bool> abort{true};
    // The flag is set before the call, so the wait ends early with 0, the same code as for a
    // complete message.
    EXPECT_EQ(0, rig.mgr.waitForBgMessage(10.0, &abort));
}
