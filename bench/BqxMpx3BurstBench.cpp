// The tiled Medipix3 detector's bursts against the simulated board with the
// frame pace lifted (five chips, one counter): bytes per second that land in
// the multi-frame through the device, beside plain pipe reads of the same
// frames from the same board straight into a buffer; and host frames
// decoded from the multi-frame per second.
#include "kyz/SimBoardRegistry.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "EndWaiter.h"
#include "TestTarvo.h"
#include "tiledmpx3/BqxMpx3Dev.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Must stay a multiple of BATCH, because the plain reads fetch whole batches until they reach
// FRAMES.
constexpr u32 FRAMES = 300;
constexpr u32 BATCH = 100;
// 5 * 131072 bytes for the chips plus 8 more per frame.
constexpr size_t FRAME = 655368; // five chips, one counter

// A started device on its own simulated board. The members are built in the order declared, so the
// host and the board exist before the constructor body creates the device; `ok` tells whether
// start-up and configuration both succeeded, and each benchmark checks it first.
struct Bench {
    TestTarvo host{"bqxbench"};
    SimBoardSet boards;
    SimTiledMpx3Board& board = boards.add<SimTiledMpx3Board>("BENCH", 0x1F);
    std::unique_ptr<HwKyz::BqxMpx3Dev> dev;
    EndWaiter waiter;
    bool ok = false;
    Bench()
    {
        // The scale is static and therefore holds for the whole process, not just for this device.
        HwKyz::BqxMpx3CmdMgr::setDelayScale(0.01);
        TestTarvo::writeFile(host.appPath(SimTiledMpx3Board::firmwareImage()), "bitstream");
        dev.reset(new HwKyz::BqxMpx3Dev(board.serial(), board.boardDeviceID(), host.logsDir(),
                                        host.appDataPath("kyz.ini"), &host));
        dev->setEventFunc(&EndWaiter::callback, &waiter);
        ok = dev->initDevice() == 0;
        // Starting from the current configuration changes the counter alone and leaves the other
        // settings as the device set them.
        rv::_Mpx3Config c = dev->currentConfig();
        c.counter = 0;
        ok = ok && dev->setConfig(c) == 0;
    }
    // The device goes first, explicitly. Left to member order, the waiter, declared after it,
    // would be destroyed while the device still held a pointer to it for events.
    ~Bench() { dev.reset(); }
    bool waitEnd() { return waiter.wait(); }
};

void BM_PlainPipeReads(benchmark::State& state)
{
    Bench b;
    if (!b.ok) {
        state.SkipWithError("init failed");
        return;
    }
    HwKyz::BqxMpx3CmdMgr& cm = *b.dev->commandManager();
    cm.setReadoutStg(0, 0, true, false);
    cm.setActiveAllChans();
    cm.enableOutput(true);
    // The extra frame leaves room for the last read, which is rounded up beyond its batch.
    std::vector<u8> storage((FRAMES + 1) * FRAME);
    const size_t batch = BATCH * FRAME;
    // Rounds up to whole 1024-byte blocks: 65536800 bytes become 65537024, 224 more than the
    // batch. The next batch is read to its own offset and overwrites that excess.
    const size_t readLen = (batch + 1023) / 1024 * 1024;
    for (auto _ : state) {
        // One start covers all 300 frames, with the count less one (299) in the low bits and bit
        // 24 set; the loop below only fetches them in batches of 100.
        cm.writeRegister(HwKyz::PERF_ACQ, HwKyz::PERF_ACQ_START, (1u << 24) | (FRAMES - 1), 1);
        for (u32 i = 0; i < FRAMES; i += BATCH) {
            cm.setOutputDataSize(batch);
            if (cm.receiveData(storage.data() + i * FRAME, readLen, 1) < 0)
                state.SkipWithError("read failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAMES) * int64_t(FRAME));
}
BENCHMARK(BM_PlainPipeReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeviceBurst(benchmark::State& state)
{
    Bench b;
    if (!b.ok) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        b.dev->startAcquisition(FRAMES, 0.0001);
        if (!b.waitEnd()) {
            state.SkipWithError("no end");
            break;
        }
    }
    // The waiter resets its end flag but not its frame count, so this is the total over all
    // iterations. The rate thus rests on the frames reported, not on those requested.
    const size_t frames = b.waiter.frames.load();
    state.SetBytesProcessed(int64_t(frames) * int64_t(FRAME));
    state.counters["frames"] = double(frames);
    if (rv::IData* mf = b.dev->lastData())
        mf->destroy(); // the host's reference
}
BENCHMARK(BM_DeviceBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsIMpxFrame(benchmark::State& state)
{
    Bench b;
    if (!b.ok) {
        state.SkipWithError("init failed");
        return;
    }
    b.board.setExposureCounts(40);
    // The burst runs before the timed loop, so only the making and releasing of host frames is
    // measured. Its 20 frames must match the modulus used below.
    b.dev->startAcquisition(20, 0.0001);
    if (!b.waitEnd()) {
        state.SkipWithError("no end");
        return;
    }
    auto* mf = dynamic_cast<rv::IMultiMpxFrame*>(b.dev->lastData());
    u64 i = 0;
    for (auto _ : state) {
        // A missing or differently typed multi-frame gives a null `mf` and ends in the same error
        // as a frame that cannot be made.
        rv::IMpxFrame* f = mf ? mf->asIMpxFrame(i++ % 20) : nullptr;
        if (!f) {
            state.SkipWithError("no frame");
            break;
        }
        f->destroy();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    if (mf)
        mf->destroy(); // the host's reference
}
BENCHMARK(BM_AsIMpxFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
