// ctest-labels: threaded
// Acquisitions of the Ovarin Timepix3 device on its simulated board: frames
// per operation mode, the shutter counter, stops, missing shutter ends and
// read-out ends, refusals while acquiring; data-driven streams delivered
// whole (ToA across 2^24 wraps), stopped, unterminated, overflowing, full,
// out of frame, with temperatures, and saved as raw files.
#include "Tpx3Rig.h"
#include "TestSlowdown.h"

#include "codecs/Tpx3Luts.h"
#include "data/Tpx3HitFileReader.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using HwOvarin::Tpx3PixelsOvq;

constexpr unsigned WAIT_MS = 20000;

rv::_Tpx3GeneralConfig genConfig(u8 opMode, bool dataDriven, bool tpend = false)
{
    rv::_Tpx3GeneralConfig g{};
    g.opMode = opMode;
    g.dataDriven = dataDriven;
    g.tpend = tpend;
    return g;
}

std::vector<u32> ids(Tpx3Rig& rig) { return rig.host.devEvents().ids(); }

// ---- frames ---------------------------------------------------------------------

TEST(OvarinTpx3Frames, FramesHoldTheChipCountsPerMode)
{
    Tpx3Rig rig("", 100.0, "ovqframes");
    ASSERT_EQ(0, rig.init());
    std::vector<SimTpx3Counts> counts(65536);
    for (unsigned i = 0; i < 65536; i += 97)
        counts[i] = SimTpx3Counts{static_cast<uint16_t>(i % 16000), static_cast<uint16_t>(i % 1000),
                                  static_cast<uint8_t>(i % 14)};
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.chip().setCounts(counts);
    }
    for (u8 mode : {u8(0), u8(2)}) {
        SCOPED_TRACE(int(mode));
        ASSERT_EQ(0, rig.dev->setGeneralConfig(genConfig(mode, false)));
        rig.host.devEvents().clear();
        std::vector<std::vector<u64>> frames;
        std::mutex m;
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 1)
                return;
            rv::IData* data = rig.dev->lastData();
            ASSERT_NE(nullptr, data);
            rv::IMpxFrame* frame = dynamic_cast<rv::IMpxFrame*>(data);
            ASSERT_NE(nullptr, frame);
            rv::RefDataBuff<u64> view;
            frame->pixelBuffer(&view, 0.0);
            std::lock_guard<std::mutex> lock(m);
            frames.emplace_back(view.data(), view.data() + view.size());
            data->destroy();
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ((std::vector<u32>{1, 1, 1, 2}), ids(rig));
        EXPECT_EQ((std::vector<long>{0, 1, 2}), [&] {
            std::vector<long> args;
            for (const RecordedEvent& e : rig.host.devEvents().events())
                if (e.id == 1)
                    args.push_back(e.arg);
            return args;
        }());
        ASSERT_EQ(3u, frames.size());
        const u8* shift = tpx3ColShiftTable(4);
        std::vector<u64> expected(65536);
        for (unsigned i = 0; i < 65536; i++) {
            const SimTpx3Counts& k = counts[i];
            u64 third = mode == 2 ? k.c : k.c + shift[i % 256];
            expected[i] = u64(k.a & 0x3FFF) | u64(k.b & 0x3FF) << 14 | (third & 0x1F) << 24;
        }
        for (const auto& f : frames)
            EXPECT_EQ(expected, f);
    }
}

TEST(OvarinTpx3Frames, TestPulsesMakeOneSecondShutters)
{
    Tpx3Rig rig("", 1000.0, "ovqtpend");
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setGeneralConfig(genConfig(0, false, true)));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(80000000u, rig.board.shutterCount()); // CNTLOW 04 C4 B4 00
    EXPECT_EQ((std::vector<u32>{1, 2}), ids(rig));
}

TEST(OvarinTpx3Frames, StopEndsWithEventSixAndBusyRefusesConfiguration)
{
    Tpx3Rig rig("", 10.0, "ovqstop");
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(100, 100.0));
    EXPECT_TRUE(rig.dev->isBusy());
    EXPECT_EQ(rv::ERR_LOCK, rig.dev->setDac(0, 1, 10));
    EXPECT_EQ(rv::ERR_LOCK, rig.dev->startAcquisition(1, 0.1));
    EXPECT_EQ(rv::ERR_LOCK, rig.dev->setGeneralConfig(genConfig(0, true)));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
    for (int i = 0; i < 100 && rig.dev->isBusy(); i++)
        sleepThread(0.01);
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_EQ(0, rig.dev->setDac(0, 1, 10));
}

TEST(OvarinTpx3Frames, CloseDuringAnAcquisitionStopsIt)
{
    Tpx3Rig rig("", 10.0, "ovqclose");
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(100, 100.0));
    EXPECT_EQ(0, rig.dev->closeDevice());
    EXPECT_FALSE(rig.dev->isAcquiring());
    EXPECT_TRUE(rig.host.devEvents().count(6) == 1);
    EXPECT_FALSE(rig.board.acquiring());
}

TEST(OvarinTpx3Frames, TriggeredShutterWaitsForTheTrigger)
{
    Tpx3Rig rig("", 100.0, "ovqtrigger");
    ASSERT_EQ(0, rig.init());
    rig.dev->parameters()->get("TriggerStg")->setByte(2);
    ASSERT_EQ(0, rig.dev->setAcqMode(1)); // start on the trigger
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    for (int i = 0; i < 500 && rig.board.lastStartFlags() == 0; i++)
        sleepThread(0.01);
    EXPECT_EQ(3, rig.board.lastStartFlags());
    EXPECT_EQ(2u, rig.board.triggerSettings()); // no T0 sync reset in frame mode
    sleepThread(1.2); // past time + 1 s: a triggered shutter has no deadline
    EXPECT_EQ(0u, rig.host.devEvents().count());
    rig.board.trigger();
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{1, 2}), ids(rig));
}

// A stop while the shutter still waits for its trigger: the board never opens
// it and so never reports its end; the series ends with event 6 all the same.
TEST(OvarinTpx3Frames, StopWhileWaitingForTheTriggerEndsTheSeries)
{
    Tpx3Rig rig("", 100.0, "ovqtrgstop");
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setAcqMode(3));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    for (int i = 0; i < 500 && rig.board.lastStartFlags() == 0; i++)
        sleepThread(0.01);
    ASSERT_EQ(7, rig.board.lastStartFlags());
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{6}), ids(rig));
    EXPECT_FALSE(rig.board.acquiring());
}

// Acquisition times the shutter counter cannot take are refused before the board is touched.
TEST(OvarinTpx3Frames, TimesOutsideTheRangeAreRefused)
{
    Tpx3Rig rig("", 100.0, "ovqbadtime");
    ASSERT_EQ(0, rig.init());
    for (double t : {-1.0, 86401.0, std::nan("")}) {
        SCOPED_TRACE(t);
        rig.board.clearPackets();
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, t));
        EXPECT_STRNE("", rig.dev->lastError());
        EXPECT_FALSE(rig.dev->isBusy());
        EXPECT_TRUE(rig.board.packets().empty());
    }
    EXPECT_EQ(0u, rig.host.devEvents().count());
}

TEST(OvarinTpx3Frames, MissingShutterEndAndReadoutEndFail)
{
    Tpx3Rig rig("", 100.0, "ovqnoend");
    ASSERT_EQ(0, rig.init());
    rig.board.setNoShutterBytes(true);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{4, 2}), ids(rig));
    EXPECT_EQ(-1, rig.host.devEvents().events()[0].arg);

    rig.board.setNoShutterBytes(false);
    rig.board.setNoReadoutEnd(true);
    EXPECT_EQ(nullptr, rig.dev->lastData());
    // in a series a read-out that does not end is a failure, not a frame
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{4, 2}), ids(rig));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Matrix read-out incomplete"))
        << rig.dev->lastError();
    rig.board.setNoReadoutEnd(false);
    rv::IData* frame = rig.dev->lastData();
    ASSERT_NE(nullptr, frame);
    frame->destroy();
}

// ---- data-driven ---------------------------------------------------------------------

struct ExpectedHit {
    u32 index;
    u64 toa;
    u32 tot;
    u32 ftoa;
};

std::vector<SimTpx3Hit> makeHits(size_t n, u32 step)
{
    std::vector<SimTpx3Hit> hits(n);
    for (size_t i = 0; i < n; i++) {
        hits[i].x = static_cast<uint8_t>(i * 7);
        hits[i].y = static_cast<uint8_t>(i * 13 + 1);
        hits[i].toa = static_cast<uint32_t>(1000 + i * step);
        hits[i].tot = static_cast<uint16_t>(1 + i % 1000);
        hits[i].ftoa = static_cast<uint8_t>(i % 16);
    }
    return hits;
}

std::vector<Tpx3RecordFields> heldHits(Tpx3PixelsOvq* px)
{
    std::vector<Tpx3RecordFields> out;
    for (u64 i = 0; i < px->pixelCount(); i++)
        out.push_back(tpx3LoadRecord(px->hitData()[i]));
    return out;
}

void expectHits(const std::vector<SimTpx3Hit>& hits, const std::vector<Tpx3RecordFields>& got)
{
    ASSERT_EQ(hits.size(), got.size());
    const u8* shift = tpx3ColShiftTable(4);
    for (size_t i = 0; i < hits.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hits[i].x + 256u * hits[i].y, got[i].index);
        EXPECT_EQ(hits[i].toa, got[i].toa);
        EXPECT_EQ(hits[i].tot, got[i].tot);
        EXPECT_EQ(hits[i].ftoa + shift[hits[i].x], got[i].ftoa);
        if (::testing::Test::HasFailure())
            return;
    }
}

struct DdRig : Tpx3Rig {
    explicit DdRig(const std::string& settings = "", double scale = 100.0, const char* tag = "ovqdd")
        : Tpx3Rig(settings, scale, tag)
    {
    }
    void load(const std::vector<SimTpx3Hit>& hits)
    {
        std::lock_guard<std::recursive_mutex> lock(board.mutex());
        board.chip().loadHits(hits);
    }
    int start(double time)
    {
        int rc = dev->setGeneralConfig(genConfig(0, true));
        return rc ? rc : dev->startAcquisition(1, time);
    }
    // n generated hits, going out at most at that rate
    void generate(uint64_t n, double hitsPerSecond)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setGeneratedHits(n);
        }
        board.setHitRate(hitsPerSecond);
    }
};

// A data-driven run ends within its time, the second the board is given to
// end its stream, and the link's time-out.
unsigned ddEndBoundMs(double time)
{
    return static_cast<unsigned>((time + 1.0 + 5.0) * TEST_SLOWDOWN * 1000);
}

TEST(OvarinTpx3DataDriven, HostGetsExactlyTheBoardsHits)
{
    DdRig rig;
    ASSERT_EQ(0, rig.init());
    // 3000 hits over more than 2^25 ticks: the ToA crosses several 2^24 wraps
    std::vector<SimTpx3Hit> hits = makeHits(3000, 20011);
    rig.load(hits);
    ASSERT_EQ(0, rig.start(0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    std::vector<u32> ev = ids(rig);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(3u, ev[0]);
    EXPECT_EQ((std::vector<u32>{1, 2}), std::vector<u32>(ev.end() - 2, ev.end()));
    EXPECT_EQ(ev.size() - 2, rig.host.devEvents().count(3));
    rv::IData* data = rig.dev->lastData();
    ASSERT_EQ(rig.dev->pixels(), data);
    expectHits(hits, heldHits(rig.dev->pixels()));
    EXPECT_EQ(0u, rig.host.devEvents().count(8)); // no overflow
}

TEST(OvarinTpx3DataDriven, StopEndsTheFrameThenEventSix)
{
    DdRig rig("", 10.0);
    ASSERT_EQ(0, rig.init());
    rig.load({});
    ASSERT_EQ(0, rig.start(1000.0));
    sleepThread(0.05);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{1, 6}), ids(rig));
}

TEST(OvarinTpx3DataDriven, WithheldEndTimesOut)
{
    DdRig rig;
    ASSERT_EQ(0, rig.init());
    rig.load(makeHits(20, 100));
    rig.board.setNoEndUnit(true);
    ASSERT_EQ(0, rig.start(0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_NE(std::string::npos, rig.devLogText().find("######## TIMEOUT ########"));
    EXPECT_EQ(20u, rig.dev->pixels()->pixelCount());
    std::vector<u32> ev = ids(rig);
    EXPECT_EQ((std::vector<u32>{1, 2}), std::vector<u32>(ev.end() - 2, ev.end()));
}

// A board whose stream never goes quiet: the run ends at its time all the
// same (the board told to stop), and every hit the board sent before the
// stop reaches the host, one slow to take them included.
TEST(OvarinTpx3DataDriven, BusyStreamEndsAtTheRunsTime)
{
    for (double hostPause : {0.0, 0.005}) {
        SCOPED_TRACE(hostPause);
        DdRig rig("", 10.0);
        rig.host.devEvents().setHook([hostPause](u32 id, long) {
            if (id == 3 && hostPause > 0)
                sleepThread(hostPause);
        });
        ASSERT_EQ(0, rig.init());
        rig.generate(uint64_t(1) << 40, 200000.0);
        rig.board.setStreamOutlastsShutter(true);
        const double started = steadyTime();
        ASSERT_EQ(0, rig.start(0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, ddEndBoundMs(0.5))) << steadyTime() - started << " s";
        EXPECT_FALSE(rig.board.acquiring());
        std::vector<u32> ev = ids(rig);
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        EXPECT_EQ((std::vector<u32>{1, 2}), std::vector<u32>(ev.end() - 2, ev.end()));
        EXPECT_GT(rig.board.hitsSent(), 0u);
        EXPECT_EQ(rig.board.hitsSent(), rig.dev->pixels()->pixelCount());
    }
}

// A stream that breaks off (the board goes silent, sends garbage, or is no
// longer read) fails the run with its cause, then ends it: never a frame.
TEST(OvarinTpx3DataDriven, BrokenStreamFailsTheRun)
{
    using Fault = SimOvarinTpx3Board::StreamFault;
    struct Case {
        Fault fault;
        const char* text;
    } cases[] = {{Fault::Silent, "The board sent no data for"},
                 {Fault::Garbage, "The board sent no valid data for"},
                 {Fault::Unread, "The board sent no data for"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DdRig rig("", 1.0);
        ASSERT_EQ(0, rig.init());
        // the fault strikes 1.25 s into a shutter of 2 s
        rig.generate(200000, 40000.0);
        rig.board.setStreamFault(c.fault, 50000);
        ASSERT_EQ(0, rig.start(2.0));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, static_cast<unsigned>(WAIT_MS * TEST_SLOWDOWN)));
        EXPECT_EQ(0u, rig.host.devEvents().count(1));
        std::vector<u32> ev = ids(rig);
        EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ev.end() - 2, ev.end()));
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find(c.text)) << rig.dev->lastError();
        EXPECT_FALSE(rig.dev->isBusy());
        rig.board.setReadStall(false);
        rig.board.setSilent(false);
    }
}

// A board that takes no writes never starts its read-out: the series fails
// with a text that names the step, then ends as every failed series does.
TEST(OvarinTpx3DataDriven, BoardTakingNoWritesFailsTheSeries)
{
    DdRig rig("", 1.0);
    ASSERT_EQ(0, rig.init());
    rig.load(makeHits(20, 100));
    ASSERT_EQ(0, rig.dev->setGeneralConfig(genConfig(0, true)));
    rig.board.setWriteStall(true);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.1));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ((std::vector<u32>{4, 2}), ids(rig));
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Cannot start the data-driven read-out (")) << rig.dev->lastError();
    EXPECT_FALSE(rig.dev->isBusy());
    rig.board.setWriteStall(false);
}

TEST(OvarinTpx3DataDriven, OverflowAndStrayBytesReportStatusOnce)
{
    struct Case {
        int64_t overflowAfter;
        int64_t strayAfter;
    } cases[] = {{100, -1}, {-1, 100}, {50, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overflowAfter);
        DdRig rig;
        ASSERT_EQ(0, rig.init());
        std::vector<SimTpx3Hit> hits = makeHits(400, 1000);
        rig.load(hits);
        rig.board.setOverflowAfterHit(c.overflowAfter);
        rig.board.setStrayBytesAfterHit(c.strayAfter, 5);
        ASSERT_EQ(0, rig.start(0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        // every hit arrives, framing regained at the board's next message
        expectHits(hits, heldHits(rig.dev->pixels()));
        EXPECT_EQ(1u, rig.host.devEvents().count(8));
        EXPECT_EQ(100, rig.dev->deviceStatus());
        EXPECT_STREQ("Data overflow", rig.dev->deviceStatusText());
        const int64_t first = c.overflowAfter >= 0 ? c.overflowAfter : c.strayAfter;
        std::vector<Tpx3RecordFields> got = heldHits(rig.dev->pixels());
        EXPECT_EQ(0u, got[static_cast<size_t>(first)].overflow);
        // a hit takes the flag of the board message before it: the overflow
        // message's, or the clean time stamp's that ends the stray bytes
        EXPECT_EQ(c.overflowAfter >= 0 ? 1u : 0u, got[static_cast<size_t>(first) + 1].overflow);
    }
}

TEST(OvarinTpx3DataDriven, FullContainerRaisesEventFour)
{
    DdRig rig("[Settings]\nTpx3PixelsBuffSize=100\n");
    ASSERT_EQ(0, rig.init());
    rig.load(makeHits(500, 100));
    ASSERT_EQ(0, rig.start(0.5));
    // the error, then the end of the series: the device can start again
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_FALSE(rig.dev->isBusy());
    std::vector<RecordedEvent> ev = rig.host.devEvents().events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(4u, ev[ev.size() - 2].id);
    EXPECT_EQ(-1, ev[ev.size() - 2].arg);
    EXPECT_EQ(2u, ev.back().id);
    EXPECT_EQ(100u, rig.dev->pixels()->pixelCount());
    EXPECT_NE(std::string::npos, rig.devLogText().find("Memory for Timepix3 data is full."));
}

// A host that drains the container runs past its capacity: one that saves
// the hits at every block (hit or raw file), and one that reads them and
// empties them with event 4. Every hit reaches the host once.
TEST(OvarinTpx3DataDriven, HostThatDrainsRunsPastTheBufferSize)
{
    enum Drain { SAVE_T3P, SAVE_T3PA, SAVE_T3R, READ_AND_RELEASE };
    for (Drain drain : {SAVE_T3P, SAVE_T3PA, SAVE_T3R, READ_AND_RELEASE}) {
        SCOPED_TRACE(drain);
        DdRig rig("[Settings]\nTpx3PixelsBuffSize=300\n", 100.0, "ovqdrain");
        ASSERT_EQ(0, rig.init());
        const std::vector<SimTpx3Hit> hits = makeHits(20000, 97);
        rig.load(hits);
        rig.board.setReadCap(2000); // many blocks, each far below the capacity
        const char* ext = drain == SAVE_T3P ? "t3p" : drain == SAVE_T3PA ? "t3pa" : "t3r";
        const std::string path = rig.host.logPath(std::string("drained.") + ext);
        std::remove(path.c_str());
        std::vector<Tpx3RecordFields> got; // run thread, read after event 2
        std::atomic<int> failures{0};
        rig.host.devEvents().setHook([&](u32 id, long) {
            Tpx3PixelsOvq* px = rig.dev->pixels();
            if (id != 3 || !px)
                return;
            if (drain != READ_AND_RELEASE) {
                if (px->save(path.c_str(), 0, 0) != 0)
                    failures++;
                px->onEvent(3);
                return;
            }
            std::vector<rv::_RawTpx3Pixel> raw(px->pixelCount());
            if (!raw.empty() && px->rawPixels(raw.data(), raw.size()) != 0)
                failures++;
            for (const rv::_RawTpx3Pixel& r : raw)
                got.push_back(tpx3LoadRecord(r));
            px->onEvent(4);
        });
        ASSERT_EQ(0, rig.start(0.5));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ(0, failures.load());
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        EXPECT_EQ(hits.size(), rig.board.hitsSent());
        EXPECT_EQ(hits.size(), rig.dev->pixels()->totalPixelCount());
        Tpx3HitFileReader reader;
        if (drain == SAVE_T3R) { // the stream decoded again
            const std::string file = TestTarvo::readFile(path);
            ASSERT_GT(file.size(), 16u);
            Tpx3PixelsOvq again(nullptr);
            ASSERT_EQ(0, again.reinit(hits.size() + 1, file.size()));
            std::memcpy(again.dataToWrite(), file.data() + 16, file.size() - 16);
            again.dataWritten(file.size() - 16);
            bool finished = false, overflow = false;
            ASSERT_EQ(0, again.processRawData(finished, overflow));
            got = heldHits(&again);
        }
        if (drain == SAVE_T3P || drain == SAVE_T3PA) {
            std::vector<Tpx3FileHit> saved;
            ASSERT_EQ(0, drain == SAVE_T3P ? reader.loadT3p(path.c_str(), saved) : reader.loadT3pa(path.c_str(), saved))
                << reader.lastError();
            for (const Tpx3FileHit& h : saved)
                got.push_back(Tpx3RecordFields{h.index, h.toa, h.tot, h.ftoa, h.last});
        }
        expectHits(hits, got);
    }
}

TEST(OvarinTpx3DataDriven, UnusableBufferSizesRefuseTheStart)
{
    for (const char* size : {"0", "-5"}) {
        DdRig rig(std::string("[Settings]\nTpx3PixelsBuffSize=") + size + "\n");
        ASSERT_EQ(0, rig.init());
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.start(0.5)) << size;
        EXPECT_FALSE(rig.dev->isBusy());
    }
}

TEST(OvarinTpx3DataDriven, TemperatureComesWithTheStream)
{
    DdRig rig("", 10.0);
    ASSERT_EQ(0, rig.init());
    {
        std::lock_guard<std::recursive_mutex> lock(rig.board.mutex());
        rig.board.chip().setTemperature(52.0);
    }
    rig.dev->setTempReadInterval(0.0);
    rig.load(makeHits(50, 100));
    // the hits trickle out over more than a second: temperature reads are
    // answered inside the stream however late the device's thread first
    // reads (the answers to a read made after the end of the read-out are
    // dropped, and a thread that first read once the board had sent
    // everything made no read before it)
    rig.board.setHitRate(40.0);
    ASSERT_EQ(0, rig.dev->setDac(0, 0, 255));
    ASSERT_EQ(0, rig.dev->senseDac(0, 0));
    double sensed = 0;
    ASSERT_EQ(0, rig.dev->analogValue(0, &sensed));
    ASSERT_EQ(0, rig.start(0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_NEAR(52.0, rig.dev->pixels()->lastTemperature(), 1.0);
    EXPECT_EQ(50u, rig.dev->pixels()->pixelCount()); // the chip's answers in the stream are no hits
    // the temperature reads inside the stream leave the host's DAC sensed
    double after = 0;
    ASSERT_EQ(0, rig.dev->analogValue(0, &after));
    EXPECT_NEAR(sensed, after, 2.5 / 4095);
}

TEST(OvarinTpx3DataDriven, RawFileHoldsEveryByteOnce)
{
    DdRig rig("", 100.0, "ovqt3r");
    ASSERT_EQ(0, rig.init());
    std::vector<SimTpx3Hit> hits = makeHits(5000, 3000);
    rig.load(hits);
    rig.board.setReadCap(4000); // blocks end inside units
    const std::string path = rig.host.logPath("stream.t3r");
    std::atomic<int> saveFailures{0};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 3 && rig.dev->pixels()->save(path.c_str(), 0, 0) != 0)
            saveFailures++;
    });
    ASSERT_EQ(0, rig.start(0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ(0, saveFailures.load());

    std::string file = TestTarvo::readFile(path);
    ASSERT_GT(file.size(), 16u);
    EXPECT_EQ(std::string("\xDA\x02\x01OVQX\x04", 8), file.substr(0, 8));
    EXPECT_EQ(std::string(8, '\0'), file.substr(8, 8));
    // decoding the file again gives the same hits
    Tpx3PixelsOvq again(nullptr);
    ASSERT_EQ(0, again.reinit(10000, file.size()));
    std::memcpy(again.dataToWrite(), file.data() + 16, file.size() - 16);
    again.dataWritten(file.size() - 16);
    bool finished = false, overflow = false;
    ASSERT_EQ(0, again.processRawData(finished, overflow));
    EXPECT_FALSE(overflow);
    EXPECT_TRUE(finished);
    expectHits(hits, heldHits(&again));
}

TEST(OvarinTpx3DataDriven, ClockPhaseSettingChoosesTheFineToaCorrection)
{
    DdRig rig("[Settings]\nTpx3ClkShiftNum=1\n", 100.0, "ovqphase");
    ASSERT_EQ(0, rig.init());
    std::vector<SimTpx3Hit> hits = makeHits(64, 100);
    rig.load(hits);
    ASSERT_EQ(0, rig.start(0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    std::vector<Tpx3RecordFields> got = heldHits(rig.dev->pixels());
    ASSERT_EQ(hits.size(), got.size());
    for (size_t i = 0; i < hits.size(); i++)
        EXPECT_EQ(hits[i].ftoa + LUT_COLSHIFT2[hits[i].x], got[i].ftoa) << i;
    EXPECT_EQ(1u, rig.dev->pixels()->columnShiftIndex()); // also the raw file header's variant
}

TEST(OvarinTpx3DataDriven, StreamDumpTakesAnUnusedNumber)
{
    DdRig rig("[Settings]\nTpx3DDLogEnabled=1\n", 100.0, "ovqdump");
    ASSERT_EQ(0, rig.init());
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(rig.host.rootDir().c_str()));
    ASSERT_EQ(0, mkdir("tpx3logs", 0755));
    ASSERT_TRUE(TestTarvo::writeFile("tpx3logs/data000.dat", "old0"));
    ASSERT_TRUE(TestTarvo::writeFile("tpx3logs/data002.dat", "old2"));
    rig.load(makeHits(30, 100));
    EXPECT_EQ(0, rig.start(0.5));
    EXPECT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ("tpx3logs/data001.dat", rig.dev->ddLogPath());
    // time stamp, hits, the time stamps of the open shutter after them, end
    const size_t dumped = TestTarvo::readFile("tpx3logs/data001.dat").size();
    EXPECT_GE(dumped, (30u + 2) * 9);
    EXPECT_EQ(0u, dumped % 9);
    EXPECT_EQ("old2", TestTarvo::readFile("tpx3logs/data002.dat"));
    ASSERT_EQ(0, chdir(cwd));
}

} // namespace
