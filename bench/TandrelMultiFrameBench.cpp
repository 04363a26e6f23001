// The Tandrel Timepix camera's multi-frame series against the simulated
// camera: bytes per second of frames the host reads with readMatrix in its
// frame events, beside plain receives of the same stream through the
// transport (the same command to a camera of the same counts, every frame
// received whole, without the device's decoding and events).
//
// BM_MultiFrameVsPlain: frames of 1 ms exposures, the camera at its real
// time scale and the link without a byte-rate limit, so that both sides
// are paced by the exposures; the device must keep up with the camera
// while the host decodes each frame.
// BM_MultiFrameVsPlainZeroExposure: the same with the exposures at zero
// length, so that the stream comes as fast as the transport takes it; the
// figures then compare the device's decoding with bare copies.
//
// Argument "distinct": 0, every exposure counts the same (the simulated
// camera sends the frame it built once); 1, every frame of a series counts
// differently (the camera builds each frame, as a camera with changing
// images does).
//
// Per iteration, one multi-frame series goes through the device and then,
// untimed, the plain receives of the same stream from a second simulated
// camera of the same counts, so that both see the same load of the
// machine. Counters: "ratio", multi-frame over plain bytes per second over
// all iterations, "ratio_min" the lowest of single series, the time per
// frame of each side and of the host's readMatrix.
#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "TestTarvo.h"
#include "tpx/Mpx2Dev.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

constexpr u32 FRAMES = 200;
constexpr size_t FRAME_BYTES = SimTandrelTpxBoard::CHIP_STREAM_BYTES;
constexpr uint16_t SAME_COUNT = 37;
constexpr double EXPOSURE = 0.001;
const char* const DESCRIPTION = "Brastel Tandrel KH2A: 0001";
const char* const PLAIN_DESCRIPTION = "Brastel Tandrel KH2A: 0002";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The counts of the frames of a series with distinct frames.
const std::vector<std::vector<uint16_t>>& distinctCounts()
{
    static const std::vector<std::vector<uint16_t>> sets = [] {
        std::vector<std::vector<uint16_t>> out(FRAMES, std::vector<uint16_t>(65536));
        for (u32 f = 0; f < FRAMES; f++)
            for (size_t i = 0; i < out[f].size(); i++)
                out[f][i] = static_cast<uint16_t>((f * 131 + i * 7 + (i >> 8) * 3) % 11000);
        return out;
    }();
    return sets;
}

// The counts of the next series: distinct ones queued, or the same count.
void prepareSeries(SimTandrelTpxBoard& board, bool distinct)
{
    if (!distinct) {
        board.setCounts(SAME_COUNT);
        return;
    }
    for (const auto& counts : distinctCounts())
        board.queueCounts(counts);
}

void putBE(char* out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
}

// One multi-frame series of FRAMES exposures received plainly: the command
// the device sends, every frame with its 4 bytes, the closing answer. False
// when a frame came short.
bool plainSeries(FtdiDev& dev, std::vector<char>& buffer, double exposure)
{
    char cmd[14] = {0x55, 23};
    putBE(cmd + 2, static_cast<uint32_t>(exposure * 1e6), 4);
    putBE(cmd + 6, static_cast<uint32_t>(FRAME_BYTES), 4);
    putBE(cmd + 10, FRAMES, 4);
    dev.send(cmd, sizeof(cmd), 2.0);
    bool whole = true;
    for (u32 f = 0; f < FRAMES; f++)
        if (dev.receive(buffer.data(), buffer.size(), buffer.size(), 0.5, true) != int(buffer.size()))
            whole = false;
    char closing[3];
    dev.receive(closing, 3, 3, 0.5, true);
    return whole;
}

// The camera's time scale of a benchmark: 1 with real exposures, 0 for
// the zero-length ones.
double timeScale(bool realExposures) { return realExposures ? 1.0 : 0.0; }

void plainReceives(benchmark::State& state, bool realExposures)
{
    const bool distinct = state.range(0) != 0;
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpxBoard>(DESCRIPTION);
    board.setTimeScale(timeScale(realExposures));
    FtdiDev dev(DESCRIPTION, false);
    if (dev.openDevice(false, 0) != 0) {
        state.SkipWithError("cannot open the simulated camera");
        return;
    }
    std::vector<char> buffer(FRAME_BYTES + 4);
    for (auto _ : state) {
        state.PauseTiming();
        prepareSeries(board, distinct);
        state.ResumeTiming();
        if (!plainSeries(dev, buffer, EXPOSURE))
            state.SkipWithError("short frame");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * FRAME_BYTES);
    dev.closeDevice();
}

void BM_PlainReceives(benchmark::State& state) { plainReceives(state, true); }
BENCHMARK(BM_PlainReceives)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReceivesZeroExposure(benchmark::State& state) { plainReceives(state, false); }
BENCHMARK(BM_PlainReceivesZeroExposure)
    ->ArgName("distinct")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct Host {
    HwTandrel::Mpx2Dev* dev = nullptr;
    std::vector<u16> frame = std::vector<u16>(65536);
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<u32> read{0};
    std::atomic<double> readSeconds{0}; // spent in readMatrix
    static void callback(u32 id, long, void* user)
    {
        auto* h = static_cast<Host*>(user);
        if (id == 1) {
            Clock::time_point start = Clock::now();
            if (h->dev->readMatrix(h->frame.data(), h->frame.size(), true) == 0)
                h->read++;
            h->readSeconds = h->readSeconds + secondsSince(start);
        }
        if (id == 2 || id == 4 || id == 6) {
            std::lock_guard<std::mutex> l(h->m);
            h->ended = true;
            h->cv.notify_all();
        }
    }
};

void multiFrameVsPlain(benchmark::State& state, bool realExposures)
{
    const bool distinct = state.range(0) != 0;
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpxBoard>(DESCRIPTION);
    auto& plainBoard = boards.add<SimTandrelTpxBoard>(PLAIN_DESCRIPTION);
    board.setTimeScale(timeScale(realExposures));
    plainBoard.setTimeScale(timeScale(realExposures));
    TestTarvo host("tandrelbench");
    HwTandrel::Mpx2Dev dev(DESCRIPTION, &host, host.logsDir(), host.appDataPath("tandrel.ini"), "A");
    FtdiDev plain(PLAIN_DESCRIPTION, false);
    if (dev.initDevice() != 0 || plain.openDevice(false, 0) != 0) {
        state.SkipWithError("cannot start the simulated cameras");
        return;
    }
    // no series of real exposures is shorter than its exposures
    const double shortest = realExposures ? FRAMES * EXPOSURE : 0;
    std::vector<char> buffer(FRAME_BYTES + 4);
    Host h;
    h.dev = &dev;
    dev.setEventFunc(&Host::callback, &h);
    double multiSeconds = 0, plainSeconds = 0, ratioMin = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepareSeries(board, distinct);
        h.read = 0;
        state.ResumeTiming();
        Clock::time_point start = Clock::now();
        dev.startAcquisition(FRAMES, EXPOSURE);
        {
            std::unique_lock<std::mutex> l(h.m);
            if (!h.cv.wait_for(l, std::chrono::seconds(60), [&] { return h.ended; }))
                state.SkipWithError("series did not end");
            h.ended = false;
        }
        const double multi = secondsSince(start);
        if (h.read != FRAMES)
            state.SkipWithError("frames missing");
        state.PauseTiming();
        prepareSeries(plainBoard, distinct);
        start = Clock::now();
        if (!plainSeries(plain, buffer, EXPOSURE))
            state.SkipWithError("short frame");
        const double plainOne = secondsSince(start);
        if (multi < shortest || plainOne < shortest)
            state.SkipWithError("a series was shorter than its exposures");
        multiSeconds += multi;
        plainSeconds += plainOne;
        const double ratio = plainOne / multi;
        ratioMin = ratioMin == 0 ? ratio : std::min(ratioMin, ratio);
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations()) * FRAMES * FRAME_BYTES;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (multiSeconds > 0 && plainSeconds > 0) {
        state.counters["plain_bytes_per_second"] = bytes / plainSeconds;
        state.counters["ratio"] = plainSeconds / multiSeconds;
        state.counters["ratio_min"] = ratioMin;
        const double frames = static_cast<double>(state.iterations()) * FRAMES;
        state.counters["plain_us_per_frame"] = plainSeconds / frames * 1e6;
        state.counters["multi_us_per_frame"] = multiSeconds / frames * 1e6;
        state.counters["readMatrix_us_per_frame"] = h.readSeconds / frames * 1e6;
    }
    plain.closeDevice();
    dev.closeDevice();
}

void BM_MultiFrameVsPlain(benchmark::State& state) { multiFrameVsPlain(state, true); }
BENCHMARK(BM_MultiFrameVsPlain)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MultiFrameVsPlainZeroExposure(benchmark::State& state) { multiFrameVsPlain(state, false); }
BENCHMARK(BM_MultiFrameVsPlainZeroExposure)
    ->ArgName("distinct")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
