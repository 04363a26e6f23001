// Seven-chip strip frames as the host fetches them: a normal frame and a TDI
// frame de-interleaved from the seven channels, decoded and converted to
// counts, against the bare decoding of seven chip streams lying one after
// another (deserializeMpx2 + convertCountsMpx2).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "codecs/Mpx2Stream.h"
#include "strip/Bqx7Stream.h"

namespace {

const size_t CHIPS = 7;

// Counter states of random counts, chip after chip.
std::vector<u16> states()
{
    // The fixed seed gives every benchmark here, and every run, the same pixels.
    std::mt19937 rng(7);
    std::vector<u16> m(CHIPS * MPX2_PIXELS);
    for (auto& v : m)
        v = static_cast<u16>(rng() % 11000);
    // Passing false turns the counts (0 to 10999) into counter states in place;
    // BM_SevenChipDecodeBare passes true for the way back.
    convertCountsMpx2(m.data(), m.size(), false);
    return m;
}

// The seven chip streams (leading byte + serial block each).
std::vector<std::vector<u8>> chipStreams(const std::vector<u16>& m)
{
    std::vector<std::vector<u8>> s(CHIPS, std::vector<u8>(MPX2_SERIAL_CHIP_BYTES));
    for (size_t c = 0; c < CHIPS; c++)
        serializeMpx2(m.data() + c * MPX2_PIXELS, MPX2_PIXELS, s[c].data(), s[c].size(), true);
    return s;
}

// `bytes` is the input consumed per iteration, so it includes whatever padding the layout has.
// chip_frames/s counts seven chips per iteration in all three benchmarks, which makes it the
// figure to compare them by.
void setRates(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["chip_frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * CHIPS), benchmark::Counter::kIsRate);
}

void BM_SevenChipDecodeBare(benchmark::State& state)
{
    std::vector<std::vector<u8>> s = chipStreams(states());
    std::vector<u8> stream;
    for (auto& c : s)
        stream.insert(stream.end(), c.begin(), c.end());
    std::vector<u16> out(CHIPS * MPX2_PIXELS);
    for (auto _ : state) {
        // Clearing the output lies inside the timed loop, so its cost is part of the bare figure.
        std::fill(out.begin(), out.end(), 0);
        deserializeMpx2(stream.data(), stream.size(), out.data(), out.size(), true);
        convertCountsMpx2(out.data(), out.size(), true);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRates(state, stream.size());
}
BENCHMARK(BM_SevenChipDecodeBare);

void BM_StripNormalFrame(benchmark::State& state)
{
    std::vector<std::vector<u8>> s = chipStreams(states());
    std::vector<u8> frame(HwKyz::BQX7_FRAME_STREAM, 0);
    // Each group of 8 bytes holds byte g of all seven chip streams, in chip order, behind a first
    // byte left at zero. Byte 2 of chip 3 lands at 8 * 2 + 1 + 3 = 20.
    for (size_t g = 0; g < HwKyz::BQX7_CHIP_STREAM; g++)
        for (size_t c = 0; c < CHIPS; c++)
            frame[8 * g + 1 + c] = s[c][g];
    std::vector<u8> scratch(HwKyz::BQX7_SCRATCH);
    std::vector<u16> out(CHIPS * MPX2_PIXELS);
    for (auto _ : state) {
        // 0x7F has seven bits set, one per chip. The scratch buffer is allocated once outside the
        // loop, so no allocation by the benchmark is timed.
        HwKyz::bqx7DecodeFrame(frame.data(), frame.size(), 0x7F, out.data(), true, scratch.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRates(state, frame.size());
}
BENCHMARK(BM_StripNormalFrame);

void BM_StripTdiFrame(benchmark::State& state)
{
    std::vector<std::vector<u8>> s = chipStreams(states());
    std::vector<u8> frame(HwKyz::BQX7_TDI_FRAME, 0);
    // A TDI row starts with 8 bytes left at zero, then come MPX2_ROW_BYTES groups laid out as in
    // the normal frame. The 1 in the source index skips the leading byte of the chip stream: row
    // 0, group 0 of chip 2 goes from s[2][1] to row[11].
    for (size_t r = 0; r < 256; r++) {
        u8* row = frame.data() + r * HwKyz::BQX7_TDI_ROW;
        for (size_t j = 0; j < MPX2_ROW_BYTES; j++)
            for (size_t c = 0; c < CHIPS; c++)
                row[8 + 8 * j + 1 + c] = s[c][1 + MPX2_ROW_BYTES * r + j];
        row[8 + 8 * MPX2_ROW_BYTES + 3] = 100;
    }
    std::vector<u8> scratch(HwKyz::BQX7_SCRATCH);
    std::vector<u16> out(CHIPS * MPX2_PIXELS);
    // One entry for each of the 256 rows built above.
    double rowTimes[256];
    for (auto _ : state) {
        HwKyz::bqx7DecodeTdiFrame(frame.data(), frame.size(), 0x7F, out.data(), true, rowTimes, scratch.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setRates(state, frame.size());
}
BENCHMARK(BM_StripTdiFrame);

} // namespace
