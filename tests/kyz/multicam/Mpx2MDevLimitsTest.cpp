// ctest-labels: threaded
// The multi-camera device against values it cannot take (acquisition times,
// setters out of range: each refused with a code and a text of its own, the
// boards unchanged), a host that starts the next series from the end event,
// and host calls racing the release of the boards after a close from the
// frame callback.
#include "Mpx2MDevRig.h"
#include "../CallbackProbe.h"
#include "../TwoClosers.h"

#include "codecs/Mpx2DacStream.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace mdevlimits {

// The device on two boards, normal frames (fast false) or a fast series.
void prepareLimits(MDevRig& rig, bool fast)
{
    rig.make();
    rig.param("FastAcq")->setByte(fast ? 1 : 2);
    rig.param("FastAcqFrameCount")->setU32(400);
    rig.param("FastAcqBatchCount")->setU32(3);
}

// Leaves a text in lastError() that no refusal below gives.
void staleText(Mpx2MDev& dev)
{
    dev.sendTestPulses(1, 1e-3, 1.0);
    ASSERT_STREQ("Test pulses are not supported.", dev.lastError());
}

TEST(Mpx2MDevLimits, BadTimesAreRefusedAndTheNextStartRuns)
{
    MDevRig rig(2);
    prepareLimits(rig, false);
    const double inf = std::numeric_limits<double>::infinity();
    const double bad[] = {-1.0, std::nan(""), inf, -inf, 864000.0, 86400.5, 4e-5};
    for (double t : bad) {
        staleText(*rig.dev);
        rig.events.clear();
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, t)) << t;
        const std::string text = rig.dev->lastError();
        EXPECT_NE("Test pulses are not supported.", text) << t;
        EXPECT_FALSE(text.empty()) << t;
        EXPECT_EQ(0u, rig.events.ids().size()) << t;
        EXPECT_FALSE(rig.dev->acquiring()) << t;
    }
    rig.events.clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(1u, rig.events.count(1));
}

TEST(Mpx2MDevLimits, SettersOutOfRangeAreRefusedAndChangeNothing)
{
    MDevRig rig(2);
    prepareLimits(rig, false);
    Mpx2MDev& dev = *rig.dev;
    std::vector<u16> dacs(2 * 14, 100);
    dacs[7] = dacs[14 + 7] = 10; // the 4-bit coarse threshold
    ASSERT_EQ(0, dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    rv::_DevMpxInfo info{};
    ASSERT_EQ(0, dev.devMpxInfo(&info));
    ASSERT_GT(info.biasMax, 10.0);
    ASSERT_EQ(0, dev.setBias(10.0)) << dev.lastError();
    std::vector<std::vector<u8>> records;
    std::vector<int> biasCodes;
    for (SimKv5Board* b : rig.boards) {
        records.push_back(b->dacRecord(0));
        biasCodes.push_back(b->biasDacCode());
    }
    const unsigned matrixWrites = rig.boards[0]->matrixWrites();

    auto dacsWith = [&dacs](size_t at, u16 value) {
        std::vector<u16> d = dacs;
        d[at] = value;
        return d;
    };
    const std::vector<u16> thl = dacsWith(6, 1024), coarse = dacsWith(14 + 7, 16);
    const std::vector<u8> cfg(65536);
    const double nan = std::nan("");
    const double above = info.biasMax + 1.0;
    struct Case {
        const char* name;
        int code;
        std::function<int()> call;
    };
    const std::vector<Case> cases = {
        {"one DAC value", -1, [&] { return dev.setDacs(dacs.data(), 1, -1); }},
        {"THL 1024", -1005, [&] { return dev.setMpx2Dacs(thl.data(), thl.size(), -1, 0, 0, 0, 0); }},
        {"chip 1 THLCoarse 16", -1005, [&] { return dev.setMpx2Dacs(coarse.data(), coarse.size(), -1, 0, 0, 0, 0); }},
        {"DACs null", -1004, [&] { return dev.setMpx2Dacs(nullptr, dacs.size(), -1, 0, 0, 0, 0); }},
        {"bias NaN", -1005, [&] { return dev.setBias(nan); }},
        {"bias infinite", -1005, [&] { return dev.setBias(HUGE_VAL); }},
        {"bias 1e300", -1005, [&] { return dev.setBias(1e300); }},
        {"sense chip 2", -1005, [&] { return dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 2, 0, 0, 0); }},
        {"sense DAC 16", -1005, [&] { return dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 16, 0, 0); }},
        {"external DAC 99", -1005, [&] { return dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 99, 0); }},
        {"Timepix clock past the divider", -1005,
         [&] {
             double mhz = 1e-12;
             return dev.setTimepixClock(&mhz);
         }},
        {"Timepix clock infinite", -1005,
         [&] {
             double mhz = HUGE_VAL;
             return dev.setTimepixClock(&mhz);
         }},
        {"bias sense", -1,
         [&] {
             double v = 0, a = 0;
             return dev.biasVoltageCurrentSense(&v, &a);
         }},
        {"pixel configuration of one chip", -1004, [&] { return dev.setPixelCfg(cfg.data(), cfg.size()); }},
        {"pixel configuration null", -1004, [&] { return dev.setPixelCfg(nullptr, 2 * 65536); }},
    };
    for (const Case& c : cases) {
        staleText(dev);
        EXPECT_EQ(c.code, c.call()) << c.name;
        const std::string text = dev.lastError();
        EXPECT_FALSE(text.empty()) << c.name;
        EXPECT_NE("Test pulses are not supported.", text) << c.name;
        for (size_t i = 0; i < rig.boards.size(); i++) {
            EXPECT_EQ(records[i], rig.boards[i]->dacRecord(0)) << c.name << " board " << i;
            EXPECT_EQ(biasCodes[i], rig.boards[i]->biasDacCode()) << c.name << " board " << i;
        }
        EXPECT_EQ(matrixWrites, rig.boards[0]->matrixWrites()) << c.name;
    }
    // each board takes a bias outside its calibrated range as the range's nearest end
    struct Clamp {
        double asked, end;
    } clamps[] = {{above, info.biasMax}, {info.biasMin - 1000.0, info.biasMin}};
    for (const Clamp& c : clamps) {
        ASSERT_EQ(0, dev.setBias(c.end));
        std::vector<int> endCodes;
        for (SimKv5Board* b : rig.boards)
            endCodes.push_back(b->biasDacCode());
        ASSERT_EQ(0, dev.setBias(10.0));
        ASSERT_NE(endCodes[0], rig.boards[0]->biasDacCode());
        EXPECT_EQ(0, dev.setBias(c.asked)) << dev.lastError();
        for (size_t i = 0; i < rig.boards.size(); i++)
            EXPECT_EQ(endCodes[i], rig.boards[i]->biasDacCode()) << c.asked << " board " << i;
    }
}

// A host that starts the next series from the end event's callback, 50
// times: every start is taken and each series ends once.
TEST(Mpx2MDevLimits, EveryStartFromTheEndEventIsTaken)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "frames");
        MDevRig rig(2);
        prepareLimits(rig, fast);
        const u32 frames = fast ? 2 : 1;
        const int rounds = 50;
        std::atomic<int> ends{0};
        std::atomic<int> taken{0};
        std::atomic<int> refused{0};
        std::string refusal; // the first refusal's text (the run's thread only)
        rig.events.setHook([&](u32 id, long) {
            if (id != 2 && id != 6)
                return;
            if (++ends >= rounds + 1)
                return;
            if (rig.dev->startAcquisition(frames, 0.001) == 0) {
                taken++;
            } else if (refused++ == 0) {
                refusal = rig.dev->lastError();
            }
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(frames, 0.001));
        // a refusal ends the chain: no end event follows it
        EXPECT_TRUE(waitUntil([&] { return ends.load() >= rounds + 1 || refused.load() > 0; }, 120000));
        rig.dev->waitForAcquisition();
        EXPECT_EQ(0, refused.load()) << refusal;
        EXPECT_EQ(rounds, taken.load());
        EXPECT_EQ(u64(rounds + 1) * frames, rig.events.count(1));
        EXPECT_EQ(0u, rig.events.count(4)) << rig.dev->lastError();
        rig.events.setHook(nullptr);
    }
}

// The frame callback closes the device while another host thread reads the
// ADC, the matrix and sets the bias: the boards go once the run has ended,
// never under a call that is still reading one, and the calls answer with a
// value or a refusal and its text.
TEST(Mpx2MDevLimits, CallsBesideACloseFromTheCallback)
{
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        MDevRig rig(2);
        prepareLimits(rig, false);
        Mpx2MDev* dev = rig.dev.get();
        std::atomic<bool> closed{false};
        rig.events.setHook([&](u32 id, long) {
            if (id == 1 && !closed.exchange(true))
                dev->closeDevice();
        });
        std::atomic<bool> stop{false};
        std::atomic<unsigned> calls{0};
        std::atomic<unsigned> wrong{0};
        std::thread caller([&] {
            std::vector<u16> matrix(2 * 65536);
            while (!stop) {
                double v = 0;
                for (int rc : {dev->analogValue(0, &v), dev->analogValue(1, &v), dev->setBias(10.0),
                               dev->readMatrix(matrix.data(), matrix.size(), false)}) {
                    calls++;
                    if (rc != 0 && std::string(dev->lastError()).empty())
                        wrong++;
                }
            }
        });
        ASSERT_EQ(0, dev->startAcquisition(3, 0.001));
        EXPECT_TRUE(waitUntil([&] { return rig.events.count(6) + rig.events.count(2) > 0; }, WAIT_MS));
        // the calls go on after the end, while the run lets go of the boards
        const unsigned at = calls.load();
        waitUntil([&] { return calls.load() > at + 40; }, WAIT_MS);
        stop = true;
        caller.join();
        EXPECT_EQ(0u, wrong.load());
        EXPECT_EQ(0, dev->closeDevice());
        for (SimKv5Board* b : rig.boards)
            EXPECT_EQ(0, b->openCount());
    }
}

TEST(Mpx2MDevTwoClosers, TwoThreadsCloseDuringARun)
{
    for (bool fast : {false, true})
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(testing::Message() << (fast ? "fast " : "frames ") << round);
            MDevRig rig(2);
            prepareLimits(rig, fast);
            twoclosers::closeFromTwoThreads(
                {[&] { return rig.dev->startAcquisition(fast ? 400 : 1, fast ? 0.001 : 1000.0); },
                 [&] { return rig.dev->acquiring(); }, [&] { return rig.dev->closeDevice(); },
                 [&] { return rig.events.count(2) + rig.events.count(6); },
                 [&] { return rig.boards[0]->openCount() + rig.boards[1]->openCount(); }});
        }
}

} // namespace mdevlimits
