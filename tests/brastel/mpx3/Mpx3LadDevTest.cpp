// ctest-labels: threaded
// The brastel Medipix3 ladder on simulated boards: composition with a
// failing member, chip numbering for DACs, frames gathered from the
// members, a host that does not read, a member that fails, synchronised
// members and back-to-back runs.
#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "mpx3/Mpx3LadDev.h"
#include "TestTarvo.h"
#include "../BadValueCheck.h"
#include "../LadderCloseCheck.h"
#include "../DebugLogCheck.h"
#include "../MemberWalkCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using HwBrastel::Mpx3Dev;
using HwBrastel::Mpx3LadDev;

// The number is appended to "01", so index 0 gives serial 0110 and index 2 gives 0112. The same
// string names the simulated board and is handed to the ladder, so both sides must get it from
// here.
std::string nameOf(int i) { return "Brastel Brastel KR6A 1 sn: 01" + std::to_string(10 + i) + " A"; }

// Holds simulated boards, host, log and one ladder for a test. The board set owns the boards, and
// the pointers in `boards` are only borrowed from it. Tests may still change the settings file or
// the boards between the constructor and init().
struct LadRig {
    // boards: channels of each member board (0: no board for that name)
    explicit LadRig(std::vector<unsigned> channels, int triggerGroup = 0)
    {
        // The setting is static, so it also reaches the members, which the ladder creates itself
        // and the rig never constructs.
        Mpx3Dev::setSettleScale(0.001);
        TestTarvo::writeFile(host.appDataPath("brastel.ini"), "[Settings]\n");
        log.reset(new FileLog(host.logPath("brastel.log"), true, false, false, true));
        for (size_t i = 0; i < channels.size(); i++) {
            names.push_back(nameOf(static_cast<int>(i)));
            // The name stays in the list without a board behind it, so the ladder is asked for a
            // member that cannot start. The null entry keeps `boards` and `names` on the same
            // index; a test must not dereference it.
            if (channels[i] == 0) {
                boards.push_back(nullptr);
                continue;
            }
            // One chip per channel, so a board's channel count is also its chip count: {2, 0, 3}
            // makes 2 + 3 = 5 chips.
            SimMpx3ChannelBoard& b = set.add<SimMpx3ChannelBoard>(names.back(), channels[i], 1u);
            b.setTimeScale(0.001);
            b.setTriggerGroup(triggerGroup);
            // Board i counts 10 + i, which lets a frame show which board each part came from.
            // LadFrameReader expects 10 + the member index, so the two agree only when no earlier
            // board is missing.
            std::vector<uint16_t> counts(65536, static_cast<uint16_t>(10 + i));
            b.setExposureCounts(0, counts);
            boards.push_back(&b);
        }
    }
    ~LadRig()
    {
        // This body runs before the fields are destroyed, so the boards, the host and the log
        // still exist while the ladder shuts down. The pointer is null when a test never got as
        // far as init().
        if (lad)
            lad->destroy();
    }
    // Call it once per rig: it overwrites `lad`. A repeated start-up goes through
    // lad->initDevice() instead.
    int init()
    {
        lad = new Mpx3LadDev(&host, host.logsDir(), log.get(), host.appDataPath("brastel.ini"), names);
        // Set before initDevice, so that an event raised during the start-up is recorded too.
        lad->setEventFunc(&EventRecorder::callback, &host.devEvents());
        return lad->initDevice();
    }
    // Gives the recorded events as id and argument, in order. Those with id 7 are dropped, so that
    // tests can compare the rest as an exact sequence.
    std::vector<std::pair<u32, long>> events()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : host.devEvents().events())
            if (e.id != 7)
                out.emplace_back(e.id, e.arg);
        return out;
    }

    // Declared first and so destroyed last, after everything that points to its boards.
    SimFtdiBoardSet set;
    std::vector<SimMpx3ChannelBoard*> boards;
    std::vector<std::string> names;
    // Must stay ahead of `log`, whose path comes from the host and whose file lies in the host's
    // log directory.
    TestTarvo host{"brastellad"};
    std::unique_ptr<FileLog> log;
    Mpx3LadDev* lad = nullptr;
};

// Reads each ladder frame in its event 1 and notes whether every member's
// chips hold that member's counts (10 + its index).
struct LadFrameReader {
    LadRig& rig;
    std::mutex lock;
    // One entry for each event 1, in order of arrival. The hook may fill it from another thread,
    // so take `lock` before reading it.
    std::vector<bool> right;

    explicit LadFrameReader(LadRig& r) : rig(r)
    {
        // The hook captures this object, so the destructor has to take it out again. Declared
        // after the rig in a test, the reader goes first, and the ladder is destroyed with no hook
        // left.
        rig.host.devEvents().setHook([this](u32 id, long) {
            if (id != 1)
                return;
            // Members follow each other in ladder order. For boards of 1 and 2 chips that is 65536
            // values of 10, then 131072 values of 11.
            std::vector<u32> expected;
            for (size_t j = 0; j < rig.lad->memberCount(); j++)
                expected.insert(expected.end(), rig.lad->member(j)->chipCount() * 65536, u32(10 + j));
            std::vector<u32> m(expected.size());
            // A refused read and a wrong count both give false. The mutex is taken only after this
            // call, so it is not held while the ladder is at work.
            bool ok = rig.lad->readMatrix(m.data(), m.size(), true) == 0 && m == expected;
            std::lock_guard<std::mutex> l(lock);
            right.push_back(ok);
        });
    }
    ~LadFrameReader() { rig.host.devEvents().setHook(nullptr); }
};

TEST(BrastelMpx3Lad, MembersThatStartNumberTheChipsWithoutGap)
{
    // The second name has no board. The start-up still succeeds with the other two, and the
    // serials below skip 0111.
    LadRig rig({2, 0, 3});
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(2u, rig.lad->memberCount());
    rv::_DevMpxInfo info{};
    rig.lad->devMpxInfo(&info);
    EXPECT_EQ(5u, info.chipCount);
    EXPECT_EQ(5u * 65536, info.pixelCount);
    EXPECT_EQ("0110 0112 ", std::string(rig.lad->parameters()->get("DeviceSerials")->getString()));
    // The members' inputs are numbered through from 0 to 31, so 32 is the first number refused.
    // adcValue returns its error code in place of the reading, hence the cast.
    EXPECT_EQ(32u, rig.lad->adcCount());
    EXPECT_EQ(rv::ERR_INVALID_ARG, static_cast<int>(rig.lad->adcValue(32)));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.lad->senseDac(5, 0)); // no chip 5
}

// A second start-up (a host reset) opens the members anew in place of the
// ones held, not beside them; during a run it is refused, and the run goes on.
TEST(BrastelMpx3Lad, SecondStartUpReplacesTheMembersAndIsRefusedDuringARun)
{
    LadRig rig({1, 2});
    ASSERT_EQ(0, rig.init());
    // Members added beside the old ones would make four members and six chips instead of two and
    // three.
    ASSERT_EQ(0, rig.lad->initDevice()) << rig.lad->lastError();
    EXPECT_EQ(2u, rig.lad->memberCount());
    rv::_DevMpxInfo info{};
    rig.lad->devMpxInfo(&info);
    EXPECT_EQ(3u, info.chipCount);
    LadFrameReader reader(rig);
    ASSERT_EQ(0, rig.lad->startAcquisition(2, 0.2));
    // Refused while the series runs. The exact event list and the two good frames below show that
    // the refusal left the run alone.
    EXPECT_EQ(-1019, rig.lad->initDevice());
    EXPECT_EQ(std::string("Cannot initialise the device: an acquisition is running"), rig.lad->lastError());
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), rig.events());
    std::lock_guard<std::mutex> l(reader.lock);
    EXPECT_EQ((std::vector<bool>{true, true}), reader.right);
}

TEST(BrastelMpx3Lad, MemberWalksBesideAStartUpFindTheMembersWhole)
{
    LadRig rig({1, 1});
    ASSERT_EQ(0, rig.init());
    // Large enough for both members' chips, so readMatrix is not refused for its size before it
    // reaches the members.
    std::vector<u32> frame(2 * 65536);
    const std::vector<u8> ctpr(32, 0);
    // The calls' results are ignored, as a refusal beside a start-up is acceptable. What must hold
    // is that both members are there at the end.
    checkMemberWalksBesideStartUps(
        rig.lad, {{"sendTestPulses", [&] { rig.lad->sendTestPulses(1, 0.001, ctpr.data()); }},
                  {"setConfig", [&] { rig.lad->setConfig(rv::_Mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}); }},
                  {"resetMedipix", [&] { rig.lad->resetMedipix(); }},
                  {"adcValue", [&] { rig.lad->adcValue(rig.lad->adcCount() - 1); }},
                  {"readMatrix", [&] { rig.lad->readMatrix(frame.data(), frame.size(), true); }}});
    EXPECT_EQ(2u, rig.lad->memberCount());
}

// A sensing that gives no value says why; during a run the ladder has only
// the reading taken before it.
TEST(BrastelMpx3Lad, BiasSenseWithoutAReadingSaysWhy)
{
    LadRig rig({1});
    ASSERT_EQ(0, rig.init());
    // Reads the frames as they come, because a run whose frame is left unread does not go on to
    // its end.
    LadFrameReader reader(rig);
    ASSERT_EQ(0, rig.lad->startAcquisition(1000, 0.2));
    // Starts at -1, so the zeros checked below prove that the failing call wrote both values.
    double volts = -1, amps = -1;
    EXPECT_EQ(-1, rig.lad->biasVoltageCurrentSense(&volts, &amps));
    EXPECT_EQ(0.0, volts);
    EXPECT_EQ(0.0, amps);
    EXPECT_EQ(std::string("No bias voltage and current sensed: no reading was taken before the acquisition"),
              rig.lad->lastError());
    EXPECT_EQ(0, rig.lad->stopAcquisition());
    // A run ended by stopAcquisition reports event 6; one that ends by itself reports event 2.
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
}

TEST(BrastelMpx3Lad, DebugLogParameterSwitchesTheDebugLines)
{
    for (bool setting : {false, true}) {
        LadRig rig({1, 1});
        // Replaces the file the rig's constructor wrote. It has to happen before init(), where the
        // ladder is given the path.
        if (setting)
            TestTarvo::writeFile(rig.host.appDataPath("brastel.ini"), "[Settings]\nDebugLog=1\n");
        ASSERT_EQ(0, rig.init());
        // the ladder's lines go to the library log
        expectDebugLogSwitch(
            rig.lad->parameters(), [&] { rig.lad->setBias(10.0); }, "Set Bias", rig.host.logPath("brastel.log"),
            setting);
    }
}

TEST(BrastelMpx3Lad, BiasRangeOfTheNames)
{
    // The order of the names matters: the same two types give 0 one way round and 200 the other.
    // In all three cases the result goes with the last name.
    EXPECT_DOUBLE_EQ(0.0, Mpx3LadDev::getMaxBias({"a b KR6B 1 x", "a b KR6C 1 x"}));
    EXPECT_DOUBLE_EQ(200.0, Mpx3LadDev::getMaxBias({"a b KR6C 1 x", "a b KR6B 1 x"}));
    EXPECT_DOUBLE_EQ(200.0, Mpx3LadDev::getMaxBias({"a b KR6B 1 x", "a b KR6A 1 x"}));
}

TEST(BrastelMpx3Lad, DacsOfOneChipGoToItsMember)
{
    LadRig rig({3, 3});
    ASSERT_EQ(0, rig.init());
    // Each value is its own index, so a DAC read back tells which chip's block it came from. The
    // array covers all six chips even when only one is addressed.
    std::vector<u16> dacs(6 * 27);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i);
    ASSERT_EQ(0, rig.lad->setDacs(dacs.data(), dacs.size(), 5));
    // Ladder chips 0 to 2 are the first member's and 3 to 5 the second's, so chip 5 is local chip
    // 2 there. Its block starts at 5 x 27 = 135, which is 81 + 54.
    for (unsigned d = 0; d < 27; d++)
        EXPECT_EQ(81 + 2 * 27 + d, rig.boards[1]->dacs(2, 0)[d]) << d; // member 2, local chip 2
    // Neither the same local chip on the other member nor a neighbour on the same member may
    // change.
    EXPECT_EQ(0u, rig.boards[0]->dacs(2, 0)[3]);
    EXPECT_EQ(0u, rig.boards[1]->dacs(1, 0)[3]);
    // short host arrays are refused before any member is touched
    EXPECT_EQ(rv::ERR_BUFFER, rig.lad->setDacs(dacs.data(), dacs.size() - 1, -1));
    // One byte short of the 131072 per chip that six chips need.
    std::vector<u8> cfg(6 * 131072 - 1);
    EXPECT_EQ(rv::ERR_BUFFER, rig.lad->setPixelCfg(cfg.data(), cfg.size()));
}

TEST(BrastelMpx3Lad, TimesAndBiasesNoBoardTakesAreRefused)
{
    LadRig rig({1, 2});
    ASSERT_EQ(0, rig.init());
    LadFrameReader reader(rig);
    expectBadBiasRefused(rig.lad);
    expectBadTimesRefused(rig.lad, rig.host.devEvents(), 0.2);
}

TEST(BrastelMpx3Lad, FramesGatherTheMembersCounts)
{
    LadRig rig({1, 2});
    ASSERT_EQ(0, rig.init());
    LadFrameReader reader(rig);
    ASSERT_EQ(0, rig.lad->startAcquisition(3, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    // Closed before the comparison, so that a stray event raised by the shutdown would show in the
    // list as well.
    rig.lad->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), rig.events());
    std::lock_guard<std::mutex> l(reader.lock);
    EXPECT_EQ((std::vector<bool>{true, true, true}), reader.right);
}

// Chip writes, the bias and the acquisition mode from another thread while
// the ladder runs: each is refused with -1019 and its text, but a DAC load,
// which each member makes between two of its frames; every frame still
// gathers the members' counts.
TEST(BrastelMpx3Lad, ChipWritesBesideASeriesAreRefusedAndFramesStayWhole)
{
    LadRig rig({1, 2});
    ASSERT_EQ(0, rig.init());
    Mpx3LadDev* lad = rig.lad;
    LadFrameReader reader(rig);
    std::vector<u16> dacs(3 * 27, 17);
    std::vector<u32> matrix(3 * 65536, 0);
    std::vector<u8> cfg(3 * 131072, 0);
    // `what` is the label of the call and also the middle of the expected error text, "Cannot ...
    // : an acquisition is running", so its wording must match the ladder's.
    struct Call {
        const char* what;
        std::function<int()> call;
    } calls[] = {
        {"set DACs", [&] { return lad->setDacs(dacs.data(), dacs.size(), -1); }},
        {"write the matrix", [&] { return lad->writeMatrix(matrix.data(), matrix.size(), true); }},
        {"set the pixel configuration", [&] { return lad->setPixelCfg(cfg.data(), cfg.size()); }},
        {"set the configuration", [&] { return lad->setConfig(rv::_Mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}); }},
        {"erase the matrix", [&] { return lad->eraseMatrix(); }},
        {"reset the chips", [&] { return lad->resetMedipix(); }},
        {"set the bias", [&] { return lad->setBias(10.0); }},
        {"set the acquisition mode", [&] { return lad->setAcqMode(0); }},
    };
    const u32 frames = 6;
    ASSERT_EQ(0, lad->startAcquisition(frames, 0.2));
    int refused = 0, loaded = 0;
    // Ends on event 2 or event 6, so a run that was stopped does not keep the loop going. The
    // frames are read meanwhile by the reader's hook.
    while (rig.host.devEvents().count(2) + rig.host.devEvents().count(6) == 0) {
        for (const Call& c : calls) {
            const int rc = c.call();
            if (c.what == std::string("set DACs")) {
                EXPECT_EQ(0, rc) << lad->lastError();
                // Counts only loads that return before the sixth frame event. Later ones would not
                // prove that a load works during the run.
                loaded += rig.host.devEvents().count(1) < frames;
                continue;
            }
            // The run can end between the loop's check and this call, and then the call is rightly
            // accepted. The check on `refused` after the loop makes sure that refusals did occur.
            if (rc == 0)
                continue; // the run ended meanwhile
            refused++;
            EXPECT_EQ(-1019, rc) << c.what << ": " << lad->lastError();
            EXPECT_EQ(std::string("Cannot ") + c.what + ": an acquisition is running", lad->lastError());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loop also leaves on event 6, so this insists on the normal end.
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    lad->closeDevice();
    EXPECT_LT(0, refused);
    EXPECT_LT(0, loaded);
    for (size_t b = 0; b < 2; b++)
        EXPECT_EQ(17, rig.boards[b]->dacs(0, 0)[0]) << b;
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
    std::lock_guard<std::mutex> l(reader.lock);
    EXPECT_EQ(std::vector<bool>(frames, true), reader.right);
}

TEST(BrastelMpx3Lad, UnreadHostIsStoppedWithSix)
{
    LadRig rig({1, 1});
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.lad->startAcquisition(3, 0.2));
    // No hook reads the frames here, so the stop arrives while the first one is still waiting for
    // the host.
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, 60000));
    EXPECT_EQ(0, rig.lad->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    rig.lad->closeDevice();
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
}

TEST(BrastelMpx3Lad, AFailingMemberStopsAll)
{
    LadRig rig({1, 1});
    ASSERT_EQ(0, rig.init());
    // Exposures count from 0: frame 0 is gathered whole, and the second exposure never ends on
    // this member. So one event 1 comes, then the error event 4, then the end event 2.
    rig.boards[1]->setNoEndPacketAt(1);
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1) {
            std::vector<u32> m(2 * 65536);
            rig.lad->readMatrix(m.data(), m.size(), true);
        }
    });
    ASSERT_EQ(0, rig.lad->startAcquisition(3, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    rig.lad->closeDevice();
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {4, 1}, {2, 0}}), rig.events());
    // event 4's text names the member and its failure
    EXPECT_NE(std::string::npos, std::string(rig.lad->lastError()).find(" reported error: Acquisition timeout"))
        << rig.lad->lastError();
    // The first member had no fault of its own, yet it must not be left running.
    EXPECT_FALSE(rig.boards[0]->running());
}

TEST(BrastelMpx3Lad, SyncedMembersStartOnTheMastersTrigger)
{
    // Both boards join the same trigger group, so the trigger raised on the first one below
    // reaches the second.
    LadRig rig({1, 1}, 35);
    ASSERT_EQ(0, rig.init());
    rig.lad->parameters()->get("Synced")->setBOOL(true);
    rig.lad->setAcqMode(0);
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1) {
            std::vector<u32> m(2 * 65536);
            rig.lad->readMatrix(m.data(), m.size(), true);
        }
    });
    ASSERT_EQ(0, rig.lad->startAcquisition(1, 0.2));
    // Waits up to 200 x 10 ms = 2 s until both boards have been started. A trigger given earlier
    // could come before a member waits for it.
    for (int i = 0; i < 200 && (rig.boards[0]->starts().empty() || rig.boards[1]->starts().empty()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rig.boards[0]->trigger();
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    rig.lad->closeDevice();
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {2, 0}}), rig.events());
    for (SimMpx3ChannelBoard* b : rig.boards) {
        ASSERT_EQ(1u, b->starts().size());
        EXPECT_EQ(3, b->starts()[0].first); // waits for a start trigger
    }
    // Bit 8 must be set on the first member and clear on the second, so that only one board drives
    // the shared line.
    EXPECT_EQ(8, rig.boards[0]->triggerSettings() & 8);  // the master drives the line
    EXPECT_EQ(0, rig.boards[1]->triggerSettings() & 8);
}

TEST(BrastelMpx3Lad, BackToBackRunsWithTheLastFrameUnread)
{
    LadRig rig({1, 1});
    ASSERT_EQ(0, rig.init());
    // No hook is set yet, so the only frame stays unread. The run still has to end with event 2.
    ASSERT_EQ(0, rig.lad->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    // Without this the wait for event 2 below would return at once on the first run's end, and the
    // event list would hold both runs.
    rig.host.devEvents().clear();
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1) {
            std::vector<u32> m(2 * 65536);
            rig.lad->readMatrix(m.data(), m.size(), true);
        }
    });
    ASSERT_EQ(0, rig.lad->startAcquisition(2, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    rig.lad->closeDevice();
    rig.host.devEvents().setHook(nullptr);
    // Frame numbers start at 0 again, and nothing of the unread frame turns up in the second run.
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), rig.events());
}

// closeDevice from the event callback, at a frame of a series (on the
// dispatcher's thread) and at the end event: it returns, nothing but the end
// event follows, and the members' boards are closed.
TEST(BrastelMpx3Lad, CloseFromTheEventCallback)
{
    for (u32 at : {1u, 2u}) {
        SCOPED_TRACE(at);
        // On the heap so that it can be abandoned: if the close hangs in the callback, running the
        // rig's destructor would hang the test as well.
        auto rig = std::make_unique<LadRig>(std::vector<unsigned>{1, 1});
        ASSERT_EQ(0, rig->init());
        std::atomic<bool> returned{false};
        // Holds the event count at the moment of the close. The hook also uses it as a flag: once
        // it is not zero, the hook neither closes again nor reads another frame.
        std::atomic<size_t> before{0};
        LadRig* r = rig.get();
        rig->host.devEvents().setHook([&, r](u32 id, long) {
            if (id == at && !returned && before.load() == 0) {
                before = r->host.devEvents().count();
                EXPECT_EQ(0, r->lad->closeDevice());
                // Set only after closeDevice has come back, so a close that hangs leaves it false
                // for the check on the test's thread.
                returned = true;
            } else if (id == 1 && before.load() == 0) {
                std::vector<u32> m(2 * 65536);
                r->lad->readMatrix(m.data(), m.size(), true);
            }
        });
        // With 20 frames the close at the first one falls in the middle of the series. With 2 the
        // hook reads both, so that the run reaches its end event.
        ASSERT_EQ(0, rig->lad->startAcquisition(at == 1 ? 20 : 2, 0.2));
        if (!ladderClosedFromCallback(rig->host.devEvents(), returned, before, at)) {
            rig.release(); // its threads wait for each other: left behind
            return;
        }
        for (SimMpx3ChannelBoard* b : rig->boards)
            EXPECT_FALSE(rig->set.isOpen(*b));
        rig->host.devEvents().setHook(nullptr);
    }
}

// A sense DAC goes to the member of the chip as its own chip, with every
// DAC number the members' sense code table routes (up to 30).
TEST(BrastelMpx3Lad, SenseDacReachesTheMembersChip)
{
    LadRig rig({1, 1});
    ASSERT_EQ(0, rig.init());
    // Ladder chip 1 is local chip 0 of the second member. DAC 30 takes the last entry of the sense
    // code table, which is code 29.
    ASSERT_EQ(0, rig.lad->senseDac(1, 30)) << rig.lad->lastError();
    EXPECT_EQ(29u, rig.boards[1]->omrFields(0, 0)[SimMpx3Chip::OMR_SENSE_DAC]);
    EXPECT_EQ(0u, rig.boards[0]->omrFields(0, 0)[SimMpx3Chip::OMR_SENSE_DAC]);
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.lad->senseDac(1, 31));
}

} // namespace
