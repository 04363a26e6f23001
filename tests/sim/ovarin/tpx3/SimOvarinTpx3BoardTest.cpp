// The simulated Ovarin Timepix3 board's data-driven stream of generated hits:
// the units its reads take straight from the pre-built period are the bytes
// the per-hit path queues, whatever the read size and read cap; every hit
// the chip saw while the shutter was open goes out, then the end unit.
#include "ovarin/tpx3/SimOvarinTpx3Board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t PIN_ENIN = 1u << 1, PIN_PWRON = 1u << 8, PIN_DSER_EN = 1u << 9, PIN_TIMESTAMP = 1u << 11,
                   PIN_LINK0 = 1u << 16;

std::vector<uint8_t> packet(uint8_t perif, uint8_t cmd, uint32_t w)
{
    return {0x55, 0, perif, cmd, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w), 0xAA};
}

void write(SimOvarinTpx3Board& b, const std::vector<uint8_t>& p) { b.hostWrite(p.data(), static_cast<int>(p.size())); }

// Generated hits, a data-driven start with a shutter of `ticks` (80 MHz).
void start(SimOvarinTpx3Board& b, uint64_t hits, bool stamps, uint64_t ticks)
{
    b.setHitRate(0);
    b.setBitMode(0xFF, SimFtdiBoard::MODE_SYNC_FIFO);
    {
        std::lock_guard<std::recursive_mutex> lock(b.mutex());
        b.chip().setGeneratedHits(hits);
    }
    write(b, packet(1, 1, PIN_ENIN | PIN_PWRON | PIN_DSER_EN | PIN_LINK0 | (stamps ? PIN_TIMESTAMP : 0)));
    write(b, packet(2, 1, static_cast<uint32_t>(ticks)));
    write(b, packet(2, 2, static_cast<uint32_t>(ticks >> 32)));
    write(b, packet(2, 3, 0));
}

// Reads of `size` bytes until `bytes` came or a read brings nothing.
std::vector<uint8_t> readStream(SimOvarinTpx3Board& b, size_t bytes, size_t size)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(size);
    while (out.size() < bytes) {
        int n = b.hostRead(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

constexpr uint64_t HITS = 3 * SimTpx3Chip::GENERATED_PERIOD + 123;
constexpr uint64_t LONG_SHUTTER = uint64_t(1) << 40;

TEST(SimOvarinTpx3Board, GeneratedStreamServedStraightEqualsQueuedUnits)
{
    struct Case {
        bool stamps;
        size_t readSize;
        size_t readCap;
    };
    const Case cases[] = {{true, 65536, 0}, {false, 65536, 0}, {true, 1000, 0}, {true, 5, 0}, {true, 65536, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stamps " << c.stamps << ", reads of " << c.readSize << ", cap "
                                        << c.readCap);
        const size_t bytes = (HITS + (c.stamps ? 1 : 0)) * 9;
        // the fault knob, never reached, keeps the reference board on the per-hit path
        SimOvarinTpx3Board reference;
        reference.setOverflowAfterHit(int64_t(1) << 60);
        start(reference, HITS, c.stamps, LONG_SHUTTER);
        const std::vector<uint8_t> expected = readStream(reference, bytes, 65536);
        ASSERT_EQ(bytes, expected.size());

        SimOvarinTpx3Board board;
        board.setReadCap(c.readCap);
        start(board, HITS, c.stamps, LONG_SHUTTER);
        const std::vector<uint8_t> got = readStream(board, bytes, c.readSize);
        EXPECT_EQ(expected, got);
        EXPECT_EQ(HITS, board.hitsSent());
        // nothing more but the time stamps of the shutter still open
        const std::vector<uint8_t> more = readStream(board, 3 * 9, 9);
        ASSERT_EQ(0u, more.size() % 9);
        for (size_t k = 0; k < more.size(); k += 9)
            EXPECT_TRUE(more[k + 3] == 0x55 && more[k + 4] == 0 && more[k + 5] == 0xAA) << "unit " << k / 9;
    }
}

// Reads until three reads in a row bring nothing.
std::vector<uint8_t> readToEnd(SimOvarinTpx3Board& board)
{
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    for (int empty = 0; empty < 3;) {
        int n = board.hostRead(buf.data(), static_cast<int>(buf.size()));
        empty = n > 0 ? 0 : empty + 1;
        got.insert(got.end(), buf.begin(), buf.begin() + std::max(n, 0));
    }
    return got;
}

// The hits the chip saw while the shutter was open all go out, however late
// the host reads them: all of them with no hit rate, those of the shutter's
// time at a rate.
TEST(SimOvarinTpx3Board, EveryHitSeenWhileTheShutterWasOpenGoesOut)
{
    struct Case {
        double rate;
        uint64_t hits;
        uint64_t least, most;
    } cases[] = {
        {0, 50000, 50000, 50000},        // more than a 1 ms shutter's reads would take
        {1e6, 1000000, 9000, 11000},     // 10 ms at a million hits a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        SimOvarinTpx3Board board;
        board.setTimeScale(1.0);
        start(board, c.hits, true, c.rate > 0 ? 800000 : 80000);
        board.setHitRate(c.rate);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the shutter has closed
        const std::vector<uint8_t> got = readToEnd(board);
        ASSERT_EQ(0u, got.size() % 9);
        const uint64_t sent = board.hitsSent();
        EXPECT_GE(sent, c.least);
        EXPECT_LE(sent, c.most);
        ASSERT_EQ((sent + 2) * 9, got.size()); // time stamp, the hits, the end unit
        EXPECT_EQ((std::vector<uint8_t>{0x71, 0xB0, 0, 0, 0, 0}), std::vector<uint8_t>(got.end() - 6, got.end()));
    }
}

// An endless generated stream measured for a shutter's time stops where the
// host's reads have got to. A host whose first read comes after the shutter
// has closed (a loaded machine) gets no hit and no time stamp: the end unit
// alone.
TEST(SimOvarinTpx3Board, ShutterEndClosesGeneratedStreamAfterLastHitSent)
{
    SimOvarinTpx3Board board;
    board.setTimeScale(1.0);
    board.setGeneratedEndsWithShutter(true);
    start(board, uint64_t(1) << 40, true, 80000); // a 1 ms shutter, more hits than it lets out
    const std::vector<uint8_t> got = readToEnd(board);
    ASSERT_EQ(0u, got.size() % 9);
    const uint64_t sent = board.hitsSent();
    ASSERT_EQ((sent ? sent + 2 : 1) * 9, got.size()); // time stamp, the hits, the end unit
    const uint8_t* end = &got[got.size() - 9];
    if (sent) {
        const uint8_t* last = end - 9;
        EXPECT_EQ(std::vector<uint8_t>(last, last + 3), std::vector<uint8_t>(end, end + 3)); // the last hit's time
    }
    std::printf("%llu hits before the shutter's end\n", static_cast<unsigned long long>(sent));
    EXPECT_EQ((std::vector<uint8_t>{0x71, 0xB0, 0, 0, 0, 0}), std::vector<uint8_t>(end + 3, end + 9));
    EXPECT_FALSE(board.acquiring());
}

} // namespace
