// Medipix3 board: the per-frame read of the acquisition path (device
// readMatrix with conversion: read-out command, pipe transfer through the
// FrontPanel stand-in, decoding and counter conversion), one counter and
// both, against the simulated board. The simulated board's encoding is part
// of the figure.
#include <benchmark/benchmark.h>

#include "TestTarvo.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "mpx3/Mpx3Dev.h"

#include <memory>
#include <vector>

namespace {

struct Rig {
    Rig() : host("mpx3bench"), board(boards.add<SimMpx3Board>("MPX3BENCH"))
    {
        TestTarvo::writeFile(host.appPath(SimMpx3Board::firmwareImage()), "bitstream");
        dev = std::make_unique<HwKyz::Mpx3Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host);
        ok = dev->initDevice() == 0;
    }
    TestTarvo host;
    SimBoardSet boards;
    SimMpx3Board& board;
    std::unique_ptr<HwKyz::Mpx3Dev> dev;
    bool ok = false;
};

Rig& rig()
{
    static Rig r;
    return r;
}

void BM_Mpx3ReadMatrix(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("device did not initialise");
        return;
    }
    const u8 counter = static_cast<u8>(state.range(0));
    rv::_Mpx3Config cfg{2, 0, 0, counter, 3, 0, 0, 0, 1, 0, 0};
    r.dev->setConfig(cfg);
    std::vector<u32> out(65536);
    const size_t counters = counter > 1 ? 2 : 1;
    for (auto _ : state) {
        if (r.dev->readMatrix(out.data(), out.size(), true) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // bytes of chip stream moved per read: 98328 per counter
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * counters * 98328));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mpx3ReadMatrix)->ArgName("counter")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
