// What the Timepix3 acquisition benchmarks share: the plug-in's path, the
// decoder alone on a prepared stream, and the data-driven acquisition through
// the plug-in (loaded as a host loads it) with the host passing each block
// event on to the container (which decodes, partly on a thread of its own)
// and taking the hits out.
#ifndef BENCH_TPX3ACQBENCHPARTS_H
#define BENCH_TPX3ACQBENCHPARTS_H

#include "TestTarvo.h"
#include "data/Tpx3PixelsRing.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"
#include "rv/IPixels.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tpx3bench {

constexpr u32 BLOCK_MIB = 4;
constexpr u32 BUFF_MIB = 256;
constexpr double MEASURE_SECONDS = 2.0;
constexpr uint64_t GENERATED_HITS = 4000000000ull; // more than one measurement can take

// The plug-in beside this program's build tree (../kyz/libkyz.so) or RV_KYZ_PLUGIN.
inline std::string pluginPath()
{
    if (const char* env = std::getenv("RV_KYZ_PLUGIN"))
        return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "libkyz.so";
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../kyz/libkyz.so";
}

// The decoder alone: the stream in ring blocks of the acquisition's block
// size, decoded block by block; reports hits/s and bytes/s.
inline void decodeStream(benchmark::State& state, const std::vector<uint8_t>& stream, bool quad)
{
    struct BenchPixels : Tpx3PixelsRing {
        explicit BenchPixels(bool q) : Tpx3PixelsRing(nullptr, q)
        {
            if (q)
                setQuadChannelMask(0x03030303);
        }
        void resetHits() { hitCount = 0; }
    };
    const size_t block = size_t(BLOCK_MIB) << 20;
    const size_t blocks = stream.size() / block;
    BenchPixels px(quad);
    px.reinit(block * blocks, block);
    auto pass = [&]() {
        uint64_t n = 0;
        for (size_t b = 0; b < blocks; ++b) {
            unsigned char* dst = px.blockToWrite();
            std::memcpy(dst, stream.data() + b * block, block);
            px.blockWritten();
            if (px.processRawData() != 0)
                return ~uint64_t(0);
            n += px.pixelCount();
            benchmark::DoNotOptimize(px.hitData());
            px.resetHits();
        }
        return n;
    };
    if (pass() == ~uint64_t(0)) { // fresh memory touched once, untimed
        state.SkipWithError("decoding failed");
        return;
    }
    uint64_t hits = 0;
    for (auto _ : state) {
        const uint64_t n = pass();
        if (n == ~uint64_t(0)) {
            state.SkipWithError("decoding failed");
            break;
        }
        hits += n;
    }
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(double(hits) * 8, benchmark::Counter::kIsRate);
}

// A simulated board that clocks its own work on the stream: the time its
// pipe-out reads spend making up the stream and copying it out.
template <class Board>
class TimedBoard : public Board {
public:
    using Board::Board;
    uint64_t streamNs() const { return m_streamNs.load(); }
    void resetStreamNs() { m_streamNs = 0; }

protected:
    long onPipeOut(int endpoint, uint8_t* data, size_t length) override
    {
        const auto t0 = std::chrono::steady_clock::now();
        const long n = Board::onPipeOut(endpoint, data, length);
        m_streamNs += uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
        return n;
    }

private:
    std::atomic<uint64_t> m_streamNs{0};
};

// The whole acquisition path on the one device the plug-in finds on the
// simulated board the caller registered (its image written to host's
// application directory). loadHits gives the board a new hit source;
// hitsSent tells how many hits it sent; boardNs how long the board worked on
// the stream since loadHits (its own cost, apart from the path's). Arg 1: the
// host copies the hits out.
inline void acquire(benchmark::State& state, TestTarvo& host, const std::function<void()>& loadHits,
                    const std::function<uint64_t()>& hitsSent, const std::function<uint64_t()>& boardNs)
{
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
    rv::IParamMgr* pm = dev->parameters();
    pm->get("DDBlockSize")->setU32(BLOCK_MIB);
    pm->get("DDBuffSize")->setU32(BUFF_MIB);
    pm->get("DummyAcqNegativePolarity")->setBOOL(false);

    rv::_Tpx3GeneralConfig cfg{};
    cfg.dataDriven = 1;
    dev->setGeneralConfig(cfg);

    const bool copyOut = state.range(0) != 0;
    // The host: decodes on each block event and takes the hits out.
    std::atomic<uint64_t> delivered{0};
    // Time the event thread spends in event 3 (decoding what the container's
    // decoding thread has not, handing the hits over) and copying them out
    // (ns): what is left of a run is time it waited for blocks, i.e. the
    // board, the link and the acquisition thread setting the pace.
    std::atomic<uint64_t> eventNs{0}, copyNs{0};
    std::vector<rv::_RawTpx3Pixel> out((size_t(BUFF_MIB) << 20) / sizeof(rv::_RawTpx3Pixel));
    EventRecorder events;
    events.setHook([&](u32 id, long) {
        if (id != 3)
            return;
        using clock = std::chrono::steady_clock;
        const auto t0 = clock::now();
        rv::IData* data = dev->lastData();
        data->onEvent(3);
        const auto t1 = clock::now();
        auto* px = dynamic_cast<rv::ITpx3Pixels*>(data);
        u64 n = px ? px->pixelCount() : 0;
        if (n) {
            if (out.size() < n)
                out.resize(n);
            // Arg 1: the host copies the records out; arg 0: it only takes note of them.
            px->rawPixels(out.data(), copyOut ? n : 0);
            delivered += n;
            data->onEvent(4); // hits taken: the buffer is free again
        }
        const auto t2 = clock::now();
        eventNs += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        copyNs += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
    });
    dev->setEventFunc(&EventRecorder::callback, &events);

    // One measurement first, untimed: the ring and the hit buffer are
    // fresh memory whose first touch (page faults) is not the path's cost.
    auto prepare = [&]() {
        loadHits();
        events.clear();
        delivered = 0;
        eventNs = 0;
        copyNs = 0;
    };
    // The decoder's own time in a run, on whichever thread it decoded (the
    // container counts it from its start): wall-clock and CPU time.
    auto decoderNs = [&](bool cpu) -> uint64_t {
        auto* ring = dynamic_cast<Tpx3PixelsRing*>(dev->lastData());
        return ring ? (cpu ? ring->decodingCpuNs() : ring->decodingNs()) : 0;
    };
    auto measure = [&]() { return dev->startAcquisition(1, MEASURE_SECONDS) == 0 && events.waitFor(2, 60000); };
    prepare();
    measure();

    uint64_t total = 0;
    double seconds = 0, decoding = 0, decodingCpu = 0, inEvent = 0, copying = 0, board = 0;
    double slowest = 0;    // hits/s of the slowest run
    double worstRatio = 0; // the lowest share of its decoding rate a run delivered
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!measure()) {
            state.SkipWithError("acquisition failed");
            break;
        }
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        const double runDecoding = double(decoderNs(false)) * 1e-9;
        seconds += dt.count();
        decoding += runDecoding;
        decodingCpu += double(decoderNs(true)) * 1e-9;
        inEvent += double(eventNs) * 1e-9;
        copying += double(copyNs) * 1e-9;
        board += double(boardNs()) * 1e-9;
        total += delivered;
        const double rate = double(delivered) / dt.count();
        if (slowest == 0 || rate < slowest)
            slowest = rate;
        // hits/s of the run over the decoder's rate in it: (n / dt) / (n / decoding)
        const double ratio = runDecoding / dt.count();
        if (worstRatio == 0 || ratio < worstRatio)
            worstRatio = ratio;
        state.SetIterationTime(dt.count());
        if (delivered != hitsSent()) {
            state.SkipWithError("hits lost");
            break;
        }
    }
    state.counters["hits/s"] = seconds > 0 ? double(total) / seconds : 0.0;
    state.counters["bytes/s"] = seconds > 0 ? double(total) * 8 / seconds : 0.0;
    state.counters["hits"] = double(total);
    state.counters["slowest_run_hits/s"] = slowest;
    // shares of the runs' time the decoder spent decoding (on any thread),
    // and the event thread spent in event 3 and copying the hits out
    state.counters["decode_share"] = seconds > 0 ? decoding / seconds : 0.0;
    state.counters["event3_share"] = seconds > 0 ? inEvent / seconds : 0.0;
    state.counters["copy_share"] = seconds > 0 ? copying / seconds : 0.0;
    // the simulated board's own work: its share of the runs' time (on the
    // acquisition thread, beside the decoding) and its rate alone
    state.counters["board_share"] = seconds > 0 ? board / seconds : 0.0;
    state.counters["board_hits/s"] = board > 0 ? double(total) / board : 0.0;
    // the decoder's rate inside the path (hits per second of decoding; per
    // second of its CPU time), and the share of it the slowest run delivered
    state.counters["decode_hits/s"] = decoding > 0 ? double(total) / decoding : 0.0;
    state.counters["decode_cpu_hits/s"] = decodingCpu > 0 ? double(total) / decodingCpu : 0.0;
    state.counters["worst_run_share_of_decode"] = worstRatio;
    lib->close();
    dlclose(handle);
}

} // namespace tpx3bench

#endif // BENCH_TPX3ACQBENCHPARTS_H
