// The Tandrel Timepix3 hit stream: the container's decoder alone (the time
// of processRawData on 66000-byte blocks, as the camera's link delivers
// them, 6-byte units, a time stamp every 8192 ticks, previews on).
#include "kyz/tpx3/SimTpx3Chip.h"
#include "tpx3/Tpx3PixelsTdqx.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t BLOCK = 66000;
constexpr size_t UNIT = 6;

struct BenchPixels : HwTandrel::Tpx3PixelsTdqx {
    BenchPixels() : Tpx3PixelsTdqx(nullptr) {}
    ~BenchPixels() override = default;
    void resetHits() { hitCount = 0; }
};

// Generated hits in time order with a time-stamp unit (low 12 bits of the
// time-stamp counter, counter = time >> 13) every 8192 ticks.
std::vector<uint8_t> makeStream(size_t units)
{
    std::vector<uint8_t> s;
    s.reserve(units * UNIT + 64);
    uint64_t lastStamp = ~0ull;
    uint8_t p[8];
    for (uint64_t i = 0; s.size() / UNIT < units; i++) {
        SimTpx3Hit h = SimTpx3Chip::generatedHit(i);
        const uint64_t t = i * 4; // ticks
        h.toa = uint32_t(t & 0x3FFF);
        if ((t >> 13) != lastStamp) {
            lastStamp = t >> 13;
            const uint8_t m[6] = {0xAA, 0xBB, 0xCC, 0, uint8_t((lastStamp >> 8) & 0x0F), uint8_t(lastStamp)};
            s.insert(s.end(), m, m + 6);
        }
        SimTpx3Chip::encodeHit(h, p);
        s.insert(s.end(), p, p + 6);
    }
    return s;
}

void BM_TdqxDecoder(benchmark::State& state)
{
    const std::vector<uint8_t> stream = makeStream(64 * 1024 * 1024 / UNIT);
    BenchPixels* px = new BenchPixels;
    px->reinit(BLOCK / UNIT + 1, BLOCK + 64);
    uint64_t hits = 0, bytes = 0;
    // the time of processRawData alone: receiving (here a copy) is not the decoder's
    auto pass = [&]() {
        double seconds = 0;
        size_t at = 0;
        while (at < stream.size()) {
            uint8_t* dst = px->dataToWrite();
            size_t n = std::min({px->dataToWriteSize(), BLOCK, stream.size() - at});
            std::memcpy(dst, stream.data() + at, n);
            px->dataWritten(n);
            at += n;
            bool finished = false, flag = false, overflow = false;
            auto t0 = std::chrono::steady_clock::now();
            px->processRawData(finished, flag, overflow);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            hits += px->pixelCount();
            benchmark::DoNotOptimize(px->hitData());
            px->resetHits();
        }
        bytes += stream.size();
        return seconds;
    };
    pass(); // fresh memory touched once, untimed
    hits = bytes = 0;
    double total = 0;
    for (auto _ : state) {
        double t = pass();
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["hits/s"] = total > 0 ? double(hits) / total : 0.0;
    state.counters["bytes/s"] = total > 0 ? double(bytes) / total : 0.0;
    px->destroy();
}
BENCHMARK(BM_TdqxDecoder)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

} // namespace
