// Compressed frame streams: the frame search as the acquisition thread
// feeds it (64 KiB reads), the run-length decoding, and whole frames
// decoded into host frames.
#include "oldfw/CompTpxStreams.h"
#include "codecs/Mpx2Stream.h"
#include "TestDataMgr.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using HwOvarin::CompTpxStreams;

// Appends x with the lowest byte first: 0x01020304 goes out as 04 03 02 01.
void putU32(std::vector<u8>& v, u32 x)
{
    for (int b = 0; b < 4; ++b)
        v.push_back(static_cast<u8>(x >> (8 * b)));
}

// Appends a six-byte frame: 0x55, the command, three arguments and the XOR of the four bytes after
// 0x55. Command 0x16 with 0, 0, 1 gets the check byte 0x17.
void putFrame(std::vector<u8>& v, u8 cmd, u8 a, u8 b, u8 c)
{
    const u8 f[6] = {0x55, cmd, a, b, c, static_cast<u8>(cmd ^ a ^ b ^ c)};
    v.insert(v.end(), f, f + 6);
}

// A board block whose records (runs of 1..32 groups) fill one parallel chip
// stream with random groups; bytes 0x55 occur but never start a CounterL frame.
std::vector<u8> block(std::mt19937& rng)
{
    std::vector<u8> out;
    putFrame(out, 0x20, 0, 0, 0);
    size_t groups = 0;
    while (groups < MPX2_MATRIX_BYTES / 4) {
        // The stored number is the run length less one, so 0 means one group. The cap makes the
        // last record end exactly at the matrix size: with 3 groups left, run is at most 2. The
        // loop condition keeps at least one group left, so the subtraction cannot wrap.
        const u32 run = std::min<u32>(rng() % 32, static_cast<u32>(MPX2_MATRIX_BYTES / 4 - groups - 1));
        putU32(out, run);
        for (int k = 0; k < 4; ++k) {
            u8 b = static_cast<u8>(rng());
            // Keeps a pixel byte from following 0x55 as 0x17, the pair that opens one of the
            // closing frames below.
            out.push_back(b == 0x17 ? 0x18 : b);
        }
        groups += run + 1;
    }
    putFrame(out, 0x16, 0, 0, 1);
    putFrame(out, 0x17, 0, 0, 2);
    putFrame(out, 0x20, 0xFF, 0xFF, 0xFF);
    return out;
}

// One generator runs through all blocks, so they differ in content and length, yet the series is
// the same in each run.
std::vector<u8> series(size_t frames)
{
    std::mt19937 rng(7);
    std::vector<u8> all;
    for (size_t i = 0; i < frames; ++i) {
        std::vector<u8> b = block(rng);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

void BM_FrameSearch(benchmark::State& state)
{
    const std::vector<u8> data = series(200);
    CompTpxStreams streams(nullptr, 1);
    // Sized for the whole series, as the chunks of one pass are fed without clearing in between.
    streams.reinit(data.size());
    for (auto _ : state) {
        streams.clear();
        for (size_t p = 0; p < data.size(); p += 65536) {
            const size_t n = std::min<size_t>(65536, data.size() - p);
            size_t free = 0;
            // The copy into the stream buffer is timed together with the search.
            std::memcpy(streams.dataToWrite(&free), data.data() + p, n);
            streams.processNewData(n);
        }
        benchmark::DoNotOptimize(streams.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FrameSearch)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state)
{
    std::mt19937 rng(3);
    const std::vector<u8> b = block(rng);
    std::vector<char> out(CompTpxStreams::CHIP_STREAM + 10);
    for (auto _ : state) {
        // Passes the records alone: 6 bytes of opening frame are skipped, and the 24 taken off the
        // length are that frame plus the three closing ones.
        CompTpxStreams::decompress(b.data() + 6, b.size() - 24, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decoded bytes, whereas BM_FrameSearch counts compressed input; the two rates do not
    // compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MPX2_MATRIX_BYTES));
}
BENCHMARK(BM_Decompress);

void BM_StreamAsMpxFrame(benchmark::State& state)
{
    const std::vector<u8> data = series(8);
    TestDataMgr mgr;
    CompTpxStreams streams(&mgr, 1);
    streams.reinit(data.size());
    size_t free = 0;
    std::memcpy(streams.dataToWrite(&free), data.data(), data.size());
    streams.processNewData(data.size());
    u64 i = 0;
    for (auto _ : state) {
        // The index wraps at the number of streams found, which must not be zero for the remainder
        // to be defined.
        rv::IMpxFrame* f = streams.streamAsMpxFrame(i++ % streams.count());
        benchmark::DoNotOptimize(f);
        f->destroy();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MPX2_MATRIX_BYTES));
}
BENCHMARK(BM_StreamAsMpxFrame);

} // namespace
