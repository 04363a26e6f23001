// Hand-over of frames through the double buffer: one writer thread fills
// 114739-byte frames, one reader thread copies each out and releases it.
#include "runtime/DoubleBuffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t FRAME = 114739;

void BM_DoubleBufferThreads(benchmark::State& state)
{
    DoubleBuffer<unsigned char> frames(FRAME, true);
    std::vector<unsigned char> source(FRAME, 0x5A), sink(FRAME);
    uint64_t moved = 0;
    for (auto _ : state) {
        const unsigned count = 256;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (unsigned n = 0; n < count; n++) {
                if (!frames.waitForReadyToWrite(&stop, true))
                    return;
                unsigned char* p = frames.lockedData();
                if (!p) { // cannot happen after the wait with one writer; try again
                    n--;
                    continue;
                }
                std::memcpy(p, source.data(), FRAME);
                p[0] = static_cast<unsigned char>(n);
                frames.unlockAndSetDataWritten();
            }
        });
        unsigned got = 0;
        while (got < count) {
            if (!frames.isMainFull()) {
                std::this_thread::yield();
                continue;
            }
            std::memcpy(sink.data(), frames.data(), FRAME);
            benchmark::DoNotOptimize(sink.data());
            frames.setDataRead();
            got++;
        }
        stop = true;
        writer.join();
        moved += count;
    }
    state.SetItemsProcessed(int64_t(moved));
    state.SetBytesProcessed(int64_t(moved * FRAME));
}
BENCHMARK(BM_DoubleBufferThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
