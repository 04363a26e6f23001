// ctest-labels: threaded
// The Brastel Timepix ladder over simulated tiles: composition with a tile
// that fails, chip numbering for DACs and ADCs, frames read one member after
// another and in parallel threads, a member whose read fails, a member that
// never recovers, and a stop.
#include "../ShortWaits.h"
#include "brastel/tile/SimTileBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tile/Mpx2LadDev.h"
#include "TestTarvo.h"
#include "../BadValueCheck.h"
#include "../LadderCloseCheck.h"
#include "../MemberWalkCheck.h"
#include "../SenseRecordCheck.h"

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using HwBrastel::Mpx2Dev;
using HwBrastel::Mpx2LadDev;

struct LadderRig {
    std::vector<std::string> names;
    SimFtdiBoardSet boards;
    std::vector<SimTileBoard*> tiles;
    TestTarvo host{"ladder"};
    std::unique_ptr<FileLog> libLog;
    Mpx2LadDev* dev = nullptr;

    LadderRig(unsigned members, unsigned chips, const std::string& settings = "")
    {
        Mpx2Dev::setPowerSettleSeconds(0.001);
        for (unsigned k = 1; k <= members; k++) {
            names.push_back("Brastel Brastel KJ2A 1 sn: 000" + std::to_string(k) + " A");
            SimTileBoard& b = boards.add<SimTileBoard>(names.back());
            b.setModules(1, chips);
            b.setTimeScale(0.001);
            b.setTestCounts(static_cast<uint16_t>(k));
            tiles.push_back(&b);
        }
        TestTarvo::writeFile(host.appDataPath("brastel.ini"), "[Settings]\n" + settings);
        libLog.reset(new FileLog(host.logPath("brastel.log"), true, false, false, true));
    }
    ~LadderRig()
    {
        if (dev)
            dev->destroy();
    }
    int init()
    {
        dev = new Mpx2LadDev(&host, host.logsDir(), libLog.get(), host.appDataPath("brastel.ini"), names);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return dev->initDevice();
    }
    // Each member's chips hold its own count (member k counts k per exposure).
    std::vector<u16> expected() const
    {
        std::vector<u16> v;
        for (Mpx2Dev* m : dev->members()) {
            const u16 k = static_cast<u16>(m->serial().back() - '0');
            v.insert(v.end(), size_t(m->chipCount()) * 65536, k);
        }
        return v;
    }
    std::vector<std::pair<u32, long>> events()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : host.devEvents().events())
            if (e.id != 7)
                out.emplace_back(e.id, e.arg);
        return out;
    }
    size_t logCount(const std::string& piece)
    {
        size_t n = 0;
        for (const RecordedLog& e : host.devLog().entries())
            if (e.text.find(piece) != std::string::npos)
                n++;
        return n;
    }
};

// Reads each frame in its event 1 and compares it with the members' counts.
struct LadderFrameReader {
    LadderRig& rig;
    std::vector<bool> equal;
    std::function<void(long)> after;
    std::mutex lock;

    explicit LadderFrameReader(LadderRig& r) : rig(r)
    {
        rig.host.devEvents().setHook([this](u32 id, long arg) {
            if (id != 1)
                return;
            std::vector<u16> want = rig.expected();
            std::vector<u16> m(want.size());
            bool ok = rig.dev->readMatrix(m.data(), m.size(), true) == 0 && m == want;
            {
                std::lock_guard<std::mutex> l(lock);
                equal.push_back(ok);
            }
            if (after)
                after(arg);
        });
    }
    ~LadderFrameReader() { rig.host.devEvents().setHook(nullptr); }
};

TEST(BrastelLadder, MembersThatFailAreLeftOutWithoutAGap)
{
    LadderRig rig(3, 2);
    rig.boards.setPlugged(*rig.tiles[1], false);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(2u, rig.dev->members().size());
    EXPECT_EQ(4u, rig.dev->chipCount());
    rv::_DevMpxInfo info{};
    rig.dev->devMpxInfo(&info);
    EXPECT_EQ(4u * 65536u, info.pixelCount);
    // no Medipix2 record values (the base's defaults are not reported)
    rv::_DevMpx2Info mpx2{7, 7.0, 7.0};
    ASSERT_EQ(0, rig.dev->devMpx2Info(&mpx2));
    EXPECT_EQ(0u, mpx2.value1);
    EXPECT_EQ(0.0, mpx2.value2);
    EXPECT_EQ(0.0, mpx2.value3);
    // the board does not compress its frames
    EXPECT_EQ(-1026, rig.dev->enableDataCompression(true));
    EXPECT_FALSE(rig.dev->isDataCompressionEnabled());
    EXPECT_FALSE(rig.dev->supportsDataCompression());
    EXPECT_EQ(std::string("0001 0003 "), rig.dev->parameters()->get("DeviceSerials")->getString());
    // chip 2 of the ladder is chip 0 of the third tile
    std::vector<u16> m(4 * 65536);
    for (size_t i = 0; i < m.size(); i++)
        m[i] = static_cast<u16>(i / 65536 + 1);
    ASSERT_EQ(0, rig.dev->writeMatrix(m.data(), m.size(), true));
    std::vector<u16> back(m.size());
    ASSERT_EQ(0, rig.dev->readMatrix(back.data(), back.size(), true));
    EXPECT_TRUE(m == back);
    EXPECT_EQ(1, rig.dev->readMatrix(back.data(), back.size() - 1, true));
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->writeMatrix(m.data(), m.size() - 1, true));
}

TEST(BrastelLadder, MemberWalksBesideAStartUpFindTheMembersWhole)
{
    LadderRig rig(2, 1);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> frame(2 * 65536);
    checkMemberWalksBesideStartUps(
        rig.dev, {{"readMatrix", [&] { rig.dev->readMatrix(frame.data(), frame.size(), true); }}});
    EXPECT_EQ(2u, rig.dev->members().size());
}

TEST(BrastelLadder, ChipIndexesReachTheirMember)
{
    LadderRig rig(2, 5);
    rig.tiles[1]->setAdcCode(1, 0x800);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(10u, rig.dev->chipCount());
    std::vector<u16> dacs(10 * 14);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(i < 70 ? 1 : 2 + i % 14);
    for (SimTileBoard* t : rig.tiles)
        t->clearPackets();
    // chip 7 is local chip 2 of the second tile: only that tile loads, its
    // slice starting after the first tile's 70 values
    ASSERT_EQ(0, rig.dev->setDacs(dacs.data(), dacs.size(), 7));
    EXPECT_TRUE(rig.tiles[0]->packets().empty());
    EXPECT_FALSE(rig.tiles[1]->packets().empty());
    const SimMpx2Chain second = rig.tiles[1]->chain(0), first = rig.tiles[0]->chain(0);
    EXPECT_NE(first.dacRecord(2), second.dacRecord(2));
    // a chip the ladder does not have and too few values are refused
    rig.tiles[1]->clearPackets();
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setDacs(dacs.data(), dacs.size(), 42));
    EXPECT_EQ(-1005, rig.dev->setDacs(dacs.data(), dacs.size() - 1, 7));
    EXPECT_TRUE(rig.tiles[1]->packets().empty());

    EXPECT_EQ(32u, rig.dev->adcCount());
    EXPECT_DOUBLE_EQ(0x800 / 4096.0 * 5.0, rig.dev->adcValue(17));
    EXPECT_EQ(-1005.0, rig.dev->adcValue(32));
    EXPECT_EQ(std::string("Invalid ADC index."), rig.dev->lastError());
    double v = 0;
    EXPECT_EQ(1, rig.dev->analogValue(10, &v));
}

// A second start-up (a host reset) opens the members anew in place of the
// ones held, not beside them; during a run it is refused, and the run goes on.
TEST(BrastelLadder, SecondStartUpReplacesTheMembersAndIsRefusedDuringARun)
{
    LadderRig rig(2, 2);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->initDevice()) << rig.dev->lastError();
    EXPECT_EQ(2u, rig.dev->members().size());
    EXPECT_EQ(4u, rig.dev->chipCount());
    LadderFrameReader reader(rig);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.2));
    EXPECT_EQ(-1019, rig.dev->initDevice());
    EXPECT_EQ(std::string("Cannot initialise the device: an acquisition is running"), rig.dev->lastError());
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), rig.events());
    EXPECT_EQ((std::vector<bool>{true, true}), reader.equal);
    // and the frames of the members opened anew hold their counts
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->initDevice()) << rig.dev->lastError();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
}

TEST(BrastelLadder, MembersReadTheirOwnSerialSection)
{
    // a member reads its settings from the section of its serial, not from "Settings":
    // the second reads serially (one chip: 114721 + 7 bytes), the first in parallel (+ 9)
    LadderRig rig(2, 1, "ReadParallel=0\n[0002]\nReadParallel=0\n");
    ASSERT_EQ(0, rig.init());
    std::vector<u16> m(2 * 65536);
    ASSERT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), true)) << rig.dev->lastError();
    EXPECT_EQ(114730u - 10u, rig.tiles[0]->expectedLength());
    EXPECT_EQ(114728u - 10u, rig.tiles[1]->expectedLength());
}

TEST(BrastelLadder, TimesAndBiasesNoBoardTakesAreRefused)
{
    LadderRig rig(2, 1);
    ASSERT_EQ(0, rig.init());
    LadderFrameReader reader(rig);
    expectBadBiasRefused(rig.dev);
    expectBadTimesRefused(rig.dev, rig.host.devEvents());
}

TEST(BrastelLadder, PreShutterValuesReachTheMembers)
{
    LadderRig rig(2, 1);
    ASSERT_EQ(0, rig.init());
    rig.dev->parameters()->get("PreShutterClockCount")->setI32(77);
    double mhz = 10;
    ASSERT_EQ(0, rig.dev->setTimepixClock(&mhz));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    for (SimTileBoard* t : rig.tiles)
        EXPECT_EQ(77u, t->reg(16));
}

TEST(BrastelLadder, FramesHoldEveryMembersCounts)
{
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        LadderRig rig(3, 2);
        ASSERT_EQ(0, rig.init());
        rig.dev->parameters()->get("ParallelReadout")->setBOOL(parallel);
        LadderFrameReader reader(rig);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), rig.events());
        EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

TEST(BrastelLadder, FailedReadIsRecoveredAndTheFrameRepeated)
{
    ShortWaits shortWaits; // the short read-out is waited out quickly
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        LadderRig rig(3, 1);
        ASSERT_EQ(0, rig.init());
        rig.dev->parameters()->get("ParallelReadout")->setBOOL(parallel);
        LadderFrameReader reader(rig);
        reader.after = [&](long i) {
            if (i == 0)
                rig.tiles[1]->setShortReadout(1000);
        };
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
        ASSERT_TRUE(rig.host.devLog().waitFor("Reading matrix from devices failed", 60000));
        rig.tiles[1]->setShortReadout(0);
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), rig.events());
        // the others were read in the failed pass too: no frame holds two exposures
        EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
        EXPECT_TRUE(rig.host.devLog().contains("Device " + rig.names[1] + " reported error"));
        EXPECT_GE(rig.logCount("Reconnecting device " + rig.names[1]), 1u);
        EXPECT_GT(rig.tiles[0]->exposures(), 3u);
    }
}

TEST(BrastelLadder, MemberLostAfterAFailedReadEndsTheRunAtOnce)
{
    ShortWaits shortWaits;
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        // no recovery is tried: the member's first failed read leaves it lost
        LadderRig rig(3, 1, "RecoverAttemptCount=0\n");
        ASSERT_EQ(0, rig.init());
        rig.dev->parameters()->get("ParallelReadout")->setBOOL(parallel);
        rig.tiles[1]->setShortReadout(1000);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << "the frame is exposed again and again";
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), rig.events());
        EXPECT_EQ(1u, rig.logCount("Reconnecting device " + rig.names[1] + " ..."));
        EXPECT_EQ(0u, rig.logCount("reattempting"));
        EXPECT_EQ(1u, rig.tiles[0]->exposures());
        // event 4's text names the lost member and why
        const std::string text = rig.dev->lastError();
        EXPECT_EQ(0u, text.find("Cannot recover device " + rig.names[1] + " (Reading matrix failed")) << text;
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

TEST(BrastelLadder, DeadMemberEndsTheRunAfterItsTries)
{
    ShortWaits shortWaits; // the silent tile is waited for a short while only
    LadderRig rig(2, 1, "RecoverAttemptCount=2\n");
    ASSERT_EQ(0, rig.init());
    // the second tile stops answering: no end of exposure, no firmware text
    rig.tiles[1]->setSilent(true);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), rig.events());
    EXPECT_EQ(1u, rig.logCount("Reconnecting device " + rig.names[1] + " ..."));
    const std::vector<std::string> memberLog = TestTarvo::readLogTexts(rig.host.logPath("brastel_0002.log"));
    EXPECT_EQ(2, std::count_if(memberLog.begin(), memberLog.end(), [](const std::string& l) {
                  return l.find("Could not recover device") != std::string::npos;
              }));
    EXPECT_FALSE(rig.dev->isBusy());
}

// A member that is lost amid an exposure ends the series; the members still
// exposing are stopped before the end, so no tile measures on (nor sends an
// end packet later) after the ladder has turned idle, and the close that
// follows leaves no member exposing either.
TEST(BrastelLadder, LostMemberAmidAnExposureStopsTheOthersBeforeTheEnd)
{
    ShortWaits shortWaits;
    LadderRig rig(2, 1, "RecoverAttemptCount=0\n");
    // the first tile's exposure ends without its end packet: the ladder waits
    // for it a short while and gives it up; the second tile's exposure runs
    // for minutes (the time 1e5 times slower than real)
    rig.tiles[0]->setNoEndPacketAt(0);
    rig.tiles[1]->setTimeScale(1e5);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), rig.events());
    EXPECT_EQ(1u, rig.tiles[1]->exposures()) << "the second tile's exposure was not ended";
    EXPECT_FALSE(rig.tiles[1]->exposing());
    EXPECT_EQ(0, rig.dev->closeDevice());
    EXPECT_FALSE(rig.tiles[1]->exposing());
}

TEST(BrastelLadder, StopEndsAfterTheCurrentFrame)
{
    LadderRig rig(2, 1);
    ASSERT_EQ(0, rig.init());
    LadderFrameReader reader(rig);
    reader.after = [&](long i) {
        if (i == 2)
            rig.dev->stopAcquisition();
    };
    ASSERT_EQ(0, rig.dev->startAcquisition(10, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    // frames 0-2, the frame under way when the handler stopped (if one was), then 6
    std::vector<std::pair<u32, long>> ev = rig.events();
    ASSERT_GE(ev.size(), 4u);
    ASSERT_LE(ev.size(), 5u);
    for (size_t k = 0; k + 1 < ev.size(); k++)
        EXPECT_EQ((std::pair<u32, long>{1, long(k)}), ev[k]);
    EXPECT_EQ((std::pair<u32, long>{6, 0}), ev.back());
    EXPECT_EQ(std::vector<bool>(ev.size() - 1, true), reader.equal);
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST(BrastelLadder, StopDuringAnExposureHandsThatFrameOver)
{
    // frame 2 of the first tile ends without its end packet: the ladder waits
    // in that frame (for up to the exposure time + 2 s) until the stop comes
    LadderRig rig(2, 1);
    rig.tiles[0]->setNoEndPacketAt(2);
    ASSERT_EQ(0, rig.init());
    LadderFrameReader reader(rig);
    ASSERT_EQ(0, rig.dev->startAcquisition(10, 100.0)); // 0.1 s on the scaled boards
    for (int n = 0; n < 30000 && rig.tiles[0]->exposures() < 3; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(3u, rig.tiles[0]->exposures());
    rig.dev->stopAcquisition();
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    const std::vector<std::pair<u32, long>> want = {{1, 0}, {1, 1}, {1, 2}, {6, 0}};
    EXPECT_EQ(want, rig.events());
    EXPECT_EQ(std::vector<bool>(3, true), reader.equal);
    EXPECT_EQ(3u, rig.tiles[1]->exposures());
    EXPECT_FALSE(rig.dev->isBusy());
}

// closeDevice from the event callback, at a frame of a series (on the
// dispatcher's thread) and at the end event: it returns, nothing but the end
// event follows, and the ladder's members are closed.
TEST(BrastelLadder, CloseFromTheEventCallback)
{
    for (u32 at : {1u, 2u}) {
        SCOPED_TRACE(at);
        auto rig = std::make_unique<LadderRig>(2, 1);
        ASSERT_EQ(0, rig->init());
        std::atomic<bool> returned{false};
        std::atomic<size_t> before{0};
        LadderRig* r = rig.get();
        rig->host.devEvents().setHook([&, r](u32 id, long) {
            if (id == at && !returned && before.load() == 0) {
                before = r->host.devEvents().count();
                EXPECT_EQ(0, r->dev->closeDevice());
                returned = true;
            } else if (id == 1 && before.load() == 0) {
                std::vector<u16> m(size_t(r->dev->chipCount()) * 65536);
                r->dev->readMatrix(m.data(), m.size(), true);
            }
        });
        ASSERT_EQ(0, rig->dev->startAcquisition(at == 1 ? 20 : 2, 0.01));
        if (!ladderClosedFromCallback(rig->host.devEvents(), returned, before, at)) {
            rig.release(); // its threads wait for each other: left behind
            return;
        }
        for (SimTileBoard* b : rig->tiles)
            EXPECT_FALSE(rig->boards.isOpen(*b));
        rig->host.devEvents().setHook(nullptr);
    }
}

// The ladder hands a sense selection to the member of the sensing chip as
// that member's own chip, with any 4-bit code and external DAC mode. Its
// chip map holds no chip -1: a sense chip -1 is refused before any member.
TEST(BrastelLadder, SenseSelectionGoesToTheMembersChip)
{
    LadderRig rig(2, 2);
    ASSERT_EQ(0, rig.init());
    const std::vector<u16> dacs(4 * 14, 0);
    // chip 2 (the second tile's chip 0) addressed: the second tile alone loads
    expectSenseRecords(
        [&](int chip, int code, int mode) {
            return rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), 2, chip, code, mode, 0);
        },
        [&](unsigned c) { return rig.tiles[c / 2]->chain(0).dacRecord(c % 2); }, 4,
        {{2, 15, 2, 2}, {2, 14, 1, 2}});

    for (SimTileBoard* t : rig.tiles)
        t->clearPackets();
    EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, -1, 15, 0, 0));
    const std::string text = rig.dev->lastError();
    EXPECT_NE(std::string::npos, text.find("sense chip -1 out of range")) << text;
    for (SimTileBoard* t : rig.tiles)
        EXPECT_TRUE(t->packets().empty());
}

} // namespace
