// Decoding of the raw data-driven Timepix3 stream into hit records, and the
// preview pass over the same blocks.
//
// Two streams: random pixel payloads (with or without filler words), and a
// realistic one as a chip sends it: time of arrival advancing (Gray-coded),
// ToT as the chip's counter code, a few per cent of 0x44/0x55 packets and
// filler words at irregular intervals. The hit buffer holds every packet of
// the stream, each pass is checked, and only what was decoded is counted.
#include "Tpx3BenchStreams.h"
#include "codecs/Tpx3Luts.h"
#include "data/Tpx3PixelsRing.h"
#include "data/Tpx3RawDecoder.h"
#include "data/Tpx3RawDecoderSimd.h"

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

void putPacket(std::vector<uint8_t>& s, uint64_t w)
{
    for (int i = 7; i >= 0; --i)
        s.push_back(uint8_t(w >> (8 * i)));
}

// A stream of pixel packets; with fillerEvery > 0 a filler word follows
// every fillerEvery-th packet (which misaligns the following packets).
std::vector<uint8_t> makeStream(size_t bytes, unsigned fillerEvery)
{
    std::mt19937_64 rng(3);
    std::vector<uint8_t> s;
    s.reserve(bytes + 16);
    unsigned n = 0;
    while (s.size() + 8 <= bytes) {
        putPacket(s, (rng() & 0x0FFFFFFFFFFFFFFFull) | (uint64_t(0xB) << 60));
        if (fillerEvery && ++n % fillerEvery == 0 && s.size() + 4 <= bytes) {
            const uint8_t f[4] = {0xFF, 0xFF, 0x00, 0xFF};
            s.insert(s.end(), f, f + 4);
        }
    }
    while (s.size() < bytes)
        s.push_back(0xFF);
    return s;
}

// The stream of a chip seeing hits: pixel packets whose 14-bit ToA counts
// up (sent Gray-coded, with the coarse time in the low 16 bits), ToT sent as
// the chip's shift-register code, about 3% 0x44/0x55 packets and a filler
// word after a random 0-31 packets.
std::vector<uint8_t> makeRealisticStream(size_t bytes)
{
    const std::vector<uint16_t>& totCode = tpx3streams::totCodes();
    std::mt19937_64 rng(5);
    std::vector<uint8_t> s;
    s.reserve(bytes + 16);
    uint64_t toa = 0;
    unsigned untilFiller = unsigned(rng() % 32);
    while (s.size() + 8 <= bytes) {
        const uint64_t r = rng();
        if (r % 100 < 3) {
            putPacket(s, (r & 1 ? 0x44ull : 0x55ull) << 56 | (rng() & 0x00FFFFFFFFFFFFFFull));
        } else {
            toa += (r >> 8) % 40;
            const uint64_t gray = tpx3streams::grayToa14(toa);
            const uint64_t addr = (r >> 16) & 0xFFFF;
            const uint64_t tot = totCode[(r >> 32) % 400];
            const uint64_t ftoa = (r >> 48) & 0xF;
            const uint64_t coarse = (toa >> 14) & 0xFFFF;
            putPacket(s, uint64_t(0xB) << 60 | addr << 44 | gray << 30 | tot << 20 | ftoa << 16 | coarse);
        }
        if (untilFiller-- == 0 && s.size() + 4 <= bytes) {
            const uint8_t f[4] = {0xFF, 0xFF, uint8_t(r), 0xFF};
            s.insert(s.end(), f, f + 4);
            untilFiller = unsigned(rng() % 32);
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
    // room for every packet of the stream
    px.setPixDataSize(stream.size() / TPX3_PACKET_BYTES + 1);
}

// Selects the decoding path of range(1) (0 plain scan, 1 AVX2, 2 AVX-512)
// for the benchmark's lifetime; false when the CPU lacks it.
struct PathScope {
    bool ok;
    explicit PathScope(benchmark::State& state) : ok(tpx3SetDecodePath(Tpx3DecodePath(state.range(1))))
    {
        if (!ok)
            state.SkipWithError("decoding path not on this CPU");
        else
            state.SetLabel(tpx3DecodePathName(Tpx3DecodePath(state.range(1))));
    }
    ~PathScope() { tpx3SetDecodePath(tpx3BestDecodePath()); }
};

// Decodes the 32 blocks per iteration; the stream: 0 realistic, else random
// payloads with a filler word after every range(0)-1 packets (1: none).
void BM_processRawData(benchmark::State& state)
{
    PathScope path(state);
    if (!path.ok)
        return;
    const auto stream = state.range(0) == 0 ? makeRealisticStream(BLOCK * BLOCKS)
                                            : makeStream(BLOCK * BLOCKS, unsigned(state.range(0) - 1));
    BenchPixels px;
    fill(px, stream);
    if (px.processRawData() != 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    uint64_t hits = 0, bytes = 0;
    for (auto _ : state) {
        px.resetHits();
        for (size_t b = 0; b < BLOCKS; ++b) {
            px.blockToWrite();
            px.blockWritten();
        }
        if (px.processRawData() != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        hits += px.pixelCount();
        bytes += BLOCK * BLOCKS;
        benchmark::DoNotOptimize(px.hitData());
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_processRawData)
    ->ArgNames({"stream", "path"})
    ->ArgsProduct({{0, 1, 9}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_processPreviewData(benchmark::State& state)
{
    PathScope path(state);
    if (!path.ok)
        return;
    const auto stream = state.range(0) == 0 ? makeRealisticStream(BLOCK * BLOCKS) : makeStream(BLOCK * BLOCKS, 8);
    BenchPixels px;
    fill(px, stream);
    DataDrivenBuff<unsigned char>& ring = px.dataRing();
    uint64_t bytes = 0, hits = 0;
    for (auto _ : state) {
        while (ring.blockAvailbleToRead())
            ring.blockRead();
        for (size_t b = 0; b + 1 < BLOCKS; ++b) {
            px.blockToWrite();
            px.blockWritten();
        }
        const uint64_t pending = ring.previewPendingCount();
        const uint64_t before = px.totalPixelCount();
        if (px.processPreviewData() < 0) {
            state.SkipWithError("preview failed");
            break;
        }
        bytes += pending;
        hits += px.totalPixelCount() - before;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_processPreviewData)
    ->ArgNames({"stream", "path"})
    ->ArgsProduct({{0, 9}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// What adding hits to the previews costs alone, with no decoding: the hits
// of the realistic stream, decoded beforehand, added to the two previews of
// a chip, each entry fetched 64 hits ahead. The two previews (65536 entries
// of 24 bytes each) outgrow the second-level cache, and every hit lands at
// a random place in both.
void BM_previewUpdateAlone(benchmark::State& state)
{
    const auto stream = makeRealisticStream(BLOCK * BLOCKS);
    BenchPixels px;
    fill(px, stream);
    if (px.processRawData() != 0) {
        state.SkipWithError("decoding failed");
        return;
    }
    std::vector<Tpx3RecordFields> hits;
    for (uint64_t i = 0; i < px.pixelCount(); ++i) {
        const Tpx3RecordFields f = tpx3LoadRecord(px.hitData()[i]);
        if (f.tot != 0 && f.index < 65536)
            hits.push_back(f);
    }
    std::vector<PixFrame> integral(65536), fade(65536);
    constexpr size_t AHEAD = 64;
    for (auto _ : state) {
        for (size_t i = 0; i < hits.size(); ++i) {
            if (i + AHEAD < hits.size()) {
                __builtin_prefetch(&integral[hits[i + AHEAD].index], 1, 3);
                __builtin_prefetch(&fade[hits[i + AHEAD].index], 1, 3);
            }
            const Tpx3RecordFields& h = hits[i];
            tpx3AddToPreviews(integral[h.index], fade[h.index], h.toa, h.tot, h.ftoa);
        }
        benchmark::DoNotOptimize(integral.data());
        benchmark::DoNotOptimize(fade.data());
        benchmark::ClobberMemory();
    }
    state.counters["hits/s"] = benchmark::Counter(double(state.iterations() * hits.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_previewUpdateAlone)->Unit(benchmark::kMillisecond);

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
