// Block ring between the acquisition thread, the decoder and the preview.
// ctest-labels: threaded
#include "data/DataDrivenBuff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Writes one block filled with value; false when the ring is full.
template <typename T>
bool writeBlock(DataDrivenBuff<T>& ring, T value)
{
    T* b = ring.blockToWrite();
    if (!b)
        return false;
    for (size_t i = 0; i < ring.blockSize(); ++i)
        b[i] = value;
    ring.blockWritten();
    return true;
}

// Reads one block and returns its value (0 when nothing is unread).
template <typename T>
T readBlock(DataDrivenBuff<T>& ring)
{
    if (!ring.blockAvailbleToRead())
        return 0;
    T v = ring.blockToRead()[0];
    ring.blockRead();
    return v;
}

// The values of the blocks pending for preview, oldest first.
template <typename T>
std::vector<T> preview(DataDrivenBuff<T>& ring)
{
    std::vector<T> seen;
    ring.lock();
    while (ring.writtenBlockAvailableToRead()) {
        seen.push_back(ring.writtenBlockToRead()[0]);
        ring.writtenBlockRead();
    }
    ring.unlock();
    return seen;
}

} // namespace

TEST(DataDrivenBuff, FullRingRefusesUntilABlockIsRead)
{
    DataDrivenBuff<unsigned char> ring(4 * 16, 16, true);
    unsigned char* first = nullptr;
    for (unsigned char v = 1; v <= 4; ++v) {
        unsigned char* b = ring.blockToWrite();
        ASSERT_NE(b, nullptr) << int(v);
        if (v == 1)
            first = b;
        b[0] = v;
        ring.blockWritten();
    }
    EXPECT_EQ(ring.blockToWrite(), nullptr);
    EXPECT_EQ(readBlock(ring), 1);
    EXPECT_EQ(ring.blockToWrite(), first); // wraps to block 0, which was read
    ring.blockWritten();
    EXPECT_EQ(ring.blockToWrite(), nullptr);
    // the unread blocks come out in order, none overwritten
    EXPECT_EQ(readBlock(ring), 2);
    EXPECT_EQ(readBlock(ring), 3);
    EXPECT_EQ(readBlock(ring), 4);
}

TEST(DataDrivenBuff, RestartsAtBlockZeroWhenEverythingIsRead)
{
    DataDrivenBuff<unsigned char> ring(4 * 16, 16, false);
    unsigned char* first = ring.blockToWrite();
    ring.blockWritten();
    ASSERT_NE(ring.blockToWrite(), first);
    ring.blockWritten();
    preview(ring); // nothing left for the preview
    readBlock(ring);
    readBlock(ring);
    EXPECT_EQ(ring.blockToWrite(), first);
}

TEST(DataDrivenBuff, PreviewNeverSeesBlocksThatWereNotWritten)
{
    // The decoder keeps up with the writer while the preview lags: the
    // preview must still get exactly the blocks written, in order.
    DataDrivenBuff<unsigned int> ring(8 * 4, 4, true);
    for (unsigned v = 1; v <= 3; ++v) {
        ASSERT_TRUE(writeBlock(ring, v));
        EXPECT_EQ(readBlock(ring), v);
    }
    EXPECT_EQ(preview(ring), (std::vector<unsigned>{1, 2, 3}));
    for (unsigned v = 4; v <= 5; ++v) {
        ASSERT_TRUE(writeBlock(ring, v));
        EXPECT_EQ(readBlock(ring), v);
    }
    EXPECT_EQ(preview(ring), (std::vector<unsigned>{4, 5}));
}

TEST(DataDrivenBuff, LaggingPreviewLosesTheOldestBlocks)
{
    DataDrivenBuff<unsigned int> ring(4 * 4, 4, true);
    for (unsigned v = 1; v <= 6; ++v) {
        ASSERT_TRUE(writeBlock(ring, v));
        EXPECT_EQ(readBlock(ring), v);
    }
    // at most the ring less one block waits for the preview: the newest three
    bool continues = true;
    ring.writtenBlockToRead(&continues);
    EXPECT_FALSE(continues);
    EXPECT_EQ(preview(ring), (std::vector<unsigned>{4, 5, 6}));
    ASSERT_TRUE(writeBlock(ring, 7u));
    ring.writtenBlockToRead(&continues);
    EXPECT_TRUE(continues);
    EXPECT_EQ(preview(ring), (std::vector<unsigned>{7}));
}

TEST(DataDrivenBuff, DegenerateSizesHandOutNoBlock)
{
    DataDrivenBuff<unsigned char> empty(0, 0, false);
    EXPECT_EQ(empty.blockToWrite(), nullptr);
    empty.blockWritten(); // nothing to mark
    EXPECT_FALSE(empty.blockAvailbleToRead());
    EXPECT_EQ(empty.blockToRead(), nullptr);

    DataDrivenBuff<unsigned char> zeroBlock(64, 0, false);
    EXPECT_EQ(zeroBlock.blockToWrite(), nullptr);

    DataDrivenBuff<unsigned char> bigBlock(1000, 1024, false); // block larger than the ring
    EXPECT_EQ(bigBlock.blockToWrite(), nullptr);
    EXPECT_EQ(bigBlock.blockCount(), 0u);

    // a ring that is not a whole number of blocks uses only its whole blocks
    DataDrivenBuff<unsigned char> odd(100, 32, false);
    EXPECT_EQ(odd.blockCount(), 3u);
    for (int i = 0; i < 3; ++i) {
        unsigned char* b = odd.blockToWrite();
        ASSERT_NE(b, nullptr);
        odd.blockWritten();
    }
    EXPECT_EQ(odd.blockToWrite(), nullptr);
}

TEST(DataDrivenBuff, ReinitKeepsStorageAndResetsCursors)
{
    DataDrivenBuff<unsigned char> ring(64, 16, false);
    unsigned char* first = ring.blockToWrite();
    ring.blockWritten();
    ring.reinit(32, false);
    EXPECT_FALSE(ring.blockAvailbleToRead());
    EXPECT_FALSE(ring.writtenBlockAvailableToRead());
    EXPECT_EQ(ring.blockToWrite(), first);
    EXPECT_EQ(ring.blockCount(), 2u);
}

TEST(DataDrivenBuff, WriterReaderAndPreviewThreads)
{
    // Each block is filled with its sequence number. The reader must get
    // every block once, in order, intact; the preview only whole blocks in
    // increasing order. The ring's lock is the only synchronisation, so a
    // block handed to two sides at once shows up as a data race.
    constexpr unsigned BLOCKS = 20000;
    constexpr size_t BLOCK = 64;
    DataDrivenBuff<unsigned int> ring(6 * BLOCK, BLOCK, true);
    std::atomic<bool> readerDone{false};
    std::atomic<unsigned> previewErrors{0}, readerErrors{0}, previewed{0};

    std::thread writer([&] {
        for (unsigned seq = 1; seq <= BLOCKS;) {
            if (writeBlock(ring, seq))
                ++seq;
            else
                std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        unsigned expected = 1;
        while (expected <= BLOCKS) {
            if (!ring.blockAvailbleToRead()) {
                std::this_thread::yield();
                continue;
            }
            const unsigned* b = ring.blockToRead();
            for (size_t i = 0; i < BLOCK; ++i)
                if (b[i] != expected)
                    ++readerErrors;
            ring.blockRead();
            ++expected;
        }
        readerDone = true;
    });
    std::thread previewer([&] {
        unsigned last = 0;
        while (!readerDone) {
            ring.lock();
            while (ring.writtenBlockAvailableToRead()) {
                const unsigned* b = ring.writtenBlockToRead();
                const unsigned v = b[0];
                for (size_t i = 0; i < BLOCK; ++i)
                    if (b[i] != v)
                        ++previewErrors;
                if (v <= last || v > BLOCKS)
                    ++previewErrors;
                last = v;
                ++previewed;
                ring.writtenBlockRead();
            }
            ring.unlock();
            std::this_thread::yield();
        }
    });
    writer.join();
    reader.join();
    previewer.join();
    EXPECT_EQ(readerErrors.load(), 0u);
    EXPECT_EQ(previewErrors.load(), 0u);
    EXPECT_GT(previewed.load(), 0u);
}
