// The Tandrel Timepix3 hit stream: the container's decoder alone (the time
// of processRawData on 66000-byte blocks, as the camera's link delivers
// them, 6-byte units, a time stamp every 8192 ticks, previews on), and a
// data-driven acquisition through the tandrel plug-in (loaded as a host
// loads it) from a simulated camera whose stream rate limit is lifted, on
// the same stream in the same blocks: hits and bytes per second that reach
// the host.
//
// The acquisition is measured with a host that copies the hits out after
// each block and with one that only counts them (and empties the buffer);
// both report their hits/s as a fraction of the decoder's alone. The
// simulated camera's own cost (its stream through the libftdi1 stand-in
// and the link's receive, no decoding) is measured apart.
//
// The plug-in is found beside this program's build tree
// (../tandrel/libtandrel.so) or through RV_TANDREL_PLUGIN.
#include "PluginDevice.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx3/SimTandrelTpx3Board.h"
#include "tpx3/Tpx3Dev.h"
#include "tpx3/Tpx3PixelsTdqx.h"
#include "rv/IHwDevTpx3.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t BLOCK = 66000;
constexpr size_t UNIT = 6;

// hits/s of the decoder alone (the mean of its runs), the acquisition's reference
double decoderHitsPerSecond = 0;
double decoderSeconds = 0;
uint64_t decoderHits = 0;

struct BenchPixels : HwTandrel::Tpx3PixelsTdqx {
    BenchPixels() : Tpx3PixelsTdqx(nullptr) {}
    ~BenchPixels() override = default;
    void resetHits() { hitCount = 0; }
};

// The simulated camera's stream of generated hits (SimTandrelTpx3Board::
// generatedHit, 4 ticks apart) with a time-stamp unit before the first hit
// of every 8192-tick period: what the board sends with time stamps on.
std::vector<uint8_t> makeStream(size_t units)
{
    std::vector<uint8_t> s;
    s.reserve(units * UNIT + 64);
    uint64_t lastStamp = ~0ull;
    uint8_t p[UNIT];
    for (uint64_t i = 0; s.size() / UNIT < units; i++) {
        const SimTandrelHit h = SimTandrelTpx3Board::generatedHit(i);
        if ((h.toa >> 13) != lastStamp) {
            lastStamp = h.toa >> 13;
            const uint8_t m[6] = {0xAA, 0xBB, 0xCC, 0, uint8_t((lastStamp >> 8) & 0x0F), uint8_t(lastStamp)};
            s.insert(s.end(), m, m + 6);
        }
        SimTandrelTpx3Board::encodeHit(h, p);
        s.insert(s.end(), p, p + UNIT);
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
    decoderSeconds += total;
    decoderHits += hits;
    decoderHitsPerSecond = decoderSeconds > 0 ? double(decoderHits) / decoderSeconds : 0.0;
    px->destroy();
}
BENCHMARK(BM_TdqxDecoder)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// Hits the host receives per second of a data-driven run, counted from the
// first block delivered to the last (the start's chip set-up and the end,
// whose last read waits out the link's 0.5 s time-out, are the same for any
// run length and are reported apart).
// Argument 1: the host copies the hits out (rawPixels); 0: it only counts
// them (a read of none marks them read). Both empty the buffer under the
// container's lock.
void BM_TdqxDataDrivenAcquisition(benchmark::State& state)
{
    const bool copyOut = state.range(0) != 0;
    const uint64_t hitsPerRun = 100000000; // 600 MB of stream
    TestTarvo host("tdqxacqbench");
    SimFtdiBoardSet boards;
    SimTandrelTpx3Board& board = boards.add<SimTandrelTpx3Board>("Tandrel KX7: 9");
    board.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
    board.setStreamRate(0);
    board.setTimeScale(1e6);
    PluginDevice plugin;
    if (!plugin.open(state, benchPluginPath("RV_TANDREL_PLUGIN", "../tandrel/libtandrel.so"), host))
        return;
    auto* dev = static_cast<rv::IHwDevTpx3*>(plugin.device());
    rv::_Tpx3GeneralConfig cfg{};
    cfg.dataDriven = 1;
    dev->setGeneralConfig(cfg);
    dev->parameters()->get("DDBlockSize")->setU32(static_cast<u32>(BLOCK));
    dev->parameters()->get("TemperatureReadBeforeAcqSerie")->setBOOL(false);
    dev->parameters()->get("DebugLog")->setBOOL(false); // no per-block lines in the device log

    // The host takes the hits out after each block and empties the buffer,
    // holding the container's lock.
    std::atomic<uint64_t> delivered{0}, firstBlock{0};
    std::atomic<double> firstAt{0.0}, lastAt{0.0};
    std::vector<rv::_RawTpx3Pixel> out(1 << 20);
    EventRecorder events;
    events.setHook([&](u32 id, long) {
        if (id != 3)
            return;
        rv::IData* data = dev->lastData();
        auto* px = static_cast<rv::ITpx3Pixels*>(data);
        data->lock(10000); // the acquisition thread decodes into it meanwhile
        u64 n = px->pixelCount();
        if (n > out.size())
            out.resize(n);
        px->rawPixels(out.data(), copyOut ? n : 0); // read: the buffer may be emptied
        data->onEvent(4);
        data->unlock();
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (delivered.fetch_add(n) == 0) {
            firstBlock = n;
            firstAt = now;
        }
        lastAt = now;
    });
    dev->setEventFunc(&EventRecorder::callback, &events);
    double startUp = 0, ending = 0;
    auto measure = [&](double* seconds, uint64_t* hits) {
        board.setGeneratedHits(hitsPerRun);
        events.clear();
        delivered = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (dev->startAcquisition(1, 0.001) != 0 || !events.waitFor(2, 120000))
            return false;
        const double t1 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        *seconds = lastAt - firstAt;
        *hits = delivered - firstBlock;
        startUp += firstAt - std::chrono::duration<double>(t0.time_since_epoch()).count();
        ending += t1 - lastAt;
        return delivered == hitsPerRun;
    };
    double s = 0;
    uint64_t h = 0;
    measure(&s, &h); // untimed: fresh memory
    startUp = ending = 0;

    uint64_t total = 0;
    double seconds = 0;
    int runs = 0;
    for (auto _ : state) {
        if (!measure(&s, &h)) {
            state.SkipWithError("acquisition failed or hits lost");
            break;
        }
        seconds += s;
        total += h;
        runs++;
        state.SetIterationTime(s);
    }
    state.counters["hits/s"] = seconds > 0 ? double(total) / seconds : 0.0;
    state.counters["bytes/s"] = seconds > 0 ? double(total) * UNIT / seconds : 0.0;
    state.counters["startup_s"] = runs ? startUp / runs : 0.0;
    state.counters["ending_s"] = runs ? ending / runs : 0.0;
    if (decoderHitsPerSecond > 0 && seconds > 0)
        state.counters["of_decoder"] = double(total) / seconds / decoderHitsPerSecond;
}
BENCHMARK(BM_TdqxDataDrivenAcquisition)
    ->ArgName("copy")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The simulated camera alone: its generated stream (rate limit lifted) read
// through the libftdi1 stand-in by the acquisition's receive in its
// 66000-byte blocks, nothing decoded. What the camera's side costs the
// acquisition thread per byte.
void BM_SimCameraLink(benchmark::State& state)
{
    const uint64_t hitsPerRun = 20000000;
    TestTarvo host("tdqxlinkbench");
    SimFtdiBoardSet boards;
    SimTandrelTpx3Board& board = boards.add<SimTandrelTpx3Board>("Tandrel KX7: 9");
    board.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
    board.setStreamRate(0);
    board.setTimeScale(1e6);
    HwTandrel::Tpx3Dev dev("Tandrel KX7: 9", host.logsDir(), host.appDataPath("tandrel.ini"), &host,
                           HwTandrel::Tpx3Dev::MODEL_TPX3);
    if (dev.initDevice() != 0) {
        state.SkipWithError("the simulated camera did not start");
        return;
    }
    dev.parameters()->get("DebugLog")->setBOOL(false);
    HwTandrel::Tpx3CmdMgr* cm = dev.cmdMgr();
    std::vector<u8> block(BLOCK);
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        board.setGeneratedHits(hitsPerRun);
        cm->setDataDriven();
        cm->enableTimestampSending(true);
        dev.openShutterForTime(0.001, false, 0, false);
        uint64_t got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            size_t received = 0;
            cm->receiveStream(block.data(), block.size(), &received, 0.5, got % UNIT);
            got += received;
            if (received >= UNIT && block[received - UNIT] == 0x71 && block[received - UNIT + 1] == 0xB0)
                break; // the end unit
            if (received == 0) {
                state.SkipWithError("the stream stopped before its end unit");
                return;
            }
        }
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cm->enableTimestampSending(false);
        state.SetIterationTime(t);
        seconds += t;
        bytes += got;
    }
    state.counters["bytes/s"] = seconds > 0 ? double(bytes) / seconds : 0.0;
    state.counters["hits/s"] = seconds > 0 ? double(bytes) / UNIT / seconds : 0.0; // units, nearly all hits
}
BENCHMARK(BM_SimCameraLink)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
