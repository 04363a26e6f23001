// ctest-labels: threaded
// Acquisitions of the Brastel row on its simulated board: frames, TDI row
// blocks with their row times, a stop in the middle of TDI, a short block,
// refused TDI settings, a failed preparation, a lost end packet, and the
// bias sensing racing DAC loads.
#include "../LogLines.h"
#include "../ShortWaits.h"
#include "RowRig.h"

#include "TestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

std::vector<std::pair<u32, long>> nonBusyEvents(RowRig& rig)
{
    std::vector<std::pair<u32, long>> out;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        if (e.id != 7)
            out.emplace_back(e.id, e.arg);
    return out;
}

std::vector<double> metaDoubles(rv::IData* frame, const char* name)
{
    std::vector<double> v(256, -1.0);
    if (frame->metaDataRaw(name, v.data(), v.size() * sizeof(double)) < 0)
        v.clear();
    return v;
}

// Reads every frame in its event 1 through lastData and compares it with
// the expected counts; keeps the row times.
struct FrameReader {
    RowRig& rig;
    std::vector<u16> expected;
    std::vector<bool> equal;
    std::vector<std::vector<double>> acqTimes, startTimes;
    std::function<void(long)> after;
    std::function<void(long)> busy; // event 7, in the acquisition thread
    std::mutex lock;

    FrameReader(RowRig& r, std::vector<u16> want) : rig(r), expected(std::move(want))
    {
        rig.host.devEvents().setHook([this](u32 id, long arg) {
            if (id == 7 && busy)
                busy(arg);
            if (id != 1)
                return;
            rv::IData* frame = rig.dev->lastData();
            bool ok = false;
            std::vector<double> a, s;
            if (frame) {
                rv::RefDataBuff<u16> view;
                static_cast<rv::IMpxFrame*>(frame)->pixelBuffer(&view, 0.0);
                ok = view.size() == expected.size() && std::equal(expected.begin(), expected.end(), view.data());
                a = metaDoubles(frame, "RowAcqTimes");
                s = metaDoubles(frame, "RowStartTimes");
                frame->destroy();
            }
            {
                std::lock_guard<std::mutex> l(lock);
                equal.push_back(ok);
                acqTimes.push_back(a);
                startTimes.push_back(s);
            }
            if (after)
                after(arg);
        });
    }
    ~FrameReader() { rig.host.devEvents().setHook(nullptr); }
};

TEST(BrastelRowAcq, FramesCarryTheChipsCounts)
{
    RowRig rig(0x25);
    rig.board.setTestCounts(3);
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig, RowRig::pattern(3, 3));
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), nonBusyEvents(rig));
    EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_EQ(3u, rig.board.exposures());
}

TEST(BrastelRowAcq, LostEndPacketIsRecoveredAndTheFrameRepeated)
{
    ShortWaits shortWaits; // the lost end packet is waited for a short while only
    RowRig rig(3);
    rig.board.setTestCounts(2);
    rig.board.setNoEndPacketAt(1);
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig, RowRig::pattern(2, 2));
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), nonBusyEvents(rig));
    EXPECT_EQ(4u, rig.board.exposures());
    EXPECT_TRUE(rig.host.devLog().contains("Acquisition timeout"));
}

TEST(BrastelRowAcq, StopAfterAFrameWasReadHandsThatFrameOver)
{
    // The device is no longer busy once a frame is read, just before its
    // event 1 is raised: a host that stops then (from the busy event) still
    // gets that frame, and the run ends with 6.
    RowRig rig(3);
    rig.board.setTestCounts(2);
    ASSERT_EQ(0, rig.init());
    FrameReader reader(rig, RowRig::pattern(2, 2));
    std::atomic<int> reads{0};
    reader.busy = [&](long on) {
        if (on == 0 && ++reads == 2)
            rig.dev->stopAcquisition();
    };
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {6, 0}}), nonBusyEvents(rig));
    EXPECT_EQ((std::vector<bool>{true, true}), reader.equal);
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.dev->acquiring());
}

TEST(BrastelRowAcq, TdiDeliversRowBlocksAndRowTimes)
{
    for (int n : {1, 4}) {
        SCOPED_TRACE(n);
        RowRig rig(0x25);
        rig.board.setTimeScale(0.0002);
        rig.board.setTestCounts(1);
        ASSERT_EQ(0, rig.init());
        rig.dev->setAcqMode(32);
        rig.setParam("TdiRowCount", n);
        // every block holds rows exposed n times since the previous block
        FrameReader reader(rig, RowRig::pattern(3, 1, static_cast<u16>(n)));
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 2.56));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), nonBusyEvents(rig));
        EXPECT_EQ(768u / unsigned(n), rig.board.tdiBlocksAsked());
        EXPECT_EQ(768u / unsigned(n), rig.board.blocksSent());
        EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
        EXPECT_EQ(1000000u, rig.board.timerTicks());
        if (n != 1)
            continue;
        ASSERT_EQ(3u, reader.acqTimes.size());
        ASSERT_EQ(256u, reader.acqTimes[0].size());
        EXPECT_NEAR(0.01, reader.acqTimes[0][0], 1e-9);
        EXPECT_NEAR(2.56, reader.acqTimes[0][255], 1e-9);
        EXPECT_NEAR(0.0, reader.startTimes[0][0], 1e-9);
        EXPECT_NEAR(2.55, reader.startTimes[0][255], 1e-9);
        for (double t : reader.acqTimes[1])
            EXPECT_NEAR(2.56, t, 1e-9);
        EXPECT_NEAR(2.56, reader.startTimes[1][0], 1e-9);
        EXPECT_NEAR(5.12, reader.startTimes[2][0], 1e-9);
    }
}

TEST(BrastelRowAcq, StopInTdiHandsTheFrameOverAndDrains)
{
    RowRig rig(3);
    rig.board.setTimeScale(0.001);
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(32);
    FrameReader reader(rig, RowRig::pattern(2, 1));
    ASSERT_EQ(0, rig.dev->startAcquisition(20, 2.56));
    // the board keeps only a few blocks ahead of the reads: stop in frame 1
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.board.blocksSent() < 256 + 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    // the stop came while frame 1 was read: its rows so far are handed over
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {6, 0}}), nonBusyEvents(rig));
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.board.exposing());
    // nothing of the stream is left: a read-out afterwards is a clean matrix
    std::vector<u16> m(2 * 65536);
    EXPECT_EQ(0, rig.dev->readMatrix(m.data(), m.size(), true));
}

TEST(BrastelRowAcq, ShortTdiBlockFailsTheRunInsteadOfAFrame)
{
    RowRig rig(1);
    rig.board.setTimeScale(0.0002);
    rig.board.setShortBlockAt(5, 100);
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(32);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 2.56));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), nonBusyEvents(rig));
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("TDI block too short (")) << rig.dev->lastError();
    EXPECT_EQ(1u, logLines(rig.host.devLog(), "TDI block too short"));
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_FALSE(rig.dev->acquiring());
    // the device starts again
    rig.board.setShortBlockAt(-1, 0);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.256));
    EXPECT_TRUE(rig.host.devEvents().waitFor(2, 60000));
}

TEST(BrastelRowAcq, RefusesTdiSettingsThatCannotWork)
{
    RowRig rig(1);
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(32);
    struct { int rows; u32 frames; } cases[] = {{0, 1}, {-4, 1}, {3, 1}, {512, 1}, {1, 65536}};
    for (const auto& c : cases) {
        rig.setParam("TdiRowCount", c.rows);
        EXPECT_EQ(-1005, rig.dev->startAcquisition(c.frames, 0.1)) << c.rows << " " << c.frames;
        EXPECT_FALSE(rig.dev->acquiring());
    }
    EXPECT_EQ(0u, rig.board.tdiBlocksAsked());
    EXPECT_TRUE(rig.host.devEvents().events().empty());
    // frames do not depend on the TDI setting
    rig.dev->setAcqMode(0);
    for (int rows : {3, 0}) {
        SCOPED_TRACE(rows);
        rig.host.devEvents().clear();
        rig.setParam("TdiRowCount", rows);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01)) << rig.dev->lastError();
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {2, 0}}), nonBusyEvents(rig));
    }
}

TEST(BrastelRowAcq, FailedPreparationIsReturnedAndStartsNothing)
{
    RowRig rig(1);
    ASSERT_EQ(0, rig.init());
    rig.boards.setPlugged(rig.board, false);
    EXPECT_NE(0, rig.dev->startAcquisition(1, 0.01));
    EXPECT_FALSE(rig.dev->acquiring());
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_TRUE(rig.host.devEvents().events().empty());
}

TEST(BrastelRowAcq, SensingRacesDacLoads)
{
    RowRig rig(3);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> dacs(2 * 14, 10);
    std::atomic<int> failures{0};
    std::thread sense([&] {
        for (int i = 0; i < 20; i++) {
            double v = 0, a = 0;
            rig.dev->biasVoltageCurrentSense(&v, &a);
        }
    });
    for (int i = 0; i < 10; i++)
        if (rig.dev->setDacs(dacs.data(), dacs.size(), 0) != 0)
            failures++;
    sense.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
