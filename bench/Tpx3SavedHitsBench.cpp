// Saved hits per second of a data-driven Timepix3 run whose host saves
// every hit, per Timepix3 kind: the kyz Timepix3 ("tpx3"), the ovarin KX7
// ("kx7") and the tandrel Timepix3 ("tandreltpx3"), each through its
// plug-in (loaded as a host loads it) on the simulated board rvhost
// attaches with --sim KIND:SERIAL --sim-hits N. The host does what
// rvhost --save-hits does: at every event 3 it saves the container to a
// "t3p" file and passes the event on; at the end it saves once more.
//
// A run carries more hits than a container holds by default (the tandrel
// DDBuffSize of 100 MiB, 8065969 hits; the ovarin Tpx3PixelsBuffSize of
// 10000000), so a kind whose run is bounded by its buffer although the host
// saves shows it: "saved" counts the hits in the file against "hits", the
// hits the board sent, and "failed" is 1 when the run ended with event 4.
// The time is taken from the start to the last save that added hits (the
// kyz and ovarin boards keep the shutter open for the run's whole time
// after their hits have gone), so "saved/s" is the rate at which the hits
// reached the file.
//
// RV_BENCH_HITS sets the hits of a run (default 12000000). The plug-ins are
// found beside this program's build tree (../kyz/libkyz.so, ...) or through
// RV_KYZ_PLUGIN, RV_OVARIN_PLUGIN, RV_TANDREL_PLUGIN.
#include "PluginDevice.h"
#include "RvhostFiles.h"
#include "RvhostSim.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IPixels.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr u32 FORMAT_TPX3_PIXELS = 3;
constexpr u32 SAVE_FILTERED = 1;
constexpr long long T3P_RECORD_BYTES = 16;

using Clock = std::chrono::steady_clock;

struct Kind {
    const char* spec;    // --sim KIND:SERIAL
    const char* env;     // the plug-in's environment variable
    const char* plugin;  // beside the build tree
    double seconds;      // the run's time: long enough for the board to send every hit
};

const Kind KINDS[] = {
    {"tpx3:T1", "RV_KYZ_PLUGIN", "../kyz/libkyz.so", 1.0},
    {"kx7:C1", "RV_OVARIN_PLUGIN", "../ovarin/libovarin.so", 15.0},
    {"tandreltpx3:C1", "RV_TANDREL_PLUGIN", "../tandrel/libtandrel.so", 30.0}, // its time runs 1000 times faster
};

long long hitsPerRun()
{
    const char* e = std::getenv("RV_BENCH_HITS");
    const long long n = e ? std::atoll(e) : 0;
    return n > 0 ? n : 12000000;
}

long long fileHits(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size > 0 ? size / T3P_RECORD_BYTES : 0;
}

// The host of one run: saves at every event 3 as rvhost does.
struct SavingHost {
    rv::IHwDev* dev = nullptr;
    std::string path;
    Clock::time_point lastSave;
    std::mutex lock;
    std::condition_variable changed;
    rv::ITpx3Pixels* pixels = nullptr;
    long long saved = 0;
    bool ended = false;
    bool failed = false;

    static void callback(u32 id, long arg, void* user) { static_cast<SavingHost*>(user)->onEvent(id, arg); }

    void onEvent(u32 id, long)
    {
        std::unique_lock<std::mutex> lk(lock);
        if (!pixels) {
            rv::IData* data = dev->lastData();
            if (data && data->dataFormat() == FORMAT_TPX3_PIXELS)
                pixels = static_cast<rv::ITpx3Pixels*>(data);
        }
        if (pixels) {
            if (id == 3)
                saveNow();
            pixels->onEvent(static_cast<int>(id));
        }
        if (id == 2 || id == 6 || id == 4) {
            failed = failed || id == 4;
            ended = true;
            changed.notify_all();
        }
    }

    // Under lock.
    void saveNow()
    {
        pixels->save(path.c_str(), 0, SAVE_FILTERED);
        const long long now = fileHits(path);
        if (now > saved) {
            saved = now;
            lastSave = Clock::now();
        }
    }

    bool waitEnd(double seconds)
    {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return ended; });
    }
};

void BM_Tpx3SavedHits(benchmark::State& state)
{
    const Kind& kind = KINDS[state.range(0)];
    const long long hits = hitsPerRun();
    long long savedTotal = 0, failedRuns = 0;
    double seconds = 0;
    for (auto _ : state) {
        SimOptions o;
        o.specs = {kind.spec};
        o.hits = hits;
        RvhostSimBoards sims;
        if (sims.attach(o) != 0) {
            state.SkipWithError("the simulated board cannot be attached");
            return;
        }
        TestTarvo host("tpx3savedbench");
        rvhostWriteImages(host, sims.firmwareImages());
        PluginDevice plugin;
        if (!plugin.open(state, benchPluginPath(kind.env, kind.plugin), host))
            return;
        auto* dev = static_cast<rv::IHwDevTpx3*>(plugin.device());
        rv::_Tpx3GeneralConfig cfg;
        std::memset(&cfg, 0, sizeof cfg);
        cfg.dataDriven = 1;
        if (dev->setGeneralConfig(cfg) < 0) {
            state.SkipWithError(dev->lastError());
            return;
        }
        SavingHost saving;
        saving.dev = dev;
        saving.path = host.appDataPath("hits.t3p");
        std::remove(saving.path.c_str());
        dev->setEventFunc(&SavingHost::callback, &saving);
        const Clock::time_point t0 = Clock::now();
        saving.lastSave = t0;
        if (dev->startAcquisition(1, kind.seconds) != 0) {
            state.SkipWithError(dev->lastError());
            return;
        }
        if (!saving.waitEnd(kind.seconds + 300.0)) {
            dev->stopAcquisition();
            saving.waitEnd(30.0);
        }
        {
            std::lock_guard<std::mutex> lk(saving.lock);
            if (saving.pixels)
                saving.saveNow(); // what the last event left
        }
        dev->closeDevice();
        dev->setEventFunc(nullptr, nullptr);
        const double t = std::chrono::duration<double>(saving.lastSave - t0).count();
        state.SetIterationTime(t > 0 ? t : 1e-9);
        seconds += t;
        savedTotal += saving.saved;
        failedRuns += saving.failed ? 1 : 0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["saved/s"] = seconds > 0 ? static_cast<double>(savedTotal) / seconds : 0.0;
    state.counters["saved"] = runs > 0 ? static_cast<double>(savedTotal) / runs : 0.0;
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["failed"] = runs > 0 ? static_cast<double>(failedRuns) / runs : 0.0;
    state.SetLabel(kind.spec);
}
BENCHMARK(BM_Tpx3SavedHits)->DenseRange(0, 2)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
