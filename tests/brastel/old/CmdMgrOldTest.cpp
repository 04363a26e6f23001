// The older Brastel command manager: the names of its table in the trace
// (module switching, codes beyond the ovarin table, bytes beyond its own),
// and the switch that leaves the data dumps out of the debug log.
#include "brastel/old/SimOldChainBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "old/UMpx2Dev.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using HwBrastel::CmdMgrOld;
using HwBrastel::UMpx2Dev;

struct MgrRig {
    static constexpr const char* NAME = "Brastel Ovarin 1: 0007";
    SimFtdiBoardSet boards;
    SimOldChainBoard& board;
    TestTarvo host{"cmdmgrold"};
    std::unique_ptr<UMpx2Dev> chain;

    MgrRig() : board(boards.add<SimOldChainBoard>(NAME, NAME, 1, 2))
    {
        UMpx2Dev::setProbeTimes(0.001, 0.05);
        board.setShutterScale(0.001);
    }
    void init(const std::string& extra)
    {
        TestTarvo::writeFile(host.appDataPath("brastel.ini"),
                             "[0007]\nModuleCount=1\nFirstSwitchDelay=0\nSwitchDelay=0\nDebugLog=1\n" + extra);
        chain.reset(new UMpx2Dev(NAME, &host, host.logsDir(), host.appDataPath("brastel.ini")));
        ASSERT_EQ(0, chain->initDevice());
    }
    std::string log() const { return TestTarvo::readFile(host.logPath("brastel_0007.log")); }
};

TEST(CmdMgrOld, TraceNamesTheSwitchCommandsAndUnknownCodes)
{
    MgrRig rig;
    rig.init("");
    CmdMgrOld* mgr = rig.chain->cmdMgr();
    ASSERT_NE(nullptr, mgr);
    struct Case {
        u8 cmd;
        const char* name;
    } cases[] = {{67, "SwitchModule"}, {68, "GetSwitchModule"}, {104, "SwitchModule"}, {21, "Unknown"},
                 {81, "TP Count"}, {8, "TpxClock "}, {105, "Unknown"}, {255, "Unknown"}};
    for (const Case& c : cases)
        EXPECT_STREQ(c.name, mgr->cmdName(c.cmd)) << int(c.cmd);
    EXPECT_EQ(0, mgr->sendCmd(68, 0, 0, 0, 1.0));
    EXPECT_EQ(0, mgr->sendCmd(21, 0, 0, 0, 1.0));
    // a frame with a command byte beyond the table is read safely
    rig.board.setHighCommandFrames(true);
    EXPECT_EQ(-2, mgr->sendCmd(104, 0, 0, 0, 1.0)); // the other interfaces' form: refused here
    const std::string log = rig.log();
    EXPECT_NE(std::string::npos, log.find("CMD >>> [44| 00 00 00] GetSwitchModule"));
    EXPECT_NE(std::string::npos, log.find("CMD >>> [15| 00 00 00] Unknown"));
    EXPECT_NE(std::string::npos, log.find("CMD >>> [68| 00 00 00] SwitchModule"));
    EXPECT_NE(std::string::npos, log.find("CMD <<< [70| 01 02 03] Unknown"));
    EXPECT_NE(std::string::npos, log.find("] SwitchModule")); // the init's 0x43 switch
    EXPECT_NE(std::string::npos, log.find("CMD >>> [43| 00 00 00] SwitchModule"));
}

TEST(CmdMgrOld, LogBuffersOffDropsTheDumpsButKeepsFailures)
{
    for (bool on : {true, false}) {
        MgrRig rig;
        rig.init(on ? "" : "LogBuffers=0\n");
        std::vector<u16> m(2 * 65536);
        ASSERT_EQ(0, rig.chain->readMatrix(m.data(), m.size(), true));
        EXPECT_EQ(on, rig.log().find("Received data:") != std::string::npos) << on;
        EXPECT_EQ(on, rig.log().find("Sent data:") != std::string::npos) << on;
        // the board goes: the read of a data block fails and says so
        rig.boards.setPlugged(rig.board, false);
        u8 buf[16];
        int count = 0;
        EXPECT_EQ(-1, rig.chain->cmdMgr()->receiveData(buf, sizeof buf, &count, 0.05));
        EXPECT_NE(std::string::npos, rig.log().find("Command data not received, error=")) << on;
    }
}

} // namespace
