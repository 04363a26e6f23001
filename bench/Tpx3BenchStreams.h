// What the Timepix3 decoder benchmarks share to build their streams: the
// chip's ToT counter code of a decoded ToT, the Gray code of its 14-bit ToA,
// and a source of hits as a chip sees them (time advancing by 0-39 ticks,
// any pixel, ToT up to 400, any fine ToA).
#ifndef BENCH_TPX3BENCHSTREAMS_H
#define BENCH_TPX3BENCHSTREAMS_H

#include "codecs/Tpx3Luts.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tpx3streams {

// Decoded ToT -> the chip's 10-bit shift-register code.
inline const std::vector<uint16_t>& totCodes()
{
    static const std::vector<uint16_t> codes = [] {
        std::vector<uint16_t> c(1024, 0);
        for (unsigned code = 0; code < 1024; ++code)
            if (LUT_TOT[code] < 1024)
                c[LUT_TOT[code]] = uint16_t(code);
        return c;
    }();
    return codes;
}

// The 14-bit ToA as the chip sends it (Gray code).
inline uint64_t grayToa14(uint64_t toa)
{
    const uint64_t t = toa & 0x3FFF;
    return t ^ (t >> 1);
}

struct ChipHit {
    uint64_t toa;  // 25 ns ticks
    uint64_t addr; // 16-bit pixel address
    uint64_t tot;  // the chip's ToT code
    uint64_t ftoa; // 4 bits
};

// Hits in time order.
class ChipHits {
public:
    explicit ChipHits(uint64_t seed) : rng(seed) {}
    ChipHit next()
    {
        const uint64_t r = rng();
        toa += (r >> 8) % 40;
        return ChipHit{toa, (r >> 16) & 0xFFFF, totCodes()[(r >> 32) % 400], (r >> 48) & 0xF};
    }
    // The 48-bit chip packet of a hit: 0xB, address, ToA (Gray), ToT, fine ToA.
    static uint64_t packet48(const ChipHit& h)
    {
        return uint64_t(0xB) << 44 | h.addr << 28 | grayToa14(h.toa) << 14 | h.tot << 4 | h.ftoa;
    }
    std::mt19937_64 rng;

private:
    uint64_t toa = 0;
};

// A stream of units of N bytes and the number of records they decode to.
template <size_t N>
struct UnitStream {
    std::vector<uint8_t> bytes;
    uint64_t records = 0;
    // A unit that makes no record.
    void unit(const uint8_t (&u)[N]) { bytes.insert(bytes.end(), u, u + N); }
    // A unit that makes one.
    void record(const uint8_t (&u)[N])
    {
        unit(u);
        ++records;
    }
};

// Times the decoding of a container with a linear receive buffer (the FTDI
// boards'): per iteration the whole stream goes into the buffer in blocks of
// `block` bytes, and only decode(px) (processRawData) on each is timed; every
// pass must decode `records` records, each call must return 0; px.resetHits()
// empties the hit buffer as a host taking the hits does. Reports the
// records (hits/s) and stream bytes (bytes/s) per second of decoding.
template <class Px, class Decode>
void decodeInBlocks(benchmark::State& state, Px& px, const std::vector<uint8_t>& stream, size_t block,
                    uint64_t records, Decode decode)
{
    auto pass = [&](double& seconds) {
        uint64_t n = 0;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t k = std::min({px.dataToWriteSize(), block, stream.size() - at});
            std::memcpy(px.dataToWrite(), stream.data() + at, k);
            px.dataWritten(k);
            at += k;
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = decode(px);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (rc != 0)
                return ~uint64_t(0);
            n += px.pixelCount();
            benchmark::DoNotOptimize(px.hitData());
            px.resetHits(); // the host took the hits
        }
        return n;
    };
    double untimed = 0;
    if (pass(untimed) != records) { // fresh memory touched once
        state.SkipWithError("the stream's records were not all decoded");
        return;
    }
    uint64_t hits = 0, bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        double t = 0;
        const uint64_t n = pass(t);
        if (n != records) {
            state.SkipWithError("the stream's records were not all decoded");
            break;
        }
        hits += n;
        bytes += stream.size();
        seconds += t;
        state.SetIterationTime(t);
    }
    state.counters["hits/s"] = seconds > 0 ? double(hits) / seconds : 0.0;
    state.counters["bytes/s"] = seconds > 0 ? double(bytes) / seconds : 0.0;
}

} // namespace tpx3streams

#endif // BENCH_TPX3BENCHSTREAMS_H
