// ChipLayout conversions between chip-by-chip and assembled order for the
// 20-chip default layout.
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

} // namespace
