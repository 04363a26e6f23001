// The Ovarin Timepix3 hit stream: the container's decoder alone (the time of
// processRawData on blocks of the device's raw buffer size, 9-byte units,
// previews on), and a
// data-driven acquisition through the ovarin plug-in (loaded as a host loads
// it) from a simulated board whose hit rate limit is lifted, on the same
// kind of stream: hits and bytes per second that reach the host.
//
// The plug-in is found beside this program's build tree
// (../ovarin/libovarin.so) or through RV_OVARIN_PLUGIN.
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "tpx3/Tpx3PixelsOvq.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t RAW_BYTES = 4000000; // the device's raw buffer
constexpr size_t UNIT = 9;
constexpr double MEASURE_SECONDS = 2.0;
constexpr uint64_t GENERATED_HITS = 4000000000ull;

std::string pluginPath()
{
    if (const char* env = std::getenv("RV_OVARIN_PLUGIN"))
        return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "libovarin.so";
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../ovarin/libovarin.so";
}

struct BenchPixels : HwOvarin::Tpx3PixelsOvq {
    BenchPixels() : Tpx3PixelsOvq(nullptr) {}
    void resetHits() { hitCount = 0; }
};

// The board's stream of generated hits: a time stamp, then units of board
// time and the chip's 6-byte packet, a time stamp whenever bits 47-24 change.
std::vector<uint8_t> makeStream(size_t units)
{
    SimTpx3Chip chip;
    chip.setGeneratedHits(GENERATED_HITS);
    std::vector<uint8_t> s;
    s.reserve(units * UNIT + 64);
    int64_t lastExt = -1;
    uint8_t p[8];
    for (uint64_t i = 0; s.size() / UNIT < units; i++) {
        chip.hitPacket(i, p);
        SimTpx3Hit h = SimTpx3Chip::generatedHit(i);
        uint64_t t = h.toa + (i & 0x3FF) + (i / SimTpx3Chip::GENERATED_PERIOD) * 0x1000000;
        if (static_cast<int64_t>(t >> 24) != lastExt) {
            lastExt = static_cast<int64_t>(t >> 24);
            const uint8_t m[9] = {uint8_t(t >> 40), uint8_t(t >> 32), uint8_t(t >> 24), 0x55, 0, 0xAA, 0, 0, 0};
            s.insert(s.end(), m, m + 9);
        }
        const uint8_t u[3] = {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
        s.insert(s.end(), u, u + 3);
        s.insert(s.end(), p, p + 6);
    }
    return s;
}

void BM_OvqDecoder(benchmark::State& state)
{
    const std::vector<uint8_t> stream = makeStream(16 * RAW_BYTES / UNIT);
    BenchPixels px;
    px.reinit(RAW_BYTES / UNIT + 1, RAW_BYTES);
    uint64_t hits = 0, bytes = 0;
    // the time of processRawData alone: receiving (here a copy) is not the decoder's
    auto pass = [&]() {
        double seconds = 0;
        size_t at = 0;
        while (at < stream.size()) {
            uint8_t* dst = px.dataToWrite();
            size_t n = std::min(px.dataToWriteSize(), stream.size() - at);
            std::memcpy(dst, stream.data() + at, n);
            px.dataWritten(n);
            at += n;
            bool finished = false, overflow = false;
            auto t0 = std::chrono::steady_clock::now();
            px.processRawData(finished, overflow);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            hits += px.pixelCount();
            benchmark::DoNotOptimize(px.hitData());
            px.resetHits();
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
}
BENCHMARK(BM_OvqDecoder)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_OvqDataDrivenAcquisition(benchmark::State& state)
{
    TestTarvo host("ovqacqbench");
    TestTarvo::writeFile(host.appDataPath("ovarin.ini"), "[Settings]\nTpx3PixelsBuffSize=2000000\n");
    SimFtdiBoardSet boards;
    SimOvarinTpx3Board& board = boards.add<SimOvarinTpx3Board>("Brastel Ovarin KX7 01: 9");
    board.setHitRate(0);
    void* handle = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        state.SkipWithError(dlerror());
        return;
    }
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    rv::IHwLib* lib = entry ? entry() : nullptr;
    if (!lib || lib->open(&host) != 0 || lib->devices().size() != 1) {
        state.SkipWithError("no device");
        if (lib)
            lib->close();
        dlclose(handle);
        return;
    }
    auto* dev = static_cast<rv::IHwDevTpx3*>(lib->devices()[0]);
    dev->parameters()->get("ReadTemperatureDuringAcq")->setBOOL(false);
    rv::_Tpx3GeneralConfig cfg{};
    cfg.dataDriven = 1;
    dev->setGeneralConfig(cfg);

    // The host takes the hits out after each block and empties the buffer.
    std::atomic<uint64_t> delivered{0};
    std::vector<rv::_RawTpx3Pixel> out(2000000);
    EventRecorder events;
    events.setHook([&](u32 id, long) {
        if (id != 3)
            return;
        rv::IData* data = dev->lastData();
        auto* px = static_cast<rv::ITpx3Pixels*>(data);
        u64 n = px->pixelCount();
        if (n > out.size())
            out.resize(n);
        px->rawPixels(out.data(), n);
        delivered += n;
        data->onEvent(4);
    });
    dev->setEventFunc(&EventRecorder::callback, &events);
    auto measure = [&]() {
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setGeneratedHits(GENERATED_HITS);
        }
        events.clear();
        delivered = 0;
        return dev->startAcquisition(1, MEASURE_SECONDS) == 0 && events.waitFor(2, 60000);
    };
    measure(); // untimed: fresh memory

    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!measure()) {
            state.SkipWithError("acquisition failed");
            break;
        }
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        seconds += dt.count();
        total += delivered;
        state.SetIterationTime(dt.count());
        if (delivered != board.hitsSent())
            state.SkipWithError("hits lost");
    }
    state.counters["hits/s"] = seconds > 0 ? double(total) / seconds : 0.0;
    state.counters["bytes/s"] = seconds > 0 ? double(total) * UNIT / seconds : 0.0;
    lib->close();
    dlclose(handle);
}
BENCHMARK(BM_OvqDataDrivenAcquisition)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
