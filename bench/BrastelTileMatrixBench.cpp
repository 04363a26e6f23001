// The Brastel tile's matrix conversion: a read-out of five modules of two
// chips in the interleaved (parallel) layout turned into pixel counts, from
// a stream read once from the simulated board.
#include "brastel/tile/SimTileBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "tile/Mpx2Dev.h"
#include "TestTarvo.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_TileConvertedMatrixParallel(benchmark::State& state)
{
    const char* name = "Brastel Brastel KJ2A 0 sn: 0001 A";
    SimFtdiBoardSet boards;
    SimTileBoard& board = boards.add<SimTileBoard>(name);
    board.setModules(5, 2);
    board.setTestCounts(123);
    HwBrastel::Mpx2Dev::setPowerSettleSeconds(0.001);
    TestTarvo host("bench");
    auto* dev = new HwBrastel::Mpx2Dev(name, &host, host.logsDir(), host.appDataPath("brastel.ini"), "A", false);
    if (dev->initDevice() != 0 || dev->chipCount() != 10 || !dev->readParallel()) {
        state.SkipWithError("the simulated tile did not start");
        dev->destroy();
        return;
    }
    dev->readMatrixFromDevice();
    std::vector<u16> out(10 * 65536);
    for (auto _ : state) {
        dev->getConvertedMatrix(out.data(), out.size(), true, false);
        benchmark::DoNotOptimize(out.data());
    }
    // bytes of stream converted per frame
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10 * 114721);
    dev->destroy();
}
BENCHMARK(BM_TileConvertedMatrixParallel)->Unit(benchmark::kMillisecond);

} // namespace
