// Timed frame acquisition of the Medipix3 board device: the event order, the
// frames read inside the frame event, a stop during an exposure or while the
// start prepares the board, a status read that fails, the bias sense during
// an acquisition, and closing or destroying the device while it acquires.
// ctest-labels: threaded
#include "Mpx3DevRig.h"
#include "../BadStartRows.h"
#include "../DeadDataPath.h"
#include "../HeldWriteBoard.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace {

const unsigned WAIT_MS = 10000;

class Mpx3DevAcq : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, rig.init());
        HwKyz::Mpx3Dev* dev = rig.dev.get();
        rig.host.devEvents().setHook([this, dev](u32 id, long) {
            if (id != 1)
                return;
            auto* frame = dynamic_cast<rv::IMpxFrame*>(dev->lastData());
            if (!frame)
                return;
            rv::RefDataBuff<u32> buf;
            frame->pixelBuffer(&buf, 0);
            std::lock_guard<std::mutex> l(framesLock);
            frames.emplace_back(buf.data(), buf.data() + buf.size());
            frame->destroy();
        });
        rig.host.devEvents().clear();
    }
    std::vector<std::vector<u32>> takeFrames()
    {
        std::lock_guard<std::mutex> l(framesLock);
        return frames;
    }

    Mpx3DevRig rig;
    std::mutex framesLock;
    std::vector<std::vector<u32>> frames;
};

TEST_F(Mpx3DevAcq, FramesCarryTheExposureCountsInEventOrder)
{
    std::vector<u16> counts(65536, 0);
    for (size_t i = 0; i < counts.size(); i += 7)
        counts[i] = static_cast<u16>(i % 4000 + 1);
    rig.board.setExposureCounts(0, counts);
    ASSERT_EQ(0, rig.dev->startAcquisition(3, 2.0)); // 2 ms of board time at the test's scale
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ((std::vector<u32>{7, 7, 1, 7, 7, 1, 7, 7, 1, 2}), rig.host.devEvents().ids());
    auto events = rig.host.devEvents().events();
    EXPECT_EQ(1, events[0].arg);
    EXPECT_EQ(0, events[1].arg);
    EXPECT_EQ(0, events[2].arg);
    EXPECT_EQ(2, events[8].arg);
    EXPECT_EQ(events[2].thread, events[9].thread); // frame events come from the acquisition thread
    auto got = takeFrames();
    ASSERT_EQ(3u, got.size());
    for (auto& f : got)
        EXPECT_EQ(std::vector<u32>(counts.begin(), counts.end()), f);
    EXPECT_EQ(3u, rig.board.shutterCount());
    EXPECT_FALSE(rig.dev->isBusy());
}

TEST_F(Mpx3DevAcq, BadTimesAreRefusedAndTheNextStartRuns)
{
    // the 40-bit timer at 100.81 MHz
    badstart::expectBadTimesRefused(*rig.dev, rig.host.devEvents(), 1099511627775.0 / 1.0081e8, 2.0, WAIT_MS);
}

TEST_F(Mpx3DevAcq, StopDuringAnExposureEndsWithSix)
{
    rig.board.setStuckStatus(1); // the shutter timer never seems to end
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 1.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(7, WAIT_MS));
    // the bias sense is not read during an acquisition: the cached values answer
    double volts = -1, amps = -1;
    unsigned conversions = rig.board.adcConversions();
    rig.dev->biasVoltageCurrentSense(&volts, &amps);
    EXPECT_EQ(conversions, rig.board.adcConversions());
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->setBias(10.0));
    EXPECT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    EXPECT_EQ(0u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(2));
    rig.board.setStuckStatus(0);
    // idle again: the sense is read from the board
    rig.dev->biasVoltageCurrentSense(&volts, &amps);
    EXPECT_LT(conversions, rig.board.adcConversions());
}

// A stop asked while a start still prepares its series (held here in the
// erase's read-out command) stops that series, however the two calls
// interleave: it ends with 6, with no exposure and no frame, and the next
// series runs.
TEST(Mpx3DevAcqStart, AStopDuringTheStartsPreparationStopsTheSeries)
{
    Mpx3DevRigOn<HeldWriteBoard<SimMpx3Board>> rig;
    ASSERT_EQ(0, rig.init());
    rig.host.devEvents().clear();
    const StartAndStop r = stopWhileTheStartIsHeld(
        rig.board, fpRegAddr(HwKyz::MPX3_PERIF_MPX3, HwKyz::MPX3_REG_READDATA), WAIT_MS,
        [&] { return rig.dev->startAcquisition(3, 2.0); }, [&] { return rig.dev->stopAcquisition(); });
    ASSERT_TRUE(r.held);
    ASSERT_EQ(0, r.started);
    EXPECT_EQ(0, r.stopped);
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS))
        << "events: " << ::testing::PrintToString(rig.host.devEvents().ids());
    EXPECT_EQ((std::vector<u32>{6}), rig.host.devEvents().ids());
    EXPECT_EQ(0u, rig.board.shutterCount());
    // the stop was that series' own: the next one runs to its end
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 2.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    EXPECT_EQ(1u, rig.host.devEvents().count(1));
    EXPECT_EQ(0u, rig.host.devEvents().count(6));
}

// The stop of a series is the series' own: test pulses after it wait for
// the board as ever (here until the board's time is up and the margin
// past it, since the pulses never seem to end), never cut short by it.
TEST_F(Mpx3DevAcq, TestPulsesAfterAStoppedSeriesWaitForTheBoard)
{
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 10000.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(7, WAIT_MS));
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    rig.dev->commandManager()->setStatusMargin(0.2);
    rig.board.setStuckStatus(2); // test pulses running
    u8 ctpr[32] = {0};
    EXPECT_EQ(-1, rig.dev->sendTestPulses(1, 1e-5, ctpr));
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Test pulses still running"));
    rig.board.setStuckStatus(0);
    rig.dev->commandManager()->setStatusMargin(5.0);
}

// A stopped exposure ends on the board too: a shutter left open to its time
// would put its counts into the next series' first frame.
TEST_F(Mpx3DevAcq, AStopClosesTheShutterBeforeTheNextSeries)
{
    std::vector<u16> counts(65536, 0);
    for (size_t i = 0; i < counts.size(); i += 11)
        counts[i] = static_cast<u16>(i % 300 + 1);
    rig.board.setExposureCounts(0, counts);
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 10000.0)); // 10 s of board time
    for (unsigned t = 0; t < WAIT_MS && rig.board.shutterCount() == 0; t += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1u, rig.board.shutterCount());
    ASSERT_EQ(0, rig.dev->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, WAIT_MS));
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(1, 2.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS));
    auto got = takeFrames();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::vector<u32>(counts.begin(), counts.end()), got[0]);
}

// A lost or failing board ends the series: event 4 with a text that names
// the failure, then event 2, idle and ready for the next start.
TEST_F(Mpx3DevAcq, BoardFaultEndsTheSeriesWithFourThenTwo)
{
    struct Case {
        const char* what;
        std::function<void(SimMpx3Board&)> inject;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"status read fails", [](SimMpx3Board& b) { b.failStatusReads(-1); }, "Cannot read the shutter state"},
        {"no answer", [](SimMpx3Board& b) { b.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0); },
         "Acquisition failed"},
        {"unplugged", [](SimMpx3Board& b) { b.unplug(); }, "Acquisition failed"},
    };
    // unplugged last: that board does not come back
    for (const Case& c : cases) {
        rig.host.devEvents().clear();
        c.inject(rig.board);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 1.0)) << c.what;
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.what;
        std::vector<u32> ids;
        for (u32 id : rig.host.devEvents().ids())
            if (id != 7)
                ids.push_back(id);
        EXPECT_EQ((std::vector<u32>{4, 2}), ids) << c.what;
        auto events = rig.host.devEvents().events();
        EXPECT_LT(events[events.size() - 2].arg, 0) << c.what;
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find(c.text))
            << c.what << ": " << rig.dev->lastError();
        EXPECT_FALSE(rig.dev->isBusy()) << c.what;
        EXPECT_EQ(0, rig.dev->stopAcquisition()) << c.what;
        rig.board.failStatusReads(0);
        rig.board.clearFaults();
        if (std::string(c.what) != "unplugged") {
            // the device acquires again once the board answers
            rig.host.devEvents().clear();
            ASSERT_EQ(0, rig.dev->startAcquisition(1, 0.5)) << c.what;
            ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.what;
            EXPECT_EQ(0u, rig.host.devEvents().count(4)) << c.what;
        }
    }
}

// A frame that cannot be read from the pipe gives no frame object, and the
// device's last error says why.
TEST_F(Mpx3DevAcq, FrameReadFaultLeavesNoFrameAndATextThatNamesIt)
{
    for (int code : {int(ok_Timeout), int(ok_Failed), 100}) { // no answer, -1, a short read
        rig.board.failCall(SimFpBoard::Call::PipeOut, code, 0);
        EXPECT_EQ(nullptr, rig.dev->lastData()) << code;
        EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Reading matrix failed"))
            << code << ": " << rig.dev->lastError();
        rig.board.clearFaults();
    }
}

// The run reads each frame before its event 1: a data path that dies before
// the series or after its first frame ends the series with 4 (the cause in
// the last error) and 2, with no event 1 for a frame that was not read.
TEST_F(Mpx3DevAcq, DeadDataPathFailsTheSeriesInsteadOfRaisingTheFrame)
{
    for (const DeadDataPath& c : DeadDataPath::cases()) {
        {
            std::lock_guard<std::mutex> l(framesLock);
            frames.clear();
        }
        rig.host.devEvents().setHook([this, c](u32 id, long arg) {
            if (id != 1)
                return;
            auto* frame = dynamic_cast<rv::IMpxFrame*>(rig.dev->lastData());
            if (frame) {
                std::lock_guard<std::mutex> l(framesLock);
                frames.emplace_back();
                frame->destroy();
            }
            c.afterFrame(rig.board, arg);
        });
        rig.host.devEvents().clear();
        c.beforeStart(rig.board);
        ASSERT_EQ(0, rig.dev->startAcquisition(3, 1.0)) << c.what;
        ASSERT_TRUE(rig.host.devEvents().waitFor(2, WAIT_MS)) << c.what;
        rig.board.clearFaults();
        std::vector<u32> ids;
        for (u32 id : rig.host.devEvents().ids())
            if (id != 7)
                ids.push_back(id);
        std::vector<u32> expected(static_cast<size_t>(c.framesRead), 1u);
        expected.insert(expected.end(), {4u, 2u});
        EXPECT_EQ(expected, ids) << c.what;
        EXPECT_EQ(size_t(c.framesRead), takeFrames().size()) << c.what; // each frame event had its frame
        const std::string text = rig.dev->lastError();
        EXPECT_NE(std::string::npos, text.find("cannot read frame " + std::to_string(c.framesRead)))
            << c.what << ": " << text;
        EXPECT_FALSE(rig.dev->isBusy()) << c.what;
    }
}

TEST_F(Mpx3DevAcq, CloseOrDestroyDuringAnAcquisitionWaitsForIt)
{
    rig.board.setStuckStatus(1);
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 1.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(7, WAIT_MS));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.dev->startAcquisition(1, 1.0)); // one at a time
    EXPECT_EQ(0, rig.dev->closeDevice());
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
    EXPECT_FALSE(rig.dev->isConnected());

    ASSERT_EQ(0, rig.dev->initDevice());
    rig.host.devEvents().clear();
    ASSERT_EQ(0, rig.dev->startAcquisition(5, 1.0));
    ASSERT_TRUE(rig.host.devEvents().waitFor(7, WAIT_MS));
    rig.dev.reset();
    EXPECT_EQ(1u, rig.host.devEvents().count(6));
}

} // namespace
