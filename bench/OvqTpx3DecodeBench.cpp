// The Ovarin Timepix3 container's decoder on its stream of 9-byte units (board
// time bits 23-0, then the chip's 6-byte packet), fed in blocks of the
// device's raw buffer size with previews on; only processRawData is timed.
// Two streams: a realistic one (ToA advancing and Gray-coded as the chip
// sends it, ToT as the chip's counter code, the board's time of arrival a
// little later, a time-stamp message whenever board time bits 47-24 change,
// about 3% control units and temperature messages), and random pixel
// payloads with a time stamp every 256 units (bits 47-24 counting up).
#include "Tpx3BenchStreams.h"
#include "tpx3/Tpx3PixelsOvq.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace tpx3streams;

constexpr size_t RAW_BYTES = 4000000; // the device's raw buffer
constexpr size_t UNIT = HwOvarin::Tpx3PixelsOvq::UNIT;
constexpr size_t STREAM_BYTES = 16 * RAW_BYTES;

struct BenchPixels : HwOvarin::Tpx3PixelsOvq {
    BenchPixels() : Tpx3PixelsOvq(nullptr) {}
    void resetHits() { hitCount = 0; }
};

struct Stream : UnitStream<UNIT> {
    void stamp(uint64_t t)
    {
        unit({uint8_t(t >> 40), uint8_t(t >> 32), uint8_t(t >> 24), 0x55, 0, 0xAA, 0, 0, 0});
    }
    void hit(uint64_t boardTime, uint64_t packet48)
    {
        const uint64_t p = packet48;
        record({uint8_t(boardTime >> 16), uint8_t(boardTime >> 8), uint8_t(boardTime), uint8_t(p >> 40),
                uint8_t(p >> 32), uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
};

Stream realisticStream()
{
    Stream s;
    s.bytes.reserve(STREAM_BYTES + 64);
    ChipHits hits(7);
    std::mt19937_64& rng = hits.rng;
    uint64_t lastExt = ~uint64_t(0);
    while (s.bytes.size() + 2 * UNIT <= STREAM_BYTES) {
        const uint64_t r = rng();
        if (r % 100 < 2) { // a control unit (no end of read-out)
            s.unit({uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), 0x71, 0xA0, 0, uint8_t(r >> 24), 0, 0});
            continue;
        }
        if (r % 100 < 3) { // a temperature message
            s.unit({0, 0, 0x0A, 0x55, 4, 0xAA, 0x80, 0x07, 0x40});
            continue;
        }
        const ChipHit h = hits.next();
        const uint64_t boardTime = h.toa + (r >> 40) % 1000; // received a little later
        if ((boardTime >> 24) != lastExt) {
            lastExt = boardTime >> 24;
            s.stamp(boardTime);
        }
        s.hit(boardTime, ChipHits::packet48(h));
    }
    return s;
}

Stream randomStream()
{
    Stream s;
    s.bytes.reserve(STREAM_BYTES + 64);
    std::mt19937_64 rng(9);
    for (unsigned n = 0; s.bytes.size() + UNIT <= STREAM_BYTES; ++n) {
        const uint64_t r = rng();
        if (n % 256 == 0) // board time moves on (a time going back would clear the fading preview)
            s.stamp(uint64_t(n / 256) << 24);
        else
            s.hit(r >> 40, uint64_t(0xB) << 44 | (r & 0x0FFFFFFFFFFFull));
    }
    return s;
}

// Arg: 0 realistic stream, 1 random payloads.
void BM_OvqDecode(benchmark::State& state)
{
    const Stream s = state.range(0) == 0 ? realisticStream() : randomStream();
    BenchPixels px;
    if (px.reinit(RAW_BYTES / UNIT + 2, RAW_BYTES) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    decodeInBlocks(state, px, s.bytes, RAW_BYTES, s.records, [](BenchPixels& p) {
        bool finished = false, overflow = false;
        return p.processRawData(finished, overflow);
    });
}
BENCHMARK(BM_OvqDecode)->ArgName("stream")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
