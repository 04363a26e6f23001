// ctest-labels: threaded
// Acquisitions of the Brastel tile on its simulated board: frame events and
// their counts, triggers, a stop, a lost end packet with its recovery, a
// recovery that fails, and the status answered while a frame holds the device.
#include "../LogLines.h"
#include "../ShortWaits.h"
#include "TileRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Frame events: (argument, whether every value of the frame read in the
// handler equals the expected count).
struct FrameReader {
    TileRig& rig;
    u16 expected;
    std::vector<long> frames;
    std::vector<bool> equal;
    std::mutex lock;

    FrameReader(TileRig& r, u16 value) : rig(r), expected(value)
    {
        rig.host.devEvents().setHook([this](u32 id, long arg) {
            if (id != 1)
                return;
            std::vector<u16> m(rig.dev->chipCount() * 65536);
            int rc = rig.dev->readMatrix(m.data(), m.size(), true);
            // a second read of the same frame gives the same values
            std::vector<u16> again(m.size());
            rc |= rig.dev->readMatrix(again.data(), again.size(), true);
            bool ok = rc == 0 && m == again && std::all_of(m.begin(), m.end(), [&](u16 v) { return v == expected; });
            std::lock_guard<std::mutex> l(lock);
            frames.push_back(arg);
            equal.push_back(ok);
        });
    }
    ~FrameReader() { rig.host.devEvents().setHook(nullptr); }
};

std::vector<std::pair<u32, long>> nonBusyEvents(const TileRig& rig)
{
    std::vector<std::pair<u32, long>> out;
    for (const RecordedEvent& e : const_cast<TileRig&>(rig).host.devEvents().events())
        if (e.id != 7)
            out.emplace_back(e.id, e.arg);
    return out;
}

TEST(BrastelTileAcq, FramesCarryTheChipsCounts)
{
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel);
        TileRig rig(2, 2, parallel ? "" : "[Settings]\nReadParallel=0\n");
        rig.board.setTestCounts(5);
        ASSERT_EQ(0, rig.init());
        FrameReader reader(rig, 5);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), nonBusyEvents(rig));
        EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
        EXPECT_FALSE(rig.dev->isBusy());
        EXPECT_FALSE(rig.dev->acquiring());
    }
}

// A handler that reads its frame, dawdles and reads it again still gets its
// own frame both times, and no frame event is replaced by the next.
TEST(BrastelTileAcq, SlowHandlerReadingTwiceLosesNoFrame)
{
    TileRig rig(1, 2);
    rig.board.setTestCounts(5);
    ASSERT_EQ(0, rig.init());
    std::atomic<bool> same{true};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        std::vector<u16> a(2 * 65536), b(2 * 65536);
        int rc = rig.dev->readMatrix(a.data(), a.size(), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        rc |= rig.dev->readMatrix(b.data(), b.size(), true);
        if (rc != 0 || a != b)
            same = false;
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(4, 0.001));
    bool finished = rig.host.devEvents().waitFor(2, 60000);
    rig.host.devEvents().setHook(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}}), nonBusyEvents(rig));
    EXPECT_TRUE(same);
}

TEST(BrastelTileAcq, FrameHandlerMaySetTheBias)
{
    // the thread waits for the host's read without the device lock
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    std::atomic<int> biasRc{1};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        biasRc = rig.dev->setBias(30.0);
        std::vector<u16> m(65536);
        rig.dev->readMatrix(m.data(), m.size(), true);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    bool finished = rig.host.devEvents().waitFor(2, 60000);
    rig.host.devEvents().setHook(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(0, biasRc.load());
    EXPECT_EQ(3u, rig.host.devEvents().count(1));
}

TEST(BrastelTileAcq, StopBetweenFramesEndsTheRun)
{
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        rig.dev->stopAcquisition();
        std::vector<u16> m(65536);
        rig.dev->readMatrix(m.data(), m.size(), true);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    bool ended = rig.host.devEvents().waitFor(6, 60000);
    rig.host.devEvents().setHook(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_LE(rig.board.exposures(), 2u);
}

TEST(BrastelTileAcq, SingleFrameStepsOfALadderMember)
{
    TileRig rig(2, 1);
    rig.board.setTestCounts(9);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->prepareAcquisition(0.01));
    ASSERT_EQ(0, rig.dev->startSingleAcquisition());
    ASSERT_EQ(0, rig.dev->waitForAcqFinish(false));
    ASSERT_EQ(0, rig.dev->readMatrixFromDevice());
    ASSERT_EQ(0, rig.dev->copyMatrixStreamToSecondBuffer());
    std::vector<u16> m(2 * 65536);
    ASSERT_EQ(0, rig.dev->getConvertedMatrix(m.data(), m.size(), true, true));
    EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](u16 v) { return v == 9; }));
    EXPECT_EQ(1, rig.dev->getConvertedMatrix(nullptr, 0, true, true));
    // no end packet comes: a quick wait times out with -4
    EXPECT_EQ(-4, rig.dev->waitForAcqFinish(true));
}

TEST(BrastelTileAcq, SoftwareAndBoardTriggers)
{
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setAcqMode(7));
    // the next frame waits until the host has read this one
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 9)
            rig.dev->doSoftwareTrigger(0);
        if (id == 1) {
            std::vector<u16> m(65536);
            rig.dev->readMatrix(m.data(), m.size(), true);
        }
    });
    std::atomic<bool> done{false};
    std::thread triggers([&] {
        while (!done) {
            rig.board.fireTrigger();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    bool finished = rig.host.devEvents().waitFor(2, 60000);
    done = true;
    triggers.join();
    rig.host.devEvents().setHook(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(2u, rig.host.devEvents().count(9));
    EXPECT_EQ(2u, rig.host.devEvents().count(1));
    std::vector<SimPacket> p = rig.board.packets();
    bool startWithTriggers = false;
    for (const SimPacket& s : p)
        if (s.perif == 5 && s.cmd == 1 && s.d[0] == 6)
            startWithTriggers = true;
    EXPECT_TRUE(startWithTriggers);
}

TEST(BrastelTileAcq, StopEndsTheRunAndStatusAnswersMeanwhile)
{
    TileRig rig(1, 1);
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 5000.0)); // 5 s on the board's scale
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 0.01));   // a second start is refused
    while (!rig.board.exposing())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // the frame holds the device lock: the status comes after ~100 ms, not
    // at the end of the 5-s exposure (the bound leaves a loaded machine room)
    auto t0 = Clock::now();
    rig.dev->deviceStatus();
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_LT(waited, 3.0);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST(BrastelTileAcq, LostEndPacketIsRecoveredAndTheFrameRepeated)
{
    ShortWaits shortWaits; // the lost end packet is waited for a short while only
    TileRig rig(1, 1);
    rig.board.setTestCounts(3);
    rig.board.setNoEndPacketAt(1 + 0); // the second exposure of the board's life
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig, 3);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), nonBusyEvents(rig));
    EXPECT_EQ((std::vector<bool>{true, true}), reader.equal);
    EXPECT_EQ(3u, rig.board.exposures());
}

TEST(BrastelTileAcq, FailedRecoveryEndsTheRunNotBusy)
{
    ShortWaits shortWaits; // the lost end packet and the silent board are waited for a short while only
    TileRig rig(1, 1);
    rig.board.setNoEndPacketAt(0);
    ASSERT_EQ(0, rig.init());
    rig.board.setFirmware(""); // the board no longer tells its firmware
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    // the failure, named, then the end of the series
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    std::vector<std::pair<u32, long>> ev = nonBusyEvents(rig);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(std::make_pair(4u, -1L), ev[ev.size() - 2]);
    EXPECT_EQ(std::make_pair(2u, 0L), ev.back());
    // the failure's text names what ended the run, logged once
    EXPECT_STREQ("Cannot recover the device after a failed exposure", rig.dev->lastError());
    EXPECT_EQ(1u, logLines(rig.host.devLog(), "Cannot recover the device"));
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.dev->acquiring());
    rig.dev->stopAcquisition(); // answered, though nothing runs
    // the device takes a new acquisition
    rig.board.setFirmware("Firmware 1.7 KJA (18.10.2016)");
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    EXPECT_TRUE(rig.host.devEvents().waitFor(2, 60000));
}

} // namespace
