// ctest-labels: threaded
// The double buffer: which side a write lands on, the hand-over on
// setDataRead, waiting while both sides are full, reset and reinit, and a
// writer and a reader thread moving numbered frames.
#include "runtime/DoubleBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Frames = DoubleBuffer<unsigned char>;

// One write cycle of the writer; false when both sides were full.
bool writeFrame(Frames& b, unsigned char value)
{
    unsigned char* p = b.lockedData();
    if (!p)
        return false;
    std::memset(p, value, b.size());
    b.unlockAndSetDataWritten();
    return true;
}

TEST(DoubleBuffer, HandsFramesOverOldestFirst)
{
    Frames b(16, true);
    EXPECT_EQ(16u, b.size());
    EXPECT_EQ(0, b.data()[15]);

    ASSERT_TRUE(writeFrame(b, 1)); // main
    ASSERT_TRUE(writeFrame(b, 2)); // back
    EXPECT_TRUE(b.isMainFull());
    EXPECT_TRUE(b.isBackFull());
    EXPECT_EQ(nullptr, b.lockedData()); // a third write finds no room
    bool abort = true;
    EXPECT_FALSE(b.waitForReadyToWrite(&abort, true));

    EXPECT_EQ(1, b.data()[0]);
    b.setDataRead();
    EXPECT_EQ(2, b.data()[0]); // the second frame moved to the front
    EXPECT_TRUE(b.isMainFull());
    EXPECT_FALSE(b.isBackFull());
    EXPECT_TRUE(b.waitForReadyToWrite(&abort, true));

    // the next write goes to the back again, the main frame stays
    ASSERT_TRUE(writeFrame(b, 3));
    EXPECT_EQ(2, b.data()[0]);
    EXPECT_EQ(3, b.backBuff()[0]);

    b.setDataRead();
    b.setDataRead();
    EXPECT_FALSE(b.isMainFull());
    b.setDataRead(); // nothing to exchange: only the writer is woken
    EXPECT_FALSE(b.isMainFull());

    // a failed write marks nothing
    unsigned char* p = b.lockedData();
    ASSERT_NE(nullptr, p);
    b.unlock();
    EXPECT_FALSE(b.isMainFull());
}

TEST(DoubleBuffer, ResetAndReinitKeepTheData)
{
    Frames b(8, false);
    ASSERT_TRUE(writeFrame(b, 7));
    ASSERT_TRUE(writeFrame(b, 9));
    b.reset();
    EXPECT_FALSE(b.isMainFull());
    EXPECT_FALSE(b.isBackFull());
    EXPECT_EQ(7, b.data()[0]); // emptied logically only
    EXPECT_EQ(b.data(), b.lockedData());
    b.unlock();

    b.reinit(4, false); // shrinks within the capacity: contents stay
    EXPECT_EQ(4u, b.size());
    EXPECT_EQ(7, b.mainBuff()[3]);
    EXPECT_EQ(9, b.backBuff()[3]);
    b.reinit(8, true);
    EXPECT_EQ(0, b.mainBuff()[0]);
    EXPECT_EQ(0, b.backBuff()[7]);
}

TEST(DoubleBuffer, WriterWaitsUntilTheReaderFreesASide)
{
    for (bool byReset : {false, true}) {
        Frames b(4, true);
        ASSERT_TRUE(writeFrame(b, 1));
        ASSERT_TRUE(writeFrame(b, 2));
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            EXPECT_TRUE(b.waitForReadyToWrite(static_cast<const bool*>(nullptr), true));
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load());
        if (byReset)
            b.reset();
        else
            b.setDataRead();
        writer.join();
        EXPECT_TRUE(returned.load());
    }

    // an abort flag set by another thread ends the wait
    Frames b(4, true);
    ASSERT_TRUE(writeFrame(b, 1));
    ASSERT_TRUE(writeFrame(b, 2));
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        abort = true;
    });
    EXPECT_FALSE(b.waitForReadyToWrite(&abort, true));
    stopper.join();
}

TEST(DoubleBuffer, TwoThreadsLoseAndReorderNoFrame)
{
    const unsigned FRAMES = 2000;
    const size_t SIZE = 1024;
    DoubleBuffer<unsigned> b(SIZE, true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned n = 1; n <= FRAMES; n++) {
            if (!b.waitForReadyToWrite(&stop, true))
                return;
            unsigned* p = b.lockedData();
            ASSERT_NE(nullptr, p);
            for (size_t i = 0; i < SIZE; i++)
                p[i] = n;
            b.unlockAndSetDataWritten();
        }
    });
    std::vector<unsigned> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < FRAMES && std::chrono::steady_clock::now() < deadline) {
        if (!b.isMainFull()) {
            std::this_thread::yield();
            continue;
        }
        const unsigned* d = b.data();
        bool whole = true;
        for (size_t i = 1; i < SIZE; i++)
            whole = whole && d[i] == d[0];
        EXPECT_TRUE(whole) << "frame " << d[0] << " torn";
        seen.push_back(d[0]);
        b.setDataRead();
    }
    stop = true;
    writer.join();
    ASSERT_EQ(FRAMES, seen.size());
    for (unsigned n = 0; n < FRAMES; n++)
        ASSERT_EQ(n + 1, seen[n]);
}

} // namespace
