// Hand-over of blocks through the data-driven ring: the cursor operations
// of writer, reader and preview per block, and a writer/reader thread pair.
#include "data/DataDrivenBuff.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// One thread plays writer, reader and preview in turn, so each block is read in the pass that
// wrote it. The block contents are never touched: bytes per second is merely the pass rate times
// the block size.
void BM_RingCycle(benchmark::State& state)
{
    const size_t block = size_t(state.range(0));
    DataDrivenBuff<unsigned char> ring(block * 16, block, false);
    for (auto _ : state) {
        unsigned char* w = ring.blockToWrite();
        benchmark::DoNotOptimize(w);
        ring.blockWritten();
        benchmark::DoNotOptimize(ring.blockToRead());
        ring.blockRead();
        // The lock spans the test and the use of the preview block, so both see the same ring
        // state.
        ring.lock();
        if (ring.writtenBlockAvailableToRead()) {
            benchmark::DoNotOptimize(ring.writtenBlockToRead());
            ring.writtenBlockRead();
        }
        ring.unlock();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations() * block));
}
BENCHMARK(BM_RingCycle)->Arg(1 << 10)->Arg(1 << 20);

// Writer thread fills 64 KiB blocks (memset), reader thread consumes them.
void BM_RingThreads(benchmark::State& state)
{
    constexpr size_t BLOCK = 64 << 10;
    DataDrivenBuff<unsigned char> ring(BLOCK * 32, BLOCK, true);
    uint64_t blocks = 0;
    for (auto _ : state) {
        // 4096 blocks of 64 KiB make 256 MiB per iteration. Writer and reader share this count; if
        // they differed, one of them would wait forever or blocks would be left over.
        constexpr unsigned N = 4096;
        std::thread writer([&] {
            for (unsigned i = 0; i < N;) {
                // A null pointer means no block can be written yet; i then stays put and the same
                // block is tried again.
                if (unsigned char* b = ring.blockToWrite()) {
                    std::memset(b, int(i), BLOCK);
                    ring.blockWritten();
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        unsigned got = 0;
        while (got < N) {
            if (ring.blockAvailbleToRead()) {
                benchmark::DoNotOptimize(ring.blockToRead()[0]);
                ring.blockRead();
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        // Joining here keeps a single writer on the ring, since the next iteration starts a new
        // thread.
        writer.join();
        blocks += N;
    }
    state.SetBytesProcessed(int64_t(blocks * BLOCK));
}
BENCHMARK(BM_RingThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
