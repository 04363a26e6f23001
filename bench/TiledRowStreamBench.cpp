// Tiled-detector row stream: bursts of one row of 5 chips and of two rows
// (10 chips) with one or two counters, and the TDI form.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codecs/TiledRowStream.h"

namespace {

// Times convertMatrixStream on one random burst, filled from a fixed seed before the loop so that
// each pass decodes the same bytes. The arguments size the burst through matrixStreamSize and go
// on to the decoder, so both work from the same layout. The byte rate counts stream bytes read,
// not pixels written.
void BM_ConvertMatrixStream(benchmark::State& state)
{
    const size_t rows = static_cast<size_t>(state.range(0));
    const bool single = state.range(1) == 1;
    const bool tdi = state.range(2) != 0;
    const size_t bytes = matrixStreamSize(rows, single, tdi);
    std::mt19937 rng(9);
    std::vector<u8> stream(bytes);
    for (auto& b : stream)
        b = static_cast<u8>(rng());
    // Room for the largest case, 2 rows of 5 chips: 10 * 65536 = 655360 words.
    std::vector<u32> out(10 * 65536);
    for (auto _ : state) {
        if (convertMatrixStream(stream.data(), out.data(), out.size(), 0x1F1F, 12, rows, single, tdi, nullptr) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertMatrixStream)
    ->ArgNames({"rows", "counters", "tdi"})
    ->Args({1, 1, 0})
    ->Args({2, 1, 0})
    ->Args({2, 2, 0})
    ->Args({1, 2, 1});

} // namespace
