// ctest-labels: threaded
// Frame-by-frame acquisitions of the serial older-firmware device on its
// simulated board: frames and their counts through the host's read, event 5
// in trigger-start mode, stopping a trigger wait, and test pulses.
#include "oldfw/UMpx2Dev.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <mutex>

using HwOvarin::UMpx2Dev;

namespace {

const char* const NAME = "Brastel Ovarin KH8A: 0008";

class Kh8Acq : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = &boards.add<SimFrameBoard>(NAME, 3u, false);
        board->setTimeScale(0.01);
        board->setExposureCounts(5);
        dev.reset(new UMpx2Dev(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A"));
        dev->setEventFunc(&EventRecorder::callback, &events);
        dev->setLogMsgFunc(&LogRecorder::callback, &log);
        ASSERT_EQ(0, dev->initDevice());
        // the host reads each frame in its event-1 callback, as it does through lastData
        events.setHook([this](u32 id, long) {
            if (id != 1)
                return;
            std::vector<u16> m(3 * 65536);
            int rc = dev->readMatrix(m.data(), m.size(), true);
            std::lock_guard<std::mutex> l(mu);
            reads.push_back(rc);
            firstPixel.push_back(m[0]);
            lastPixel.push_back(m.back());
            times.push_back(dev->lastAcqTime());
        });
    }
    void TearDown() override
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
    }

    SimFtdiBoardSet boards;
    SimFrameBoard* board = nullptr;
    TestTarvo host{"kh8acq"};
    EventRecorder events;
    LogRecorder log;
    std::unique_ptr<UMpx2Dev> dev;
    std::mutex mu;
    std::vector<int> reads;
    std::vector<u16> firstPixel, lastPixel;
    std::vector<double> times;
};

TEST_F(Kh8Acq, FramesCarryTheirCountsAndTime)
{
    ASSERT_EQ(0, dev->startAcquisition(3, 0.5));
    ASSERT_TRUE(events.waitFor(2, 20000));
    EXPECT_EQ(3u, events.count(1));
    EXPECT_EQ(0u, events.count(4) + events.count(6) + events.count(5));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), reads);
    EXPECT_EQ((std::vector<u16>{5, 5, 5}), firstPixel); // the read-out clears the counters
    EXPECT_EQ((std::vector<u16>{5, 5, 5}), lastPixel);
    for (double t : times)
        EXPECT_DOUBLE_EQ(0.5, t); // the board's shutter counter
    std::vector<SimFrame> stg;
    for (const SimFrame& f : board->frames())
        if (f.cmd == 0x14)
            stg.push_back(f);
    ASSERT_FALSE(stg.empty());
    EXPECT_EQ(0x80, stg.back().p[2]); // positive polarity, no trigger
}

TEST_F(Kh8Acq, ShortFramesComeInABurstInOrderToASlowHost)
{
    std::vector<long> order;
    events.setHook([&](u32 id, long arg) {
        if (id != 1)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a slow host
        std::vector<u16> m(3 * 65536);
        int rc = dev->readMatrix(m.data(), m.size(), true);
        std::lock_guard<std::mutex> l(mu);
        order.push_back(arg);
        reads.push_back(rc);
        firstPixel.push_back(m[65536 * 2 + 77]);
        times.push_back(dev->lastAcqTime());
    });
    ASSERT_EQ(0, dev->startAcquisition(6, 0.05));
    ASSERT_TRUE(events.waitFor(2, 20000));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4, 5}), order);
    EXPECT_EQ(std::vector<int>(6, 0), reads);
    EXPECT_EQ(std::vector<u16>(6, 5), firstPixel);
    for (double t : times)
        EXPECT_DOUBLE_EQ(0.05, t);
    size_t starts = 0;
    for (const SimFrame& f : board->frames())
        starts += f.cmd == 0x22 && f.p[0] == 0xC0 ? 1 : 0;
    EXPECT_EQ(6u, starts);
    EXPECT_EQ(0u, events.count(4) + events.count(6));
}

TEST_F(Kh8Acq, TriggerStartRaisesEvent5BeforeEachFrame)
{
    dev->setAcqMode(1);
    ASSERT_EQ(0, dev->startAcquisition(2, 0.2));
    // the board's trigger input, pulsed until the series ends
    for (int k = 0; k < 2000 && !events.waitFor(2, 10); ++k)
        board->trigger();
    ASSERT_TRUE(events.waitFor(2, 1000));
    std::vector<u32> ids;
    for (u32 id : events.ids())
        if (id != 7) // busy changes
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{5, 1, 5, 1, 2}), ids);
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0, 0}), reads);
}

TEST_F(Kh8Acq, RetriedFrameHasNoSecondEvent5)
{
    const std::vector<u8> cfg(3 * 65536, 0); // what the recovery writes back
    ASSERT_EQ(0, dev->setPixelCfg(cfg.data(), cfg.size()));
    dev->setAcqMode(1);
    board->dropNextCloseStatus(); // the first shutter's end is lost: recovery, then the frame again
    ASSERT_EQ(0, dev->startAcquisition(1, 0.2));
    for (int k = 0; k < 2000 && !events.waitFor(2, 10); ++k)
        board->trigger();
    ASSERT_TRUE(events.waitFor(2, 1000));
    std::vector<u32> ids;
    for (u32 id : events.ids())
        if (id != 7)
            ids.push_back(id);
    EXPECT_EQ((std::vector<u32>{5, 1, 2}), ids);
    EXPECT_TRUE(log.contains("Acquisition timeout"));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0}), reads);
}

TEST_F(Kh8Acq, StopEndsATriggerWait)
{
    dev->setAcqMode(1);
    ASSERT_EQ(0, dev->startAcquisition(1, 0.1));
    // no trigger comes: the thread waits for the shutter without a time limit
    EXPECT_FALSE(events.waitFor(1, 300));
    ASSERT_EQ(0, dev->stopAcquisition());
    ASSERT_TRUE(events.waitFor(6, 800)); // at once, not after a read's whole second
    EXPECT_EQ(0u, events.count(1) + events.count(2) + events.count(4) + events.count(5));
    EXPECT_FALSE(log.contains("Acquisition timeout"));
    EXPECT_FALSE(log.contains("Starting acq. failed"));
    EXPECT_EQ(0x23, board->frames().back().cmd);
}

TEST_F(Kh8Acq, TestPulses)
{
    ASSERT_EQ(0, dev->sendTestPulses(100, 0.001, 0.2));
    std::vector<SimFrame> f = board->frames();
    std::vector<SimFrame> tp;
    for (const SimFrame& x : f)
        if (x.cmd == 0x05 || x.cmd == 0x51 || x.cmd == 0x31 || x.cmd == 0x28)
            tp.push_back(x);
    ASSERT_EQ(4u, tp.size());
    EXPECT_EQ((std::array<u8, 3>{0x10, 0x06, 0x40}), tp[0].p); // DAC 0 at 0.8 V
    EXPECT_EQ((std::array<u8, 3>{0, 0, 100}), tp[1].p);
    EXPECT_EQ((std::array<u8, 3>{0, 0x5D, 0xC0}), tp[2].p);
    EXPECT_EQ((std::array<u8, 3>{0, 0, 1}), tp[3].p);
}

// Bytes the board sends from a start of a series of three-chip frames to the
// middle of the second frame's block: erase read-out, acknowledges and status
// frames, one block of 344187 bytes, and 100000 more.
const size_t SERIES_BYTES_IN_FRAME_1 = 800000;

TEST_F(Kh8Acq, StalledMatrixRead)
{
    std::vector<u16> in(3 * 65536), out(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<u16>((i * 13) % 11000);
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    // a pause inside the block, shorter than the read's 2 s, is waited out
    board->setStallAfter(100000, 30.0); // 0.3 s at the time scale 0.01
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
    // a longer one fails the read; when the block's rest has come late, the
    // frames fall into step again and the next exchanges are whole
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    board->setStallAfter(100000, 250.0); // 2.5 s
    EXPECT_EQ(1, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Received data too short"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800)); // the stall is over
    std::reverse(in.begin(), in.end());
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
}

TEST_F(Kh8Acq, UnpluggedDuringASeries)
{
    board->setUnplugAfter(SERIES_BYTES_IN_FRAME_1, [this] { boards.setPlugged(*board, false); });
    ASSERT_EQ(0, dev->startAcquisition(5, 0.1));
    ASSERT_TRUE(events.waitFor(2, 20000) || events.waitFor(6, 1));
    EXPECT_EQ(1u, events.count(1));
    EXPECT_EQ(1u, events.count(4));
    // the board is gone: commands fail at once, with their message
    std::vector<u16> m(3 * 65536);
    EXPECT_EQ(1, dev->readMatrix(m.data(), m.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot read matrix ("));
}

TEST_F(Kh8Acq, UnpluggedInAMatrixWriteThenPluggedBack)
{
    std::vector<u16> in(3 * 65536, 9), out(in.size());
    // the board leaves after the write's acknowledge, while the matrix goes out
    board->setUnplugAfter(6, [this] { boards.setPlugged(*board, false); });
    EXPECT_EQ(1, dev->writeMatrix(in.data(), in.size(), false));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot write matrix ("));
    // back on the bus, the host's reset opens it anew
    boards.setPlugged(*board, true);
    ASSERT_EQ(0, dev->initDevice());
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), false));
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), false));
    EXPECT_EQ(in, out);
}

} // namespace
