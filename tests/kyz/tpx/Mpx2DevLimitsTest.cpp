// The Timepix chain board against values it cannot take: acquisition times
// and frame counts, setters out of range (each refused with a code and a
// text of its own, the stored values unchanged), bursts whose storage grows
// as their frames come, and a board that stops answering in a series.
// ctest-labels: threaded
#include "HostParams.h"
#include "Mpx2DevRig.h"
#include "SlowStorageHost.h"
#include "../BadValueRows.h"
#include "../TwoClosers.h"

#include "codecs/Mpx2DacStream.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mpx2limits {

// Upper limits for the waits below, in milliseconds. They matter only when something hangs, as the
// waits return as soon as their condition holds.
const unsigned WAIT_MS = 30000;
const unsigned LONG_WAIT_MS = 300000;
// Bytes one frame takes in the raw burst data: 65536 pixels of two bytes are 131072, and 16 more
// belong to the record. pixelOf() steps from frame to frame by this.
const u64 RECORD = 131088;

// Event 7 is dropped so that the order of the other events can be compared exactly, however often
// 7 comes in between.
std::vector<u32> idsWithout7(const EventRecorder& ev)
{
    std::vector<u32> out;
    for (u32 id : ev.ids())
        if (id != 7)
            out.push_back(id);
    return out;
}

// Polls every 5 ms, so WAIT_MS / 5 gives 6000 rounds or about 30 s. Either ending counts, 2 or 6.
// The recorder has to be cleared before the start, or the end of an earlier series satisfies this
// at once.
bool waitFinal(const EventRecorder& ev)
{
    for (unsigned i = 0; i < WAIT_MS / 5; i++) {
        if (ev.count(2) || ev.count(6))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Gives up silently after about 30 s, so a caller that depends on the idle state must check it
// itself.
void waitIdle(HwKyz::Mpx2Dev& dev)
{
    for (unsigned i = 0; i < WAIT_MS && dev.acquiring(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Leaves a text in lastError() that no refusal below gives, so that each
// refusal is seen to write its own.
void staleText(HwKyz::Mpx2Dev& dev)
{
    // The return code is ignored on purpose, since only the text left behind matters. A failed
    // assertion here leaves this helper only, and the calling test goes on.
    dev.sendTestPulses(1, 1e-3, 1.0);
    ASSERT_STREQ("Test pulses are not supported.", dev.lastError());
}

TEST(Mpx2DevLimits, BadTimesAreRefusedAndTheNextStartRuns)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0.01);
    auto& ev = rig.host.devEvents();
    const double inf = std::numeric_limits<double>::infinity();
    // The values sit on both sides of the range: -1e-9 is barely below zero, 86400.5 is half a
    // second over a day, and NaN fails every ordinary comparison, so a plain "less than or greater
    // than" check would let it through.
    const double bad[] = {-1.0, -1e-9, std::nan(""), inf, -inf, 864000.0, 86400.5};
    for (double t : bad) {
        staleText(*rig.dev);
        ev.clear();
        // The board's count runs on through the loop, so it is sampled before each call and
        // compared with itself rather than with zero.
        const unsigned starts = rig.board.startCount();
        EXPECT_EQ(rv::ERR_INVALID_ARG, rig.dev->startAcquisition(1, t)) << t;
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("out of range")) << t << ": "
                                                                                                << rig.dev->lastError();
        // The unfiltered list is used here: a refused start may not even send event 7.
        EXPECT_EQ(0u, ev.ids().size()) << t;
        EXPECT_EQ(starts, rig.board.startCount()) << t;
        EXPECT_FALSE(rig.dev->acquiring()) << t;
    }
    ev.clear();
    // One good start after all the refusals shows that none of them left the device in a state
    // that blocks the next series.
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(waitFinal(ev));
    EXPECT_EQ((std::vector<u32>{1, 2}), idsWithout7(ev));
}

// No frames asked: every readout ends at once with its end event and
// exposes nothing.
TEST(Mpx2DevLimits, NoFramesGiveOnlyTheEndInEveryReadout)
{
    Mpx2DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    struct Case {
        const char* name;
        u32 mode;
        const char* fastAcq;
        double time;
    };
    // Mode and FastAcq together pick the readout: the same 0.001 s is a burst with mode 0x00 and
    // FastAcq 1, and sparse with mode 0x10 and FastAcq 0.
    const Case cases[] = {
        {"normal", 0x00, "0", 0.02}, {"burst", 0x00, "1", 0.001}, {"sparse", 0x10, "0", 0.001}};
    auto& ev = rig.host.devEvents();
    for (const Case& c : cases) {
        rig.dev->setAcqMode(c.mode);
        ASSERT_EQ(0, hostWrite(rig.param("FastAcq"), c.fastAcq));
        ev.clear();
        const unsigned starts = rig.board.startCount();
        ASSERT_EQ(0, rig.dev->startAcquisition(0, c.time)) << c.name;
        ASSERT_TRUE(waitFinal(ev)) << c.name;
        // The end event alone is not taken as proof that acquiring() has dropped, and the next
        // round changes the mode and starts again.
        waitIdle(*rig.dev);
        EXPECT_EQ((std::vector<u32>{2}), idsWithout7(ev)) << c.name;
        EXPECT_EQ(starts, rig.board.startCount()) << c.name;
    }
}

// The DAC output selection and the Timepix clock past what the chain and
// the board's divider take, and bias voltages no supply comes near.
TEST(Mpx2DevLimits, BadSelectionsClocksAndBiasReachNoBoard)
{
    // Two chips, which is why the sense chip runs from -1 to 1 in the texts below and the DAC
    // array holds 2 * TPX_DAC_COUNT values.
    Mpx2DevRig rig(2);
    ASSERT_EQ(0, rig.init());
    HwKyz::Mpx2Dev& dev = *rig.dev;
    // The value 10 fits every DAC, the 4-bit one included, so a refusal can come only from the
    // selection arguments.
    const std::vector<u16> dacs(2 * TPX_DAC_COUNT, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // setTimepixClock() takes a pointer and can write the clock back through it. The inputs are
    // kept here so that they can be checked for changes after the refusals.
    std::vector<double> clocks = {nan, -1.0, 0.0, inf, 300.5, 1e-12};
    // The three selections are captured by value because the returned call runs later, after
    // dacsWith() has returned.
    auto dacsWith = [&](int senseChip, int senseDac, int extDac) {
        return [&dev, &dacs, senseChip, senseDac, extDac] {
            return dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, senseChip, senseDac, extDac, 0);
        };
    };
    // The call holds a reference to the vector and an index, so clocks must stay alive until the
    // rows have run.
    auto clock = [&](size_t i) { return [&clocks, &dev, i] { return dev.setTimepixClock(&clocks[i]); }; };
    const std::vector<badvalues::Row> rows = {
        {"sense chip 99", dacsWith(99, 0, 0), "Invalid sense chip 99 (-1 to 1)"},
        {"sense chip 2", dacsWith(2, 0, 0), "Invalid sense chip 2 (-1 to 1)"},
        {"sense chip -2", dacsWith(-2, 0, 0), "Invalid sense chip -2"},
        {"sense DAC 99", dacsWith(0, 99, 0), "Invalid sense DAC 99 (0 to 15)"},
        {"sense DAC 16", dacsWith(0, 16, 0), "Invalid sense DAC 16 (0 to 15)"},
        {"sense DAC -1", dacsWith(0, -1, 0), "Invalid sense DAC -1"},
        {"external DAC 99", dacsWith(0, 0, 99), "Invalid external DAC mode 99 (0 to 2)"},
        {"external DAC 3", dacsWith(0, 0, 3), "Invalid external DAC mode 3 (0 to 2)"},
        {"clock NaN", clock(0), "Invalid Timepix clock nan MHz (out of range"},
        {"clock -1", clock(1), "Invalid Timepix clock -1 MHz (out of range"},
        {"clock 0", clock(2), "Invalid Timepix clock 0 MHz (out of range"},
        {"clock inf", clock(3), "Invalid Timepix clock inf MHz (out of range"},
        {"clock 300.5", clock(4), "Invalid Timepix clock 300.5 MHz (out of range 3.49246e-08 to 300 MHz)"},
        {"clock past the divider", clock(5), "Invalid Timepix clock 1e-12 MHz"},
        {"bias 1e300", [&] { return dev.setBias(1e300); }, "Invalid bias voltage 1e+300 V (out of range"},
        {"bias -inf", [&] { return dev.setBias(-inf); }, "Invalid bias voltage -inf V"},
    };
    badvalues::expectRefused(rows, dev, rig.board, rig.host.devEvents());
    // Refused clocks keep the value the caller passed. The comparison starts at the second element
    // because the first is NaN, which is unequal even to itself.
    EXPECT_EQ((std::vector<double>{-1.0, 0.0, inf, 300.5, 1e-12}), std::vector<double>(clocks.begin() + 1, clocks.end()));
    // the ends of each range still pass
    double top = 300.0;
    EXPECT_EQ(0, dev.setTimepixClock(&top)) << dev.lastError();
    // An accepted clock is written back as the one really set: 300 was asked and 150 comes back.
    EXPECT_EQ(150.0, top);
    EXPECT_EQ(0, dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 1, 15, 2, 0)) << dev.lastError();
}

TEST(Mpx2DevLimits, SettersOutOfRangeAreRefusedAndChangeNothing)
{
    Mpx2DevRig rig(2);
    ASSERT_EQ(0, rig.init());
    std::vector<u16> dacs(2 * TPX_DAC_COUNT, 100);
    // The fill value 100 would be refused at index 7 of either chip, where 15 is the most, so the
    // baseline needs a smaller value there.
    dacs[7] = dacs[TPX_DAC_COUNT + 7] = 10; // the 4-bit coarse threshold
    ASSERT_EQ(0, rig.dev->setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    ASSERT_EQ(0, rig.dev->setBias(50.0));
    // The baseline that each refusal is compared with: DAC records of both chips, the bias code
    // and the number of matrix writes.
    const std::vector<u8> record0 = rig.board.dacRecord(0), record1 = rig.board.dacRecord(1);
    const int biasCode = rig.board.biasDacCode();
    const unsigned matrixWrites = rig.board.matrixWrites();

    // a DAC set with one value more than its bits take (chip 1 for the last)
    auto dacsWith = [&dacs](size_t at, u16 value) {
        std::vector<u16> d = dacs;
        d[at] = value;
        return d;
    };
    // Each set breaks one limit by a single entry: 1024 where 1023 is the most, 16 over 15, 256
    // over 255 in the first DAC of chip 1, and 0xFFFF in the last DAC of chip 1. The last two show
    // that the check covers the second chip.
    const std::vector<u16> thl = dacsWith(6, 1024), coarse = dacsWith(7, 16), ikrum = dacsWith(TPX_DAC_COUNT, 256),
                           last = dacsWith(2 * TPX_DAC_COUNT - 1, 0xFFFF);
    // Two chips take 131072 configuration bytes. One array has half of that and the other has
    // 131073.
    const std::vector<u8> smallCfg(65536), cfg(2 * 65536 + 1);
    struct Case {
        const char* name;
        int code;
        std::function<int(HwKyz::Mpx2Dev&)> call;
    };
    const double nan = std::nan("");
    // The codes separate the causes: -1004 for a null pointer or a wrong configuration size, -1005
    // for a value out of range, and -1 for too few DAC values. The null cases pass a correct size,
    // so the pointer alone is at fault.
    const std::vector<Case> cases = {
        {"one DAC value", -1, [&](auto& d) { return d.setDacs(dacs.data(), 1, -1); }},
        {"THL 1024", -1005, [&](auto& d) { return d.setMpx2Dacs(thl.data(), thl.size(), -1, 0, 0, 0, 0); }},
        {"THLCoarse 16", -1005, [&](auto& d) { return d.setMpx2Dacs(coarse.data(), coarse.size(), -1, 0, 0, 0, 0); }},
        {"chip 1 IKrum 256", -1005, [&](auto& d) { return d.setDacs(ikrum.data(), ikrum.size(), -1); }},
        {"chip 1 RefLVDS 65535", -1005, [&](auto& d) { return d.setDacs(last.data(), last.size(), -1); }},
        {"DACs null", -1004, [&](auto& d) { return d.setMpx2Dacs(nullptr, dacs.size(), -1, 0, 0, 0, 0); }},
        {"bias NaN", -1005, [nan](auto& d) { return d.setBias(nan); }},
        {"bias infinite", -1005, [](auto& d) { return d.setBias(HUGE_VAL); }},
        {"pixel configuration of one chip", -1004,
         [&](auto& d) { return d.setPixelCfg(smallCfg.data(), smallCfg.size()); }},
        {"pixel configuration one too many", -1004, [&](auto& d) { return d.setPixelCfg(cfg.data(), cfg.size()); }},
        {"pixel configuration null", -1004, [](auto& d) { return d.setPixelCfg(nullptr, 2 * 65536); }},
    };
    for (const Case& c : cases) {
        staleText(*rig.dev);
        EXPECT_EQ(c.code, c.call(*rig.dev)) << c.name;
        const std::string text = rig.dev->lastError();
        EXPECT_FALSE(text.empty()) << c.name;
        EXPECT_NE("Test pulses are not supported.", text) << c.name;
        // Both records are compared even when the bad value belongs to chip 1, because chip 0 must
        // not be written before the whole set has been checked.
        EXPECT_EQ(record0, rig.board.dacRecord(0)) << c.name;
        EXPECT_EQ(record1, rig.board.dacRecord(1)) << c.name;
        EXPECT_EQ(biasCode, rig.board.biasDacCode()) << c.name;
        EXPECT_EQ(matrixWrites, rig.board.matrixWrites()) << c.name;
    }
    // the largest values each DAC holds still pass
    std::vector<u16> top(2 * TPX_DAC_COUNT);
    // The index modulo TPX_DAC_COUNT gives chip 1 the same maxima as chip 0.
    for (size_t i = 0; i < top.size(); i++)
        top[i] = static_cast<u16>(mpx2DacMaxValue(int(i % TPX_DAC_COUNT), true));
    EXPECT_EQ(1023, top[6]);
    EXPECT_EQ(15, top[7]);
    EXPECT_EQ(255, top[0]);
    EXPECT_EQ(0, rig.dev->setMpx2Dacs(top.data(), top.size(), -1, 0, 0, 0, 0));
    // The record has to differ from the baseline, which shows that the accepted set reached the
    // board and did not merely return 0.
    EXPECT_NE(record0, rig.board.dacRecord(0));
    // a bias outside the calibrated range (0 to 100 V) is taken as its nearest end
    struct Clamp {
        double asked, end;
    } clamps[] = {{500.0, 100.0}, {-1.0, 0.0}};
    // The code of the range end is learned first, then the bias moves to 50 V. Without that step
    // the final comparison would also pass if the clamped call did nothing.
    for (const Clamp& c : clamps) {
        ASSERT_EQ(0, rig.dev->setBias(c.end));
        const int endCode = rig.board.biasDacCode();
        ASSERT_EQ(0, rig.dev->setBias(50.0));
        ASSERT_NE(endCode, rig.board.biasDacCode());
        EXPECT_EQ(0, rig.dev->setBias(c.asked)) << rig.dev->lastError();
        EXPECT_EQ(endCode, rig.board.biasDacCode()) << c.asked;
    }
}

// ---- Burst storage ---------------------------------------------------------------------------

u16 pixelOf(const u8* raw, u64 frame, size_t pixel)
{
    // The data has 8 bytes ahead of the first record and 8 ahead of the pixels in each record,
    // with the low byte of a pixel first. Frame 2, pixel 3 is at 8 + 262176 + 8 + 6 = 262198.
    const u8* p = raw + 8 + frame * RECORD + 8 + 2 * pixel;
    return static_cast<u16>(p[0] | p[1] << 8);
}

TEST(Mpx2DevBurstStorage, GrowsAsTheFramesComeAndKeepsEveryFrame)
{
    Mpx2DevRigOf<SlowStorageHost> rig(1);
    rig.host.open(); // sizes at once
    // the storage the host had sized when frame 0 was announced, and frames
    // read through lastData in their callbacks across the storage's growth
    std::atomic<u64> sizedAtFirst{0};
    std::atomic<size_t> badInCallback{0};
    std::atomic<size_t> readInCallback{0};
    // For event 1 the argument is the frame's index from 0. The hook captures locals of this test
    // by reference, so they must outlive the series.
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        if (arg == 0)
            sizedAtFirst = rig.host.sized();
        if (arg % 250 != 0 && arg != 499 && arg != 500)
            return;
        auto* multi = dynamic_cast<rv::IHostMultiFrame*>(rig.dev->lastData());
        // A frame that cannot be read is skipped without an error here. It shows up later as a
        // readInCallback count below 6.
        if (!multi)
            return;
        readInCallback++;
        // A step of 997 samples 66 pixels of the frame, and each mismatch adds one to the count.
        for (size_t i = 0; i < 65536; i += 997)
            badInCallback += pixelOf(multi->rawData(), u64(arg), i) != SimTpxBoard::generatedCount(5, u64(arg), i);
        multi->destroy();
    });
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    // The 5 given here must match the 5 passed to generatedCount(), which supplies the expected
    // pixel values.
    rig.board.setTestCounts(5, true);
    ASSERT_EQ(0, hostWrite(rig.param("BurstFrameCount"), "100"));
    auto& ev = rig.host.devEvents();
    ev.clear();
    // 1100 frames, 144 MB: a guard against a hang only, for a loaded
    // machine with a sanitizer (the burst has no time-out of its own)
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 0.001));
    ASSERT_TRUE(ev.waitFor(2, LONG_WAIT_MS));
    // With BurstFrameCount at 100, asking for 1000 frames yields 1100, just as asking for 200
    // yields 300 in the next test.
    EXPECT_EQ(1100u, ev.count(1));
    EXPECT_EQ(0u, ev.count(4));

    // far less than the series before its first frame
    const u64 whole = 1101 * RECORD;
    EXPECT_GT(sizedAtFirst.load(), 0u);
    EXPECT_LE(sizedAtFirst.load(), HwKyz::Mpx2Dev::BURST_FIRST_BYTES);
    const std::vector<u64> sizes = rig.host.sizes();
    ASSERT_FALSE(sizes.empty());
    // The first size is below the whole and the last reaches it, so the storage must have grown
    // during the series.
    EXPECT_LT(sizes.front(), whole);
    EXPECT_GE(sizes.back(), whole);
    EXPECT_EQ(6u, readInCallback.load()); // 0, 250, 499, 500, 750, 1000
    EXPECT_EQ(0u, badInCallback.load());

    auto* multi = dynamic_cast<rv::IHostMultiFrame*>(rig.dev->lastData());
    ASSERT_NE(nullptr, multi);
    EXPECT_EQ(1100u, multi->frameCount());
    size_t bad = 0;
    // All frames are checked again after the end, at 16 pixels each, so a frame lost or shifted
    // while the storage grew would be found.
    for (u64 f = 0; f < 1100; f++)
        for (size_t i = 0; i < 65536; i += 4099)
            bad += pixelOf(multi->rawData(), f, i) != SimTpxBoard::generatedCount(5, f, i);
    EXPECT_EQ(0u, bad);
    multi->destroy();

    // the next burst of the same size runs in the storage it has
    const size_t before = rig.host.sizes().size();
    ev.clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 0.001));
    ASSERT_TRUE(ev.waitFor(2, LONG_WAIT_MS));
    EXPECT_EQ(1100u, ev.count(1));
    // No new entry in sizes() means that the second burst asked the host for no further storage.
    EXPECT_EQ(before, rig.host.sizes().size());
}

TEST(Mpx2DevBurstStorage, StopWhileTheStorageGrowsEndsTheRunAtOnce)
{
    Mpx2DevRigOf<SlowStorageHost> rig(1);
    // The gate has to be set before init() and the start, so that the second sizing is the one
    // that is held.
    rig.host.letPass(1); // the first storage; the larger one waits at the gate
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    ASSERT_EQ(0, hostWrite(rig.param("BurstFrameCount"), "100"));
    auto& ev = rig.host.devEvents();
    ev.clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1000, 0.001));
    ASSERT_TRUE(rig.host.waitAllocating(LONG_WAIT_MS)); // after 1000 frames
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // the end comes while the host still sizes the larger object; the frames
    // of the first storage stay readable
    const bool ended = ev.waitFor(6, WAIT_MS);
    rig.host.open();
    ASSERT_TRUE(ended);
    // A stop during the growth is neither a failure nor a normal end, so event 6 comes without 4
    // or 2.
    EXPECT_EQ(0u, ev.count(4));
    EXPECT_EQ(0u, ev.count(2));
    const size_t frames = ev.count(1);
    EXPECT_GT(frames, 0u);
    auto* multi = dynamic_cast<rv::IHostMultiFrame*>(rig.dev->lastData());
    ASSERT_NE(nullptr, multi);
    // How many frames came before the stop is not fixed, but the object must hold exactly as many
    // as were announced.
    EXPECT_EQ(frames, multi->frameCount());
    multi->destroy();

    // the next series starts once the host's call has returned
    ev.clear();
    int rc = 1;
    // A start is refused while the host's sizing call is still returning, so it is retried each
    // millisecond until it gives 0 or about 30 s have passed.
    for (int i = 0; i < int(WAIT_MS) && (rc = rig.dev->startAcquisition(200, 0.001)) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(ev.waitFor(2, WAIT_MS));
    EXPECT_EQ(300u, ev.count(1));
}

TEST(Mpx2DevBurstStorage, ASeriesNoMemoryHoldsIsRefusedBeforeItStarts)
{
    Mpx2DevRigOf<SlowStorageHost> rig(1);
    rig.host.open();
    ASSERT_EQ(0, rig.init());
    rig.board.setTimeScale(0);
    auto& ev = rig.host.devEvents();
    ev.clear();
    staleText(*rig.dev);
    // 4e9 frames of 131088 bytes: about 500 TB
    EXPECT_EQ(1, rig.dev->startAcquisition(4000000000u, 0.001));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("A burst of 4000000000 frames needs"))
        << rig.dev->lastError();
    // The refusal comes ahead of all side effects: no event, no start on the board and no storage
    // asked of the host.
    EXPECT_EQ(0u, ev.ids().size());
    EXPECT_EQ(0u, rig.board.startCount());
    EXPECT_TRUE(rig.host.sizes().empty());
    // the same count in a normal series is no storage question
    ASSERT_EQ(0, hostWrite(rig.param("FastAcq"), "2"));
    ASSERT_EQ(0, rig.dev->startAcquisition(4000000000u, 0.001));
    // One frame is enough to show that the series runs. It is then stopped, as four billion frames
    // would never finish here.
    ASSERT_TRUE(ev.waitFor(1, WAIT_MS));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(ev.waitFor(6, WAIT_MS));
}

// ---- A board that stops answering ------------------------------------------------------------

TEST(Mpx2DevSilentBoard, AFrameSeriesEndsWithAFailureThatNamesItsCause)
{
    struct Case {
        const char* name;
        bool reads; // reads stall, else writes
        const char* text;
    };
    const Case cases[] = {{"stops answering", true, "Reading the acquisition state failed ("},
                          {"stops taking writes", false, "Cannot start the shutter ("}};
    for (const Case& c : cases) {
        Mpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1.0);
        auto& ev = rig.host.devEvents();
        // the board goes silent once frame 0 is in (1-s frames)
        rig.host.devEvents().setHook([&](u32 id, long arg) {
            // Only frame 0 triggers the stall, so one good frame is in before the board goes
            // silent.
            if (id == 1 && arg == 0) {
                if (c.reads)
                    rig.board.setReadStall(true);
                else
                    rig.board.setWriteStall(true);
            }
        });
        ev.clear();
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 1.0)) << c.name;
        // The result is stored so that a series that fails to end can still be stopped before the
        // checks go on.
        const bool ended = ev.waitFor(2, WAIT_MS);
        if (!ended)
            rig.dev->stopAcquisition();
        EXPECT_TRUE(ended) << c.name;
        // The failure must come before the end, and the end is the normal event 2 rather than the
        // 6 of a stop.
        EXPECT_EQ((std::vector<u32>{1, 4, 2}), idsWithout7(ev)) << c.name;
        EXPECT_EQ(1u, ev.count(4)) << c.name;
        // Position 0 means that the text begins with the cause. What follows the bracket is left
        // open.
        EXPECT_EQ(0u, std::string(rig.dev->lastError()).find(c.text)) << c.name << ": " << rig.dev->lastError();
        EXPECT_FALSE(rig.dev->isBusy()) << c.name;
        // The hook refers to this round's rig and case, so it is removed before they go. The
        // stalls are lifted too, so that the device winds down on a board that answers.
        rig.host.devEvents().setHook(nullptr);
        rig.board.setReadStall(false);
        rig.board.setWriteStall(false);
        waitIdle(*rig.dev);
    }
}

// ---- Two closers ------------------------------------------------------------------------------

TEST(Mpx2DevTwoClosers, TwoThreadsCloseDuringALongShutter)
{
    // Each round needs a rig of its own, since the device is closed at the end of it.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        Mpx2DevRig rig;
        ASSERT_EQ(0, rig.init());
        rig.board.setTimeScale(1.0);
        auto& ev = rig.host.devEvents();
        // In order: start the series, ask whether it runs, close the device, count the final
        // events of either kind, and read the board's open count. With 1000 s frames in real time
        // the series cannot end by itself before the closers arrive.
        twoclosers::closeFromTwoThreads({[&] { return rig.dev->startAcquisition(2, 1000.0); },
                                         [&] { return rig.board.seriesRunning(); },
                                         [&] { return rig.dev->closeDevice(); },
                                         [&] { return ev.count(2) + ev.count(6); },
                                         [&] { return rig.board.openCount(); }});
    }
}

} // namespace mpx2limits
