// The Tandrel Timepix3 container's decoder on its stream of 6-byte units, fed
// in 66000-byte blocks as the camera's link delivers them, with previews on;
// only processRawData is timed. Two streams: a realistic one (ToA advancing
// and Gray-coded as the chip sends it, ToT as the chip's counter code, a
// time-stamp unit whenever the stamp counter, time >> 13, moves on, about 3%
// 32-bit and 16-bit board words, which become marker records), and random
// pixel payloads with a time stamp every 256 units (the counter counting up).
#include "Tpx3BenchStreams.h"
#include "tpx3/Tpx3PixelsTdqx.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace tpx3streams;

constexpr size_t BLOCK = 66000;
constexpr size_t UNIT = HwTandrel::Tpx3PixelsTdqx::UNIT;
constexpr size_t STREAM_BYTES = 64u << 20;

struct BenchPixels : HwTandrel::Tpx3PixelsTdqx {
    BenchPixels() : Tpx3PixelsTdqx(nullptr) {}
    ~BenchPixels() override = default;
    void resetHits() { hitCount = 0; }
};

struct Stream : UnitStream<UNIT> {
    void stamp(uint64_t counter)
    {
        unit({0xAA, 0xBB, 0xCC, 0, uint8_t((counter >> 8) & 0x0F), uint8_t(counter)});
    }
    void hit(uint64_t p)
    {
        record({uint8_t(p >> 40), uint8_t(p >> 32), uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
};

Stream realisticStream()
{
    Stream s;
    s.bytes.reserve(STREAM_BYTES + 64);
    ChipHits hits(11);
    std::mt19937_64& rng = hits.rng;
    uint64_t lastStamp = ~uint64_t(0);
    while (s.bytes.size() + 2 * UNIT <= STREAM_BYTES) {
        const uint64_t r = rng();
        if (r % 100 < 3) { // a board word: 32-bit (0x44) or 16-bit (0x61), each a marker record
            if (r & 1)
                s.record({0x44, 0, uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24), uint8_t(r >> 32)});
            else
                s.record({0x61, 0x0A, 0x0B, 0, uint8_t(r >> 8), uint8_t(r >> 16)});
            continue;
        }
        const ChipHit h = hits.next();
        if ((h.toa >> 13) != lastStamp) {
            lastStamp = h.toa >> 13;
            s.stamp(lastStamp);
        }
        s.hit(ChipHits::packet48(h));
    }
    return s;
}

Stream randomStream()
{
    Stream s;
    s.bytes.reserve(STREAM_BYTES + 64);
    std::mt19937_64 rng(13);
    for (unsigned n = 0; s.bytes.size() + UNIT <= STREAM_BYTES; ++n) {
        const uint64_t r = rng();
        if (n % 256 == 0) // the counter moves on (a time going back would clear the fading preview)
            s.stamp(n / 256);
        else
            s.hit(uint64_t(0xB) << 44 | (r & 0x0FFFFFFFFFFFull));
    }
    return s;
}

// Arg: 0 realistic stream, 1 random payloads.
void BM_TdqxDecode(benchmark::State& state)
{
    const Stream s = state.range(0) == 0 ? realisticStream() : randomStream();
    BenchPixels* px = new BenchPixels; // released through destroy()
    if (px->reinit(BLOCK / UNIT + 2, BLOCK + 64) != 0) {
        state.SkipWithError("no memory");
        px->destroy();
        return;
    }
    decodeInBlocks(state, *px, s.bytes, BLOCK, s.records, [](BenchPixels& p) {
        bool finished = false, flag = false, overflow = false;
        return p.processRawData(finished, flag, overflow);
    });
    px->destroy();
}
BENCHMARK(BM_TdqxDecode)->ArgName("stream")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
