// ovarin Medipix3 board: the per-frame read of the acquisition path (device
// readMatrix with conversion: read-out command, transfer through the
// libftdi1 stand-in, decoding and counter conversion), one counter and
// both, and a counter write, against the simulated board. The simulated
// board's encoding is part of the figure.
#include <benchmark/benchmark.h>

#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "mpx3/Mpx3Dev.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"

#include <memory>
#include <vector>

namespace {

const char* const NAME = "Brastel Ovarin KR6B 01 sn: 0777 A";

struct Rig {
    Rig() : host("ovqmpx3bench"), board(boards.add<SimOvqMpx3Board>(NAME))
    {
        dev = std::make_unique<HwOvarin::Mpx3Dev>(NAME, &host, host.logsDir(), host.appDataPath("ovarin.ini"), "A");
        ok = dev->initDevice() == 0 && !dev->chipIDs().empty();
    }
    TestTarvo host;
    SimFtdiBoardSet boards;
    SimOvqMpx3Board& board;
    std::unique_ptr<HwOvarin::Mpx3Dev> dev;
    bool ok = false;
};

Rig& rig()
{
    static Rig r;
    return r;
}

void BM_OvqMpx3ReadMatrix(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("device did not initialise");
        return;
    }
    const u8 counter = static_cast<u8>(state.range(0));
    r.dev->setConfig(rv::_Mpx3Config{2, 0, 0, counter, 1, 0, 0, 0, 1, 0, 0});
    std::vector<u32> out(65536);
    const size_t counters = counter > 1 ? 2 : 1;
    for (auto _ : state) {
        if (r.dev->readMatrix(out.data(), out.size(), true) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // reply bytes per counter read: 98308 of counters and 9 of frame
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * counters * 98317));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OvqMpx3ReadMatrix)->ArgName("counter")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_OvqMpx3WriteMatrix(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("device did not initialise");
        return;
    }
    std::vector<u32> in(65536);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<u32>(i * 7) & 0xFFF;
    for (auto _ : state) {
        if (r.dev->writeMatrix(in.data(), in.size(), 0, true) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * 49190));
}
BENCHMARK(BM_OvqMpx3WriteMatrix)->Unit(benchmark::kMillisecond);

} // namespace
