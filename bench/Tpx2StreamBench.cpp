// Timepix2 plane stream codec: decode and encode of one chip at 10 and 4
// bits, and counter derandomisation.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codecs/Tpx2Stream.h"

namespace {

// Times decoding, encoding and derandomisation on random input made from fixed seeds before each
// loop, so that runs are comparable. Decoding and encoding report through setRates, which counts
// packed stream bytes, one chip's stream per iteration. Derandomisation counts the bytes of its
// 16-bit pixels instead, so its byte rate does not compare directly with theirs.
void setRates(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DeserializeTpx2(benchmark::State& state)
{
    const size_t bits = static_cast<size_t>(state.range(0));
    std::mt19937 rng(6);
    std::vector<u8> stream(tpx2StreamSize(bits));
    for (auto& b : stream)
        b = static_cast<u8>(rng());
    std::vector<u16> out(TPX2_PIXELS);
    for (auto _ : state) {
        if (deserializeTpx2(stream.data(), stream.size(), out.data(), out.size(), bits, true) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRates(state, stream.size());
}
BENCHMARK(BM_DeserializeTpx2)->ArgName("bits")->Arg(10)->Arg(4);

void BM_SerializeTpx2(benchmark::State& state)
{
    const size_t bits = static_cast<size_t>(state.range(0));
    std::mt19937 rng(7);
    std::vector<u16> m(TPX2_PIXELS);
    // Keeps each value within the counter depth: at 4 bits the mask is (1 << 4) - 1 = 15, at 10
    // bits 1023.
    for (auto& v : m)
        v = static_cast<u16>(rng() & ((1u << bits) - 1));
    std::vector<u8> stream(tpx2StreamSize(bits));
    for (auto _ : state) {
        // Needed on every pass, so the encoding rate includes the clearing.
        std::fill(stream.begin(), stream.end(), 0);  // the encoder only sets bits
        if (serializeTpx2(m.data(), m.size(), stream.data(), stream.size(), bits) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(stream.data());
        benchmark::ClobberMemory();
    }
    setRates(state, stream.size());
}
BENCHMARK(BM_SerializeTpx2)->ArgName("bits")->Arg(10)->Arg(4);

void BM_DerandomizeTpx2(benchmark::State& state)
{
    std::mt19937 rng(8);
    std::vector<u16> m(TPX2_PIXELS);
    for (auto& v : m)
        v = static_cast<u16>(rng() & 0x3FF);
    for (auto _ : state) {
        // The values are changed in place, so each pass starts from a fresh copy; allocating and
        // filling it is part of the measured time.
        std::vector<u16> v = m;
        derandomizeTpx2(v.data(), v.size(), 10);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size() * sizeof(u16)));
}
BENCHMARK(BM_DerandomizeTpx2);

} // namespace
