// ctest-labels: threaded
// The ovarin Medipix3 device's timed frames and test pulses on the
// simulated board (a board second lasts a millisecond): events and frames,
// the measured time, stops, a board that sends no end packet, triggers.
#include "Mpx3DevRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<u32>;

// Checks the condition before the time limit, so one that already holds succeeds at once. The long
// default only bounds a failure, as success returns within about 2 ms of the change.
bool waitUntil(const std::function<bool()>& cond, int ms = 60000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Only the counter differs between tests: 2 gives frames that hold both counters, as the first
// test checks.
rv::_Mpx3Config config(u8 counter)
{
    rv::_Mpx3Config c{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    c.counter = counter;
    return c;
}

TEST(Mpx3DevAcq, FramesCarryTheExposureCountsAndTheMeasuredTime)
{
    Mpx3DevRig rig;
    std::vector<uint16_t> c0(65536), c1(65536);
    // The two patterns repeat at different lengths, 17 and 5, so swapped or mixed counters show
    // up.
    for (size_t i = 0; i < c0.size(); i++) {
        c0[i] = static_cast<uint16_t>(i % 17);
        c1[i] = static_cast<uint16_t>(i % 5);
    }
    rig.board.setExposureCounts(0, c0);
    rig.board.setExposureCounts(1, c1);
    std::mutex m;
    std::vector<Words> frames;
    // Reads each frame from within its event. The lock guards only the list, which the test's own
    // thread reads later.
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        Words f(65536);
        int rc = rig.dev->readMatrix(f.data(), f.size(), true);
        std::lock_guard<std::mutex> l(m);
        // A failed read is stored as an empty frame, which the size check further down reports.
        frames.push_back(rc == 0 ? f : Words());
    });
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setConfig(config(2)));
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    // Each of the three frames raises 7, 7 and 1, and a single 2 ends the series.
    EXPECT_EQ((std::vector<u32>{7, 7, 1, 7, 7, 1, 7, 7, 1, 2}), rig.host.devEvents().ids());
    std::vector<RecordedEvent> ev = rig.host.devEvents().events();
    EXPECT_EQ(1, ev[0].arg);
    EXPECT_EQ(2, ev[8].arg); // frame index
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(3u, frames.size());
    for (const Words& f : frames) {
        ASSERT_EQ(65536u, f.size());
        // Samples 262 pixels. Pixel 251 has 13 in counter 0 and 1 in counter 1, so its word is 13
        // + 65536 = 65549.
        for (size_t i = 0; i < f.size(); i += 251)
            ASSERT_EQ(c0[i] | u32(c1[i]) << 16, f[i]) << i;
    }
    // Half a second at 50 million ticks per second.
    EXPECT_EQ(25000000u, rig.board.timerTicks());
    EXPECT_DOUBLE_EQ(0.5, rig.dev->lastAcqTime());
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST(Mpx3DevAcq, StopEndsALongExposureAndASecondStartIsRefused)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 10000.0)); // ten real seconds
    // Waits until the board is exposing, so that the second start and the stop meet a running
    // acquisition.
    ASSERT_TRUE(waitUntil([&] { return rig.board.running(); }));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 0.1));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // A stopped series ends with event 6 and not with 2.
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    EXPECT_FALSE(rig.dev->isBusy());
    EXPECT_LT(rig.dev->lastAcqTime(), 10000.0); // the measured part of the exposure

    // closing during an exposure stops it and waits for the thread
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 10000.0));
    ASSERT_TRUE(waitUntil([&] { return rig.board.running(); }));
    EXPECT_EQ(0, rig.dev->closeDevice());
    // Checked without waiting: the event must already be there when closeDevice returns, which
    // shows that it waited for the thread.
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
    EXPECT_FALSE(rig.dev->isConnected());
}

TEST(Mpx3DevAcq, RestartRightAfterAStopWhileFramesAreRead)
{
    Mpx3DevRig rig;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id == 1) {
            Words f(65536);
            rig.dev->readMatrix(f.data(), f.size(), true);
        }
    });
    ASSERT_EQ(0, rig.init());
    // Far too many frames to finish, so the series is sure to be running when the stop comes.
    ASSERT_EQ(0, rig.dev->startAcquisition(100000, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(1, 5000, 3));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    // Follows the stop directly, without waiting for event 6, and must not be refused as busy.
    ASSERT_EQ(0, rig.dev->startAcquisition(2, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    // The 6 belongs to the stopped series and the 2 to the new one; a second 6 would mean that the
    // restart was cut short too.
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
}

TEST(Mpx3DevAcq, MissingEndPacketFailsTheSeriesAndLeavesTheDeviceIdle)
{
    Mpx3DevRig rig;
    // the host reads a frame at every event under a lock of its own, which
    // another host thread holds while it reads too: events raised under a
    // device lock would invert the order (ThreadSanitizer reports it)
    std::mutex hostLock;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 7 && id != 1)
            return;
        std::lock_guard<std::mutex> l(hostLock);
        // The caller owns the frame that lastData returns and has to destroy it.
        if (rv::IData* frame = rig.dev->lastData())
            frame->destroy();
    });
    ASSERT_EQ(0, rig.init());
    {
        // Takes the host lock first and the device's own locks inside the read. An event raised
        // under a device lock would take them the other way round.
        std::lock_guard<std::mutex> l(hostLock);
        if (rv::IData* frame = rig.dev->lastData())
            frame->destroy();
    }
    rig.board.setNoEndPacket(true);
    // Three frames are asked for, but the first one fails and no events of a second follow.
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    // the error with its code, then the end of the series
    EXPECT_EQ((std::vector<u32>{7, 7, 4, 2}), rig.host.devEvents().ids());
    // The third event is the error, and its argument carries the code.
    EXPECT_EQ(-4, rig.host.devEvents().events()[2].arg);
    EXPECT_TRUE(rig.host.devLog().contains("Acquisition timeout (Timeout. Not received packet)"));
    EXPECT_EQ(std::string("Acquisition timeout (Timeout. Not received packet)"), rig.dev->lastError());
    EXPECT_FALSE(rig.dev->isBusy());
    // the device starts again
    rig.board.setNoEndPacket(false);
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
}

// A frame that cannot be read: lastData gives no frame, and the last error
// names the read's failure (not the last line the start-up logged).
TEST(Mpx3DevAcq, FailedFrameReadNamesItsFailure)
{
    struct Case {
        const char* fault;
        const char* text;
    } cases[] = {{"writes refused", "Read Matrix: cannot set the read mode (Sending of command failed."},
                 {"unplugged", "Read Matrix: cannot set the read mode (Sending of command failed."},
                 {"reply cut", "Read Matrix: reply too short"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new rig for each case, so one fault does not reach the next.
        Mpx3DevRig rig;
        ASSERT_EQ(0, rig.init());
        if (std::string(c.fault) == "writes refused")
            rig.board.setWriteStall(true);
        else if (std::string(c.fault) == "unplugged")
            rig.boards.setPlugged(rig.board, false);
        else
            rig.board.setReplyCut(100);
        EXPECT_EQ(nullptr, rig.dev->lastData());
        const std::string text = rig.dev->lastError();
        // rfind with position 0 matches only at the start of the text, so this tests a prefix.
        EXPECT_EQ(0u, text.rfind(c.text, 0)) << text;
        EXPECT_EQ(std::string::npos, text.find("ChipID")) << text;
    }
}

TEST(Mpx3DevAcq, TriggeredStartWaitsForTheTrigger)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    rig.dev->setAcqMode(rv::ACQMODE_TRIGGER_START);
    // Drops the packets of the initialisation, so the start packet found below comes from this
    // acquisition.
    rig.board.clearPackets();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.01));
    ASSERT_TRUE(waitUntil([&] { return rig.board.running(); }));
    // The exposure would last only a hundredth of a millisecond, so without the trigger mode its
    // frame would be long finished after this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    rig.board.trigger();
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    bool startSeen = false;
    for (const SimPacket& p : rig.board.packets())
        if (p.perif == 5 && p.cmd == 1) {
            EXPECT_EQ(2u, p.d[0]);
            startSeen = true;
        }
    // Without this flag the test would pass even if no start packet had been sent.
    EXPECT_TRUE(startSeen);
}

TEST(Mpx3DevAcq, TestPulsesProgramCountPeriodAndColumns)
{
    Mpx3DevRig rig;
    ASSERT_EQ(0, rig.init());
    ASSERT_EQ(0, rig.dev->setConfig(config(1)));
    rig.board.clearPackets();
    std::array<u8, 32> ctpr{};
    // Gives 1, 4, 7 and so on up to 94: all bytes differ, so a changed order is noticed.
    for (size_t i = 0; i < ctpr.size(); i++)
        ctpr[i] = static_cast<u8>(i * 3 + 1);
    ASSERT_EQ(0, rig.dev->sendTestPulses(4, 1e-3, ctpr.data()));
    EXPECT_EQ(ctpr, rig.board.ctpr());
    // Half of the 1 ms period is 0.5 ms, which is 25000 ticks at 50 MHz.
    EXPECT_EQ(25000u, rig.board.testPulseHalfPeriod());
    u32 count = 0;
    bool pulses = false;
    for (const SimPacket& p : rig.board.packets()) {
        if (p.perif == 5 && p.cmd == 3)
            count = p.word();
        if (p.perif == 5 && p.cmd == 1)
            pulses = p.d[0] == 8;
    }
    // Four pulses are programmed as a count of 9 half-periods. The time checked at the end follows
    // from it: 9 * 25000 ticks at 50 MHz are 4.5 ms.
    EXPECT_EQ(9u, count);
    EXPECT_TRUE(pulses);
    EXPECT_EQ(0u, rig.board.omrFields()[SimMpx3Chip::OMR_TEST_PULSE]); // off again
    EXPECT_EQ(4u, rig.board.omrFields()[SimMpx3Chip::OMR_MODE]);
    EXPECT_DOUBLE_EQ(9 * 25000 / 5e7, rig.dev->lastAcqTime());
}

} // namespace
