// ctest-labels: threaded
// The multi-camera Timepix device on simulated boards: start-up with
// failing boards, configuration fanned out to every board, normal frames,
// fast series into the multi-frame with recovery of failing boards.
#include "../FailureProbe.h"
#include "Mpx2MDevRig.h"

#include "codecs/Mpx2DacStream.h"
#include "TestDev.h"
#include "runtime/TimeUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using HwKyz::Mpx2MultiFrame;

// Board 2 of three refuses to open, so the device goes on with two and the module indices close
// up: module 1 is then the board KV5S3, not KV5S2.
TEST(Mpx2MDev, KeepsTheBoardsThatStartAndNumbersThemFromZero)
{
    MDevRig rig(3);
    rig.boards[1]->refuseOpen(true);
    Mpx2MDev& dev = rig.make();
    EXPECT_EQ(2u, dev.chipCount());
    EXPECT_FALSE(dev.noChip());
    // This text keeps the refused board, as it lists the serials the device was given, while
    // DeviceSerial below holds just the boards that started.
    EXPECT_EQ("KV5S1 KV5S2 KV5S3", rig.text("USB3Serial"));
    EXPECT_EQ(" 0001 0003", rig.text("DeviceSerial"));
    EXPECT_EQ(2u, dev.chipIDs().size());
    EXPECT_EQ(1u, dev.module(1)->index());
    // The log name joins the module index and the board's number, so 1_0003 ties the new index 1
    // to the third board.
    EXPECT_TRUE(TestTarvo::fileExists(rig.host.logPath("kyzmtpx_1_0003.log")));
    EXPECT_TRUE(rig.log.contains("Could not initialize device ("));
    rv::_DevMpxInfo info{};
    dev.devMpxInfo(&info);
    EXPECT_EQ(2u, info.chipCount);
    EXPECT_EQ(2u * 65536, info.pixelCount);
}

TEST(Mpx2MDev, ModuleLogNamesStayInTheLogDirectory)
{
    MDevRig rig(1);
    // This ID comes from the board and part of it goes into the name of the module's log file, so
    // its dots and slashes must not move the file elsewhere.
    rig.boards[0]->setBoardDeviceID("Quorlen KV5RJ: ../../evil");
    Mpx2MDev& dev = rig.make();
    ASSERT_EQ(1u, dev.chipCount());
    const std::string path = dev.module(0)->logPath();
    const std::string dir = rig.host.logsDir();
    // The prefix "/kyzmtpx_0_" is 11 characters long, hence the length of the compared part.
    EXPECT_EQ(dir + "/kyzmtpx_0_", path.substr(0, dir.size() + 11));
    // The search starts behind the slash that follows the directory, so another slash found from
    // there on would mean a different directory.
    EXPECT_EQ(std::string::npos, path.find('/', dir.size() + 1));
    EXPECT_TRUE(TestTarvo::fileExists(path));
}

TEST(Mpx2MDev, WithoutBoardsStaysListedWithoutChip)
{
    MDevRig rig(2);
    for (SimKv5Board* b : rig.boards)
        b->refuseOpen(true);
    // make() expects 0 from initDevice, so a start-up that finds no usable board still counts as a
    // success; noChip() tells the difference.
    Mpx2MDev& dev = rig.make();
    EXPECT_TRUE(dev.isConnected());
    EXPECT_TRUE(dev.noChip());
    EXPECT_EQ(0u, dev.chipCount());
    EXPECT_NE(std::string::npos, TestTarvo::readFile(rig.host.logPath("kyzmtpx.log")).find("No devices found."));
    EXPECT_EQ(1, dev.startAcquisition(1, 0.01));
}

TEST(Mpx2MDev, FansConfigurationOutToEveryBoard)
{
    MDevRig rig(3);
    Mpx2MDev& dev = rig.make();

    double mhz = 40.0;
    // The argument goes in as a request and comes back as the clock really set: 40 MHz becomes
    // 37.5 MHz, and each board then holds 3 in its clock register.
    ASSERT_EQ(0, dev.setTimepixClock(&mhz));
    EXPECT_DOUBLE_EQ(37.5, mhz);
    for (SimKv5Board* b : rig.boards)
        EXPECT_EQ(3u, b->tpxClockReg());
    // NaN is in the list because it compares false with both ends of a range, so it needs a check
    // of its own kind. After each refusal the registers must still hold the earlier 3.
    for (double bad : {0.0, -5.0, 400.0, std::nan(""), double(INFINITY)}) {
        double req = bad;
        EXPECT_EQ(-1005, dev.setTimepixClock(&req)) << bad;
        for (SimKv5Board* b : rig.boards)
            EXPECT_EQ(3u, b->tpxClockReg()) << bad;
    }

    // One flat array holds 14 values for each board, one board after the other, so board 2 starts
    // at index 14 and board 3 at index 28.
    std::vector<u16> dacs(3 * 14);
    for (size_t i = 0; i < dacs.size(); i++) // within each DAC's bits
        dacs[i] = static_cast<u16>((10 + i) % (mpx2DacMaxValue(int(i % 14), true) + 1));
    ASSERT_EQ(0, dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, 0, 0, 0, 0));
    std::vector<std::vector<u8>> records;
    for (SimKv5Board* b : rig.boards)
        records.push_back(b->dacRecord(0));
    // Different records show that each board got its own slice of the array and not a copy of the
    // first one.
    EXPECT_NE(records[0], records[1]);
    EXPECT_NE(records[1], records[2]);
    // An array one value short is refused as a whole; the unchanged record of board 3, whose slice
    // is the incomplete one, shows that nothing reached it.
    EXPECT_EQ(-1, dev.setMpx2Dacs(dacs.data(), 3 * 14 - 1, -1, 0, 0, 0, 0));
    EXPECT_EQ(records[2], rig.boards[2]->dacRecord(0));

    std::vector<u16> matrix(3 * 65536);
    for (size_t i = 0; i < matrix.size(); i++)
        matrix[i] = static_cast<u16>(i % 1000);
    // The counter is read first because start-up may already have written matrices; the call must
    // then add exactly one write on this board.
    const unsigned writes = rig.boards[0]->matrixWrites();
    ASSERT_EQ(0, dev.writeMatrix(matrix.data(), matrix.size(), false));
    EXPECT_EQ(writes + 1, rig.boards[0]->matrixWrites());
    EXPECT_EQ(-1004, dev.writeMatrix(matrix.data(), 3 * 65536 - 1, false));
    EXPECT_EQ(-1004, dev.writeMatrix(nullptr, 3 * 65536, false));
    // Room for one chip is too little, since the matrices of all three boards are read together.
    EXPECT_EQ(-1004, dev.readMatrix(matrix.data(), 65536, false));
    EXPECT_EQ(-1005, dev.readMatrix(nullptr, 0, false)); // no place for the matrix

    // Chip indices run from 0 to 2 here, so 3 is the first one past the end; index 2 is accepted
    // further down.
    EXPECT_EQ(-1005, dev.analogValue(3, nullptr));
    EXPECT_EQ(-1005, dev.setPolarity(3, true));
    EXPECT_EQ(-1005, dev.setPolarity(-1, true));
    double v = -1;
    EXPECT_EQ(0, dev.analogValue(2, &v));
    EXPECT_EQ(-1, dev.biasVoltageCurrentSense(&v, &v));
}

TEST(Mpx2MDev, TriggerMasterAndStartRefusals)
{
    MDevRig rig(3);
    Mpx2MDev& dev = rig.make();
    // The master is chosen by its index from zero, so 1 means the second board; the register
    // checks below expect the master value there and the slave value on its neighbours.
    rig.param("TriggerMaster")->setByte(1);
    rig.param("TriggerStg")->setByte(2);
    rig.param("TriggerOutLevel")->setByte(1);
    rig.param("FastAcq")->setByte(2);
    rig.param("PreShutterDelayClockCount")->setI32(300);
    rig.param("PreShutterClockCount")->setI32(7);
    rig.param("PreShutterClockDivider")->setI32(9);
    ASSERT_EQ(0, dev.startAcquisition(1, 0.001));
    ASSERT_TRUE(rig.finished());
    // The mode bits sit above the low byte, which is 1 on all boards. The master's bits add up to
    // 0x379, giving 0x37901, and the slave's to 0x255, giving 0x25501; 0x100 and 0x20 are set on
    // the master alone.
    const uint32_t master = (0x59u | 0x200 | 0x100 | 0x20) << 8 | 1;
    const uint32_t slave = (0x55u | 0x200) << 8 | 1;
    EXPECT_EQ(slave, rig.boards[0]->reg(mdevAcqReg(SimTpxBoard::ACQ_STG)));
    EXPECT_EQ(master, rig.boards[1]->reg(mdevAcqReg(SimTpxBoard::ACQ_STG)));
    EXPECT_EQ(slave, rig.boards[2]->reg(mdevAcqReg(SimTpxBoard::ACQ_STG)));
    for (SimKv5Board* b : rig.boards) {
        // trigger time-out of 1 s: 100,800,000 ticks of 100.8 MHz, enabled by bit 31
        EXPECT_EQ(0x86021600u, b->reg(mdevAcqReg(SimTpxBoard::ACQ_TRGTMT)));
        EXPECT_EQ(300u, b->reg(mdevAcqReg(SimTpxBoard::ACQ_PSWAIT)));
        // The clock count goes into the upper 16 bits and the divider into the lower ones: 7 and 9
        // give 0x00070009.
        EXPECT_EQ(0x00070009u, b->reg(mdevAcqReg(SimTpxBoard::ACQ_PRECLK)));
        // No parameter for this register was set above, so this is what the device writes by
        // itself.
        EXPECT_EQ(0x100005u, b->reg(mdevAcqReg(SimTpxBoard::ACQ_POSTCLK)));
    }

    // 4e-5 s lies just below the lower limit of 5e-5 s that the message names.
    EXPECT_EQ(rv::ERR_INVALID_ARG, dev.startAcquisition(5, 4e-5));
    EXPECT_EQ("Acquisition time 4e-05 s out of range (5e-05 to 86400 s)", rig.log.last());
    // The frame limit holds although FastAcq is 2 in this test. FastAcqFrameCount was left alone,
    // so the 10000 in the message is its default.
    EXPECT_EQ(1, dev.startAcquisition(20000, 0.001));
    EXPECT_EQ("Number of frames cannot be larger than FastAcqFrameCount (20000 > 10000)", rig.log.last());
}

TEST(Mpx2MDev, ASecondStartWhileASeriesRunsIsRefusedAsBusy)
{
    MDevRig rig(2);
    Mpx2MDev& dev = rig.make();
    rig.param("FastAcq")->setByte(2);
    // Five frames of 5 s last about 50 ms each at the time scale of 0.01, which leaves the second
    // start ample time to meet a running series.
    ASSERT_EQ(0, dev.startAcquisition(5, 5.0));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, dev.startAcquisition(1, 0.001));
    EXPECT_EQ("Cannot start an acquisition: an acquisition is running", rig.log.last());
    EXPECT_EQ(0, dev.stopAcquisition());
    // A stopped series ends with event 6, and the test waits for it so that the end is seen before
    // the rig closes the device.
    ASSERT_TRUE(rig.events.waitFor(6, WAIT_MS));
}

TEST(Mpx2MDev, NormalFramesHoldEveryBoardsCountsAndSurviveAFailedRead)
{
    MDevRig rig(2);
    Mpx2MDev& dev = rig.make();
    rig.param("FastAcq")->setByte(2);
    rig.keepFrames();
    const auto& frames = rig.frames;
    // the second frame's read on board 2 fails once: the boards are
    // recovered and the frame is taken again
    rig.boards[1]->failBatch(rig.boards[1]->batches() + 1);
    // The boards number the frames they send, and expectedCount needs that number, so it is noted
    // before the start to know which one becomes frame 0.
    const unsigned first0 = rig.boards[0]->framesSent(), first1 = rig.boards[1]->framesSent();
    ASSERT_EQ(0, dev.startAcquisition(3, 0.001));
    ASSERT_TRUE(rig.finished());
    // The frame taken again is announced once under its own index, so the recovery leaves neither
    // a gap nor a repeat.
    EXPECT_EQ(range(3), rig.args(1));
    EXPECT_EQ(0u, rig.events.count(4));
    EXPECT_TRUE(rig.log.contains("Device recovered."));
    ASSERT_EQ(3u, frames.size());
    for (const auto& f : frames)
        ASSERT_EQ(2u * 65536, f.size());
    // frame 0, before the failure: each board's own counts, board after board
    for (u32 p = 0; p < 65536; p += 999) {
        // Board 1 fills the first 65536 values and board 2 the next 65536. Later frames are not
        // compared this way, because the repeated frame shifts the boards' own numbering.
        EXPECT_EQ(rig.boards[0]->expectedCount(first0, p), frames[0][p]);
        EXPECT_EQ(rig.boards[1]->expectedCount(first1, p), frames[0][65536 + p]);
    }
}

TEST(Mpx2MDev, StopEndsNormalFramesWithEventSix)
{
    MDevRig rig(2);
    Mpx2MDev& dev = rig.make();
    rig.param("FastAcq")->setByte(2);
    // The stop comes from inside the frame event, so stopAcquisition has to return without waiting
    // for the series to end, which cannot happen before this callback returns.
    rig.events.setHook([&](u32 id, long) {
        if (id == 1)
            dev.stopAcquisition();
    });
    ASSERT_EQ(0, dev.startAcquisition(50, 0.001));
    ASSERT_TRUE(rig.events.waitFor(6, WAIT_MS));
    dev.waitForAcquisition();
    // Of the 50 frames asked for, just the one whose event made the stop is announced, and event 6
    // follows it.
    EXPECT_EQ((std::vector<u32>{1, 6}), [&] {
        std::vector<u32> ids;
        for (u32 id : rig.events.ids())
            if (id == 1 || id == 6)
                ids.push_back(id);
        return ids;
    }());
}

// A board lost or failing during normal frames (unplugged, no answer, -1,
// short reads, refused registers): the frames before it arrive once each,
// then event 4 with a text that names the failure (logged once; a start
// from event 4 is refused), then event 2, idle.
TEST(Mpx2MDev, ABoardLostDuringNormalFramesEndsTheSeriesWithAnError)
{
    struct Case {
        const char* what;
        std::function<void(SimKv5Board&)> inject;
    };
    const std::vector<Case> cases = {
        {"unplugged",
         [](SimKv5Board& b) {
             // The refusal is set before the board is unplugged, so a recovery that starts at once
             // cannot open it again.
             b.refuseOpen(true);
             b.unplug();
         }},
        {"no answer",
         [](SimKv5Board& b) {
             // Both calls time out from now on, so neither reading the state nor fetching the data
             // can succeed, and repeating them does not help.
             b.failCall(SimFpBoard::Call::ReadRegister, ok_Timeout, 0);
             b.failCall(SimFpBoard::Call::PipeOut, ok_Timeout, 0);
         }},
        {"-1", [](SimKv5Board& b) { b.failCall(SimFpBoard::Call::PipeOut, ok_Failed, 0); }},
        {"short reads", [](SimKv5Board& b) { b.failCall(SimFpBoard::Call::PipeOut, 4096, 0); }},
        {"refused registers",
         [](SimKv5Board& b) {
             b.failCall(SimFpBoard::Call::WriteRegister, ok_Failed, 0);
             b.failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 0);
         }},
    };
    for (const Case& c : cases) {
        MDevRig rig(2);
        Mpx2MDev& dev = rig.make();
        rig.param("FastAcq")->setByte(2);
        FailureProbe probe;
        probe.lastError = [&] { return std::string(dev.lastError()); };
        // The probe tries a start of its own while it handles the failure; its answer is checked
        // below and must not be 0.
        probe.start = [&] { return dev.startAcquisition(1, 0.001); };
        rig.keepFrames(
            [&](long frame) {
                // The fault is set inside the event of frame 0, after that frame was kept, so
                // frame 1 is the first that can fail on board 2.
                if (frame == 0)
                    c.inject(*rig.boards[1]);
            },
            [&](u32 id, long arg) { probe.onEvent(id, arg); });
        ASSERT_EQ(0, dev.startAcquisition(5, 0.001)) << c.what;
        ASSERT_TRUE(rig.finished()) << c.what;
        std::vector<u32> ids;
        // Event 7 is left out, as its number and position do not matter to the order checked here.
        for (u32 id : rig.events.ids())
            if (id != 7)
                ids.push_back(id);
        EXPECT_EQ((std::vector<u32>{1, 4, 2}), ids) << c.what;
        // The argument of event 4 is the index of the frame that failed.
        EXPECT_EQ(std::vector<long>{1}, rig.args(4)) << c.what;
        const std::vector<std::string> seen = probe.seen();
        ASSERT_EQ(1u, seen.size()) << c.what;
        // The text counts modules from one, so boards[1] appears as Module 2.
        EXPECT_EQ(0u, seen[0].find("Acquisition failed at frame 1: Module 2")) << c.what << ": " << seen[0];
        EXPECT_EQ(1u, timesLogged(rig.log, seen[0])) << c.what << ": " << seen[0];
        EXPECT_NE(0, probe.startAnswers()[0]) << c.what;
        EXPECT_FALSE(dev.isBusy()) << c.what;
        // Stopping a device that is already idle is no error.
        EXPECT_EQ(0, dev.stopAcquisition()) << c.what;
        EXPECT_EQ(1u, rig.frames.size()) << c.what;
    }
}

// A stop while a board has not delivered its frame: the frame in progress
// is announced, but what the board did not send is not the previous frame.
TEST(Mpx2MDev, AStopNeverHandsThePreviousFrameOverAgain)
{
    MDevRig rig(2);
    Mpx2MDev& dev = rig.make();
    rig.param("FastAcq")->setByte(2);
    // The boards send nothing for a shutter that is cut off, which creates the case of a frame
    // announced without its data.
    for (SimKv5Board* b : rig.boards)
        b->dropStopFrame(true);
    rig.keepFrames([&](long frame) {
        if (frame == 0)
            for (SimKv5Board* b : rig.boards)
                b->setTimeScale(1000.0); // the next shutter does not end in this test
    });
    const auto& frames = rig.frames;
    // Starts are counted from here: one for frame 0 and one for frame 1, so two more mean that
    // frame 1 is being exposed.
    const unsigned starts = rig.boards[1]->startCount();
    ASSERT_EQ(0, dev.startAcquisition(3, 0.5));
    // frame 1 is under way on both boards
    for (int i = 0; i < 2000 && rig.boards[1]->startCount() < starts + 2; i++)
        sleepThread(0.005);
    // The loop above gives up after 2000 rounds of 5 ms, about 10 s, so its result has to be
    // checked before the stop.
    ASSERT_EQ(starts + 2, rig.boards[1]->startCount());
    ASSERT_EQ(0, dev.stopAcquisition());
    ASSERT_TRUE(rig.events.waitFor(6, WAIT_MS));
    dev.waitForAcquisition();
    EXPECT_EQ((std::vector<long>{0, 1}), rig.args(1));
    EXPECT_EQ(1u, rig.events.count(6));
    ASSERT_EQ(2u, frames.size());
    // Frame 0 must hold counts, otherwise an empty frame 1 could not be told from a repeat of it.
    EXPECT_NE(std::vector<u16>(2 * 65536, 0), frames[0]);
    EXPECT_EQ(std::vector<u16>(2 * 65536, 0), frames[1]);
}

// Fixture for fast series on three boards. Its settings allow 12 frames a series, read in batches
// of 3, so a test that wants more must raise FastAcqFrameCount before it starts.
class FastSeries : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev = &rig.make();
        rig.param("FastAcq")->setByte(1);
        rig.param("FastAcqFrameCount")->setU32(12);
        rig.param("FastAcqBatchCount")->setU32(3);
        rig.param("FastAcqCombineFrameCount")->setU32(4);
    }
    // Frame k of the series in the multi-frame equals every board's frame k
    // (the boards' generators count frames from `first` on), in a 2 x 2
    // layout with the lower row turned.
    void expectFrames(u32 n, const std::vector<unsigned>& first)
    {
        auto* mf = dynamic_cast<Mpx2MultiFrame*>(dev->lastData());
        ASSERT_NE(nullptr, mf);
        // The reference from lastData is given back on every way out, also when an ASSERT leaves
        // the function early.
        std::unique_ptr<Mpx2MultiFrame, void (*)(Mpx2MultiFrame*)> release(mf, [](Mpx2MultiFrame* m) {
            m->destroy();
        });
        EXPECT_EQ(n, mf->frameCount());
        TestDev layout;
        // Four tiles for three boards: the two lower ones are turned by half a turn, and the last
        // has no board and must stay zero.
        layout.setLayout(2, 2, {0, 1, 2, 3}, {0, 0, 2, 2});
        mf->setDevice(&layout);
        for (u32 k = 0; k < n; k++) {
            rv::IMpxFrame* f = mf->asIMpxFrame(k);
            ASSERT_NE(nullptr, f);
            ASSERT_EQ(512u, f->width());
            const u16* px = f->dataU16();
            for (u32 p = 0; p < 65536; p += 4099) {
                // The step of 4099 is 16 rows and 3 columns, so samples move in both directions.
                // For p = 4099, r is 16 and c is 3: board 1 shows it at 16 * 512 + 3, and board 3,
                // turned, at 495 * 512 + 252.
                const u32 r = p / 256, c = p % 256;
                EXPECT_EQ(rig.boards[0]->expectedCount(first[0] + k, p), px[r * 512 + c]) << k;
                EXPECT_EQ(rig.boards[1]->expectedCount(first[1] + k, p), px[r * 512 + 256 + c]) << k;
                EXPECT_EQ(rig.boards[2]->expectedCount(first[2] + k, p), px[(511 - r) * 512 + 255 - c]) << k;
                EXPECT_EQ(0, px[(511 - r) * 512 + 511 - c]) << k; // no fourth board
            }
            f->destroy();
        }
    }

    // One fast series of n frames, its events recorded alone.
    void series(u32 n)
    {
        // Earlier events are dropped so that counts and arguments read afterwards belong to this
        // series alone.
        rig.events.clear();
        EXPECT_EQ(0, dev->startAcquisition(n, 0.001));
        EXPECT_TRUE(rig.finished());
    }

    MDevRig rig{3};
    Mpx2MDev* dev = nullptr;
};

TEST_F(FastSeries, AnnouncesEveryFrameOnceInOrderThenEnds)
{
    const long before = rig.boards[0]->batches();
    std::vector<unsigned> first;
    for (SimKv5Board* b : rig.boards)
        first.push_back(b->framesSent());
    ASSERT_EQ(0, dev->startAcquisition(7, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(range(7), rig.args(1));
    EXPECT_EQ(2u, rig.events.ids().back());
    EXPECT_EQ(0u, rig.events.count(4));
    EXPECT_EQ(3, rig.boards[0]->batches() - before); // 3 + 3 + 1
    // The register keeps the size of the last batch, which is the one frame left over from 7 after
    // two batches of 3.
    EXPECT_EQ(1u, rig.boards[0]->reg(mdevAcqReg(SimTpxBoard::ACQ_ACQCNT)));
    // the last frame event comes synchronously from the acquisition thread
    std::vector<RecordedEvent> ev = rig.events.events();
    std::thread::id lastFrameThread, endThread;
    for (const RecordedEvent& e : ev) {
        // Index 6 is the last of the seven frames. The checks above have shown that it and event 2
        // arrived, so two ids left unset cannot pass as equal.
        if (e.id == 1 && e.arg == 6)
            lastFrameThread = e.thread;
        if (e.id == 2)
            endThread = e.thread;
    }
    EXPECT_EQ(endThread, lastFrameThread);
    expectFrames(7, first);
}

TEST_F(FastSeries, AFailedBatchRestartsAtTheFirstUnannouncedFrame)
{
    // The second batch of board 3 fails. Frames 0 to 2 belong to the first batch, so the series
    // has to be taken up in the middle and still count to 7 without a break.
    rig.boards[2]->failBatch(rig.boards[2]->batches() + 1);
    ASSERT_EQ(0, dev->startAcquisition(8, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(range(8), rig.args(1));
    EXPECT_EQ(0u, rig.events.count(4));
    EXPECT_TRUE(rig.log.contains("Device recovered."));
    auto* mf = dynamic_cast<Mpx2MultiFrame*>(dev->lastData());
    ASSERT_NE(nullptr, mf);
    EXPECT_EQ(8u, mf->frameCount());
    EXPECT_EQ(-1, mf->destroy()); // the host's reference; the device keeps its own
}

// The multi-frame is one object used for series after series. The device holds one reference and
// the host at most one more, so the count is 2 after lastData and 1 after the host's destroy,
// which returns -1 because the object lives on.
TEST_F(FastSeries, TheHostGetsOneReferencePerSeries)
{
    series(4);
    rv::IData* mf = dev->lastData();
    ASSERT_NE(nullptr, mf);
    EXPECT_EQ(mf, dev->lastData()); // asking again adds no reference
    EXPECT_EQ(2, mf->refCount());   // the device's and the host's
    // a host that still holds the object gets no second one with the next series
    series(4);
    ASSERT_EQ(mf, dev->lastData());
    EXPECT_EQ(2, mf->refCount());
    EXPECT_EQ(-1, mf->destroy()); // released once: only the device holds it
    EXPECT_EQ(1, mf->refCount());
    series(4);
    ASSERT_EQ(mf, dev->lastData());
    EXPECT_EQ(2, mf->refCount());
    EXPECT_EQ(-1, mf->destroy());
}

TEST_F(FastSeries, AHostThatReleasesTwiceFreesNothingOfTheDevice)
{
    series(4);
    rv::IData* mf = dev->lastData();
    ASSERT_NE(nullptr, mf);
    EXPECT_EQ(-1, mf->destroy());
    // once too often: the device's own reference stays, and so does the object
    EXPECT_EQ(-1, mf->destroy());
    // decRefCount is held to the same floor as destroy: the count stays at 1.
    mf->decRefCount();
    EXPECT_EQ(1, mf->refCount());
    EXPECT_EQ(mf, dev->lastData());
    // the next series fills the same object and hands it over again
    series(4);
    EXPECT_EQ(range(4), rig.args(1));
    ASSERT_EQ(mf, dev->lastData());
    EXPECT_EQ(2, mf->refCount());
    EXPECT_EQ(4u, dynamic_cast<Mpx2MultiFrame*>(mf)->frameCount());
    EXPECT_EQ(-1, mf->destroy());
}

TEST_F(FastSeries, ATriggerTimeoutIsRecoveredToo)
{
    rig.boards[0]->triggerTimeoutAfter(rig.boards[0]->batches());
    ASSERT_EQ(0, dev->startAcquisition(4, 0.001));
    ASSERT_TRUE(rig.events.waitForCount(1, WAIT_MS));
    // The time-outs are switched off again so that the series can run to its end.
    rig.boards[0]->triggerTimeoutAfter(SimKv5Board::NEVER);
    ASSERT_TRUE(rig.finished());
    std::vector<long> frames = rig.args(1);
    // How many frames arrive is left open; those that do must count up from 0.
    EXPECT_EQ(range(static_cast<long>(frames.size())), frames); // no gap, no repeat
}

TEST_F(FastSeries, ABoardGoneEndsTheSeriesWithAnError)
{
    // The board disappears at its second batch, so the series of 9 cannot be completed.
    rig.boards[1]->unplugAt(rig.boards[1]->batches() + 1);
    ASSERT_EQ(0, dev->startAcquisition(9, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_TRUE(rig.log.contains("Cannot recover from devices errors."));
    // On this path event 4 carries 0, unlike a failed normal frame, where it carries the frame
    // index.
    EXPECT_EQ(std::vector<long>{0}, rig.args(4));
    EXPECT_EQ(2u, rig.events.ids().back());
    std::vector<long> frames = rig.args(1);
    EXPECT_EQ(range(static_cast<long>(frames.size())), frames);
    EXPECT_LT(frames.size(), 9u);
}

TEST_F(FastSeries, ShortPipeReadsOfABoardEndTheSeriesWithAnError)
{
    // every read of board 2's frames comes back short: a recovery does not
    // mend it, and the series ends by itself, 4 with the failure, then 2
    rig.param("FastAcqFrameCount")->setU32(200);
    rig.boards[1]->failCall(SimFpBoard::Call::PipeOut, 1000, 0);
    FailureProbe probe;
    probe.lastError = [&] { return std::string(dev->lastError()); };
    rig.events.setHook([&](u32 id, long arg) { probe.onEvent(id, arg); });
    ASSERT_EQ(0, dev->startAcquisition(200, 0.001));
    // Event 2 is awaited directly, because finished() would also accept an event 6.
    ASSERT_TRUE(rig.events.waitFor(2, WAIT_MS));
    dev->waitForAcquisition();
    rig.boards[1]->clearFaults();
    EXPECT_EQ(0u, rig.events.count(6));
    EXPECT_EQ(1u, rig.events.count(4));
    EXPECT_LT(rig.events.count(1), 200u);
    const std::vector<u32> ids = rig.events.ids();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(4u, ids[ids.size() - 2]);
    EXPECT_EQ(2u, ids.back());
    const std::string error = dev->lastError();
    EXPECT_EQ(0u, error.find("Acquisition failed at frame ")) << error;
    EXPECT_NE(std::string::npos, error.find(": Module 2 (0002): Reading matrix failed -106")) << error;
    EXPECT_EQ(std::vector<std::string>{error}, probe.seen()); // the text is event 4's
    EXPECT_EQ(1u, timesLogged(rig.log, error)) << error;
    // The hook is removed so that the events of the next series do not reach the probe.
    rig.events.setHook(nullptr);
    EXPECT_FALSE(dev->isBusy());
    // the device starts again once the board reads whole frames
    rig.events.clear();
    ASSERT_EQ(0, dev->startAcquisition(4, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(range(4), rig.args(1));
}

TEST_F(FastSeries, StopEndsWithEventSix)
{
    rig.param("FastAcqFrameCount")->setU32(400);
    rig.events.setHook([&](u32 id, long) {
        // Each frame event calls stop, so a repeated stop must do no harm.
        if (id == 1)
            dev->stopAcquisition();
    });
    ASSERT_EQ(0, dev->startAcquisition(400, 0.001));
    ASSERT_TRUE(rig.events.waitFor(6, WAIT_MS));
    dev->waitForAcquisition();
    EXPECT_EQ(0u, rig.events.count(2));
    EXPECT_LT(rig.events.count(1), 400u);
}

TEST_F(FastSeries, BuffersThatCannotBeHadStartNoBoard)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators stop the program on such a request";
#else
    // For one board this asks for about 2^49 bytes, or 512 TiB.
    rig.param("FastAcqFrameCount")->setU32(0xFFFFFFFFu); // 128 KiB each: far beyond any memory
    const long before = rig.boards[0]->batches();
    // The start itself answers 0; the failed allocation is reported through event 4 and then event
    // 2, before a board begins a batch.
    ASSERT_EQ(0, dev->startAcquisition(5, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ((std::vector<u32>{4, 2}), [&] {
        std::vector<u32> ids;
        for (u32 id : rig.events.ids())
            if (id != 7)
                ids.push_back(id);
        return ids;
    }());
    EXPECT_EQ(std::vector<long>{0}, rig.args(4));
    EXPECT_EQ(before, rig.boards[0]->batches());
    EXPECT_TRUE(rig.log.contains("Cannot allocate memory for data buffer."));
    rv::IData* last = dev->lastData(); // a frame of the boards, not a series
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(1u, last->dataFormat());
    last->destroy();
#endif
}

TEST_F(FastSeries, StopWhileTheMasterWaitsForItsTriggerEnds)
{
    ASSERT_EQ(0, dev->setAcqMode(1)); // trigger start: the master waits
    ASSERT_EQ(0, dev->startAcquisition(5, 0.001));
    // 0.1 s is long against five shutters of 1 ms, so the missing frame events show that the
    // master is waiting.
    sleepThread(0.1);
    EXPECT_EQ(0u, rig.events.count(1));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(rig.events.waitFor(6, WAIT_MS));
    dev->waitForAcquisition();
    EXPECT_EQ(0u, rig.events.count(1));
    EXPECT_EQ(0u, rig.events.count(2));
}

TEST_F(FastSeries, SaveAfterWritesTheSeriesBeforeTheEnd)
{
    rig.param("FastAcqSaveAfter")->setBOOL(true);
    const std::string file = rig.host.rootDir() + "/burst.qmf";
    // save has to be called with the id of the file type, so the test gives it a known one.
    Mpx2MultiFrame::FILE_TYPE.setID(33);
    bool savedBeforeEnd = false;
    bool asked = false;
    rig.events.setHook([&](u32 id, long) {
        // The save is requested just once, in the first frame event, while the series is still
        // running.
        if (id == 1 && !asked) {
            asked = true;
            rv::IData* mf = dev->lastData();
            mf->save(file.c_str(), 33, 0); // deferred
            // The request outlives the host's reference, since the device keeps its own and writes
            // the file later.
            mf->destroy();
            EXPECT_FALSE(TestTarvo::fileExists(file));
        }
        // The file is counted inside event 2, which shows that all 5 frames were written before
        // the end was announced.
        if (id == 2)
            savedBeforeEnd = Mpx2MultiFrame(&rig.host).getCountInFile(file.c_str()) == 5;
    });
    ASSERT_EQ(0, dev->startAcquisition(5, 0.001));
    ASSERT_TRUE(rig.finished());
    EXPECT_TRUE(savedBeforeEnd);
}

} // namespace
