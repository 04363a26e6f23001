// Writing of Timepix3 hit files: "t3pa" text lines and "t3p" records, from
// the hit buffer and decoded straight from the raw ring.
#include "data/Tpx3HitWriter.h"
#include "data/Tpx3PixelsRing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

void BM_Tpx3HitWriter(benchmark::State& state)
{
    const bool text = state.range(0) != 0;
    FILE* f = std::fopen("/dev/null", "wb");
    std::mt19937 rng(5);
    // The random words are drawn before timing starts. The table length must stay a power of two,
    // because i & 4095 wraps the index.
    std::vector<uint32_t> vals(4096);
    for (auto& v : vals)
        v = rng();
    uint64_t line = 0, bytes = 0;
    for (auto _ : state) {
        Tpx3HitWriter w(f, text);
        for (size_t i = 0; i < 100000; ++i) {
            const uint32_t v = vals[i & 4095];
            // One word supplies all fields: v = 70000 gives 4464, 70000, 436 and 2. The remainders
            // stay within 0-1022 and 0-30.
            w.hit(line++, v & 0xFFFF, v & 0x3FFFFFFF, v % 1023, v % 31, 0);
        }
        // Flushed inside the timed loop, so that output the writer still holds is paid for in each
        // iteration.
        if (!w.flush()) {
            state.SkipWithError("write failed");
            break;
        }
        bytes += text ? 0 : 100000 * TPX3_T3P_RECORD_BYTES;
    }
    std::fclose(f);
    state.counters["hits/s"] = benchmark::Counter(double(state.iterations()) * 100000, benchmark::Counter::kIsRate);
    if (!text)
        state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_Tpx3HitWriter)->Arg(1)->Arg(0)->ArgNames({"text"})->Unit(benchmark::kMillisecond);

struct BenchPixels : Tpx3PixelsRing {
    BenchPixels() : Tpx3PixelsRing(nullptr, false) {}
};

// Decode-and-write from the ring (a save while acquiring).
void BM_saveRawDataToPixelFile(benchmark::State& state)
{
    const bool text = state.range(0) != 0;
    constexpr size_t BLOCK = 1 << 20, BLOCKS = 8;
    BenchPixels px;
    px.reinit(BLOCK * BLOCKS, BLOCK);
    std::mt19937_64 rng(9);
    for (size_t b = 0; b < BLOCKS; ++b) {
        unsigned char* dst = px.blockToWrite();
        for (size_t i = 0; i < BLOCK; i += 8) {
            // The top four bits are 0xB and the other 60 random. The bytes go out highest first,
            // so 0xB opens each packet, and as BLOCK is a multiple of 8 no packet crosses a block
            // end.
            uint64_t w = (rng() & 0x0FFFFFFFFFFFFFFFull) | (uint64_t(0xB) << 60);
            for (int k = 0; k < 8; ++k)
                dst[i + size_t(k)] = uint8_t(w >> (8 * (7 - k)));
        }
        px.blockWritten();
    }
    FILE* f = std::fopen("/dev/null", "wb");
    for (auto _ : state) {
        // The blocks keep the packets written above; taking and committing all 8 again only moves
        // the cursor, so no refill is timed.
        for (size_t b = 0; b < BLOCKS; ++b) {
            px.blockToWrite();
            px.blockWritten();
        }
        if (px.saveRawDataToPixelFile(f, text) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    std::fclose(f);
    state.SetBytesProcessed(int64_t(state.iterations() * BLOCK * BLOCKS));
    // Counts the packets handed in, 8 bytes each: 8 MiB / 8 = 1048576 per iteration.
    state.counters["hits/s"] =
        benchmark::Counter(double(state.iterations()) * BLOCK * BLOCKS / 8, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_saveRawDataToPixelFile)->Arg(1)->Arg(0)->ArgNames({"text"})->Unit(benchmark::kMillisecond);

} // namespace
