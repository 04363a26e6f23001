// Medipix3 counter stream codec: decode at 1 chip and at 8 interleaved
// channels, per counter depth; encode; counter conversion.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/Mpx3Stream.h"

namespace {

// Times the Medipix3 codec on repeatable pseudo-random input, each generator having a fixed seed.
// The decode runs take raw random bytes rather than an encoded image, with the stream length
// coming from mpx3StreamSize for the depth and channel count. A plain memory fill gives the 1-bit
// decode a limit to be read against. Encoding and conversion start from random pixels, and this
// constant, the pixels of one chip, sizes the matrices and steps from chip to chip.
const size_t CHIP = 65536;

std::vector<u8> randomBytes(size_t n)
{
    std::mt19937 rng(3);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

void BM_DeserializeMpx3(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t bits = static_cast<size_t>(state.range(1));
    const size_t bytes = mpx3StreamSize(bits, 0, 0, 0, channels);
    std::vector<u8> stream = randomBytes(bytes);
    // One 32-bit word per pixel whatever the depth: 8 channels take 524288 words, or 2 MiB, for
    // 1-bit and 24-bit streams alike.
    std::vector<u32> out(static_cast<size_t>(channels) * CHIP);
    for (auto _ : state) {
        if (deserializeMpx3MultiChannel(stream.data(), out.data(), bits, 0, 0, 0, 0, 0, true, channels, 1, 0) != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["chip_frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * channels), benchmark::Counter::kIsRate);
}
// Each depth runs at 1 and 8 channels, so the pair shows what the interleaving costs per chip.
BENCHMARK(BM_DeserializeMpx3)
    ->ArgNames({"channels", "bits"})
    ->Args({1, 12})
    ->Args({8, 12})
    ->Args({1, 24})
    ->Args({8, 24})
    ->Args({1, 6})
    ->Args({8, 6})
    ->Args({1, 1})
    ->Args({8, 1});

// The floor under every 1-bit decode: a 1-bit stream of B bytes fills
// 32 x B bytes of 32-bit pixels, so a plain fill of the output, with nothing
// decoded, is timed here in the same bytes of stream per second.
void BM_Mpx3OneBitOutputFill(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const size_t bytes = mpx3StreamSize(1, 0, 0, 0, channels);
    std::vector<u32> out(static_cast<size_t>(channels) * CHIP);
    for (auto _ : state) {
        // For one channel this writes 65536 x 4 = 262144 bytes, while the same pixels at one bit
        // each take 8192 bytes of stream.
        std::memset(out.data(), 0, out.size() * sizeof(u32));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Mpx3OneBitOutputFill)->ArgName("channels")->Arg(1)->Arg(8);

void BM_SerializeMpx3(benchmark::State& state)
{
    const size_t chips = static_cast<size_t>(state.range(0));
    std::mt19937 rng(4);
    // Full 32-bit values, not masked to a counter depth as the conversion input below is.
    std::vector<u32> m(chips * CHIP);
    for (auto& v : m)
        v = rng();
    std::vector<u8> out(chips * MPX3_MATRIX_BYTES);
    for (auto _ : state) {
        // Chips are encoded one call at a time into consecutive blocks, chip c at c x
        // MPX3_MATRIX_BYTES. The 8-chip run is therefore eight single-chip encodes over a larger
        // memory range, not an interleaved stream.
        for (size_t c = 0; c < chips; ++c)
            serializeMpx3(m.data() + c * CHIP, CHIP, out.data() + c * MPX3_MATRIX_BYTES, MPX3_MATRIX_BYTES, true,
                          false);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.counters["chip_frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * chips), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SerializeMpx3)->ArgName("chips")->Arg(1)->Arg(8);

void BM_ConvertCountsMpx3(benchmark::State& state)
{
    const u8 bits = static_cast<u8>(state.range(0));
    std::mt19937 rng(5);
    std::vector<u32> m(8 * CHIP);
    // Keeps the values within the counter depth. Any depth other than 24 gets 12-bit values, so a
    // new shallower Arg would need its own mask.
    for (auto& v : m)
        v = rng() & (bits == 24 ? 0xFFFFFF : 0xFFF);
    for (auto _ : state) {
        // Converted in place, so each pass starts from a new copy; the copy is part of the figure.
        std::vector<u32> v = m;
        convertCountsMpx3(v.data(), v.size(), bits, true, true);
        benchmark::DoNotOptimize(v.data());
    }
    // Counts unpacked pixel memory, 8 x 65536 x 4 = 2097152 bytes per pass, the same for both
    // depths.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size() * sizeof(u32)));
}
BENCHMARK(BM_ConvertCountsMpx3)->ArgName("bits")->Arg(12)->Arg(24);

} // namespace
