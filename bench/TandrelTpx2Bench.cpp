// The Tandrel Timepix2 camera's frame read on the simulated camera: lastData
// in operation mode 0 (all four counters read out, decoded and packed into
// one 32-bit word per pixel), frames per second and bytes per second of the
// counter streams that cross the link.
#include "ftdi/SimFtdiBoardSet.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"
#include "TestTarvo.h"
#include "rv/IData.h"
#include "tpx2/Tpx2Dev.h"

#include <benchmark/benchmark.h>

namespace {

const char* const DESCRIPTION = "Tandrel KB8: 0001";

void BM_Tpx2LastDataAllCounters(benchmark::State& state)
{
    TestTarvo host("benchtandreltpx2");
    SimFtdiBoardSet boards;
    auto& board = boards.add<SimTandrelTpx2Board>(DESCRIPTION);
    board.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
    {
        std::lock_guard<std::recursive_mutex> l(board.mutex());
        for (unsigned c = 0; c < 4; c++)
            for (size_t i = 0; i < 65536; i++)
                board.chip().counters[c][i] = uint16_t(i % (c < 2 ? 1024 : 16));
    }
    auto* dev = new HwTandrel::Tpx2Dev(DESCRIPTION, host.logsDir(), host.appDataPath("tandrel.ini"), &host);
    if (dev->initDevice() != 0 || dev->setConfig(rv::_Tpx2Config{}) != 0) {
        state.SkipWithError("cannot start the simulated camera");
        dev->destroy();
        return;
    }
    size_t streamBytes = 0;
    for (u8 c = 0; c < 4; c++)
        streamBytes += HwTandrel::Tpx2CmdMgr::counterStreamBytes(c) + 11;
    for (auto _ : state) {
        rv::IData* frame = dev->lastData();
        if (!frame) {
            state.SkipWithError("no frame");
            break;
        }
        frame->destroy();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    dev->closeDevice();
    dev->destroy();
}
BENCHMARK(BM_Tpx2LastDataAllCounters)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
