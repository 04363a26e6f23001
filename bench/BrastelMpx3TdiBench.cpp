// The brastel Medipix3 TDI decoder: 256 rows of five channels, 12-bit
// counters, random stream bytes (half the bits set).
#include "mpx3/Mpx3Tdi.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

void BM_BrastelMpx3Tdi(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t readBits = 256 * 12 + 34; // one row of one chip
    const size_t rowBytes = HwBrastel::mpx3TdiRowBytes(readBits, channels, false);
    std::vector<u8> stream(256 * rowBytes);
    std::mt19937 rng(7);
    for (u8& b : stream)
        b = static_cast<u8>(rng());
    std::vector<u32> out(size_t(channels) * 65536);
    for (auto _ : state) {
        HwBrastel::deserializeMpx3Tdi(stream.data(), out.data(), 12, 0, 0, 0, 0, true, channels, rowBytes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_BrastelMpx3Tdi)->Arg(5)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
