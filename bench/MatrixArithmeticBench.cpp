// Whole-matrix arithmetic on a 512 x 512 frame and zero-pixel interpolation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "data/DataUtils.h"

namespace {

const u32 PIXELS = 512 * 512;

void BM_AddDoubleToU32(benchmark::State& state)
{
    std::vector<uint32_t> dst(PIXELS, 10);
    std::vector<double> src(PIXELS, 1.5);
    for (auto _ : state) {
        // The sum stays in dst, so each pass adds to the result of the one before.
        addToMatrix(dst.data(), DT_U32, src.data(), DT_DOUBLE, PIXELS);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_AddDoubleToU32);

void BM_DivideI16ByU32(benchmark::State& state)
{
    std::vector<int16_t> dst(PIXELS, -8);
    std::vector<uint32_t> src(PIXELS, 3);
    for (auto _ : state) {
        // A signed matrix divided by an unsigned one: in a plain C++ expression these types would
        // turn -8 into 4294967288 before dividing.
        divideMatrix(dst.data(), DT_I16, src.data(), DT_U32, PIXELS);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_DivideI16ByU32);

void BM_MultiplyByFactor(benchmark::State& state)
{
    std::vector<double> dst(PIXELS, 2.0);
    for (auto _ : state) {
        // The factor is barely above 1 because the products pile up in place; from 2.0 a double
        // would overflow only after some seven billion passes.
        multiplyMatrix(dst.data(), DT_DOUBLE, 1.0000001, PIXELS);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_MultiplyByFactor);

// A frame with one dead pixel in every 37.
void BM_InterpolateZeroPixels(benchmark::State& state)
{
    std::vector<double> frame(PIXELS, 100.0);
    // Makes 7085 zeros. As 512 is no multiple of 37, they shift by 6 columns from row to row, so
    // no zero pixel touches another.
    for (u32 i = 0; i < PIXELS; i += 37)
        frame[i] = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        // Interpolation works in place, so every pass needs a fresh copy with its zeros; the
        // copying is kept out of the timing.
        std::vector<double> image = frame;
        state.ResumeTiming();
        interpolateZeroPixels(image.data(), 512, 512);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
}
BENCHMARK(BM_InterpolateZeroPixels);

} // namespace
