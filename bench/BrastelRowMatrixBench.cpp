// The Brastel row's matrix conversion: a read-out of seven chips, one per
// channel, interleaved byte by byte, turned into pixel counts, from a stream
// read once from the simulated board.
#include "brastel/row/SimRowBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "row/Mpx2DevRow.h"
#include "TestTarvo.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_RowConvertedMatrix7(benchmark::State& state)
{
    const char* name = "Brastel Brastel KP7A sn: 0001 A";
    SimFtdiBoardSet boards;
    SimRowBoard& board = boards.add<SimRowBoard>(name);
    board.setChannels(0x7F);
    board.setTestCounts(123);
    HwBrastel::Mpx2DevRow::setPowerSettleSeconds(0.001);
    TestTarvo host("bench");
    auto* dev = new HwBrastel::Mpx2DevRow(name, &host, host.logsDir(), host.appDataPath("brastel.ini"), "A");
    if (dev->initDevice() != 0 || dev->chipCount() != 7) {
        state.SkipWithError("the simulated row did not start");
        dev->destroy();
        return;
    }
    dev->readMatrixFromDevice(false);
    std::vector<u16> out(7 * 65536);
    for (auto _ : state) {
        dev->getConvertedMatrix(out.data(), out.size(), true, false);
        benchmark::DoNotOptimize(out.data());
    }
    // bytes of stream converted per frame
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * 114721);
    dev->destroy();
}
BENCHMARK(BM_RowConvertedMatrix7)->Unit(benchmark::kMillisecond);

} // namespace
