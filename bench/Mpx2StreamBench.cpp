// Medipix2/Timepix matrix stream codec: decode and encode at 1 chip and at
// the 8-channel chain, serial and parallel forms, and the counter conversion.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codecs/Mpx2Stream.h"

namespace {

// Times the Medipix2 codec on repeatable random 14-bit matrices. A decode run first encodes a
// matrix outside the timed loop and then decodes that one stream again and again, while the encode
// and conversion runs start from the matrix itself. Each run ends in setRates, which turns the
// iteration count into a byte rate and a chip-frame rate. The AVX-512 switch outlives a single
// run, so the run that changes it must put it back.
std::vector<u16> matrix(size_t chips)
{
    std::mt19937 rng(1);
    std::vector<u16> m(chips * MPX2_PIXELS);
    for (auto& v : m)
        v = static_cast<u16>(rng() & 0x3FFF);
    return m;
}

// streamBytes and chips are per iteration. With 8 chips, 1000 iterations count as 8000 chip
// frames, which the library divides by the measured time, so 1-chip and 8-chip runs compare
// directly.
void setRates(benchmark::State& state, size_t streamBytes, size_t chips)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
    state.counters["chip_frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chips), benchmark::Counter::kIsRate);
}

void BM_DeserializeMpx2(benchmark::State& state)
{
    const size_t chips = static_cast<size_t>(state.range(0));
    const bool serial = state.range(1) != 0;
    std::vector<u16> m = matrix(chips);
    // Sized for the serial form in both cases; a parallel run counts fewer bytes than this in its
    // rate, see the end of the function.
    std::vector<u8> stream(chips * MPX2_SERIAL_CHIP_BYTES);
    if (serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), serial) != 0) {
        state.SkipWithError("encoding failed");
        return;
    }
    std::vector<u16> out(m.size());
    for (auto _ : state) {
        // The clearing sits inside the timed loop, so its cost is part of the serial figure.
        if (serial)
            std::fill(out.begin(), out.end(), 0);  // the serial decoder adds into a cleared output
        if (deserializeMpx2(stream.data(), stream.size(), out.data(), out.size(), serial) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // the parallel form reads one matrix block per chip of the stream
    setRates(state, serial ? stream.size() : chips * MPX2_MATRIX_BYTES, chips);
}
BENCHMARK(BM_DeserializeMpx2)->ArgNames({"chips", "serial"})->Args({1, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0});

// The one-pass decoder to counts (or states), with AVX-512 where the
// processor has it and on the portable path.
void BM_DeserializeMpx2Counts(benchmark::State& state)
{
    const size_t chips = static_cast<size_t>(state.range(0));
    const bool toCount = state.range(1) != 0;
    const bool wide = state.range(2) != 0;
    std::vector<u16> m = matrix(chips);
    std::vector<u8> stream(chips * MPX2_SERIAL_CHIP_BYTES);
    serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), true);
    std::vector<u16> out(m.size());
    // Returns the previous setting, which is restored after the loop; the error path leaves by
    // break, so it passes the restore too. Otherwise later benchmarks would run with this one's
    // choice.
    bool before = mpx2AllowAvx512(wide);
    for (auto _ : state) {
        // The output is not cleared between passes, so no fill is timed here, unlike the serial
        // case of BM_DeserializeMpx2.
        if (deserializeMpx2Counts(stream.data(), stream.size(), out.data(), out.size(), toCount) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    mpx2AllowAvx512(before);
    setRates(state, stream.size(), chips);
}
BENCHMARK(BM_DeserializeMpx2Counts)
    ->ArgNames({"chips", "toCount", "avx512"})
    ->Args({1, 1, 1})
    ->Args({1, 1, 0})
    ->Args({1, 0, 1})
    ->Args({8, 1, 1});

void BM_SerializeMpx2(benchmark::State& state)
{
    const size_t chips = static_cast<size_t>(state.range(0));
    const bool serial = state.range(1) != 0;
    std::vector<u16> m = matrix(chips);
    std::vector<u8> stream(chips * MPX2_SERIAL_CHIP_BYTES);
    for (auto _ : state) {
        if (serializeMpx2(m.data(), m.size(), stream.data(), stream.size(), serial) != 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(stream.data());
        benchmark::ClobberMemory();
    }
    // A serial stream is counted as one leading byte plus a block per chip, so 8 chips give 1 + 8
    // blocks. The serial decode run counts its whole buffer instead; compare the two by
    // chip_frames/s.
    setRates(state, serial ? 1 + chips * MPX2_SERIAL_BLOCK : chips * MPX2_MATRIX_BYTES, chips);
}
BENCHMARK(BM_SerializeMpx2)->ArgNames({"chips", "serial"})->Args({1, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0});

void BM_ConvertCountsMpx2(benchmark::State& state)
{
    const bool toCount = state.range(0) != 0;
    std::vector<u16> m = matrix(8);
    for (auto _ : state) {
        // The conversion works in place, so each pass needs a fresh copy or it would convert its
        // own result. The allocation and copy are timed with it.
        std::vector<u16> v = m;
        convertCountsMpx2(v.data(), v.size(), toCount);
        benchmark::DoNotOptimize(v.data());
    }
    setRates(state, m.size() * sizeof(u16), 8);
}
BENCHMARK(BM_ConvertCountsMpx2)->ArgName("toCount")->Arg(1)->Arg(0);

} // namespace
