// Tiled Medipix3 device: counter-matrix reads (readout, transfer, decoding
// and packing of the chips) and writes (conversion, encoding, transfer) of a
// two-row detector with a partial first row, through the FrontPanel
// stand-in and the simulated board (whose own work is included).
#include <benchmark/benchmark.h>

#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "TestTarvo.h"
#include "tiledmpx3/BqxMpx3Dev.h"

#include <memory>
#include <vector>

namespace {

struct Detector {
    Detector() : board(boards.add<SimTiledMpx3Board>("BENCH1", 0x1F0B))
    {
        HwKyz::BqxMpx3CmdMgr::setDelayScale(0.0);
        TestTarvo::writeFile(host.appPath(SimTiledMpx3Board::firmwareImage()), "bitstream");
        dev.reset(new HwKyz::BqxMpx3Dev(board.serial(), board.boardDeviceID(), host.logsDir(),
                                        host.appDataPath("kyz.ini"), &host));
        ok = dev->initDevice() == 0;
        rv::_Mpx3Config c = dev->currentConfig();
        c.counter = 2;
        ok = ok && dev->setConfig(c) == 0;
    }
    ~Detector()
    {
        dev->closeDevice();
        dev.reset();
        HwKyz::BqxMpx3CmdMgr::setDelayScale(1.0);
    }
    TestTarvo host{"bqxbench"};
    SimBoardSet boards;
    SimTiledMpx3Board& board;
    std::unique_ptr<HwKyz::BqxMpx3Dev> dev;
    bool ok = false;
};

void BM_BqxReadMatrix(benchmark::State& state)
{
    Detector d;
    if (!d.ok) {
        state.SkipWithError("device did not start");
        return;
    }
    std::vector<u32> out(8 * 65536);
    const size_t streamBytes = 4 * (256 * 2560 + 8); // both counters, two rows
    for (auto _ : state) {
        d.dev->readMatrix(out.data(), out.size(), true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
}
BENCHMARK(BM_BqxReadMatrix)->Unit(benchmark::kMillisecond);

void BM_BqxWriteMatrix(benchmark::State& state)
{
    Detector d;
    if (!d.ok) {
        state.SkipWithError("device did not start");
        return;
    }
    std::vector<u32> in(8 * 65536);
    for (size_t p = 0; p < in.size(); p++)
        in[p] = static_cast<u32>(p % 4000) | static_cast<u32>(p % 3001) << 16;
    for (auto _ : state)
        d.dev->writeMatrix(in.data(), in.size(), true);
    // two counters of 8 chips, two 49312-byte commands each
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * 2 * 2 * 49312));
}
BENCHMARK(BM_BqxWriteMatrix)->Unit(benchmark::kMillisecond);

} // namespace
