// The example host's count of the hits in a "t3pa" file as it grows: the
// whole file read once (what a run's end no longer waits for), and the
// file read in the pieces a run appends between two saves.
#include "RvhostHitCounter.h"
#include "data/Tpx3HitWriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t HITS = 1000000;

// A t3pa file of HITS hits, made once and removed at the end.
struct HitFile {
    std::string path;
    HitFile()
    {
        char name[] = "/tmp/rvhost-hitcount-XXXXXX.t3pa";
        const int fd = ::mkstemps(name, 5);
        if (fd < 0)
            return;
        ::close(fd);
        path = name;
        FILE* f = std::fopen(name, "wb");
        if (!f)
            return;
        std::fputs(TPX3_T3PA_HEADER, f);
        Tpx3HitWriter w(f, true);
        for (uint64_t i = 0; i < HITS; ++i)
            w.hit(i, i & 0xFFFF, i * 25, i % 1023, i % 31, 0);
        w.flush();
        std::fclose(f);
    }
    ~HitFile()
    {
        if (!path.empty())
            std::remove(path.c_str());
    }
};

const std::string& hitFile()
{
    static const HitFile file;
    return file.path;
}

void BM_RvhostHitCounterWholeFile(benchmark::State& state)
{
    const std::string& path = hitFile();
    for (auto _ : state) {
        RvhostHitCounter c(path);
        if (!c.update() || c.hits() != static_cast<long long>(HITS)) {
            state.SkipWithError("wrong count");
            break;
        }
        benchmark::DoNotOptimize(c.hits());
    }
    state.counters["hits/s"] = benchmark::Counter(double(state.iterations()) * HITS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RvhostHitCounterWholeFile)->Unit(benchmark::kMillisecond);

} // namespace
