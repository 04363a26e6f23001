// Decoding of the raw data-driven Timepix3 stream into hit records, and the
// preview pass over the same blocks.
#include "data/Tpx3PixelsRing.h"
#include "data/Tpx3RawDecoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t BLOCK = 1 << 20; // 1 MiB blocks, as the boards deliver them
constexpr size_t BLOCKS = 32;

struct BenchPixels : Tpx3PixelsRing {
    BenchPixels() : Tpx3PixelsRing(nullptr, false) {}
    void resetHits() { hitCount = 0; }
};

// A stream of pixel packets; with fillerEvery > 0 a filler word follows
// every fillerEvery-th packet (which misaligns the following packets).
std::vector<uint8_t> makeStream(size_t bytes, unsigned fillerEvery)
{
    std::mt19937_64 rng(3);
    std::vector<uint8_t> s;
    s.reserve(bytes + 16);
    unsigned n = 0;
    while (s.size() + 8 <= bytes) {
        uint64_t w = (rng() & 0x0FFFFFFFFFFFFFFFull) | (uint64_t(0xB) << 60);
        for (int i = 7; i >= 0; --i)
            s.push_back(uint8_t(w >> (8 * i)));
        if (fillerEvery && ++n % fillerEvery == 0 && s.size() + 4 <= bytes) {
            const uint8_t f[4] = {0xFF, 0xFF, 0x00, 0xFF};
            s.insert(s.end(), f, f + 4);
        }
    }
    while (s.size() < bytes)
        s.push_back(0xFF);
    return s;
}

// Fills the ring once with the stream and then, per iteration, hands the
// same blocks over again (cursor moves only) so that only decoding is timed.
void fill(BenchPixels& px, const std::vector<uint8_t>& stream)
{
    px.reinit(BLOCK * BLOCKS, BLOCK);
    for (size_t b = 0; b < BLOCKS; ++b) {
        unsigned char* dst = px.blockToWrite();
        std::memcpy(dst, stream.data() + b * BLOCK, BLOCK);
        px.blockWritten();
    }
}

void BM_processRawData(benchmark::State& state)
{
    const auto stream = makeStream(BLOCK * BLOCKS, unsigned(state.range(0)));
    BenchPixels px;
    fill(px, stream);
    px.processRawData();
    uint64_t hits = 0;
    for (auto _ : state) {
        px.resetHits();
        for (size_t b = 0; b < BLOCKS; ++b) {
            px.blockToWrite();
            px.blockWritten();
        }
        px.processRawData();
        hits += px.pixelCount();
        benchmark::DoNotOptimize(px.hitData());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * BLOCK * BLOCKS));
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_processRawData)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_processPreviewData(benchmark::State& state)
{
    const auto stream = makeStream(BLOCK * BLOCKS, 8);
    BenchPixels px;
    fill(px, stream);
    DataDrivenBuff<unsigned char>& ring = px.dataRing();
    uint64_t bytes = 0;
    for (auto _ : state) {
        while (ring.blockAvailbleToRead())
            ring.blockRead();
        for (size_t b = 0; b + 1 < BLOCKS; ++b) {
            px.blockToWrite();
            px.blockWritten();
        }
        bytes += ring.previewPendingCount();
        px.processPreviewData();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["hits"] = double(px.totalPixelCount());
}
BENCHMARK(BM_processPreviewData)->Unit(benchmark::kMillisecond);

// The filter that drops filler words (raw data saved without them), over
// blocks whose ends cut packets and fillers (Arg: block size in bytes).
void BM_filterRawData(benchmark::State& state)
{
    const auto stream = makeStream(BLOCK * 8, 8);
    const size_t block = size_t(state.range(0));
    size_t kept = 0;
    auto out = [&kept](const uint8_t*, size_t n) { kept += n; };
    for (auto _ : state) {
        Tpx3RawDecoder dec;
        for (size_t pos = 0; pos < stream.size(); pos += block)
            dec.filter(stream.data() + pos, std::min(block, stream.size() - pos), out);
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}
BENCHMARK(BM_filterRawData)->Arg(1 << 20)->Arg(1021)->Unit(benchmark::kMillisecond);

} // namespace
