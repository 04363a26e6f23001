// ctest-labels: threaded
// The serial older-firmware device when its board stalls or leaves the bus:
// a pause shorter than a read is waited out, a longer one fails the read or
// makes the series take the frame again, and an unplugged board fails
// every command at once until it is back and opened anew.
#include "Kh8AcqFixture.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Kh8Faults = Kh8AcqFixture;

// Bytes the board sends from a start of a series of three-chip frames to the
// middle of the second frame's block: erase read-out, acknowledges and status
// frames, one block of 344187 bytes, and 100000 more.
const size_t SERIES_BYTES_IN_FRAME_1 = 800000;
// Bytes the board sends for a "Read Matrix" of three chips: acknowledge,
// chip stream, "CounterH" and "CounterL" frames and the closing frame.
const size_t READ_BLOCK_BYTES = 6 + 3 * 114721 + 3 * 6;

TEST_F(Kh8Faults, StalledMatrixRead)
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
    // frames fall into step again and the next exchanges are whole. The rest
    // is 5 bytes of the chip stream and the three closing frames, out of step
    // by 5 bytes: the next command's acknowledge wait meets one invalid frame
    // and falls into step on its frame start. (A wait reads late bytes a
    // frame at a time and logs each invalid one; thousands of late bytes
    // could take longer than the write's 1-s wait on a loaded machine under
    // a sanitiser, through no fault of the device.)
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true));
    board->setStallAfter(READ_BLOCK_BYTES - 23, 250.0); // 2.5 s
    EXPECT_EQ(1, dev->readMatrix(out.data(), out.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Received data too short"));
    // once the stall is over, the rest of the block comes at once
    for (int i = 0; i < 1000 && board->stalling(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(board->stalling());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::reverse(in.begin(), in.end());
    const size_t logged = TestTarvo::readLogTexts(host.logPath("ovarin_0008.log")).size();
    ASSERT_EQ(0, dev->writeMatrix(in.data(), in.size(), true)) << dev->lastError();
    // the write's wait met the rest out of step and fell into step on it
    std::vector<std::string> t = TestTarvo::readLogTexts(host.logPath("ovarin_0008.log"));
    t.erase(t.begin(), t.begin() + static_cast<long>(std::min(logged, t.size())));
    EXPECT_EQ(1, std::count_if(t.begin(), t.end(),
                               [](const std::string& l) { return l.rfind("Invalid frame (", 0) == 0; }));
    ASSERT_EQ(0, dev->readMatrix(out.data(), out.size(), true)) << dev->lastError();
    EXPECT_EQ(in, out);
}

TEST_F(Kh8Faults, StalledFrameReadIsTakenAgain)
{
    // the second frame's block stops for longer than the read waits: the
    // recovery resets the board, the frame is taken again and the series ends
    const std::vector<u8> cfg(3 * 65536, 0); // what the recovery writes back
    ASSERT_EQ(0, dev->setPixelCfg(cfg.data(), cfg.size()));
    board->setStallAfter(SERIES_BYTES_IN_FRAME_1, 250.0); // 2.5 s
    ASSERT_EQ(0, dev->startAcquisition(3, 0.1));
    ASSERT_TRUE(events.waitFor(2, 60000));
    EXPECT_EQ(3u, events.count(1));
    EXPECT_EQ(0u, events.count(4) + events.count(6));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), reads);
    EXPECT_EQ((std::vector<u16>{5, 5, 5}), firstPixel);
}

TEST_F(Kh8Faults, UnpluggedDuringASeries)
{
    board->setUnplugAfter(SERIES_BYTES_IN_FRAME_1, [this] { boards.setPlugged(*board, false); });
    ASSERT_EQ(0, dev->startAcquisition(5, 0.1));
    ASSERT_TRUE(events.waitFor(2, 60000) || events.waitFor(6, 1));
    EXPECT_EQ(1u, events.count(1));
    EXPECT_EQ(1u, events.count(4));
    // the board is gone: commands fail at once, with their message
    std::vector<u16> m(3 * 65536);
    EXPECT_EQ(1, dev->readMatrix(m.data(), m.size(), true));
    EXPECT_NE(std::string::npos, std::string(dev->lastError()).find("Cannot read matrix ("));
}

TEST_F(Kh8Faults, UnpluggedInAMatrixWriteThenPluggedBack)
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
