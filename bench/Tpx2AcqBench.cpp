// Frame read-out of the Timepix2 board device against its simulated board:
// lastData of all four counters (operation mode 0), as a host calls it after
// each frame; frames per second and bytes per second of counter streams
// (229,424 bytes per frame). A second case runs whole acquisitions whose
// frame callback reads each frame.
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx2/SimTpx2Board.h"
#include "TestTarvo.h"
#include "rv/IData.h"
#include "tpx2/Tpx2Dev.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

namespace {

constexpr double FRAME_BYTES = 2 * 81932 + 2 * 32780;

struct Rig {
    TestTarvo host{"tpx2bench"};
    SimBoardSet boards;
    SimTpx2Board& board;
    std::unique_ptr<HwKyz::Tpx2Dev> dev;
    Rig() : board(boards.add<SimTpx2Board>(0))
    {
        TestTarvo::writeFile(host.appPath(SimTpx2Board::firmwareImage()), "bitstream");
        board.setTimeScale(1e-3);
        board.setShutterCounts({5, 7, 3, 2});
        dev = std::make_unique<HwKyz::Tpx2Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host, 0);
        if (dev->initDevice() != 0)
            dev.reset();
    }
};

void BM_LastDataFourCounters(benchmark::State& state)
{
    Rig rig;
    if (!rig.dev) {
        state.SkipWithError("device did not start");
        return;
    }
    for (auto _ : state) {
        rv::IData* frame = rig.dev->lastData();
        if (!frame) {
            state.SkipWithError("lastData failed");
            return;
        }
        frame->destroy();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_BYTES));
}
BENCHMARK(BM_LastDataFourCounters)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcquisitionReadEachFrame(benchmark::State& state)
{
    Rig rig;
    if (!rig.dev) {
        state.SkipWithError("device did not start");
        return;
    }
    const u32 frames = 50;
    std::atomic<int> read{0};
    EventRecorder events;
    events.setHook([&](u32 id, long) {
        if (id != 1)
            return;
        if (rv::IData* f = rig.dev->lastData()) {
            f->destroy();
            read++;
        }
    });
    rig.dev->setEventFunc(&EventRecorder::callback, &events);
    for (auto _ : state) {
        events.clear();
        if (rig.dev->startAcquisition(frames, 0.001) != 0 || !events.waitFor(2, 60000)) {
            state.SkipWithError("acquisition failed");
            return;
        }
        while (rig.dev->isAcquiring())
            ;
    }
    state.SetItemsProcessed(read.load());
    state.SetBytesProcessed(static_cast<int64_t>(read.load() * FRAME_BYTES));
}
BENCHMARK(BM_AcquisitionReadEachFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
