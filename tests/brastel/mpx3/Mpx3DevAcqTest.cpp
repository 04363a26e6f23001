// ctest-labels: threaded
// Acquisitions of the brastel Medipix3 device on its simulated board:
// frames (timed and in burst mode) with their counts, TDI series with their
// row times, continuous read-write, a stop, a lost end packet, a start the
// board does not run, and a second start.
#include "Mpx3Rig.h"
#include "../LogLines.h"

#include "rv/IData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::vector<std::pair<u32, long>> nonBusyEvents(Mpx3Rig& rig)
{
    std::vector<std::pair<u32, long>> out;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        if (e.id != 7)
            out.emplace_back(e.id, e.arg);
    return out;
}

std::vector<uint16_t> exposureCounts()
{
    std::vector<uint16_t> counts(65536);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = static_cast<uint16_t>(i % 7 + 1);
    return counts;
}

// Reads each frame in its event 1 and notes whether it holds the counts of one exposure.
struct FrameReader {
    Mpx3Rig& rig;
    std::vector<long> frames;
    std::vector<bool> equal;
    std::mutex lock;

    explicit FrameReader(Mpx3Rig& r) : rig(r)
    {
        const std::vector<uint16_t> counts = exposureCounts();
        rig.host.devEvents().setHook([this, counts](u32 id, long arg) {
            if (id != 1)
                return;
            std::vector<u32> m(rig.dev->chipCount() * 65536);
            int rc = rig.dev->readMatrix(m.data(), m.size(), true);
            bool ok = rc == 0;
            for (size_t i = 0; ok && i < m.size(); i++)
                ok = m[i] == counts[i % 65536];
            std::lock_guard<std::mutex> l(lock);
            frames.push_back(arg);
            equal.push_back(ok);
        });
    }
    ~FrameReader() { rig.host.devEvents().setHook(nullptr); }
};

TEST(BrastelMpx3Acq, FramesCarryTheExposureCounts)
{
    struct Case {
        unsigned channels, chips;
        double seconds; // below 0.1 s: burst mode
    } cases[] = {{2, 1, 0.5}, {3, 1, 0.01}, {1, 2, 0.5}, {2, 2, 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.chips) + " " + std::to_string(c.seconds));
        Mpx3Rig rig(c.channels, c.chips, "[Settings]\n");
        rig.board.setExposureCounts(0, exposureCounts());
        ASSERT_EQ(0, rig.init());
        FrameReader reader(rig);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, c.seconds));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        rig.dev->closeDevice(); // joins the thread
        std::lock_guard<std::mutex> l(reader.lock);
        EXPECT_EQ((std::vector<long>{0, 1, 2}), reader.frames);
        EXPECT_EQ((std::vector<bool>{true, true, true}), reader.equal);
        EXPECT_EQ(0u, rig.host.devEvents().count(4));
        EXPECT_EQ(3u, rig.board.exposures());
    }
}

TEST(BrastelMpx3Acq, TdiSeriesAsksForAllRowsAndTimesThem)
{
    // two channels: rows lie further apart than the five-channel layout;
    // five: a row holds more than the board's counter stream
    for (unsigned channels : {2u, 5u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        Mpx3Rig rig(channels, 1, "[Settings]\n");
        rig.board.setExposureCounts(0, exposureCounts());
        ASSERT_EQ(0, rig.init());
        rig.dev->setAcqMode(0x20);
        std::mutex lock;
        std::vector<std::vector<double>> starts, windows;
        std::vector<bool> rowsRight;
        const std::vector<uint16_t> counts = exposureCounts();
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 1)
                return;
            // the simulated chips give the exposure to the first row of each 256
            std::vector<u32> m(channels * 65536);
            bool right = rig.dev->readMatrix(m.data(), m.size(), true) == 0;
            for (size_t i = 0; right && i < m.size(); i++)
                right = m[i] == (i % 65536 < 256 ? counts[i % 65536] : 0u);
            rv::IData* frame = rig.dev->lastData();
            if (!frame)
                return;
            std::vector<double> s(256), w(256);
            rv::IMetaData* ms = frame->metaData("RowStartTimes");
            rv::IMetaData* mw = frame->metaData("RowAcqTimes");
            if (ms && mw && ms->size() == 2048 && mw->size() == 2048) {
                std::memcpy(s.data(), ms->data(), 2048);
                std::memcpy(w.data(), mw->data(), 2048);
            }
            frame->destroy();
            std::lock_guard<std::mutex> l(lock);
            starts.push_back(s);
            windows.push_back(w);
            rowsRight.push_back(right);
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.256));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000)) << rig.dev->lastError();
        rig.dev->closeDevice();
        rig.host.devEvents().setHook(nullptr);
        auto s = rig.board.starts();
        ASSERT_EQ(1u, s.size());
        EXPECT_EQ(511u, s[0].second);
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {2, 0}}), nonBusyEvents(rig));
        std::lock_guard<std::mutex> l(lock);
        ASSERT_EQ(2u, starts.size());
        EXPECT_EQ((std::vector<bool>{true, true}), rowsRight);
        // rows of 1 ms: starts run on over both frames, the window fills up to 256 rows
        EXPECT_DOUBLE_EQ(0.0, starts[0][0]);
        EXPECT_NEAR(0.256, starts[1][0], 1e-9);
        EXPECT_NEAR(0.001, windows[0][0], 1e-9);
        EXPECT_NEAR(0.256, windows[1][255], 1e-9);
    }
}

TEST(BrastelMpx3Acq, ContinuousReadWriteIsOneBoardCommand)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    rig.board.setExposureCounts(0, exposureCounts());
    ASSERT_EQ(0, rig.init());
    rv::_Mpx3Config cfg{};
    cfg.counterDepth = 2;
    cfg.gainMode = 1;
    cfg.polarity = 1;
    cfg.crwSrw = 1;
    ASSERT_EQ(0, rig.dev->setConfig(cfg));
    FrameReader reader(rig);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    rig.dev->closeDevice();
    auto s = rig.board.starts();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(9, s[0].first); // continuous, no trigger
    EXPECT_EQ(2u, s[0].second);
    EXPECT_FALSE(rig.board.crw()); // switched off at the end
    std::lock_guard<std::mutex> l(reader.lock);
    EXPECT_EQ((std::vector<long>{0, 1, 2}), reader.frames);
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
}

TEST(BrastelMpx3Acq, StopInTdiDrainsAndEndsWithSix)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(0x20);
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 1024.0)); // 4 s rows at the board's scale: 4 ms
    // the board streams rows (its first has come); the bounds only catch a
    // hang (the board would stream for 1000 s)
    for (int n = 0; n < 60000 && rig.board.exposures() < 1; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LE(1u, rig.board.exposures());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    rig.dev->closeDevice();
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.board.pendingToHost());
    EXPECT_FALSE(rig.board.running());
}

// A board that stops taking writes in the middle of a TDI series streams
// on: the stop cannot reach it, and the drain that follows gives up after
// the link's time-out (the series would stream for 1000 s) and ends with 6.
TEST(BrastelMpx3Acq, StopInTdiOnABoardThatTakesNoWritesEnds)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(0x20);
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 1024.0)); // rows of 4 ms
    // the board streams rows (its first has come)
    for (int n = 0; n < 60000 && rig.board.exposures() < 1; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LE(1u, rig.board.exposures());
    rig.board.setWriteStall(true);
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    // the link's time-out (2 s) and a wide margin; far below the series
    EXPECT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    rig.board.setWriteStall(false);
    rig.dev->closeDevice();
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
}

// A series stopped from a frame's callback, between two exposures: the
// board is told the stop all the same. A board that takes no writes by then
// fails the stopped series (event 4 with the run's text, then 6); a board
// that takes it answers with an end packet, which must not end the next
// series' first exposure early.
TEST(BrastelMpx3Acq, StopBetweenExposuresReachesTheBoard)
{
    for (bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "a board that takes no writes" : "a board that takes them");
        Mpx3Rig rig(1, 1, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        std::string failure; // read in the event-4 callback
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            if (id == 1 && arg == 0) {
                rig.board.setWriteStall(stall);
                rig.dev->stopAcquisition();
            }
            if (id == 4)
                failure = rig.dev->lastError();
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.5));
        const bool ended = rig.host.devEvents().waitFor(6, 60000);
        rig.host.devEvents().setHook(nullptr);
        rig.board.setWriteStall(false);
        ASSERT_TRUE(ended);
        if (stall) {
            EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {4, -1}, {6, 0}}), nonBusyEvents(rig));
            EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", failure);
            continue;
        }
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {6, 0}}), nonBusyEvents(rig));
        // the next series exposes its whole time
        rig.host.devEvents().clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {2, 0}}), nonBusyEvents(rig));
        EXPECT_NEAR(0.5, rig.dev->lastAcqTime(), 0.01);
    }
}

// Chip writes, the bias, the timer and the acquisition mode from another
// thread while a series runs (timed and in burst mode): each is refused
// ("Cannot <what>: an acquisition is running", -1019), but a DAC load: in a
// timed series it goes between two frames and succeeds, in burst mode it is
// refused with its own text. Every frame carries the counts of one
// exposure.
TEST(BrastelMpx3Acq, ChipWritesBesideASeriesAreRefusedAndFramesStayWhole)
{
    for (double seconds : {0.5, 0.01}) {
        SCOPED_TRACE(seconds);
        Mpx3Rig rig(2, 1, "[Settings]\n");
        rig.board.setExposureCounts(0, exposureCounts());
        ASSERT_EQ(0, rig.init());
        HwBrastel::Mpx3Dev* d = rig.dev;
        const size_t chips = d->chipCount();
        std::vector<u16> dacs(chips * 27, 17);
        const bool burst = seconds < HwBrastel::Mpx3Dev::BURST_THRESHOLD;
        std::vector<u32> matrix(chips * 65536, 0);
        std::vector<u8> cfg(chips * 131072, 0);
        const u8 ctpr[32] = {};
        struct Call {
            const char* what;
            std::function<int()> call;
        } calls[] = {
            {"set DACs", [&] { return d->setDacs(dacs.data(), dacs.size(), -1); }},
            {"write the matrix", [&] { return d->writeMatrix(matrix.data(), matrix.size(), true); }},
            {"write the matrix", [&] { return d->writeMatrix(matrix.data(), matrix.size(), u8(1), true); }},
            {"set the pixel configuration", [&] { return d->setPixelCfg(cfg.data(), cfg.size()); }},
            {"set the configuration", [&] { return d->setConfig(rv::_Mpx3Config{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}); }},
            {"set the test-pulse register", [&] { return d->setCTPR(ctpr, sizeof ctpr); }},
            {"erase the matrix", [&] { return d->eraseMatrix(); }},
            {"reset the chips", [&] { return d->resetMedipix(); }},
            {"set the bias", [&] { return d->setBias(10.0); }},
            {"set the timer", [&] { return d->setTimer(seconds); }},
            {"set the acquisition mode", [&] { return d->setAcqMode(0); }},
        };
        FrameReader reader(rig);
        const u32 frames = 12;
        ASSERT_EQ(0, d->startAcquisition(frames, seconds));
        int refused = 0, loaded = 0;
        while (rig.host.devEvents().count(2) + rig.host.devEvents().count(6) == 0) {
            for (const Call& c : calls) {
                if (!d->acquiring())
                    break; // the run's end: the calls may go through
                const int rc = c.call();
                const std::string text = d->lastError();
                if (c.what == std::string("set DACs") && !burst) {
                    EXPECT_EQ(0, rc) << text;
                    loaded += d->acquiring() && rig.host.devEvents().count(1) < frames;
                    continue;
                }
                if (rc == 0)
                    continue; // the run ended meanwhile
                refused++;
                if (rc == 1) {
                    EXPECT_EQ(0u, text.find("Cannot set DACs while acquisition is running in burst mode")) << text;
                } else {
                    EXPECT_EQ(-1019, rc) << c.what << ": " << text;
                    EXPECT_EQ(std::string("Cannot ") + c.what + ": an acquisition is running", text);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        d->closeDevice();
        EXPECT_LT(0, refused);
        std::lock_guard<std::mutex> l(reader.lock);
        EXPECT_EQ(frames, reader.frames.size());
        EXPECT_EQ(std::vector<bool>(frames, true), reader.equal);
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << d->lastError();
        EXPECT_EQ(frames, rig.board.exposures());
        if (!burst) {
            EXPECT_LT(0, loaded);
            for (unsigned ch = 0; ch < 2; ch++)
                EXPECT_EQ(17, rig.board.dacs(ch, 0)[0]) << ch;
        }
    }
}

// Two host threads close the device at once while a series runs: each
// close returns 0, the board and its managers are released
// once, after the run no longer uses them, and the run ends once.
TEST(BrastelMpx3Acq, TwoClosersAtOnce)
{
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        Mpx3Rig rig(2, 1, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        FrameReader reader(rig);
        ASSERT_EQ(0, rig.dev->startAcquisition(100000, round % 2 ? 0.01 : 0.2)); // burst and timed
        ASSERT_TRUE(rig.host.devEvents().waitFor(1, 60000, 1 + round % 3));
        std::atomic<int> rcs{0};
        std::vector<std::thread> closers;
        for (int k = 0; k < 2; k++)
            closers.emplace_back([&] { rcs += rig.dev->closeDevice() == 0; });
        for (std::thread& t : closers)
            t.join();
        EXPECT_EQ(2, rcs.load());
        EXPECT_FALSE(rig.boards.isOpen(rig.board));
        EXPECT_FALSE(rig.dev->acquiring());
        EXPECT_EQ(1u, rig.host.devEvents().count(2) + rig.host.devEvents().count(6));
    }
}

TEST(BrastelMpx3Acq, StopInTdiHandsOverTheFrameUnderWay)
{
    Mpx3Rig rig(2, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(0x20);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 256000.0)); // rows of 1 s at the board's scale
    // the first row of the frame has come: stop half way through it
    for (int n = 0; n < 30000 && rig.board.exposures() < 1; n++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1u, rig.board.exposures());
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    // the board was told to stop, also when the run held the link as the
    // stop came (a row read waits up to 0.5 s for its row)
    EXPECT_FALSE(rig.board.running());
    rig.dev->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {6, 0}}), nonBusyEvents(rig));
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST(BrastelMpx3Acq, FailuresEndWithFourThenTwo)
{
    // the board's silences are waited out for a short while only
    struct ShortLateLimit {
        ShortLateLimit() { HwBrastel::Mpx3Dev::setLateLimit(0.3); }
        ~ShortLateLimit() { HwBrastel::Mpx3Dev::setLateLimit(2.0); }
    } shortLimit;
    {
        // no end packet for frame 1: a time-out
        Mpx3Rig rig(1, 1, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        rig.board.setNoEndPacketAt(1);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.2));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        rig.dev->closeDevice();
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {4, -1}, {2, 0}}), nonBusyEvents(rig));
        // the failure is logged once and is event 4's text
        EXPECT_EQ(1u, logLines(rig.host.devLog(), "Acquisition timeout"));
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Acquisition timeout (")) << rig.dev->lastError();
    }
    for (bool tdi : {true, false}) {
        // a start the board does not run: no frame, the acquisition ends
        SCOPED_TRACE(tdi ? "TDI" : "CRW");
        Mpx3Rig rig(1, 1, "[Settings]\n");
        ASSERT_EQ(0, rig.init());
        if (tdi) {
            rig.dev->setAcqMode(0x20);
        } else {
            rv::_Mpx3Config cfg{};
            cfg.counterDepth = 2;
            cfg.crwSrw = 1;
            ASSERT_EQ(0, rig.dev->setConfig(cfg));
        }
        rig.board.setFailStart(true);
        ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.2));
        EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(2, 0.2)); // one at a time
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
        EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), nonBusyEvents(rig));
        // the text names the failure, not a line left from the start-up
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Acquisition timeout")) << rig.dev->lastError();
        EXPECT_EQ(1u, logLines(rig.host.devLog(), "Acquisition timeout"));
        EXPECT_FALSE(rig.dev->acquiring());
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

// A time outside the range the device gives (0 to 86400 s) is refused
// before anything reaches the board: nothing starts and no event follows.
TEST(BrastelMpx3Acq, StartWithATimeOutOfRangeIsRefused)
{
    Mpx3Rig rig(1, 1, "[Settings]\n");
    ASSERT_EQ(0, rig.init());
    const size_t timers = rig.packets(5, 3).size();
    for (double seconds : {-1.0, std::nan(""), HUGE_VAL, -HUGE_VAL, 864000.0, 3e6}) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, seconds));
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Acquisition time ")) << rig.dev->lastError();
        EXPECT_FALSE(rig.dev->acquiring());
    }
    EXPECT_EQ(timers, rig.packets(5, 3).size());
    EXPECT_TRUE(rig.packets(5, 1).empty());
    EXPECT_EQ(0u, rig.host.devEvents().count());
}

} // namespace
