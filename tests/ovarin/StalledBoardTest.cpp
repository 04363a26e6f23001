// ctest-labels: threaded
// Frame series of the ovarin devices when the board stops taking writes in
// the middle: a stop ends the series within one wait's time-out (the writes
// the board does not take end at the stop), and without a stop the series
// fails on its own: event 4, then the end event, the device idle again.
#include "OvarinRig.h"
#include "TestSlowdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// A write refused takes 2 s to fail; a wait for a reply 1 s of silence. A
// stop ends within one such wait, with a margin up to the link's own 5-s
// time-out in the normal build (two waits take 6 s), more under the
// sanitizers.
const double ONE_WAIT = 3.0 + 2.0 * TEST_SLOWDOWN;

TEST(OvarinStalledBoard, StopEndsTheSeriesWithinOneWait)
{
    for (const Case& c : DEVICES) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.board->setWriteStall(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        EXPECT_EQ(0, r.dev->stopAcquisition());
        EXPECT_LT(since(t0), ONE_WAIT);
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_LT(since(t0), ONE_WAIT) << "the series ended " << since(t0) << " s after the stop";
        EXPECT_EQ(1u, r.events.count(6));
        EXPECT_EQ(0u, r.events.count(2));
        r.board->setWriteStall(false);
    }
}

TEST(OvarinStalledBoard, WithoutAStopTheSeriesFails)
{
    // the older firmware's recovery probes the board for longer: left out here
    const Case kl4{"KL4", makeKl4};
    std::vector<Case> cases(std::begin(DEVICES), std::end(DEVICES));
    cases.push_back(kl4);
    for (const Case& c : cases) {
        if (std::string(c.name) == "KH8")
            continue;
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        const std::string startText = r.dev->lastError();
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.board->setWriteStall(true);
        // the host reads the last error while the thread stores its failures
        std::string seen;
        const auto t0 = Clock::now();
        while (!ended(r) && since(t0) < 30.0) {
            seen = r.dev->lastError();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(ended(r)) << "no end without a stop";
        std::vector<u32> ids;
        for (u32 id : r.events.ids())
            if (id == 4 || id == 2 || id == 6)
                ids.push_back(id);
        EXPECT_EQ((std::vector<u32>{4, 2}), ids);
        EXPECT_FALSE(r.dev->isBusy());
        const std::string text = r.dev->lastError();
        EXPECT_NE(startText, text);
        EXPECT_NE(std::string::npos, text.find("Timeout")) << text;
        r.board->setWriteStall(false);
    }
}

// A board that stalls for longer than one write's time-out and then takes
// writes again is recovered: the frame is taken again and the series ends
// with every frame.
TEST(OvarinStalledBoard, SerialTimepixRecoversFromAStallLongerThanAWrite)
{
    Rig r;
    makeKh2(r);
    ASSERT_EQ(0, r.dev->initDevice());
    ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.board->setWriteStall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    r.board->setWriteStall(false);
    ASSERT_TRUE(waitEnd(r, 60.0));
    std::vector<u32> ids;
    for (u32 id : r.events.ids())
        if (id != 7)
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{1, 1, 1, 1, 1, 2}), ids) << r.dev->lastError();
    EXPECT_FALSE(r.dev->isBusy());
}

// A long series of short frames on a board that stops taking writes: the
// first write fails after its time-out and the device tries to recover; a
// stop that comes then is answered within one wait, and the series ends with
// the stop's event 6 (after event 4 when the failure came first), the
// failure named in the last error.
TEST(OvarinStalledBoard, StopAfterAFailedWriteIsAnsweredWithinOneWait)
{
    const Case cases[] = {{"KH8", makeKh8}, {"KL4", makeKl4}, {"KM9", makeKm9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        const std::string startText = r.dev->lastError();
        ASSERT_EQ(0, r.dev->startAcquisition(100, 0.1));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r.board->setWriteStall(true);
        // the device names the failed write once its time-out has passed
        const auto stalled = Clock::now();
        while (r.dev->lastError() == startText && since(stalled) < 30.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string failure = r.dev->lastError();
        ASSERT_NE(startText, failure);
        const auto t0 = Clock::now();
        EXPECT_EQ(0, r.dev->stopAcquisition());
        EXPECT_LT(since(t0), ONE_WAIT);
        EXPECT_TRUE(waitEnd(r, 60.0));
        EXPECT_LT(since(t0), ONE_WAIT) << "the series ended " << since(t0) << " s after the stop";
        std::vector<u32> ends;
        for (u32 id : r.events.ids())
            if (id == 4 || id == 2 || id == 6)
                ends.push_back(id);
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(6u, ends.back());
        EXPECT_EQ(0u, r.events.count(2));
        EXPECT_LE(r.events.count(4), 1u);
        EXPECT_FALSE(r.dev->isBusy());
        EXPECT_FALSE(std::string(r.dev->lastError()).empty());
        r.board->setWriteStall(false);
    }
}

// A board that stops taking writes while a long frame's shutter is open
// (the run waits only for the board's answer, all its writes were taken):
// the stop's own command is not taken either, and the stopped run ends with
// that failure, event 4 and then 6 (after the stopped frame's event 1
// where the kind delivers it), on every kind.
TEST(OvarinStalledBoard, StopOfAnOpenShutterTheBoardDoesNotTakeFails)
{
    const Case cases[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8},
                          {"KM9", makeKm9}, {"KR6", makeKr6}, {"KX7", makeKx7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::string failure; // read in the event-4 callback
        r.events.setHook([&](u32 id, long) {
            if (id == 4)
                failure = r.dev->lastError();
        });
        ASSERT_EQ(0, r.dev->startAcquisition(1, 4.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        r.board->setWriteStall(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = Clock::now();
        EXPECT_EQ(0, r.dev->stopAcquisition());
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_LT(since(t0), ONE_WAIT) << "the run ended " << since(t0) << " s after the stop";
        r.events.setHook(nullptr);
        std::vector<u32> ends;
        for (u32 id : r.events.ids())
            if (id == 4 || id == 2 || id == 6)
                ends.push_back(id);
        EXPECT_EQ((std::vector<u32>{4, 6}), ends);
        EXPECT_FALSE(failure.empty());
        EXPECT_FALSE(r.dev->isBusy());
        r.board->setWriteStall(false);
    }
}

// A board that stops answering in the middle of a series (it takes the
// writes, but sends nothing more): a stop is answered and the series ends
// with event 6 within one wait, on every kind.
TEST(OvarinStalledBoard, StopOfABoardThatStopsAnsweringIsAnsweredWithinOneWait)
{
    struct Silent {
        const char* name;
        void (*make)(Rig&);
        void (*silence)(Rig&);
    };
    const Silent cases[] = {
        {"KH2", makeKh2, [](Rig& r) { static_cast<SimKh2Board*>(r.board)->setStallAfter(0); }},
        {"KL4", makeKl4, [](Rig& r) { static_cast<SimKh2Board*>(r.board)->setStallAfter(0); }},
        {"KH8", makeKh8, [](Rig& r) { static_cast<SimFrameBoard*>(r.board)->setStallAfter(0, 1e6); }},
        {"KM9", makeKm9, [](Rig& r) { static_cast<SimFrameBoard*>(r.board)->setStallAfter(0, 1e6); }},
        {"KR6", makeKr6, [](Rig& r) { static_cast<SimOvqMpx3Board*>(r.board)->setNoEndPacket(true); }},
        {"KX7", makeKx7, [](Rig& r) { static_cast<SimOvarinTpx3Board*>(r.board)->setNoShutterBytes(true); }},
    };
    for (const Silent& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        c.silence(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const auto t0 = Clock::now();
        EXPECT_EQ(0, r.dev->stopAcquisition());
        EXPECT_LT(since(t0), ONE_WAIT);
        EXPECT_TRUE(waitEnd(r, 30.0));
        EXPECT_LT(since(t0), ONE_WAIT) << "the series ended " << since(t0) << " s after the stop";
        EXPECT_EQ(1u, r.events.count(6));
        EXPECT_EQ(0u, r.events.count(2));
        EXPECT_FALSE(r.dev->isBusy());
    }
}

// Two devices of one kind, each with its own failure: their last errors,
// read one after the other in one thread, keep their own texts.
TEST(OvarinStalledBoard, TwoDevicesKeepTheirOwnLastErrors)
{
    const Case cases[] = {{"KH2", makeKh2}, {"KL4", makeKl4}, {"KH8", makeKh8},
                          {"KM9", makeKm9}, {"KR6", makeKr6}, {"KX7", makeKx7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig a, b;
        c.make(a);
        c.make(b);
        // the second board under a name of its own
        b.boards.setPlugged(*b.board, false);
        a.boards.setPlugged(*a.board, false);
        EXPECT_NE(0, a.dev->initDevice());
        EXPECT_NE(0, b.dev->startAcquisition(1, 0.1));
        const char* first = a.dev->lastError();
        const char* second = b.dev->lastError();
        EXPECT_STRNE(first, second);
        EXPECT_STRNE("", first);
        EXPECT_STRNE("", second);
    }
}

} // namespace

namespace {

// The text inside the last parentheses of a failure text: its cause.
std::string causeOf(const std::string& text)
{
    const size_t close = text.rfind(')');
    const size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
    return open == std::string::npos ? std::string() : text.substr(open + 1, close - open - 1);
}

// A board that falls silent in the middle of a series: the series fails
// with event 4 and a text whose parentheses name the failure (the wait that
// timed out), never empty ones nor an older failure's; then the end event.
TEST(OvarinStalledBoard, FailureTextsNameTheirCause)
{
    struct Kind {
        Case kind;
        const char* text;
    };
    // silences the board's answers (the kinds' boards each have the knob)
    auto silence = [](Rig& r, bool on) {
        if (auto* packets = dynamic_cast<SimPacketBoard*>(r.board))
            packets->setSilent(on);
        else if (auto* frames = dynamic_cast<SimFrameBoard*>(r.board))
            frames->setSilent(on);
    };
    const Kind kinds[] = {{{"KH2", makeKh2}, "device not recovered ("},
                          {{"KL4", makeKl4}, "device not recovered ("},
                          {{"KH8", makeKh8}, "Acquisition timeout ("},
                          {{"KM9", makeKm9}, "Acquisition timeout ("}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.kind.name);
        Rig r;
        k.kind.make(r);
        ASSERT_EQ(0, r.dev->initDevice());
        std::string failure; // the text the host reads in its event-4 callback
        r.events.setHook([&](u32 id, long) {
            if (id == 4)
                failure = r.dev->lastError();
        });
        ASSERT_EQ(0, r.dev->startAcquisition(5, 0.5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        silence(r, true);
        ASSERT_TRUE(waitEnd(r, 60.0));
        r.events.setHook(nullptr);
        EXPECT_EQ(1u, r.events.count(4));
        EXPECT_EQ(1u, r.events.count(2));
        EXPECT_NE(std::string::npos, failure.find(k.text)) << failure;
        // the wait for the board's answer that timed out, not an older text
        EXPECT_NE(std::string::npos, causeOf(failure).find("Timeout")) << failure;
        silence(r, false);
    }
}

// The Timepix3 board unplugged during a data-driven run: the failure names
// the transport's error.
TEST(OvarinStalledBoard, UnpluggedDataDrivenRunNamesTheCause)
{
    Rig r;
    makeKx7(r);
    auto& dev = dynamic_cast<HwOvarin::Tpx3Dev&>(*r.dev);
    auto& board = static_cast<SimOvarinTpx3Board&>(*r.board);
    ASSERT_EQ(0, r.dev->initDevice());
    {
        std::vector<SimTpx3Hit> hits(20000);
        for (size_t i = 0; i < hits.size(); i++) {
            hits[i].x = static_cast<uint8_t>(i);
            hits[i].y = static_cast<uint8_t>(i / 256);
            hits[i].toa = static_cast<uint32_t>(1000 + i * 100);
            hits[i].tot = 10;
        }
        std::lock_guard<std::recursive_mutex> lock(board.mutex());
        board.chip().loadHits(hits);
    }
    board.setHitRate(5000.0); // the stream lasts seconds
    rv::_Tpx3GeneralConfig g{};
    g.dataDriven = true;
    ASSERT_EQ(0, dev.setGeneralConfig(g));
    std::string failure;
    r.events.setHook([&](u32 id, long) {
        if (id == 4)
            failure = r.dev->lastError();
    });
    ASSERT_EQ(0, r.dev->startAcquisition(1, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.boards.setPlugged(board, false);
    ASSERT_TRUE(waitEnd(r, 60.0));
    r.events.setHook(nullptr);
    EXPECT_EQ(1u, r.events.count(4));
    EXPECT_NE(std::string::npos, failure.find("Failed to receive packet (")) << failure;
    EXPECT_NE("", causeOf(failure)) << failure;
}

} // namespace
