// Pixel log writer and reader of TpxPixels: frames of 2,000 pixel entries
// saved to a ".plog" with its index, and single frames loaded back with and
// without the index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "data/TpxPixels.h"

namespace {

const size_t FRAMES = 200;
const size_t PIXELS = 2000;

std::string scratchPath(const char* name)
{
    // An empty variable counts as unset and falls back to /tmp. The process id in the name keeps
    // benchmark runs at the same time off each other's files.
    const char* dir = std::getenv("RV_TEST_TMP");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-" + std::to_string(getpid()) + ".plog";
}

// Builds the same 1,600,000 bytes on each call (200 frames of 2,000 four-byte entries), so runs
// are comparable.
void fill(TpxPixels& px)
{
    std::vector<u8> bytes(FRAMES * PIXELS * 4);
    std::vector<TpxPixelFrameInfo> frames;
    for (size_t f = 0; f < FRAMES; ++f) {
        for (size_t i = 0; i < PIXELS; ++i) {
            u8* e = &bytes[(f * PIXELS + i) * 4];
            // Values stay within 1 to 11810, so no entry is zero: i = 1999 in frame 199 gives
            // 14192 % 11810 + 1 = 2383. The largest pixel number is 1999 * 31 = 61969, which fits
            // a u16, so the numbers do not repeat within a frame. Both go out low byte first.
            u16 value = static_cast<u16>(1 + (i * 7 + f) % 11810), pixel = static_cast<u16>(i * 31);
            e[0] = static_cast<u8>(value);
            e[1] = static_cast<u8>(value >> 8);
            e[2] = static_cast<u8>(pixel);
            e[3] = static_cast<u8>(pixel >> 8);
        }
        // The first two arguments are byte offsets into the shared block, end exclusive: frame 1
        // covers 8000 to 16000.
        frames.emplace_back(f * PIXELS * 4, (f + 1) * PIXELS * 4, 0.01, static_cast<double>(f));
    }
    px.init(bytes.size() + 1);
    px.addPixels(bytes.data(), bytes.size(), frames.data(), frames.size());
}

void removeLog(const std::string& path)
{
    std::remove(path.c_str());
    std::remove((path + ".idx").c_str());
}

void BM_SavePixelLog(benchmark::State& state)
{
    TpxPixels px(0, nullptr);
    fill(px);
    const std::string path = scratchPath("bench-save");
    for (auto _ : state) {
        // Deleting the old files and refilling stay off the clock; each timed save starts with no
        // file and a full set of frames.
        state.PauseTiming();
        removeLog(path);
        px.clear();
        fill(px);
        state.ResumeTiming();
        if (px.save(path.c_str(), 0, 0) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    }
    removeLog(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAMES * PIXELS * 4));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SavePixelLog)->Unit(benchmark::kMillisecond);

void BM_LoadPixelLogFrame(benchmark::State& state)
{
    const bool indexed = state.range(0) != 0;
    TpxPixels writer(0, nullptr);
    fill(writer);
    const std::string path = scratchPath(indexed ? "bench-load-idx" : "bench-load");
    removeLog(path);
    if (writer.save(path.c_str(), 0, 0) != 0) {
        state.SkipWithError("save failed");
        return;
    }
    // The log itself stays, so the two variants read the same data and differ only in the index.
    if (!indexed)
        std::remove((path + ".idx").c_str());
    TpxPixels reader(0, nullptr);
    size_t k = 0;
    for (auto _ : state) {
        // 37 and 200 share no factor, so 200 loads in a row touch each frame once, in scattered
        // order: 0, 37, 74, 111, 148, 185, 22.
        if (reader.load(path.c_str(), (k * 37) % FRAMES) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        ++k;
    }
    removeLog(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PIXELS * 4));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadPixelLogFrame)->ArgName("indexed")->Arg(1)->Arg(0);

} // namespace
