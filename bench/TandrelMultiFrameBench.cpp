// The Tandrel Timepix camera's multi-frame series against the simulated
// camera with its exposures at zero length: bytes per second of frames the
// host reads with readMatrix in its frame events, beside plain receives of
// the same stream through the transport.
//
// Argument "distinct": 0, every exposure counts the same (the simulated
// camera sends the frame it built once, so the stream comes at the speed of
// the transport); 1, every frame of a series counts differently (the camera
// builds each frame, as a camera with changing images does).
//
// BM_MultiFrameVsPlain runs, per iteration, one multi-frame series through
// the device and then, untimed, plain receives of the same stream from a
// second simulated camera of the same counts; it reports both rates and
// their ratio ("ratio": multi-frame over plain), measured side by side so
// that both see the same load of the machine, and the time per frame of
// each and of the host's readMatrix.
#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "TestTarvo.h"
#include "tpx/Mpx2Dev.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

constexpr u32 FRAMES = 200;
constexpr size_t FRAME_BYTES = SimTandrelTpxBoard::CHIP_STREAM_BYTES;
constexpr uint16_t SAME_COUNT = 37;
const char* const DESCRIPTION = "Brastel Tandrel KH2A: 0001";
const char* const PLAIN_DESCRIPTION = "Brastel Tandrel KH2A: 0002";

using Clock = std::chrono::steady_clock;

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

// One multi-frame series received plainly: the command, every frame with
// its 4 bytes, the closing answer. False when a frame came short.
bool plainSeries(FtdiDev& dev, std::vector<char>& buffer)
{
    const char cmd[14] = {0x55, 23, 0, 0, 0x03, static_cast<char>(0xE8), 0, 0x01, static_cast<char>(0xC0),
                          0x21, 0, 0, 0, static_cast<char>(FRAMES)};
    dev.send(cmd, sizeof(cmd), 2.0);
    bool whole = true;
    for (u32 f = 0; f < FRAMES; f++)
        if (dev.receive(buffer.data(), buffer.size(), buffer.size(), 0.5, true) != int(buffer.size()))
            whole = false;
    char closing[3];
    dev.receive(closing, 3, 3, 0.5, true);
    return whole;
}

void BM_PlainReceives(benchmark::State& state)
{
    const bool distinct = state.range(0) != 0;
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpxBoard>(DESCRIPTION);
    board.setTimeScale(0);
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
        if (!plainSeries(dev, buffer))
            state.SkipWithError("short frame");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * FRAME_BYTES);
    dev.closeDevice();
}
BENCHMARK(BM_PlainReceives)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
            h->readSeconds = h->readSeconds + std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (id == 2 || id == 4 || id == 6) {
            std::lock_guard<std::mutex> l(h->m);
            h->ended = true;
            h->cv.notify_all();
        }
    }
};

void BM_MultiFrameVsPlain(benchmark::State& state)
{
    const bool distinct = state.range(0) != 0;
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpxBoard>(DESCRIPTION);
    auto& plainBoard = boards.add<SimTandrelTpxBoard>(PLAIN_DESCRIPTION);
    board.setTimeScale(0);
    plainBoard.setTimeScale(0);
    TestTarvo host("tandrelbench");
    HwTandrel::Mpx2Dev dev(DESCRIPTION, &host, host.logsDir(), host.appDataPath("tandrel.ini"), "A");
    FtdiDev plain(PLAIN_DESCRIPTION, false);
    if (dev.initDevice() != 0 || plain.openDevice(false, 0) != 0) {
        state.SkipWithError("cannot start the simulated cameras");
        return;
    }
    std::vector<char> buffer(FRAME_BYTES + 4);
    Host h;
    h.dev = &dev;
    dev.setEventFunc(&Host::callback, &h);
    double multiSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepareSeries(board, distinct);
        h.read = 0;
        state.ResumeTiming();
        Clock::time_point start = Clock::now();
        dev.startAcquisition(FRAMES, 0.001);
        {
            std::unique_lock<std::mutex> l(h.m);
            if (!h.cv.wait_for(l, std::chrono::seconds(60), [&] { return h.ended; }))
                state.SkipWithError("series did not end");
            h.ended = false;
        }
        multiSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (h.read != FRAMES)
            state.SkipWithError("frames missing");
        state.PauseTiming();
        prepareSeries(plainBoard, distinct);
        start = Clock::now();
        if (!plainSeries(plain, buffer))
            state.SkipWithError("short frame");
        plainSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations()) * FRAMES * FRAME_BYTES;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (multiSeconds > 0 && plainSeconds > 0) {
        state.counters["plain_bytes_per_second"] = bytes / plainSeconds;
        state.counters["ratio"] = plainSeconds / multiSeconds;
        const double frames = static_cast<double>(state.iterations()) * FRAMES;
        state.counters["plain_us_per_frame"] = plainSeconds / frames * 1e6;
        state.counters["multi_us_per_frame"] = multiSeconds / frames * 1e6;
        state.counters["readMatrix_us_per_frame"] = h.readSeconds / frames * 1e6;
    }
    plain.closeDevice();
    dev.closeDevice();
}
BENCHMARK(BM_MultiFrameVsPlain)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
