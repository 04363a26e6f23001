// ctest-labels: threaded
// The Tandrel Timepix3 camera's acquisitions on the simulated camera: timed
// frames (counts per operation mode, trigger byte, long shutters, the
// Vesmar's squares, status failures, temperature) and data-driven hit
// streams (the hits and board units decoded, events, stops, long runs,
// overflow, a full buffer, sizes).
#include "Tpx3DevRig.h"
#include "../StallAtFirstFrame.h"

#include "codecs/Tpx3Luts.h"
#include "codecs/Tpx3PixCfgStream.h"
#include "data/Tpx3Pixels.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

const unsigned WAIT_MS = 20000;

u64 countWord(const SimTpx3Counts& c) { return u64(c.a) | u64(c.b) << 14 | u64(c.c) << 24; }

// The ToT the device decodes from the chip's counter code of `count`.
u32 totOf(u32 count)
{
    const u32 raw = SimTpx3Chip::totCode(count);
    return raw ? LUT_TOT[raw] : 1023;
}

void generalConfig(Tpx3Dev& dev, u8 opMode, bool dataDriven)
{
    rv::_Tpx3GeneralConfig g{};
    g.opMode = opMode;
    g.dataDriven = dataDriven ? 1 : 0;
    ASSERT_EQ(0, dev.setGeneralConfig(g));
}

void setParam(Tpx3Dev& dev, const char* name, u32 value)
{
    rv::IParam* p = dev.parameters()->get(name);
    ASSERT_NE(nullptr, p) << name;
    switch (p->type()) {
    case DT_BYTE: p->setByte(static_cast<u8>(value)); break;
    case DT_BOOL: p->setBOOL(value != 0); break;
    default: p->setU32(value); break;
    }
}

// A clock 200 times faster than the wall clock: a 60 s run passes in 0.3 s.
double fastClock() { return getPrecTime() * 200.0; }

// Frames read in the event-1 callback, as hosts do.
struct FrameGrabber {
    std::mutex lock;
    std::vector<std::vector<u64>> frames;
    std::vector<std::pair<u32, u32>> sizes;
    void install(Tpx3DevRig& rig)
    {
        rig.host.devEvents().setHook([this, &rig](u32 id, long) {
            if (id != 1)
                return;
            rv::IData* data = rig.dev->lastData();
            auto* frame = dynamic_cast<rv::IMpxFrame*>(data);
            if (!frame)
                return;
            rv::RefDataBuff<u64> buf;
            frame->pixelBuffer(&buf, 0.0);
            std::lock_guard<std::mutex> l(lock);
            frames.emplace_back(buf.data(), buf.data() + buf.size());
            sizes.emplace_back(frame->width(), frame->height());
            frame->destroy();
        });
    }
};

std::vector<u16> regValues(const SimTandrelTpx3Board& b, uint8_t addr)
{
    std::vector<u16> v;
    for (const auto& w : b.regWrites())
        if (w.perif == 1 && w.addr == addr)
            v.push_back(w.value);
    return v;
}

bool finished(Tpx3DevRig& rig)
{
    EventRecorder& e = rig.host.devEvents();
    const unsigned step = 20;
    for (unsigned t = 0; t < WAIT_MS; t += step) {
        if (e.count(2) + e.count(6) > 0 && !rig.dev->acquisitionRunning())
            return true;
        sleepThread(step / 1000.0);
    }
    return false;
}

// The event ids after the start's status event 8.
std::vector<u32> acqEvents(Tpx3DevRig& rig)
{
    std::vector<u32> ids;
    for (u32 id : rig.host.devEvents().ids())
        if (id != 8 && (ids.empty() || id != 3 || ids.back() != 3))
            ids.push_back(id);
    return ids;
}

// The next run (events cleared) starts and raises these events.
void nextRunEndsWith(Tpx3DevRig& rig, u32 count, double time, const std::vector<u32>& want)
{
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(count, time));
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ(want, acqEvents(rig));
}

// The argument of the last event 4.
long errorArg(Tpx3DevRig& rig)
{
    long arg = 0;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        if (e.id == 4)
            arg = e.arg;
    return arg;
}

} // namespace

// ---- frames -----------------------------------------------------------------------------------

TEST(TandrelTpx3Acq, FramesCarryEachShuttersCountsInEveryOperationMode)
{
    Tpx3DevRig rig;
    FrameGrabber grab;
    grab.install(rig);
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    std::mt19937 rng(9);
    auto randomCounts = [&] {
        std::vector<SimTpx3Counts> c(65536);
        for (SimTpx3Counts& k : c)
            k = SimTpx3Counts{static_cast<uint16_t>(rng() % 10000), static_cast<uint16_t>(rng() % 1000),
                              static_cast<uint8_t>(rng() % 15)};
        return c;
    };
    // event count and integral ToT: the counts themselves, one set per shutter
    generalConfig(*rig.dev, 2, false);
    std::vector<std::vector<SimTpx3Counts>> sets = {randomCounts(), randomCounts(), randomCounts()};
    rig.board.queueFrameCounts(sets[0]); // the start's clearing read-out takes this one
    for (const auto& s : sets)
        rig.board.queueFrameCounts(s);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.01));
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{1, 1, 1, 2}), acqEvents(rig));
    std::vector<long> args;
    for (const RecordedEvent& e : rig.host.devEvents().events())
        if (e.id == 1)
            args.push_back(e.arg);
    EXPECT_EQ((std::vector<long>{0, 1, 2}), args);
    ASSERT_EQ(3u, grab.frames.size());
    EXPECT_EQ(3u, rig.board.shutters());
    for (size_t f = 0; f < 3; f++)
        for (size_t i = 0; i < 65536; i++)
            ASSERT_EQ(countWord(sets[f][i]), grab.frames[f][i]) << "frame " << f << " pixel " << i;

    // ToA mode, shutter on the trigger: the ToA counts from the shutter start
    rig.host.devEvents().clear();
    grab.frames.clear();
    generalConfig(*rig.dev, 0, false);
    std::vector<SimTpx3Counts> toa = randomCounts();
    for (SimTpx3Counts& k : toa)
        k.a %= 0x3FFF;
    rig.board.queueFrameCounts(toa);
    rig.board.queueFrameCounts(toa);
    rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    for (int i = 0; i < 2000 && !rig.board.waitingForTrigger(); i++)
        sleepThread(0.001);
    ASSERT_TRUE(rig.board.waitingForTrigger());
    EXPECT_EQ(rig.dev->getTrgSettings() << 8, regValues(rig.board, 7).back());
    rig.board.trigger();
    ASSERT_TRUE(finished(rig));
    ASSERT_EQ(1u, grab.frames.size());
    const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
    for (size_t i = 0; i < 65536; i++) {
        const SimTpx3Counts& k = toa[i];
        const u64 want = u64(k.a) | u64(totOf(k.b)) << 14 |
                         u64((k.c + shift[i % 256]) & 0x1F) << 24;
        ASSERT_EQ(want, grab.frames[0][i]) << "pixel " << i;
    }
    EXPECT_NEAR(0.01, rig.dev->lastAcqTime(), 1e-6);
}

// A start with a time the camera cannot take (negative, not a number,
// infinite, beyond its timer) is refused with -1005 and a text naming the
// time, raises no event and leaves the camera to the next start.
TEST(TandrelTpx3Acq, BadStartTimesAreRefused)
{
    for (const u32 model : {Tpx3Dev::MODEL_TPX3, Tpx3Dev::MODEL_VESMAR}) {
        Tpx3DevRig rig(model == Tpx3Dev::MODEL_VESMAR ? "Vesmar: 7" : "Tandrel KX7: 0042");
        ASSERT_EQ(0, rig.init(model));
        rig.board.setTimeScale(1000);
        rig.host.devEvents().clear();
        for (const double t : {-1.0, std::nan(""), HUGE_VAL, -HUGE_VAL, 1e7}) {
            rig.host.devLog().clear();
            EXPECT_EQ(-1005, rig.dev->startAcquisition(1, t)) << model << " " << t;
            EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "out of range (1e-07 to 1e+06 s)"))
                << model << " " << t << ": " << rig.dev->lastError();
            EXPECT_TRUE(rig.host.devLog().contains("Acquisition time")) << model << " " << t;
            EXPECT_FALSE(rig.dev->acquisitionRunning());
        }
        sleepThread(0.05);
        EXPECT_EQ(0u, rig.host.devEvents().count()) << model;
        nextRunEndsWith(rig, 1, 0.01, {1, 2});
    }
}

TEST(TandrelTpx3Acq, TriggerByteFollowsTheParameters)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    struct Case {
        u32 stg, t0, stamp, ready, outEnable, outLevel, want;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0x01}, {1, 0, 0, 0, 0, 0, 0x03}, {2, 0, 0, 0, 0, 0, 0x05},
        {3, 0, 0, 0, 0, 0, 0x07}, {7, 0, 0, 0, 0, 0, 0x07}, {0, 1, 0, 0, 0, 0, 0x09},
        {0, 0, 1, 0, 0, 0, 0x11}, {0, 0, 0, 1, 0, 0, 0x21}, {0, 0, 0, 0, 1, 0, 0x41},
        {0, 0, 0, 0, 0, 5, 0x81}, {3, 1, 1, 1, 1, 1, 0xFF},
    };
    for (const Case& c : cases) {
        setParam(*rig.dev, "TrgStg", c.stg);
        setParam(*rig.dev, "TrgT0SyncReset", c.t0);
        setParam(*rig.dev, "TrgTimestamp", c.stamp);
        setParam(*rig.dev, "TrgReady", c.ready);
        setParam(*rig.dev, "TrgOutEnable", c.outEnable);
        setParam(*rig.dev, "TrgOutLevel", c.outLevel);
        EXPECT_EQ(c.want, rig.dev->getTrgSettings()) << "TrgStg " << c.stg;
    }
}

TEST(TandrelTpx3Acq, LongFrameIsTimedBySoftwareAndStoppedByAstop)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    generalConfig(*rig.dev, 2, false);
    rig.dev->setClock(&fastClock);
    rig.board.clearRegWrites();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 60.0));
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{1, 2}), acqEvents(rig));
    EXPECT_EQ(std::vector<u16>{100}, regValues(rig.board, 5));
    EXPECT_EQ(std::vector<u16>{0}, regValues(rig.board, 6));
    EXPECT_EQ(std::vector<u16>{1}, regValues(rig.board, 7)); // until ASTOP
    EXPECT_FALSE(regValues(rig.board, 8).empty());
    EXPECT_FALSE(rig.board.shutterOpen());
    // the software's 61 s on the fast clock are about 0.3 s of the board's time
    EXPECT_GT(rig.dev->lastAcqTime(), 0.2);
    EXPECT_LT(rig.dev->lastAcqTime(), 5.0);
}

TEST(TandrelTpx3Acq, VesmarFramesAreSixteenBySixteenSquares)
{
    Tpx3DevRig rig("Vesmar: 7");
    FrameGrabber grab;
    grab.install(rig);
    ASSERT_EQ(0, rig.init(Tpx3Dev::MODEL_VESMAR));
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    rig.board.queueFrameCounts(std::vector<SimTpx3Counts>(65536, SimTpx3Counts{7, 3, 0}));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(finished(rig));
    ASSERT_EQ(1u, grab.frames.size());
    EXPECT_EQ((std::pair<u32, u32>{16, 16}), grab.sizes[0]);
    ASSERT_EQ(256u, grab.frames[0].size());
    for (u64 w : grab.frames[0])
        ASSERT_EQ(countWord({7, 768, 0}), w); // earliest ToA, 256 x 3 ToT, no events
}

// A failed frame ends the series with event 4 (the code, the failure named
// in the last error) and then the end event, idle again: the next series
// starts and a stop is answered.
TEST(TandrelTpx3Acq, FrameFailuresEndWithTheRightEvent)
{
    struct Case {
        const char* what;
        std::function<void(SimTandrelTpx3Board&)> knob;
        std::vector<u32> events;
        long errorArg;
        const char* text;
        int status;
    } cases[] = {
        {"status read without answer", [](SimTandrelTpx3Board& b) { b.setSilentAstat(true); }, {4, 2}, -1,
         "Cannot read acquisition status", 0},
        {"sync errors", [](SimTandrelTpx3Board& b) { b.setSyncErrors(0x0800); }, {4, 2}, -1, "Acquisition failed",
         0},
        {"invalid status is logged, the frame stands", [](SimTandrelTpx3Board& b) { b.setAstatBits(0x12); },
         {1, 2}, 0, "Invalid acquisition status", 0},
        {"over-temperature", [](SimTandrelTpx3Board& b) { b.setRegister(1, 10, 0xABC1); }, {4, 2}, -5002,
         "temperature exceeded", 101},
    };
    for (const Case& c : cases) {
        Tpx3DevRig rig;
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1000);
        generalConfig(*rig.dev, 2, false);
        c.knob(rig.board);
        // the host reading the last error in its event 4 finds the cause there
        std::string atFailure;
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id == 4)
                atFailure = rig.dev->lastError();
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01)) << c.what;
        ASSERT_TRUE(finished(rig)) << c.what;
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ(c.events, acqEvents(rig)) << c.what;
        if (c.events[0] == 4) {
            long arg = 0;
            for (const RecordedEvent& e : rig.host.devEvents().events())
                if (e.id == 4)
                    arg = e.arg;
            EXPECT_EQ(c.errorArg, arg) << c.what;
            EXPECT_NE(std::string::npos, atFailure.find(c.text)) << c.what << ": " << atFailure;
        }
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find(c.text))
            << c.what << ": " << rig.dev->lastError();
        EXPECT_EQ(c.status, rig.dev->deviceStatus()) << c.what;
        EXPECT_FALSE(rig.dev->acquisitionRunning()) << c.what;
        EXPECT_FALSE(rig.dev->isBusy()) << c.what;
        EXPECT_EQ(0, rig.dev->stopAcquisition()) << c.what;
    }
    // a camera that works again after a failed series takes the next one
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    rig.board.setSyncErrors(0x0800);
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(finished(rig));
    rig.board.setSyncErrors(0);
    nextRunEndsWith(rig, 2, 0.01, {1, 1, 2});
}

// A failed series is on until its end event: in event 4's callback the
// chip's settings are refused as during the series and the device says it
// runs; in the end event's callback they are taken.
TEST(TandrelTpx3Acq, AFailedSeriesRunsUntilItsEndEvent)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    rig.board.setSyncErrors(0x0800);
    std::vector<u8> cfg(TPX3_PIXCFG_BYTES);
    ASSERT_EQ(0, rig.dev->readPixelCfg(cfg.data(), cfg.size()));
    // the answers, read once the end event's callback has returned
    std::atomic<int> atFailure{0}, atEnd{-1};
    std::atomic<bool> runningAtFailure{false}, runningAtEnd{true}, endDone{false};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 4) {
            runningAtFailure = rig.dev->acquisitionRunning();
            atFailure = rig.dev->setPixelCfg(cfg.data(), cfg.size());
        } else if (id == 2) {
            runningAtEnd = rig.dev->acquisitionRunning();
            atEnd = rig.dev->setPixelCfg(cfg.data(), cfg.size());
            endDone = true;
        }
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(finished(rig));
    for (unsigned t = 0; t < WAIT_MS && !endDone; t += 5)
        sleepThread(0.005);
    ASSERT_TRUE(endDone.load());
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ((std::vector<u32>{4, 2}), acqEvents(rig));
    EXPECT_TRUE(runningAtFailure.load());
    EXPECT_EQ(-1019, atFailure.load());
    EXPECT_FALSE(runningAtEnd.load());
    EXPECT_EQ(0, atEnd.load()) << rig.dev->lastError();
}

// After a frame the host reads the chip's stamps of both shutter edges.
TEST(TandrelTpx3Acq, ShutterEdgeTimesAfterAFrame)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(finished(rig));
    u64 start = 0, end = 0;
    {
        Lock l(rig.board.mutex());
        start = rig.board.chip().shutterStartTicks();
        end = rig.board.chip().shutterEndTicks();
    }
    ASSERT_LT(start, end);
    EXPECT_DOUBLE_EQ(double(start & 0xFFFFFFFFu) * 25e-9 + double(start >> 32) * 107.3741824,
                     rig.dev->getShutterStartTime());
    EXPECT_DOUBLE_EQ(double(end & 0xFFFFFFFFu) * 25e-9 + double(end >> 32) * 107.3741824,
                     rig.dev->getShutterEndTime());
    // a camera that is gone: -1
    rig.boards.setPlugged(rig.board, false);
    EXPECT_EQ(-1.0, rig.dev->getShutterStartTime());
    EXPECT_EQ(-1.0, rig.dev->getShutterEndTime());
}

TEST(TandrelTpx3Acq, StreamErrorRaisesEventTwelveAndHotChipStopsTheSeries)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    rig.board.setReadoutEnd(SimTandrelTpx3Board::END_FF);
    EXPECT_EQ(nullptr, rig.dev->lastData()) << rig.dev->lastError();
    ASSERT_EQ(1u, rig.host.devEvents().count(12)) << rig.dev->lastError();
    EXPECT_EQ(-1, rig.host.devEvents().events().back().arg);
    rig.board.setReadoutEnd(SimTandrelTpx3Board::END_MARK);

    // three hot readings in a row: the chip is turned off and the series ends
    rig.host.devEvents().clear();
    setParam(*rig.dev, "TemperatureReadBeforeEachAcq", 1);
    {
        Lock l(rig.board.mutex());
        rig.board.chip().setTemperature(80);
    }
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{1, 1, 2}), acqEvents(rig));
    EXPECT_TRUE(rig.dev->temperatureShutdown());
    EXPECT_EQ(101, rig.dev->deviceStatus());
    EXPECT_EQ(-1, rig.dev->startAcquisition(1, 0.01));
}

namespace {

// A series of five 10-s frames (board time runs at the wall clock's pace),
// its first shutter open.
void startTenSecondFrames(Tpx3DevRig& rig)
{
    ASSERT_EQ(0, rig.init());
    generalConfig(*rig.dev, 2, false);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 10.0));
    for (int i = 0; i < 2000 && !rig.board.shutterOpen(); i++)
        sleepThread(0.001);
}

} // namespace

TEST(TandrelTpx3Acq, StopEndsAFrameSeriesWithEventSix)
{
    Tpx3DevRig rig;
    startTenSecondFrames(rig);
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{1, 6}), acqEvents(rig));
    EXPECT_EQ(1u, rig.board.shutters());
}

// A stop while the start prepares the camera (here from the callback of the
// start's own status event) is the run's: the series ends at once with 6.
TEST(TandrelTpx3Acq, AStopWhileTheStartPreparesEndsTheSeries)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    generalConfig(*rig.dev, 2, false);
    std::atomic<int> stops{0};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 8 && stops++ == 0)
            rig.dev->stopAcquisition();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 10.0));
    ASSERT_TRUE(finished(rig));
    rig.host.devEvents().setHook(nullptr);
    EXPECT_EQ(1, stops.load());
    EXPECT_EQ((std::vector<u32>{6}), acqEvents(rig)); // no frame
}

// A camera that stops taking commands as a frame ends, stopped from that
// frame's callback: the stop's commands are not taken either, and the
// stopped series ends with that failure, event 4 and then 6.
TEST(TandrelTpx3Acq, StopOfACameraThatTakesNoCommandsFails)
{
    Tpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    generalConfig(*rig.dev, 2, false);
    rig.board.setTimeScale(1000);
    StallAtFirstFrame<Tpx3DevRig> stall(rig);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    ASSERT_TRUE(finished(rig));
    stall.release();
    EXPECT_EQ((std::vector<u32>{1, 4, 6}), acqEvents(rig));
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", stall.failure);
    // the camera takes commands again: the next series runs
    nextRunEndsWith(rig, 2, 0.01, {1, 1, 2});
}

// Two host threads close one camera during a series; a host whose log
// callback reads the device and closes it at the run's failure (the camera
// stops taking commands): every close returns, the camera is released once
// after the run no longer uses it, and the end event comes once, last.
TEST(TandrelTpx3Acq, ClosedByTwoThreadsOrFromTheLogCallback)
{
    for (const u32 model : {Tpx3Dev::MODEL_TPX3, Tpx3Dev::MODEL_VESMAR}) {
        const char* name = model == Tpx3Dev::MODEL_VESMAR ? "Vesmar: 7" : "Tandrel KX7: 0042";
        {
            Tpx3DevRig rig(name);
            ASSERT_EQ(0, rig.init(model));
            rig.board.setTimeScale(1000);
            ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.01));
            ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS)) << name;
            std::thread a([&] { EXPECT_EQ(0, rig.dev->closeDevice()); });
            std::thread b([&] { EXPECT_EQ(0, rig.dev->closeDevice()); });
            a.join();
            b.join();
            EXPECT_FALSE(rig.dev->isConnected()) << name;
            EXPECT_FALSE(rig.dev->acquisitionRunning()) << name;
            EXPECT_EQ(1u, rig.host.devEvents().count(6) + rig.host.devEvents().count(2)) << name;
        }
        {
            Tpx3DevRig rig(name);
            ASSERT_EQ(0, rig.init(model));
            rig.board.setTimeScale(1000);
            struct LogHost {
                Tpx3Dev* dev;
                std::atomic<int> closes{0};
                static void callback(u32, const char*, void* user)
                {
                    LogHost* h = static_cast<LogHost*>(user);
                    h->dev->temperature();
                    h->dev->lastError();
                    if (h->closes++ == 0) {
                        EXPECT_EQ(0, h->dev->closeDevice());
                    }
                }
            } logHost{rig.dev.get()};
            ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.01));
            ASSERT_TRUE(rig.host.devEvents().waitFor(1, WAIT_MS)) << name;
            rig.dev->setLogMsgFunc(&LogHost::callback, &logHost);
            rig.board.setWriteStall(true);
            ASSERT_TRUE(finished(rig)) << name;
            // closed on the run's thread: released right after its last step
            for (int i = 0; i < 4000 && rig.dev->isConnected(); i++)
                sleepThread(0.005);
            EXPECT_GE(logHost.closes.load(), 1) << name;
            EXPECT_FALSE(rig.dev->isConnected()) << name;
            const std::vector<u32> ids = acqEvents(rig);
            ASSERT_FALSE(ids.empty());
            EXPECT_TRUE(ids.back() == 6 || ids.back() == 2) << name;
            EXPECT_EQ(1u, rig.host.devEvents().count(6) + rig.host.devEvents().count(2)) << name;
            rig.board.setWriteStall(false);
        }
    }
}

// ---- data-driven ------------------------------------------------------------------------------

namespace {

struct Rec {
    u32 index;
    u64 toa;
    u32 tot, ftoa, flag;
    bool operator<(const Rec& o) const
    {
        return std::tie(index, toa, tot, ftoa, flag) < std::tie(o.index, o.toa, o.tot, o.ftoa, o.flag);
    }
    bool operator==(const Rec& o) const { return !(*this < o) && !(o < *this); }
};

std::vector<Rec> heldRecords(Tpx3Dev& dev)
{
    HwTandrel::Tpx3PixelsTdqx* px = dev.pixels();
    std::vector<Rec> out;
    px->lock(1000);
    for (u64 i = 0; i < px->totalPixelCount(); i++) {
        const Tpx3RecordFields f = tpx3LoadRecord(px->hitData()[i]);
        out.push_back(Rec{f.index, f.toa, f.tot, f.ftoa, f.overflow});
    }
    px->unlock();
    std::sort(out.begin(), out.end());
    return out;
}

// Records decoded so far (the acquisition thread may be decoding).
u64 decodedHits(Tpx3Dev& dev)
{
    dev.pixels()->lock(RV_INFINITE);
    const u64 n = dev.pixels()->totalPixelCount();
    dev.pixels()->unlock();
    return n;
}

struct DdRig : Tpx3DevRig {
    explicit DdRig(const std::string& d = "Tandrel KX7: 0042") : Tpx3DevRig(d) {}
    void start(double time, int expect = 0)
    {
        ASSERT_EQ(0, init());
        generalConfig(*dev, 0, true);
        setParam(*dev, "DDBuffSize", 8);
        setParam(*dev, "DDBlockSize", 6000);
        board.setTimeScale(1000);
        ASSERT_EQ(expect, dev->startAcquisition(1, time));
    }
};

std::vector<SimTandrelHit> randomHits(size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::vector<SimTandrelHit> hits(n);
    u64 t = 12345;
    for (SimTandrelHit& h : hits) {
        t += rng() % 3000;
        h.x = static_cast<uint8_t>(rng());
        h.y = static_cast<uint8_t>(rng());
        h.toa = t;
        h.tot = static_cast<uint16_t>(1 + rng() % 1022);
        h.ftoa = static_cast<uint8_t>(rng() % 16);
    }
    return hits;
}

} // namespace

TEST(TandrelTpx3Acq, DataDrivenDeliversExactlyTheHitsAndBoardUnits)
{
    DdRig rig;
    // about 7300 stamp periods: the board's 12-bit stamp counter wraps
    const std::vector<SimTandrelHit> hits = randomHits(40000, 3);
    rig.board.setHits(hits);
    rig.board.injectUnit(10, {0x61, 0x0A, 0x0B, 0x00, 0x12, 0x34});
    rig.board.injectUnit(20, {0x44, 0x00, 0xDE, 0xAD, 0xBE, 0xEF});
    rig.board.injectUnit(30, {0x75, 0x75, 0x00, 0x03, 0x04, 0x00});
    rig.board.injectUnit(40, {0x74, 0x74, 0, 0, 0, 0}); // no check asked: a marker, the run goes on
    rig.start(0.2);
    ASSERT_TRUE(finished(rig));
    std::vector<u32> ids = acqEvents(rig);
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), ids);
    EXPECT_EQ(hits.size(), rig.board.hitsSent());

    const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
    std::vector<Rec> want;
    for (const SimTandrelHit& h : hits)
        want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
    want.push_back(Rec{0, 0x1234, 0, 1, 1});
    want.push_back(Rec{0, 0xDEADBEEF, 0, 0, 1});
    want.push_back(Rec{0x75, 0x0304, 0, 0, 1});
    want.push_back(Rec{0x74, 0, 0, 0, 1});
    std::sort(want.begin(), want.end());
    const std::vector<Rec> got = heldRecords(*rig.dev);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
    double open = 0;
    EXPECT_EQ(0, rig.dev->pixels()->metaDataRaw("Shutter open time", &open, sizeof open));
    EXPECT_GT(open, 0.0);
    EXPECT_EQ(rig.dev->pixels(), rig.dev->lastData());
    EXPECT_NEAR(0.2, rig.dev->lastAcqTime(), 1e-6);
}

// A host that takes the hits out in each event 3 and empties the buffer,
// quickly or slowly: the acquisition thread decodes on meanwhile, and every
// record reaches the host once, in the stream's order.
TEST(TandrelTpx3Acq, DataDrivenHostsFastOrSlowGetEveryHitOnceInOrder)
{
    const std::vector<SimTandrelHit> hits = randomHits(30000, 5);
    for (double pause : {0.0, 0.003}) {
        SCOPED_TRACE(pause);
        DdRig rig;
        rig.board.setHits(hits);
        std::vector<Rec> got;
        std::vector<rv::_RawTpx3Pixel> chunk;
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 3)
                return;
            HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
            ASSERT_EQ(0, px->lock(10000));
            chunk.resize(px->pixelCount());
            if (!chunk.empty())
                px->rawPixels(chunk.data(), chunk.size());
            px->onEvent(4); // read: emptied
            px->unlock();
            for (const rv::_RawTpx3Pixel& r : chunk) {
                const Tpx3RecordFields f = tpx3LoadRecord(r);
                got.push_back(Rec{f.index, f.toa, f.tot, f.ftoa, f.overflow});
            }
            sleepThread(pause);
        });
        rig.start(0.2);
        ASSERT_TRUE(finished(rig));
        EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig));
        const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
        std::vector<Rec> want;
        for (const SimTandrelHit& h : hits)
            want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
        ASSERT_EQ(want.size(), got.size());
        EXPECT_TRUE(want == got);
    }
}

namespace {

std::string readFile(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string s;
    if (!f)
        return s;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

// The records of a hit file: 16-byte records (t3p) or text lines after the
// header line (t3pa), each checked for its running number.
std::vector<Rec> hitFileRecords(const std::string& file, bool text)
{
    std::vector<Rec> out;
    if (!text) {
        for (size_t at = 0; at + 16 <= file.size(); at += 16) {
            const unsigned char* r = reinterpret_cast<const unsigned char*>(file.data() + at);
            u32 index;
            u64 toa;
            u16 tot;
            std::memcpy(&index, r, 4);
            std::memcpy(&toa, r + 4, 8);
            std::memcpy(&tot, r + 14, 2);
            out.push_back(Rec{index, toa, tot, r[13], r[12]});
        }
        return out;
    }
    const std::string header = "Index\tMatrix Index\tToA\tToT\tFToA\tOverflow\n";
    EXPECT_EQ(0u, file.compare(0, header.size(), header));
    const char* p = file.c_str() + std::min(header.size(), file.size());
    while (*p) {
        unsigned long long v[6];
        for (unsigned long long& x : v) {
            char* end;
            x = std::strtoull(p, &end, 10);
            if (end == p || (*end != '\t' && *end != '\n')) {
                ADD_FAILURE() << "bad line " << out.size();
                return out;
            }
            p = end + 1;
        }
        if (v[0] != out.size()) {
            ADD_FAILURE() << "line " << out.size() << " numbered " << v[0];
            break;
        }
        out.push_back(Rec{u32(v[1]), v[2], u32(v[3]), u32(v[4]), u32(v[5])});
    }
    return out;
}

// The hit records of a t3r file, decoded by a container of its own.
std::vector<Rec> rawFileRecords(const std::string& file, size_t capacity)
{
    std::vector<Rec> out;
    if (file.size() < 16)
        return out;
    auto* px = new HwTandrel::Tpx3PixelsTdqx(nullptr);
    EXPECT_EQ(0, px->reinit(capacity, file.size()));
    px->setMeasParameters(static_cast<u8>(file[7]), false);
    std::memcpy(px->dataToWrite(), file.data() + 16, file.size() - 16);
    px->dataWritten(file.size() - 16);
    bool finished = false, flag = false, overflow = false;
    EXPECT_EQ(0, px->processRawData(finished, flag, overflow));
    EXPECT_TRUE(finished); // the end-of-readout unit is in the file
    for (u64 i = 0; i < px->pixelCount(); i++) {
        const Tpx3RecordFields f = tpx3LoadRecord(px->hitData()[i]);
        out.push_back(Rec{f.index, f.toa, f.tot, f.ftoa, f.overflow});
    }
    px->destroy();
    return out;
}

} // namespace

// A host that saves in every event 3 before it passes the event on (as the
// example host does), while the acquisition thread decodes and hands over
// on: every hit reaches a hit file once and in order, every received byte
// the raw file.
TEST(TandrelTpx3Acq, DataDrivenSavingHostsGetEveryHitAndByteInTheirFile)
{
    const u64 n = 300000;
    for (const char* ext : {"t3pa", "t3p", "t3r"}) {
        SCOPED_TRACE(ext);
        DdRig rig;
        rig.board.setGeneratedHits(n);
        const std::string path = rig.host.logPath(std::string("hits.") + ext);
        std::atomic<int> saveErrors{0};
        rig.host.devEvents().setHook([&](u32 id, long) {
            HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
            if (id == 3 && px->save(path.c_str(), 0, 0) != 0)
                saveErrors++;
            px->onEvent(static_cast<int>(id));
        });
        rig.start(0.2);
        ASSERT_TRUE(finished(rig));
        EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig));
        EXPECT_EQ(0, saveErrors.load());
        EXPECT_EQ(n, rig.dev->pixels()->totalPixelCount());

        const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
        std::vector<Rec> want;
        for (u64 i = 0; i < n; i++) {
            const SimTandrelHit h = SimTandrelTpx3Board::generatedHit(i);
            want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
        }
        const std::string file = readFile(path);
        std::vector<Rec> got;
        if (std::string(ext) == "t3r") {
            EXPECT_EQ(16 + rig.board.streamBytesRead(), file.size());
            got = rawFileRecords(file, n + 10);
        } else {
            got = hitFileRecords(file, std::string(ext) == "t3pa");
        }
        EXPECT_EQ(want.size(), got.size());
        EXPECT_TRUE(want == got);
    }
}

// A link error in the middle of a receive: the bytes that receive gathered
// are decoded with the rest, the host gets them with an event 3, then the
// event 4 and the end event.
TEST(TandrelTpx3Acq, DataDrivenReadErrorDeliversWhatArrivedThenEventFour)
{
    DdRig rig;
    // one time-stamp period: the stream is one stamp unit and the hits
    std::vector<SimTandrelHit> hits(100000);
    for (size_t i = 0; i < hits.size(); i++) {
        hits[i].x = static_cast<uint8_t>(i * 7);
        hits[i].y = static_cast<uint8_t>(i / 256);
        hits[i].toa = i / 16;
        hits[i].tot = static_cast<uint16_t>(1 + i % 1000);
        hits[i].ftoa = static_cast<uint8_t>(i % 16);
    }
    rig.board.setHits(hits);
    rig.board.setStreamRate(10e6);
    rig.board.setReadCap(1000); // several reads to a block
    std::atomic<bool> armed{false};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 3 && !armed.exchange(true))
            rig.boards.failReadsAfter(rig.board, 20003);
    });
    rig.start(0.2);
    ASSERT_TRUE(finished(rig));
    rig.boards.failReadsAfter(rig.board, -1);
    EXPECT_EQ((std::vector<u32>{3, 4, 2}), acqEvents(rig));
    EXPECT_EQ(-1, errorArg(rig));
    EXPECT_TRUE(rig.host.devLog().contains("Cannot read data"));
    const u64 read = rig.board.streamBytesRead();
    ASSERT_GT(read, 20003u);
    ASSERT_LT(read, hits.size() * 6);
    const u64 arrived = (read - 6) / 6; // whole hit units behind the stamp
    const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
    std::vector<Rec> want;
    for (u64 i = 0; i < arrived; i++) {
        const SimTandrelHit& h = hits[i];
        want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(arrived, rig.dev->pixels()->totalPixelCount());
    EXPECT_TRUE(want == heldRecords(*rig.dev));
}

TEST(TandrelTpx3Acq, DataDrivenStopAndLongRuns)
{
    struct Case {
        double time;
        bool stop;
        std::vector<u32> events;
    } cases[] = {
        {10.0, true, {3, 1, 6}},
        {100.0, true, {3, 1, 2}},
        {60.0, false, {3, 1, 2}}, // the deadline on the fast clock ends it
    };
    for (const Case& c : cases) {
        DdRig rig;
        const std::vector<SimTandrelHit> hits = randomHits(3000, 5);
        rig.board.setHits(hits);
        ASSERT_EQ(0, rig.init());
        if (!c.stop)
            rig.dev->setClock(&fastClock);
        rig.board.setTimeScale(c.stop ? 1 : 1000); // a 10 s shutter must still be open at the stop
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 8);
        setParam(*rig.dev, "DDBlockSize", 600); // a read ends soon after the stop
        ASSERT_EQ(0, rig.dev->startAcquisition(1, c.time));
        if (c.stop) {
            ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS));
            for (int i = 0; i < 5000 && decodedHits(*rig.dev) < hits.size(); i++)
                sleepThread(0.001);
            rig.dev->stopAcquisition();
        }
        ASSERT_TRUE(finished(rig)) << c.time;
        EXPECT_EQ(c.events, acqEvents(rig)) << c.time;
        EXPECT_EQ(hits.size(), rig.dev->pixels()->totalPixelCount()) << c.time;
        EXPECT_FALSE(rig.board.shutterOpen()) << c.time;
        EXPECT_FALSE(regValues(rig.board, 8).empty()) << c.time;
    }
}

TEST(TandrelTpx3Acq, DataDrivenFailuresDeliverTheHitsThenEventFour)
{
    {
        // overflow with the check on: status 100
        DdRig rig;
        rig.board.setHits(randomHits(2000, 7));
        rig.board.injectUnit(500, {0x74, 0x74, 0, 0, 0, 0});
        ASSERT_EQ(0, rig.init());
        setParam(*rig.dev, "DataOverflowCheck", 1);
        rig.board.setTimeScale(1000);
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 8);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
        ASSERT_TRUE(finished(rig));
        EXPECT_EQ((std::vector<u32>{3, 4, 2}), acqEvents(rig));
        EXPECT_EQ(100, rig.dev->deviceStatus());
        EXPECT_TRUE(rig.host.devLog().contains("Data owerflow detected !!"));
        EXPECT_GE(rig.dev->pixels()->totalPixelCount(), 500u);
    }
    // more hits than the buffer holds (1 MiB: 80659 records); then a camera
    // that goes on sending for ever, whose drain after the failure ends all
    // the same
    for (const u64 hits : {u64(100000), u64(10000000000ull)}) {
        const bool endless = hits > 100000;
        DdRig rig;
        rig.board.setGeneratedHits(hits);
        if (endless)
            rig.board.setStreamRate(20e6);
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1000);
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 1);
        // the text the host reads at the event 4 names the full buffer,
        // also when the camera's endless stream outlasted the drain
        std::string failure;
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id == 4)
                failure = rig.dev->lastError();
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
        ASSERT_TRUE(finished(rig)) << hits;
        EXPECT_EQ((std::vector<u32>{3, 4, 2}), acqEvents(rig)) << hits;
        EXPECT_EQ(-1, errorArg(rig));
        EXPECT_EQ(0u, failure.find("Memory for Timepix3 data is full.")) << failure;
        EXPECT_NE(std::string::npos, failure.find("(DDBuffSize 1 MiB)")) << failure;
        EXPECT_EQ(80659u, rig.dev->pixels()->totalPixelCount());
        rig.host.devEvents().setHook(nullptr);
        if (endless)
            continue;
        // the camera takes the next run
        rig.host.devEvents().clear();
        rig.board.setGeneratedHits(3000);
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
        ASSERT_TRUE(finished(rig));
        EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig)) << rig.dev->lastError();
        EXPECT_EQ(3000u, rig.dev->pixels()->totalPixelCount());
    }
}

// A host that saves the hits at every event 3 and passes the event on
// drains the container: a stream of six times its capacity reaches the
// host's file whole, and the run ends as usual. So does a host that saves
// the raw stream.
TEST(TandrelTpx3Acq, DataDrivenRunLastsAsLongAsTheHostSaves)
{
    const u64 n = 500000; // the hit buffer (1 MiB) holds 80659
    for (const char* name : {"saved.t3p", "saved.t3r"}) {
        DdRig rig;
        rig.board.setGeneratedHits(n);
        rig.board.setStreamRate(20e6);
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1000);
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 1);
        const std::string path = rig.host.appDataPath(name);
        std::remove(path.c_str());
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id != 3)
                return;
            HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
            EXPECT_EQ(0, px->save(path.c_str(), 0, 0));
            px->onEvent(3);
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
        ASSERT_TRUE(finished(rig)) << name;
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig)) << name << ": " << rig.dev->lastError();
        EXPECT_EQ(n, rig.dev->pixels()->totalPixelCount()) << name;
        const std::string file = TestTarvo::readFile(path);
        if (std::string(name) == "saved.t3p") {
            EXPECT_EQ(n * 16, file.size());
        } else {
            // the header, every hit's unit, the end-of-readout unit at least
            EXPECT_GE(file.size(), 16 + n * 6 + 6);
        }
    }
}

// A stop in a stream that would go on for ever (the board sends what its
// chip holds after the shutter closed): the run ends within the drain's
// time-out, with every hit that reached the computer handed over, then 6.
TEST(TandrelTpx3Acq, DataDrivenStopEndsAnEndlessStream)
{
    DdRig rig;
    rig.board.setGeneratedHits(10000000000ull);
    rig.board.setStreamRate(40e6); // the camera's link
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1); // the shutter is open at the stop
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 64);
    setParam(*rig.dev, "DDBlockSize", 66000);
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 3)
            return;
        HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
        px->lock(RV_INFINITE);
        px->onEvent(4); // read: emptied
        px->unlock();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 100.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS));
    sleepThread(0.2);
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig)); // a long run: its end is 2
    const u64 sent = rig.board.hitsSent();
    const u64 got = rig.dev->pixels()->totalPixelCount();
    EXPECT_LE(got, sent);
    // at most what the board had queued and not sent yet is dropped
    EXPECT_GE(got + SimTandrelTpx3Board::STREAM_QUEUE_LIMIT / 6 + 1, sent);
    EXPECT_GT(got, 0u);
    EXPECT_FALSE(rig.host.devLog().contains("Memory for Timepix3 data is full."));
    EXPECT_EQ(1u, rig.logCount("kept sending"));
}

// A shutter the camera times: a camera that never closes it (its stream of
// time stamps goes on with its clock) is stopped a while after the run's
// time, every hit it sent before that handed over, then 4 with the cause
// and 2. A camera that closed it in time but whose stream drains over a slow
// link for longer (hits and time stamps all from within the shutter) is read
// to its end, whole.
TEST(TandrelTpx3Acq, DataDrivenStreamPastTheShutterEndsOnlyWhenTheCameraMissedItsEnd)
{
    struct Case {
        const char* name;
        bool neverEnds;
        double scale;
        double rate; // bytes a second
        std::vector<SimTandrelHit> hits;
        std::vector<u32> events;
    };
    std::vector<SimTandrelHit> backlog(120000);
    for (size_t i = 0; i < backlog.size(); i++) {
        backlog[i].x = static_cast<uint8_t>(i);
        backlog[i].y = static_cast<uint8_t>(i / 256);
        backlog[i].toa = 1000 + 33 * i; // within the first 0.1 s
        backlog[i].tot = 5;
    }
    const Case cases[] = {
        {"never ends", true, 1, 40e6, randomHits(3000, 11), {3, 4, 2}},
        // 720 kB at 250 kB/s: the link is busy until well past the run's
        // time and the margin
        {"slow link", false, 1000, 250e3, backlog, {3, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DdRig rig;
        rig.board.setHits(c.hits);
        rig.board.setNeverEnds(c.neverEnds);
        rig.board.setStreamRate(c.rate);
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(c.scale);
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 8);
        setParam(*rig.dev, "DDBlockSize", 6000);
        std::string failure;
        rig.host.devEvents().setHook([&](u32 id, long) {
            if (id == 4)
                failure = rig.dev->lastError();
        });
        ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.1));
        ASSERT_TRUE(finished(rig));
        rig.host.devEvents().setHook(nullptr);
        EXPECT_EQ(c.events, acqEvents(rig)) << rig.dev->lastError();
        EXPECT_EQ(c.hits.size(), rig.dev->pixels()->totalPixelCount());
        EXPECT_FALSE(rig.board.shutterOpen());
        if (c.neverEnds) {
            EXPECT_EQ(0u, failure.find("The camera did not end its stream")) << failure;
            EXPECT_EQ(-1, errorArg(rig));
            EXPECT_FALSE(regValues(rig.board, 8).empty()); // told to stop
        }
    }
}

// Hosts read the shutter times while a hit stream runs: the stream stays
// whole and each read is refused with a message.
TEST(TandrelTpx3Acq, DataDrivenShutterTimeReadsLeaveTheStreamIntact)
{
    const u64 n = 400000;
    DdRig rig;
    rig.board.setGeneratedHits(n);
    rig.board.setStreamRate(4e6); // 0.6 s of stream
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 8);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    int reads = 0;
    for (; reads < 40 && rig.dev->acquisitionRunning(); reads++) {
        const double t = reads % 2 ? rig.dev->getShutterEndTime() : rig.dev->getShutterStartTime();
        EXPECT_EQ(-1.0, t);
        sleepThread(0.005);
    }
    ASSERT_TRUE(finished(rig));
    EXPECT_GT(reads, 10);
    EXPECT_TRUE(rig.host.devLog().contains("while a data-driven acquisition is running"));
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig));
    const u8* shift = tpx3ColShiftTable(rig.dev->cmdMgr()->pllCfg().PhShiftNum);
    std::vector<Rec> want;
    for (u64 i = 0; i < n; i++) {
        const SimTandrelHit h = SimTandrelTpx3Board::generatedHit(i);
        want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
    }
    std::sort(want.begin(), want.end());
    const std::vector<Rec> got = heldRecords(*rig.dev);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
    // after the run the reads work again
    EXPECT_GT(rig.dev->getShutterStartTime(), 0.0);
}

TEST(TandrelTpx3Acq, DataDrivenRefusals)
{
    {
        DdRig rig("Vesmar: 3");
        ASSERT_EQ(0, rig.init(Tpx3Dev::MODEL_VESMAR));
        // the Vesmar board gives frames only: hits are refused when asked for
        rv::_Tpx3GeneralConfig g{};
        g.dataDriven = 1;
        EXPECT_EQ(-1026, rig.dev->setGeneralConfig(g));
        EXPECT_STREQ("Pixels acquisition not supported.", rig.dev->lastError());
        EXPECT_FALSE(rig.dev->acquisitionRunning());
    }
    {
        DdRig rig;
        ASSERT_EQ(0, rig.init());
        generalConfig(*rig.dev, 0, true);
        setParam(*rig.dev, "DDBuffSize", 0);
        EXPECT_EQ(-1005, rig.dev->startAcquisition(1, 0.1));
        EXPECT_TRUE(rig.host.devLog().contains("Cannot allocate memory"));
        EXPECT_FALSE(rig.dev->acquisitionRunning());
        EXPECT_EQ(0u, rig.host.devEvents().count(4));
    }
}

TEST(TandrelTpx3Acq, DataDrivenSizes)
{
    const std::pair<u32, size_t> blocks[] = {{100, 600}, {70000, 66000}, {1000, 996}, {0, 600}, {66000, 66000}};
    for (const auto& b : blocks)
        EXPECT_EQ(b.second, Tpx3Dev::ddBlockSize(b.first)) << b.first;
    const std::pair<u32, u64> capacities[] = {
        {100, 8065969}, {1, 80659}, {4096, 330382099}, {0xFFFFFFFFu, 0xFFFFFFFFull * 1048576 / 13}};
    for (const auto& c : capacities)
        EXPECT_EQ(c.second, Tpx3Dev::ddPixelCapacity(c.first)) << c.first;
}

// ---- closing from inside a callback -----------------------------------------------------------

namespace {

// Waits for pred; a hang is reported and ends the program, so that a
// deadlock fails the test instead of holding up the suite.
template <class Pred>
void mustHappen(Pred pred, const char* what)
{
    for (unsigned t = 0; t < WAIT_MS; t += 5) {
        if (pred())
            return;
        sleepThread(0.005);
    }
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace

// Hosts close the device from its callbacks: from a block's event 3 (the
// dispatcher's thread, which the acquisition thread waits for at its end)
// and from a frame's event 1 (the acquisition thread itself).
TEST(TandrelTpx3Acq, ClosingFromAHitEventEndsTheRunAndClosesTheDevice)
{
    DdRig rig;
    rig.board.setGeneratedHits(20000);
    std::atomic<int> closed{-1};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 3 && closed.load() == -1) {
            closed = -2;
            closed = rig.dev->closeDevice();
        }
    });
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1); // the shutter is still open at the close
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 8);
    setParam(*rig.dev, "DDBlockSize", 6000);
    setParam(*rig.dev, "TemperatureReadBeforeAcqSerie", 0);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 10.0));
    mustHappen([&] { return closed.load() >= 0 && !rig.dev->acquisitionRunning(); }, "close from event 3");
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ(0, closed.load());
    // after the close the host hears only the end event
    EXPECT_EQ((std::vector<u32>{3, 6}), acqEvents(rig));
    // released right after the run's last step (just after its end event)
    mustHappen([&] { return !rig.dev->isConnected(); }, "release after the run");
    EXPECT_FALSE(rig.board.shutterOpen());
    EXPECT_EQ(-1, rig.dev->startAcquisition(1, 0.1)); // closed
    rig.dev->closeDevice();                           // a second close from the host's thread is harmless
}

// A host whose hit callback holds the container's lock while it calls the
// device, at the end of a long run: the stream's end is read and handed
// over without the device lock, so neither thread waits for the other. The
// callbacks call the device only once the run's thread has begun its end
// (the board has seen the abort and then the time stamps switched off),
// where it hands the last hits over: a thread that held the device lock
// there would wait for the container's lock every time.
TEST(TandrelTpx3Acq, HitCallbackHoldingTheContainerLockMayCallTheDevice)
{
    DdRig rig;
    rig.board.setGeneratedHits(3000000);
    rig.board.setStreamRate(20e6);
    std::atomic<int> calls{0};
    auto endBegun = [&] {
        bool aborted = false;
        for (const auto& w : rig.board.regWrites()) {
            if (w.perif == 1 && w.addr == 8)
                aborted = true;
            if (aborted && w.perif == 1 && w.addr == 2 && !(w.value & 0x08))
                return true;
        }
        return false;
    };
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 3)
            return;
        HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
        px->lock(RV_INFINITE);
        if (px->pixelCount() > 40000)
            px->onEvent(4); // emptied now and then: hits stay held meanwhile
        if (endBegun()) {
            sleepThread(0.05); // the thread reads on meanwhile
            rig.dev->getShutterStartTime();
            calls++;
        }
        px->unlock();
    });
    ASSERT_EQ(0, rig.init());
    rig.dev->setClock(&fastClock);
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 1);
    setParam(*rig.dev, "DDBlockSize", 66000);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 60.0)); // 0.3 s on the fast clock
    mustHappen([&] { return !rig.dev->acquisitionRunning(); }, "long run with a locking host");
    ASSERT_TRUE(finished(rig));
    EXPECT_GT(calls.load(), 0);
    const std::vector<u32> ids = acqEvents(rig);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(2u, ids.back());
}

TEST(TandrelTpx3Acq, ClosingFromAFrameEventEndsTheSeriesAndClosesTheDevice)
{
    Tpx3DevRig rig;
    std::atomic<int> closed{-1};
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1 && closed.load() == -1) {
            closed = -2;
            closed = rig.dev->closeDevice();
        }
    });
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 2, false);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 0.01));
    mustHappen([&] { return closed.load() >= 0 && !rig.dev->acquisitionRunning(); }, "close from event 1");
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ(0, closed.load());
    EXPECT_EQ((std::vector<u32>{1, 6}), acqEvents(rig));
    // closed from the run's own callback: released right after the run's
    // last step, which may come just after its end event
    mustHappen([&] { return !rig.dev->isConnected(); }, "release after the run");
    EXPECT_EQ(1u, rig.board.shutters());
}

// A camera that stops taking commands during a frame: the stop is answered
// after one transport time-out, with event 4 naming the failure and then 6.
TEST(TandrelTpx3Acq, StopOnAStalledCameraIsAnsweredWithinTheLinksTimeOut)
{
    Tpx3DevRig rig;
    startTenSecondFrames(rig);
    ASSERT_TRUE(rig.board.shutterOpen());
    rig.board.setWriteStall(true);
    const double t0 = getPrecTime();
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(finished(rig));
    // one send time-out (2 s) and some room for a loaded machine
    EXPECT_LT(getPrecTime() - t0, 6.0);
    EXPECT_EQ((std::vector<u32>{4, 6}), acqEvents(rig));
    EXPECT_TRUE(rig.host.devLog().contains("Cannot read acquisition status"));
    // the camera takes commands again: the next series runs
    rig.board.setWriteStall(false);
    rig.board.setTimeScale(1000);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.01));
    ASSERT_TRUE(finished(rig));
    EXPECT_EQ((std::vector<u32>{1, 1, 2}), acqEvents(rig));
}

// ---- calls beside a run, stalled cameras ------------------------------------------------------

namespace {

// The generated stream's records, as the device decodes them.
std::vector<Rec> generatedRecords(Tpx3Dev& dev, u64 n)
{
    const u8* shift = tpx3ColShiftTable(dev.cmdMgr()->pllCfg().PhShiftNum);
    std::vector<Rec> want;
    for (u64 i = 0; i < n; i++) {
        const SimTandrelHit h = SimTandrelTpx3Board::generatedHit(i);
        want.push_back(Rec{u32(h.x) + 256u * h.y, h.toa, totOf(h.tot), u32(h.ftoa + shift[h.x]) & 0x1F, 0});
    }
    std::sort(want.begin(), want.end());
    return want;
}

} // namespace

// A host calls the device from another thread while a hit stream runs: each
// call answers the value read before the run or refuses with -1019 (the
// stream has the link), and the stream reaches the host whole, exactly as
// without the calls.
TEST(TandrelTpx3Acq, DataDrivenCallsFromAnotherThreadLeaveTheStreamIntact)
{
    const u64 n = 400000;
    DdRig rig;
    rig.board.setGeneratedHits(n);
    rig.board.setStreamRate(4e6); // 0.6 s of stream
    rig.board.setAdc(1, 1300);
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1000);
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 8);
    const double adc = rig.dev->adcValue(1);
    double analog = 0;
    ASSERT_EQ(0, rig.dev->analogValue(0, &analog));
    ASSERT_GT(adc, 0.0);
    std::vector<u8> cfgBefore(TPX3_PIXCFG_BYTES);
    ASSERT_EQ(0, rig.dev->readPixelCfg(cfgBefore.data(), cfgBefore.size()));
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.2));
    int calls = 0;
    std::vector<u8> cfg(TPX3_PIXCFG_BYTES);
    for (; calls < 40 && rig.dev->acquisitionRunning(); calls++) {
        rig.dev->temperature(); // the run's thread reads it as well
        EXPECT_EQ(adc, rig.dev->adcValue(1));
        // a channel never read before the run: refused with the code
        const double unread = rig.dev->adcValue(2);
        if (rig.dev->acquisitionRunning()) {
            EXPECT_EQ(-1019.0, unread);
            EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "read the ADC: an acquisition is running"))
                << rig.dev->lastError();
        }
        double v = -1;
        EXPECT_EQ(0, rig.dev->analogValue(0, &v));
        EXPECT_EQ(analog, v);
        auto refused = [&](int rc, const char* what) {
            if (!rig.dev->acquisitionRunning())
                return; // the run ended meanwhile: the call went to the camera
            EXPECT_EQ(-1019, rc) << what;
            EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), ": an acquisition is running")) << what;
        };
        switch (calls % 3) {
        case 0: refused(rig.dev->setDac(0, 3, 100), "setDac"); break;
        case 1: refused(rig.dev->readPixelCfg(cfg.data(), cfg.size()), "readPixelCfg"); break;
        default: refused(rig.dev->senseDac(0, 3), "senseDac"); break;
        }
        sleepThread(0.005);
    }
    ASSERT_TRUE(finished(rig));
    EXPECT_GT(calls, 10);
    EXPECT_EQ((std::vector<u32>{3, 1, 2}), acqEvents(rig)) << rig.dev->lastError();
    const std::vector<Rec> want = generatedRecords(*rig.dev, n);
    const std::vector<Rec> got = heldRecords(*rig.dev);
    EXPECT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
    // after the run the calls reach the camera again
    EXPECT_EQ(0, rig.dev->setDac(0, 3, 100));
    ASSERT_EQ(0, rig.dev->readPixelCfg(cfg.data(), cfg.size()));
    EXPECT_TRUE(cfg == cfgBefore);
}

// A camera that takes no command: a data-driven start fails after one send
// time-out with a code and a text, and starts no run.
TEST(TandrelTpx3Acq, DataDrivenStartOnAStalledCameraFailsAtOnce)
{
    DdRig rig;
    rig.board.setGeneratedHits(1000);
    ASSERT_EQ(0, rig.init());
    generalConfig(*rig.dev, 0, true);
    rig.board.setWriteStall(true);
    const double t0 = getPrecTime();
    EXPECT_EQ(-1, rig.dev->startAcquisition(1, 0.2));
    // one send time-out (2 s) and room for a loaded machine
    EXPECT_LT(getPrecTime() - t0, 6.0);
    EXPECT_NE(nullptr, std::strstr(rig.dev->lastError(), "does not take commands")) << rig.dev->lastError();
    EXPECT_FALSE(rig.dev->acquisitionRunning());
    EXPECT_EQ(0u, rig.host.devEvents().count(3) + rig.host.devEvents().count(4) + rig.host.devEvents().count(2));
    // once the camera takes commands again the next start runs
    rig.board.setWriteStall(false);
    rig.board.setTimeScale(1000);
    nextRunEndsWith(rig, 1, 0.2, {3, 1, 2});
}

// The camera stops taking commands during an endless stream: the stop is
// answered within one send time-out, and the run ends with event 4 naming
// the failure, then 6, within one time-out and the stream's drain.
TEST(TandrelTpx3Acq, DataDrivenStopOnAStalledCameraEndsWithAFailure)
{
    DdRig rig;
    rig.board.setGeneratedHits(10000000000ull);
    rig.board.setStreamRate(4e6);
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(1); // the shutter is open at the stop
    generalConfig(*rig.dev, 0, true);
    setParam(*rig.dev, "DDBuffSize", 64);
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 3)
            return;
        HwTandrel::Tpx3PixelsTdqx* px = rig.dev->pixels();
        px->lock(RV_INFINITE);
        px->onEvent(4); // read: emptied
        px->unlock();
    });
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 100.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(3, WAIT_MS));
    rig.board.setWriteStall(true);
    const double t0 = getPrecTime();
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    EXPECT_LT(getPrecTime() - t0, 6.0);
    ASSERT_TRUE(finished(rig));
    // one send time-out, the drain (1 s and a read) and room
    EXPECT_LT(getPrecTime() - t0, 10.0);
    EXPECT_EQ((std::vector<u32>{3, 4, 6}), acqEvents(rig));
    EXPECT_TRUE(rig.host.devLog().contains("stopped taking commands"));
}
