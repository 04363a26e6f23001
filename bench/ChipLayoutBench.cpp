// ChipLayout conversions between chip-by-chip and assembled order for the
// 20-chip default layout, and the building of the pixel map for grids up to
// the 11 x 13 of a large qmf file.
#include <benchmark/benchmark.h>

#include <vector>

#include "codecs/ChipLayout.h"

namespace {

// toChips: assembled to chip-by-chip order, else the other way.
template <typename T, bool toChips>
void BM_ChipLayoutConvert(benchmark::State& state)
{
    ChipLayout l;
    l.fillDefaultTable(20);
    const u32 n = 20 * 65536;
    std::vector<T> in(n, T(1)), out(n);
    for (auto _ : state) {
        if (toChips)
            l.convertToChipByChip(in.data(), out.data(), n);
        else
            l.convertFromChipByChip(in.data(), out.data(), n);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(T)));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_ChipLayoutConvert, u16, false)->Name("BM_FromChipByChip<u16>");
BENCHMARK_TEMPLATE(BM_ChipLayoutConvert, u32, false)->Name("BM_FromChipByChip<u32>");
BENCHMARK_TEMPLATE(BM_ChipLayoutConvert, u16, true)->Name("BM_ToChipByChip<u16>");
BENCHMARK_TEMPLATE(BM_ChipLayoutConvert, u32, true)->Name("BM_ToChipByChip<u32>");

// A w x h grid with every chip turned by `angle`: setting the layout (what
// reading a file header costs) and, with `build`, building its pixel map too
// (what the first conversion adds). Time per map entry should stay flat.
void BM_ChipLayoutSetLayout(benchmark::State& state)
{
    const u32 w = static_cast<u32>(state.range(0)), h = static_cast<u32>(state.range(1));
    const u32 angle = static_cast<u32>(state.range(2));
    const bool build = state.range(3) != 0;
    std::vector<u32> order(w * h), angles(w * h, angle);
    for (u32 i = 0; i < w * h; ++i)
        order[i] = i;
    for (auto _ : state) {
        ChipLayout l;
        l.setLayout(w, h, order.data(), angles.data());
        if (build)
            benchmark::DoNotOptimize(l.map());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w * h * 65536));
}
BENCHMARK(BM_ChipLayoutSetLayout)
    ->ArgNames({"w", "h", "angle", "build"})
    ->Args({11, 13, 0, 0})
    ->Args({2, 2, 0, 1})
    ->Args({4, 4, 0, 1})
    ->Args({11, 13, 0, 1})
    ->Args({11, 13, 1, 1})
    ->Args({11, 13, 3, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
