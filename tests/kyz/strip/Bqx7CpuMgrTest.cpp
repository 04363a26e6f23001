// The strip's board microcontroller: self-described values published as
// parameters, refresh throttling, settable values, bias refresh pause and
// the request errors.
#include "Bqx7Rig.h"

#include "runtime/TimeUtils.h"
#include "strip/Bqx7CpuMgr.h"

#include <cmath>

using HwKyz::Bqx7CpuMgr;

namespace {
// The command rig plus a parameter manager and the microcontroller manager under test. params is
// declared before cpu because members are initialised in that order and cpu's constructor takes
// it.
struct CpuRig : Bqx7CmdRig {
    CpuRig() : params(host.createParamMgr()), cpu(cm.get(), params, log.get()) {}
    // This body runs before the members are destroyed, so the parameters are given up while cpu
    // still exists.
    ~CpuRig() { params->destroy(); }
    // Gives null for an unpublished name, so a test can assert on it before use.
    rv::IParam* param(const char* name) { return params->hasParam(name) ? params->get(name) : nullptr; }
    rv::IParamMgr* params;
    Bqx7CpuMgr cpu;
};
} // namespace

// The text is cut at semicolons and nothing else: the blank after the first one stays in the name,
// and the closing one yields an empty third piece. Dropping pieces would shift the index of the
// names after them.
TEST(Bqx7CpuMgr, NameListsKeepEmptyPiecesAndBlanks)
{
    EXPECT_EQ(Bqx7CpuMgr::splitNames("_BiasResAmp; BiasSetMin[V];"),
              (std::vector<std::string>{"_BiasResAmp", " BiasSetMin[V]", ""}));
}

TEST(Bqx7CpuMgr, InitPublishesEveryValueWithItsFlags)
{
    CpuRig rig;
    EXPECT_EQ(rig.cpu.init(), 0);
    ASSERT_NE(rig.param("CpuFirmware"), nullptr);
    rv::String fw;
    rig.param("CpuFirmware")->getIString(&fw);
    EXPECT_STREQ(fw.get(), "StripCPU v1.4 (2024-10-02)");
    // The firmware text carries flag 1, as the measured values below do; the settable ones have 0,
    // or 2 where the name starts with an underscore.
    EXPECT_EQ(rig.param("CpuFirmware")->flags(), 1u);

    struct {
        const char* name;
        u32 flags;
        float value;
    } expected[] = {{"Temperature[C]", 1, 31.5f},  {"Supply[V]", 1, 12.0f}, {"_BiasResAmp", 2, 50.0f},
                    {" BiasSetMin[V]", 0, -200.0f}, {"FanSpeed", 0, 40.0f}};
    for (auto& e : expected) {
        rv::IParam* p = rig.param(e.name);
        ASSERT_NE(p, nullptr) << e.name;
        EXPECT_EQ(p->flags(), e.flags) << e.name;
        EXPECT_FLOAT_EQ(p->getFloat(), e.value) << e.name;
    }
    // The limits are found although the published name of the lower one starts with a blank.
    EXPECT_EQ(rig.cpu.biasMin(), -200);
    EXPECT_EQ(rig.cpu.biasMax(), 300);
    EXPECT_EQ(rig.log->logLevel(), DBG);
    EXPECT_NE(rig.logText().find("DESC[3]:  BiasSetMin[V]"), std::string::npos);
}

TEST(Bqx7CpuMgr, HostReadsRefreshAtMostEveryTenthOfASecond)
{
    CpuRig rig;
    rig.cpu.init();
    rig.board.cpu().setValues(0, {20.0f, 30.0f, 0.5f});
    unsigned before = rig.board.cpu().commandCount(6);
    // Waits out the 0.1 s since init read the values. The first read then sends command 6, and the
    // second, coming right after it, is served from the stored value.
    sleepThread(0.11);
    EXPECT_FLOAT_EQ(rig.param("Temperature[C]")->getFloat(), 20.0f);
    EXPECT_FLOAT_EQ(rig.param("Temperature[C]")->getFloat(), 20.0f);
    EXPECT_EQ(rig.board.cpu().commandCount(6), before + 1);

    // while the device acquires the values last read are served
    rig.cpu.setOffline(true);
    // The throttle has expired again, so a missing request can only be due to the offline state.
    sleepThread(0.11);
    rig.param("Temperature[C]")->getFloat();
    EXPECT_EQ(rig.board.cpu().commandCount(6), before + 1);
}

TEST(Bqx7CpuMgr, HostChangeOfASettableValueIsSentTruncated)
{
    CpuRig rig;
    rig.cpu.init();
    unsigned sets = rig.board.cpu().commandCount(11);
    rig.param("FanSpeed")->setFloat(2.7f);
    EXPECT_EQ(rig.board.cpu().commandCount(11), sets + 1);
    // FanSpeed is the sixth value of group 2, hence index 5; 2.7 arrives as 2.
    EXPECT_FLOAT_EQ(rig.board.cpu().values(2)[5], 2.0f);
    // values the manager stores itself do not travel back
    rig.cpu.readSettableValues(true);
    EXPECT_EQ(rig.board.cpu().commandCount(11), sets + 1);
    EXPECT_EQ(rig.cpu.setSettableValue("NoSuchValue", 1), -1);
    EXPECT_NE(rig.logText().find("Parameter NoSuchValue does not exists"), std::string::npos);
}

// The pause is the number of periods the amplitude needs to decay, times the period in
// microseconds. The multiplier counts in 256ths: 50 halved 3.32 times reaches 5, and 3.32 periods
// of 1 ms make 0.003322 s. An amplitude of 1 is already under 5, so it needs no pause.
TEST(Bqx7CpuMgr, BiasRefreshPauseFromTheSettableValues)
{
    struct {
        float amp, mult, per;
        double pause;
    } cases[] = {
        {50, 128, 1000, 0.003322}, // n = 3.32 periods
        {0, 128, 1000, 0.5},       // no amplitude: the default
        {50, 256, 1000, 0.0},      // the multiplier never reduces: no periods
        {5e6f, 255, 1000, 0.02},   // at most 20 periods
        {1, 128, 1000, 0.0},       // already below: none
    };
    for (auto& c : cases) {
        CpuRig rig;
        // The values must be in place before init, which reads them from the board.
        rig.board.cpu().setValues(2, {c.amp, c.mult, c.per, -200, 300, 40});
        rig.cpu.init();
        double pause = rig.cpu.biasRefreshPause();
        // A zero amplitude or a factor of 256/256 would put a logarithm of 0 or a division by 0
        // into a plain decay formula.
        EXPECT_TRUE(std::isfinite(pause));
        EXPECT_NEAR(pause, c.pause, 1e-5) << c.amp << " " << c.mult;
    }
}

TEST(Bqx7CpuMgr, BiasRefreshAndTests)
{
    CpuRig rig;
    rig.cpu.init();
    float before = 0, after = 0;
    EXPECT_EQ(rig.cpu.biasRefresh(&before, &after), 0);
    EXPECT_FLOAT_EQ(before, 80.5f);
    EXPECT_FLOAT_EQ(after, 79.75f);
    std::vector<float> v;
    EXPECT_EQ(rig.cpu.powerLoadTest(v), 0);
    EXPECT_EQ(v, (std::vector<float>{12.1f, 0.45f}));
    // Truncation goes toward zero: -120.9 V is set as -120, not -121.
    EXPECT_EQ(rig.cpu.setBias(-120.9), 0);
    EXPECT_EQ(rig.board.cpu().biasVolts(), -120);
    EXPECT_EQ(rig.cpu.readLvdsErrFlag(), 0);
    rig.board.setBadClockIn(2, true); // clock-in patterns are 0 now: the line fails
    EXPECT_EQ(rig.cpu.readLvdsErrFlag(), 1);
}

// A refused command and a broken reply frame are logged with different texts. Callers see -1 from
// the status request and an empty string from the version request.
TEST(Bqx7CpuMgr, FailedRequests)
{
    CpuRig rig;
    rig.board.cpu().failStatus(3);
    EXPECT_EQ(rig.cpu.readStatus(), -1);
    EXPECT_NE(rig.logText().find("CPU command failed (3)"), std::string::npos);
    rig.board.cpu().failStart();
    EXPECT_EQ(rig.cpu.readFirmwareVersion(), "");
    EXPECT_NE(rig.logText().find("Could not send/receive cpu packet"), std::string::npos);

    // a board without the bias limits, then one whose manager was detached
    rig.board.cpu().setNames(2, "FanSpeed");
    rig.cpu.init();
    // Without the limit's name on the board, the minimum stays 0.
    EXPECT_EQ(rig.cpu.biasMin(), 0);
    rig.cpu.detach();
    // After detach, neither a direct request nor a parameter read may reach the board, so the
    // count of pipe writes must stand still.
    unsigned long pipes = rig.board.callCount(SimFpBoard::Call::PipeIn);
    EXPECT_EQ(rig.cpu.readStatus(), -1);
    // Lets the refresh interval pass, so that the throttle cannot be what keeps the read from
    // sending.
    sleepThread(0.11);
    rig.param("Temperature[C]")->getFloat();
    EXPECT_EQ(rig.board.callCount(SimFpBoard::Call::PipeIn), pipes);
}
