// The Tandrel Timepix camera's multi-frame series against the simulated
// camera with its exposures at zero length: bytes per second of frames the
// host reads with readMatrix in its frame events, beside plain receives of
// the same stream through the transport.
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
const char* const DESCRIPTION = "Brastel Tandrel KH2A: 0001";

void BM_PlainReceives(benchmark::State& state)
{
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
        const char cmd[14] = {0x55, 23, 0, 0, 0x03, static_cast<char>(0xE8), 0, 0x01, static_cast<char>(0xC0),
                              0x21, 0, 0, 0, static_cast<char>(FRAMES)};
        dev.send(cmd, sizeof(cmd), 2.0);
        for (u32 f = 0; f < FRAMES; f++)
            if (dev.receive(buffer.data(), buffer.size(), buffer.size(), 0.5, true) != int(buffer.size()))
                state.SkipWithError("short frame");
        char closing[3];
        dev.receive(closing, 3, 3, 0.5, true);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * FRAME_BYTES);
    dev.closeDevice();
}
BENCHMARK(BM_PlainReceives)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Host {
    HwTandrel::Mpx2Dev* dev = nullptr;
    std::vector<u16> frame = std::vector<u16>(65536);
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<u32> read{0};
    static void callback(u32 id, long, void* user)
    {
        auto* h = static_cast<Host*>(user);
        if (id == 1 && h->dev->readMatrix(h->frame.data(), h->frame.size(), true) == 0)
            h->read++;
        if (id == 2 || id == 4 || id == 6) {
            std::lock_guard<std::mutex> l(h->m);
            h->ended = true;
            h->cv.notify_all();
        }
    }
};

void BM_MultiFrameReadMatrix(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpxBoard>(DESCRIPTION);
    board.setTimeScale(0);
    TestTarvo host("tandrelbench");
    HwTandrel::Mpx2Dev dev(DESCRIPTION, &host, host.logsDir(), host.appDataPath("tandrel.ini"), "A");
    if (dev.initDevice() != 0) {
        state.SkipWithError("cannot start the simulated camera");
        return;
    }
    Host h;
    h.dev = &dev;
    dev.setEventFunc(&Host::callback, &h);
    for (auto _ : state) {
        h.read = 0;
        dev.startAcquisition(FRAMES, 0.001);
        std::unique_lock<std::mutex> l(h.m);
        if (!h.cv.wait_for(l, std::chrono::seconds(60), [&] { return h.ended; }))
            state.SkipWithError("series did not end");
        h.ended = false;
        if (h.read != FRAMES)
            state.SkipWithError("frames missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FRAMES * FRAME_BYTES);
    dev.closeDevice();
}
BENCHMARK(BM_MultiFrameReadMatrix)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
