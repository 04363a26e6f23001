// The single-chip Timepix3 board device measuring against simulated boards:
// frame mode (events, frames equal to the chip's counts, overflow repeats,
// triggers, stop) and data-driven read-out (hits delivered equal the hits
// the board sent; stop, triggers, overflow, a full ring, block sizes).
// ctest-labels: threaded
#include "HostParams.h"
#include "PipeOutCountingBoard.h"
#include "Tpx3DevRig.h"
#include "Tpx3FrameFaults.h"
#include "Tpx3RunStarts.h"
#include "../BadStartRows.h"
#include "Tpx3TestData.h"
#include "codecs/Tpx3Luts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

using HwKyz::Tpx3Dev;

namespace {

const unsigned WAIT_MS = 20000;


void sleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Frame mode --------------------------------------------------------------------------

class Tpx3DevFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        HwKyz::Tpx3Dev* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev](u32 id, long) {
            if (id != 1)
                return;
            rv::IData* data = dev->lastData();
            auto* frame = dynamic_cast<rv::IMpxFrame*>(data);
            if (!frame)
                return;
            rv::RefDataBuff<u64> buf;
            frame->pixelBuffer(&buf, 0);
            frames.emplace_back(buf.data(), buf.data() + buf.size());
            frame->destroy();
        });
        ASSERT_EQ(0, rig.setMode(false));
    }
    Tpx3DevRig rig{1};
    std::vector<std::vector<u64>> frames; // written by the acquisition thread, read after event 2/6
};

TEST_F(Tpx3DevFrames, FramesEqualTheChipCountsInEventOrder)
{
    std::vector<std::vector<SimTpx3Counts>> sets = {countSet(1), countSet(2), countSet(3)};
    for (auto& s : sets)
        rig.board.queueCounts(s);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 1, 1, 1, 2}), rig.host.devEvents().ids());
    auto events = rig.host.devEvents().events();
    EXPECT_EQ(0, events[1].arg);
    EXPECT_EQ(2, events[3].arg);
    ASSERT_EQ(3u, frames.size());
    for (size_t f = 0; f < 3; f++) {
        ASSERT_EQ(65536u, frames[f].size());
        size_t bad = 0;
        for (size_t i = 0; i < 65536; i++)
            bad += frames[f][i] != frameValue(sets[f][i]);
        EXPECT_EQ(0u, bad) << "frame " << f;
    }
    EXPECT_EQ(3u, rig.board.inspectChip([](const SimTpx3Chip& c) { return c.readoutCount(); }));
    EXPECT_NEAR(0.01, rig.board.lastShutterLength(), 0.002);
    EXPECT_NEAR(0.01, rig.dev->lastAcqTime(), 0.002);
}

TEST_F(Tpx3DevFrames, NoFramesGivesOnlyTheEnd)
{
    ASSERT_EQ(0, rig.dev->startAcquisition(0, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 2}), rig.host.devEvents().ids());
}

TEST_F(Tpx3DevFrames, OverflowIsRepeatedFiveTimesAtMost)
{
    rig.board.setCounts(countSet(4));
    rig.board.overflowReadouts(5);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 1, 2}), rig.host.devEvents().ids());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(frameValue(countSet(4)[777]), frames[0][777]);

    rig.host.devEvents().clear();
    rig.board.overflowReadouts(6);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 2}), rig.host.devEvents().ids());
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Failed acquiring frame - Data overflow."));
}

// A board that stops taking writes as a frame ends, stopped from that
// frame's callback: 4, then 6.
TEST_F(Tpx3DevFrames, StopOfABoardThatTakesNoWritesFails)
{
    expectStopOfABoardThatTakesNoWritesFails(rig, WAIT_MS);
}

// A frame read that fails ends the series as a failure: 4, then 2.
TEST_F(Tpx3DevFrames, FailedFrameReadEndsWithFourThenTwo)
{
    expectFailedFrameReadsEndTheSeries(rig, WAIT_MS);
}

TEST_F(Tpx3DevFrames, ATriggerModeSetDuringARunIsTheNextStarts)
{
    expectATriggerModeSetDuringARunIsTheNextStarts(rig, WAIT_MS);
}

TEST_F(Tpx3DevFrames, RunsAndReadingsWithoutAFailureLeaveNoLastError)
{
    EXPECT_STREQ("", rig.dev->lastError());
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_GE(rig.dev->adcValue(3), 0.0);
    rig.dev->temperature();
    EXPECT_STREQ("", rig.dev->lastError());
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
}

TEST_F(Tpx3DevFrames, BadTimesAreRefusedAndTheNextStartRuns)
{
    // model 1: the 48-bit counter at 40 MHz
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), 281474976710655.0 / 4e7, 0.001, WAIT_MS);
}

TEST_F(Tpx3DevFrames, StopEndsATriggeredShutterWait)
{
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START));
    EXPECT_EQ(7u, rig.dev->triggerSettings()); // TrgStg 3 in bits 1-2
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    sleepMs(200);
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // No trigger ever came: the shutter never opened, so only the stop can
    // have ended the wait (a wait that ignored it would never end).
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(0u, rig.board.shutterCount());
    EXPECT_FALSE(rig.board.shutterOpen());
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError(); // a stop is no failure
}

TEST_F(Tpx3DevFrames, SoftwareAndHardwareTriggers)
{
    rig.board.setCounts(countSet(5));
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, WAIT_MS));
    sleepMs(50);
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    rig.dev->doSoftwareTrigger(0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 9, 1, 2}), rig.host.devEvents().ids());

    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START));
    rig.board.setAutoTrigger(0.1);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 1, 2}), rig.host.devEvents().ids());
    EXPECT_EQ(frameValue(countSet(5)[12345]), frames.back()[12345]);
}

TEST_F(Tpx3DevFrames, StopWhileWaitingForTheSoftwareTrigger)
{
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, WAIT_MS));
    ASSERT_EQ(0, rig.dev->stopAcquisition()); // the waiting thread must not keep the device locked
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_LE(rig.host.devEvents().count(1), 1u); // at most the frame whose shutter was pending
}

TEST_F(Tpx3DevFrames, AStopRightAfterTheStartEndsTheRun)
{
    expectAStopRightAfterTheStartEndsTheRun(rig, WAIT_MS);
}

TEST_F(Tpx3DevFrames, ASecondStartIsRefusedAsBusy)
{
    expectASecondStartIsRefusedAsBusy(rig, WAIT_MS);
}

// The stop's STOP goes to a board whose shutter is not yet open: the frame
// awaiting its trigger must then send no START, or the board would expose
// for the hour after the run has ended with 6.
TEST_F(Tpx3DevFrames, AStopBeforeTheShutterOpensLeavesTheBoardIdle)
{
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 3600.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, WAIT_MS));
    const unsigned shutters = rig.board.shutterCount(); // a dummy shutter of the start's
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(shutters, rig.board.shutterCount());
    EXPECT_FALSE(rig.board.shutterOpen());
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
}

TEST_F(Tpx3DevFrames, TestPulsesProgramAOneSecondShutter)
{
    rig.board.setCounts(countSet(6));
    rv::_Tpx3GeneralConfig g{};
    g.opMode = 2;
    g.tpend = 1;
    ASSERT_EQ(0, rig.dev->setGeneralConfig(g));
    u8 ctpr[32] = {0};
    ASSERT_EQ(0, rig.dev->setTestPulseCfg(100, 16.25e-6, 0, true, false, ctpr));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{8, 1, 2}), rig.host.devEvents().ids());
    // 1 s of the camera's 40 MHz timer, whatever the time asked for.
    EXPECT_EQ(40000000u, rig.board.reg(SimTpx3Board::PERIF_ACQ << 24 | SimTpx3Board::ACQ_CNTLO));
    EXPECT_LT(rig.board.lastShutterLength(), 0.5); // closed when the pulses were done
    EXPECT_EQ(frameValue(countSet(6)[4242]), frames.back()[4242]);
}

// A read-out the board breaks off reports what failed in it, not an older
// line of the command log (the firmware line of the initialisation, say).
TEST_F(Tpx3DevFrames, FailedReadOutNamesItsOwnCause)
{
    struct Case {
        SimFpBoard::Call call;
        int code;
        const char* cause;
    };
    const Case cases[] = {{SimFpBoard::Call::WriteRegister, ok_Failed, "Failed setting EnableIn ("},
                          {SimFpBoard::Call::ReadRegister, ok_Timeout, "Could not receive register (rc = "}};
    std::vector<u64> frame(65536);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(0, rig.setMode(false));
        rig.board.failCall(c.call, c.code, 0);
        EXPECT_LT(rig.dev->readMatrix(frame.data(), frame.size()), 0);
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find(std::string("Failed reading data (") + c.cause))
            << rig.dev->lastError();
        rig.board.clearFaults();
    }
}

// ---- Data-driven -------------------------------------------------------------------------

// Board: the simulated board's class (a SimTpx3Board).
template <class Board>
class Tpx3DevStreamOn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host passes block events on to the data object.
        ASSERT_EQ(0, rig.init());
        HwKyz::Tpx3Dev* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev](u32 id, long) {
            if (id == 3 && forward)
                dev->lastData()->onEvent(3);
        });
        ASSERT_EQ(0, rig.setMode(true));
        setSizes(1, 1, 8);
        // The board streams filler words when it has no hits, so the reads run
        // as fast as the link: keep it slow enough for a sanitised decoder.
        rig.board.setLinkRate(20e6);
        // No dummy shutter before the measurement: its hits are not the measurement's.
        ASSERT_EQ(0, hostWrite(rig.param("DummyAcqNegativePolarity"), "0"));
    }
    void setSizes(u32 blockMiB, u32 divider, u32 buffMiB)
    {
        ASSERT_EQ(0, hostWrite(rig.param("DDBlockSize"), std::to_string(blockMiB)));
        ASSERT_EQ(0, hostWrite(rig.param("DDBlockDivider"), std::to_string(divider)));
        ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), std::to_string(buffMiB)));
    }
    std::vector<HitKey> delivered()
    {
        HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
        std::vector<rv::_RawTpx3Pixel> raw(px->pixelCount());
        if (!raw.empty())
            px->rawPixels(raw.data(), raw.size());
        std::vector<HitKey> out;
        for (const rv::_RawTpx3Pixel& r : raw)
            out.emplace_back(r.index, r.toa, r.tot, r.ftoa);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<HitKey> sent(const std::vector<SimTpx3Hit>& hits, size_t count)
    {
        const u8* shift = tpx3ColShiftTable(rig.dev->commandManager()->pllCfg().phShiftNum);
        std::vector<HitKey> out;
        for (size_t i = 0; i < count; i++) {
            const SimTpx3Hit& h = hits[i];
            out.emplace_back(h.x + 256u * h.y, h.toa, h.tot, h.ftoa + shift[h.x]);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    Tpx3DevRigOn<Board> rig{2};
    std::atomic<bool> forward{true};
};
using Tpx3DevStream = Tpx3DevStreamOn<SimTpx3Board>;
using Tpx3DevStreamCounted = Tpx3DevStreamOn<PipeOutCountingBoard<SimTpx3Board>>;

TEST_F(Tpx3DevStream, BadTimesAreRefusedAndTheNextStartRuns)
{
    // model 2: the 48-bit counter at 40 MHz
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), 281474976710655.0 / 4e7, 0.01, WAIT_MS);
}

TEST_F(Tpx3DevStream, DeliversExactlyTheHitsSent)
{
    auto hits = makeHits(40000);
    rig.board.loadHits(hits);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.3));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    auto ids = rig.host.devEvents().ids();
    EXPECT_EQ(8u, ids.front());
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), std::vector<u32>(ids.end() - 3, ids.end()));
    EXPECT_EQ(hits.size(), rig.board.hitsSent());
    EXPECT_EQ(sent(hits, hits.size()), delivered());
    EXPECT_GE(rig.param("BlockCount")->getU32(), 1u);
    EXPECT_EQ(rig.dev->pixels(), rig.dev->lastData());
}

// A host whose hit buffer takes fewer hits than one block holds gets the
// block over several events, and the end of the measurement raises events
// until every hit has reached it.
TEST_F(Tpx3DevStream, AHitBufferSmallerThanABlockStillGetsEveryHit)
{
    const auto hits = makeHits(3512);
    rig.board.loadHits(hits);
    HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
    std::vector<HitKey> got; // dispatch thread, read after event 2
    bool sized = false;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 3)
            return;
        if (!sized) {
            sized = true;
            ASSERT_EQ(0, px->setPixDataSize(65));
        }
        px->onEvent(3);
        std::vector<rv::_RawTpx3Pixel> raw(px->pixelCount());
        if (!raw.empty()) {
            ASSERT_EQ(0, px->rawPixels(raw.data(), raw.size()));
        }
        for (const rv::_RawTpx3Pixel& r : raw)
            got.emplace_back(r.index, r.toa, r.tot, r.ftoa);
        px->onEvent(4);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.3));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    ASSERT_EQ(hits.size(), rig.board.hitsSent());
    EXPECT_EQ(hits.size(), got.size());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(sent(hits, hits.size()), got);
}

// Host calls from another thread during a stream: those that need the chip
// are refused (its answers would come between the hits), the board readings
// share the link one transaction at a time; every hit the board sent
// arrives, and the run ends as a success.
TEST_F(Tpx3DevStream, CallsBesideTheStreamAreRefusedOrAnsweredAndLoseNoHit)
{
    using Call = CallBesideStream<Tpx3Dev>;
    std::vector<u8> cfg(Tpx3Dev::MATRIX_PIXELS);
    const Call calls[] = {
        {"getShutterStartTime", "read the shutter start time", [](Tpx3Dev& d) { return d.getShutterStartTime(); }, -1.0},
        {"getShutterEndTime", "read the shutter end time", [](Tpx3Dev& d) { return d.getShutterEndTime(); }, -1.0},
        {"senseDac", "sense a DAC", [](Tpx3Dev& d) { return double(d.senseDac(0, 3)); }},
        {"setDac", "set a DAC", [](Tpx3Dev& d) { return double(d.setDac(0, 3, 100)); }},
        {"readPixelCfg", "read the pixel configuration",
         [&cfg](Tpx3Dev& d) { return double(d.readPixelCfg(cfg.data(), cfg.size())); }},
        {"eraseMatrix", "erase the matrix", [](Tpx3Dev& d) { return double(d.eraseMatrix()); }},
        {"initDevice", "initialise the device", [](Tpx3Dev& d) { return double(d.initDevice()); }},
        {"adcValue", nullptr, [](Tpx3Dev& d) { return d.adcValue(6); }},
        {"analogValue", nullptr, [](Tpx3Dev& d) { double v = -1; d.analogValue(0, &v); return v; }},
        {"temperature", nullptr, [](Tpx3Dev& d) { return d.temperature(); }},
    };
    rig.board.setAdcRaw(6, 1228);
    rig.board.setAdcRaw(rig.dev->adcChannel(), 900);
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        rig.host.devEvents().clear();
        const auto hits = makeHits(200000);
        rig.board.loadHits(hits);
        rig.board.setHitRate(400000); // about half a second of hits
        const double before = c.refused ? 0.0 : c.call(*rig.dev);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5));
        const std::vector<CallResult> results = callBesideStream(*rig.dev, c, 40);
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        EXPECT_EQ(0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        expectCallsBesideStream(c, results, before);
        const size_t n = rig.board.hitsSent();
        EXPECT_EQ(hits.size(), n);
        EXPECT_EQ(sent(hits, n), delivered());
    }
}

TEST_F(Tpx3DevStream, BlockCountIsEveryBlockReadTheDrainedOnesToo)
{
    // the hits outlast the shutter on the slow link: the output FIFO still
    // holds some when it closes, and they come in blocks after the loop
    rig.board.loadHits(makeHits(400000));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.05));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    const std::string log = rig.debugLog();
    size_t looped = 0;
    for (size_t at = log.find("Received: "); at != std::string::npos; at = log.find("Received: ", at + 1))
        looped++;
    const size_t at = log.rfind("InFifo: ");
    ASSERT_NE(std::string::npos, at);
    const unsigned long left = std::stoul(log.substr(at + 8));
    EXPECT_GT(left, 0u) << "nothing was left to drain";
    const size_t block = 1 << 20; // DDBlockSize 1 MiB, divider 1
    EXPECT_EQ(looped + (left + block - 1) / block, rig.param("BlockCount")->getU32());
}

TEST_F(Tpx3DevStream, TheBoardIsReadOnWhileTheHostHandlesABlock)
{
    auto hits = makeHits(200000);
    rig.board.loadHits(hits);
    HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
    std::atomic<bool> readOn{false};
    rig.host.devEvents().setHook(slowFirstBlockHost(px, readOn, WAIT_MS / 2));
    // the shutter stays open long enough that the board still has data to
    // send while the host holds the first block, even when that block's event
    // comes late on a loaded machine
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 2.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_TRUE(readOn);
    EXPECT_EQ(hits.size(), rig.board.hitsSent());
    // every hit once, in the order sent
    const u8* shift = tpx3ColShiftTable(rig.dev->commandManager()->pllCfg().phShiftNum);
    std::vector<HitKey> sent;
    for (const SimTpx3Hit& h : hits)
        sent.emplace_back(h.x + 256u * h.y, h.toa, h.tot, h.ftoa + shift[h.x]);
    EXPECT_EQ(0, misplacedHits(px, sent));
}

TEST_F(Tpx3DevStream, StopKeepsEveryHitSentAndTimeGrows)
{
    auto hits = makeHits(400000);
    rig.board.loadHits(hits);
    rig.board.setHitRate(100000);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS)); // the shutter is open
    double t1 = rig.dev->lastAcqTime();
    sleepMs(200);
    EXPECT_GT(rig.dev->lastAcqTime(), t1);
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    size_t n = rig.board.hitsSent();
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, hits.size());
    EXPECT_EQ(sent(hits, n), delivered());
}

// A host still working through a full ring when the stop comes: the stream
// ends without waiting for the host to free a block, so nothing is read from
// the board after the stop, and every hit read before it reaches the host.
TEST_F(Tpx3DevStream, AStopOnAFullRingReadsNothingMoreAndKeepsEveryHitRead)
{
    setSizes(1, 1, 4);
    auto hits = makeHits(400000);
    rig.board.loadHits(hits);
    rig.board.setHitRate(100000); // a few thousand hits a block: the hit buffer takes a full ring
    HwKyz::Tpx3PixelsKyz* px = rig.dev->pixels();
    DataDrivenBuff<unsigned char>& ring = px->dataRing();
    auto waitUntil = [](const std::function<bool()>& cond, unsigned ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            sleepMs(1);
        }
        return true;
    };
    std::atomic<bool> held{false}, release{false};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 3)
            return;
        if (!held.exchange(true)) // the first block's callback holds the host
            waitUntil([&] { return release.load(); }, WAIT_MS);
        px->onEvent(3);
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
    // the ring is sized before the first block's event
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, WAIT_MS));
    const size_t ringBytes = ring.blockCount() * ring.blockSize();
    ASSERT_TRUE(waitUntil([&] { return ring.unreadCount() == ringBytes; }, WAIT_MS));
    // the end of the stream logs what the board's FIFO holds (so does the initialisation)
    auto streamEnds = [&] {
        const std::string log = rig.debugLog();
        size_t n = 0;
        for (size_t at = log.find("InFifo: "); at != std::string::npos; at = log.find("InFifo: ", at + 1))
            n++;
        return n;
    };
    const size_t endsBefore = streamEnds();
    const size_t sentAtStop = rig.board.hitsSent();
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // the stream's end comes while the host still holds the first block
    const bool endedWhileHeld = waitUntil([&] { return streamEnds() > endsBefore; }, WAIT_MS / 2);
    release = true;
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_TRUE(endedWhileHeld);
    EXPECT_EQ(sentAtStop, rig.board.hitsSent());
    EXPECT_GT(sentAtStop, 0u);
    EXPECT_EQ(sent(hits, sentAtStop), delivered());
    EXPECT_EQ(0u, rig.host.devEvents().count(4));
}

// A stop while a block is on its way from a slow link: the run ends without
// waiting for the rest of the block (the board hands out less than one
// block in all, the replies to the commands included), and every hit the
// board sent, in the part read before the stop and in what its FIFO held
// then, reaches the host; also when the board takes no STOP (the run then
// fails, and the part read is all the host gets).
TEST_F(Tpx3DevStreamCounted, AStopDuringABlocksTransferEndsWithoutTheRestOfTheBlock)
{
    setSizes(8, 1, 16);
    const uint64_t block = 8u << 20;
    const struct {
        const char* name;
        bool takesNoWrites;
    } cases[] = {{"the board takes the stop", false}, {"the board takes no writes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.host.devEvents().clear();
        // 1 MiB a second: the whole block would take eight seconds
        rig.board.setLinkRate(1 << 20);
        const auto hits = makeHits(200000);
        rig.board.loadHits(hits);
        rig.board.setHitRate(20000);
        // the stop comes once two megabytes of the stream have arrived (the
        // replies before it are a few bytes): hits that came in the pieces
        // read, and hits waiting in the FIFO
        const uint64_t before = rig.board.pipeOutBytes();
        const uint64_t stopAt = before + (2u << 20);
        if (c.takesNoWrites)
            rig.board.stallWritesFrom(stopAt);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (rig.board.pipeOutBytes() < stopAt && std::chrono::steady_clock::now() < end)
            sleepMs(1);
        ASSERT_GE(rig.board.pipeOutBytes(), stopAt);
        ASSERT_EQ(0, rig.dev->stopAcquisition());
        const bool ended = rig.host.devEvents().waitFor(6, WAIT_MS);
        rig.board.setWriteStall(false);
        ASSERT_TRUE(ended);
        EXPECT_LT(rig.board.pipeOutBytes() - before, block);
        EXPECT_EQ(c.takesNoWrites ? 1u : 0u, rig.host.devEvents().count(4)) << rig.dev->lastError();
        EXPECT_EQ(0u, rig.host.devEvents().count(2));
        const size_t n = rig.board.hitsSent();
        EXPECT_GT(n, 0u);
        EXPECT_EQ(sent(hits, n), delivered());
    }
}

TEST_F(Tpx3DevStream, HardwareAndSoftwareTriggers)
{
    auto hits = makeHits(5000);
    rig.board.loadHits(hits);
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    sleepMs(300);
    EXPECT_EQ(0u, rig.board.hitsSent()); // no trigger yet
    // the trigger came 0 s after the board was armed, more than the shutter
    // ago: the device sees it only once the shutter it opened has closed
    rig.board.setAutoTrigger(0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(sent(hits, hits.size()), delivered());
    rig.board.setAutoTrigger(-1);

    rig.host.devEvents().clear();
    rig.board.loadHits(hits);
    ASSERT_EQ(0, rig.dev->setAcqMode(rv::ACQMODE_SOFTWARE_TRIGGER));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    ASSERT_TRUE(rig.host.devEvents().waitFor(9, WAIT_MS));
    rig.dev->doSoftwareTrigger(0);
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(sent(hits, hits.size()), delivered());
}

TEST_F(Tpx3DevStream, HardwareOverflowIsReportedAndTheMeasurementGoesOn)
{
    auto hits = makeHits(3000);
    rig.board.loadHits(hits);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 30.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS));
    rig.board.raiseOverflow();
    ASSERT_TRUE(rig.host.devEvents().waitFor(8, WAIT_MS, 2)); // status 0 at the start, then the overflow
    bool status100 = false;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        status100 |= e.id == 8 && e.arg == 100;
    EXPECT_TRUE(status100);
    EXPECT_EQ(100, rig.dev->deviceStatus());
    EXPECT_STREQ("Data overflow", rig.dev->deviceStatusText());
    EXPECT_TRUE(rig.dev->isAcquiring());
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(sent(hits, hits.size()), delivered());
}

TEST_F(Tpx3DevStream, FullRingEndsWithError)
{
    forward = false; // nobody decodes: the ring fills up
    setSizes(1, 1, 2);
    rig.board.setGeneratedHits(10000000);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 10.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_STREQ("Buffer full !!", rig.dev->lastError());
    auto ids = rig.host.devEvents().ids();
    EXPECT_EQ((std::vector<u32>{4, 2}), std::vector<u32>(ids.end() - 2, ids.end()));
    EXPECT_EQ(0u, rig.host.devEvents().count(6));
    EXPECT_FALSE(rig.dev->isAcquiring());
}

TEST_F(Tpx3DevStream, OddBlockSizesLoseNothing)
{
    struct Case {
        u32 blockMiB, divider, buffMiB;
    };
    const Case refused[] = {{0, 1, 4}, {1, 1, 0}};
    for (const Case& c : refused) {
        setSizes(c.blockMiB, c.divider, c.buffMiB);
        EXPECT_EQ(-1005, rig.dev->startAcquisition(1, 0.2));
        EXPECT_FALSE(rig.dev->isAcquiring());
    }
    const Case cases[] = {{1, 0, 16}, {1, 3, 8}, {8, 1, 1}, {4, 4, 8}};
    auto hits = makeHits(20000);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.blockMiB << "/" << c.divider << " in " << c.buffMiB);
        rig.host.devEvents().clear();
        setSizes(c.blockMiB, c.divider, c.buffMiB);
        rig.board.loadHits(hits);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        size_t block = rig.dev->pixels()->blockSize();
        EXPECT_EQ(0u, block % 1024);
        EXPECT_GE(rig.dev->pixels()->ringSize(), 2 * block);
        if (c.blockMiB == 4 && c.divider == 4) {
            EXPECT_EQ(1u << 20, block);
        }
        EXPECT_EQ(sent(hits, hits.size()), delivered());
    }
}

// A read that fails in the middle of the stream: every block written before
// it reaches the host (event 3), then the error (event 4), nothing after it.
TEST_F(Tpx3DevStream, FailedReadDeliversEveryBlockWrittenBeforeIt)
{
    struct Case {
        const char* what;
        long code; // >= 0 short read of that many bytes, < 0 failed read
    };
    const Case cases[] = {{"short read", 0}, {"failed read", -1}};
    auto hits = makeHits(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.host.devEvents().clear();
        // A fresh device (no error text from the case before): the hook follows it.
        rig.host.devEvents().setHook([this](u32 id, long) {
            if (id == 3)
                rig.dev->lastData()->onEvent(3);
        });
        ASSERT_EQ(0, rig.init());
        ASSERT_EQ(0, rig.setMode(true));
        ASSERT_EQ(0, hostWrite(rig.param("DummyAcqNegativePolarity"), "0"));
        setSizes(1, 1024, 8); // 1 KiB blocks
        rig.board.loadHits(hits);
        rig.board.cutStreamAfterHits(200, c.code);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 10.0));
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
        EXPECT_FALSE(rig.dev->isAcquiring());
        auto ids = rig.host.devEvents().ids();
        EXPECT_EQ((std::vector<u32>{3, 4, 2}), std::vector<u32>(ids.end() - 3, ids.end()));
        for (u32 end : {1u, 6u})
            EXPECT_EQ(0u, rig.host.devEvents().count(end)) << end;
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Cannot read data (")) << rig.dev->lastError();

        const size_t n = rig.board.hitsSent();
        EXPECT_GE(n, 200u);
        EXPECT_LT(n, hits.size());
        EXPECT_EQ(sent(hits, n), delivered());
    }
}

// The board is lost right after the last block: the checks that end the
// measurement fail, so it ends with the error, not as a success.
TEST_F(Tpx3DevStream, BoardLostAfterTheLastBlockIsAFailure)
{
    auto hits = makeHits(100);
    rig.board.loadHits(hits);
    rig.board.loseAfterStreamReads(1);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 1e-6)); // one block
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    auto ids = rig.host.devEvents().ids();
    EXPECT_EQ((std::vector<u32>{3, 4, 2}), std::vector<u32>(ids.end() - 3, ids.end()));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, std::string(rig.dev->lastError()).find("Cannot read overflow status")) << rig.dev->lastError();
    EXPECT_EQ(hits.size(), rig.board.hitsSent());
    EXPECT_EQ(sent(hits, hits.size()), delivered());
    EXPECT_FALSE(rig.dev->isAcquiring());
}

} // namespace

// ---- Closing from inside a callback ------------------------------------------------------

// A host may close the device from any event callback (its thread being the
// device's own): the measurement ends, nothing waits for itself, nothing
// touches the released board.
TEST(Tpx3DevCallbackClose, ClosingFromAFrameEventEndsTheSeries)
{
    Tpx3DevRig rig{1};
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.setMode(false));
    HwKyz::Tpx3Dev* dev = rig.dev.get();
    rig.host.devEvents().setHook([dev](u32 id, long) {
        if (id == 1)
            dev->closeDevice();
    });
    ASSERT_EQ(0, dev->startAcquisition(5, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_FALSE(dev->isConnected());
    rig.dev.reset(); // joins the thread that closed it
}

TEST(Tpx3DevCallbackClose, ClosingFromABlockEventEndsTheMeasurement)
{
    Tpx3DevRig rig{2};
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.setMode(true));
    ASSERT_EQ(0, hostWrite(rig.param("DummyAcqNegativePolarity"), "0"));
    ASSERT_EQ(0, hostWrite(rig.param("DDBlockSize"), "1"));
    ASSERT_EQ(0, hostWrite(rig.param("DDBlockDivider"), "8"));
    ASSERT_EQ(0, hostWrite(rig.param("DDBuffSize"), "8"));
    rig.board.setLinkRate(20e6);
    rig.board.loadHits(makeHits(200000));
    rig.board.setHitRate(100000);
    HwKyz::Tpx3Dev* dev = rig.dev.get();
    std::atomic<bool> closed{false};
    rig.host.devEvents().setHook([dev, &closed](u32 id, long) {
        if (id == 3 && !closed.exchange(true))
            dev->closeDevice();
    });
    ASSERT_EQ(0, dev->startAcquisition(1, 5.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS));
    // the measurement ends (stopped), long before its 5 s
    auto ended = [&] { return rig.host.devEvents().count(6) + rig.host.devEvents().count(2) + rig.host.devEvents().count(4); };
    for (int i = 0; i < 2000 && ended() == 0; i++)
        sleepMs(5);
    EXPECT_GE(ended(), 1u);
    EXPECT_FALSE(dev->isConnected());
    // nothing but the end event after the close: no last block events, no
    // frame event on a board already released
    sleepMs(100);
    const std::vector<u32> ids = rig.host.devEvents().ids();
    const auto close = std::find(ids.begin(), ids.end(), 3u);
    EXPECT_EQ((std::vector<u32>{6}), std::vector<u32>(close + 1, ids.end()));
    rig.dev.reset();
}
