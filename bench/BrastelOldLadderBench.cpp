// The older Brastel ladder's frame read: two interfaces of two modules of
// two chips read module after module from the simulated chain boards and
// decoded into pixel counts (transfer, switch and decode together).
#include "brastel/old/SimOldChainBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "old/ULadDev.h"
#include "TestTarvo.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_OldLadderReadMatrix(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    TestTarvo host("bench");
    std::vector<std::string> names = {"MPX2 LINK 1: 0001", "Brastel Ovarin 1: 0002"};
    std::string ini;
    for (const std::string& n : names) {
        boards.add<SimOldChainBoard>(n, n, 2, 2);
        const std::string serial = HwBrastel::UMpx2Dev::serialOf(n);
        ini += "[" + serial + "]\nModuleCount=2\nModule1=1\nFirstSwitchDelay=0\nSwitchDelay=0\nLogBuffers=0\n";
    }
    TestTarvo::writeFile(host.appDataPath("brastel.ini"), ini);
    auto* dev = new HwBrastel::ULadDev(&host, host.logsDir(), nullptr, host.appDataPath("brastel.ini"), names);
    if (dev->initDevice() != 0 || dev->chipCount() != 8) {
        state.SkipWithError("the simulated ladder did not start");
        dev->destroy();
        return;
    }
    std::vector<u16> out(8 * 65536);
    for (auto _ : state) {
        if (dev->readMatrix(out.data(), out.size(), true) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // stream bytes read per frame
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * 114721);
    dev->destroy();
}
BENCHMARK(BM_OldLadderReadMatrix)->Unit(benchmark::kMillisecond);

} // namespace
