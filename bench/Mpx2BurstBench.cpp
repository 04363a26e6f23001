// The Timepix chain board's bursts against the simulated board with its
// shutters at zero length: bytes per second that land in the host's
// multi-frame through the device, beside plain batch reads from the same
// board through the command manager; and the sparse readout's frame finder
// with the pixel container on a stream of marked frames. The sparse set-up
// with the default pixel buffer (500 MiB): the container's init and first
// block, and the device from its start to the first frame.
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "TestTarvo.h"
#include "HostParams.h"
#include "tpx/Mpx2Dev.h"
#include "EndWaiter.h"
#include "ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr u32 BATCH = 100;
constexpr u32 FRAMES = 500; // a multiple of the batch size gains one batch: 600 frames
constexpr size_t DEFAULT_PIXEL_BYTES = size_t(500) << 20; // "PixelBuffSize" 500 MiB

// A device on a simulated board whose shutters take no time, started up.
struct DeviceRig {
    DeviceRig() : host("mpx2bench"), board(boards.add<SimTpxBoard>())
    {
        board.setTimeScale(0);
        board.setTestCounts(3);
        TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
        dev = std::make_unique<HwKyz::Mpx2Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host);
    }
    bool init(rv::HwEventFunc func, void* user)
    {
        dev->setEventFunc(func, user);
        return dev->initDevice() == 0;
    }

    TestTarvo host;
    SimBoardSet boards;
    SimTpxBoard& board;
    std::unique_ptr<HwKyz::Mpx2Dev> dev;
};

// One marked frame of `hits` pixel entries, as the board streams it.
std::vector<u8> markedFrame(u32 hits)
{
    std::vector<u8> stream = {0x55, 0x01, 0x02, 0, 0, 0, 0, 0xAA};
    for (u32 i = 0; i < hits; i++) {
        const u32 px = (i * 7) & 0xFFFF;
        const u8 e[4] = {u8(1 + i % 200), 0, u8(px), u8(px >> 8)};
        stream.insert(stream.end(), e, e + 4);
    }
    const u8 end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
    stream.insert(stream.end(), end, end + 8);
    return stream;
}

void BM_PlainPipeReads(benchmark::State& state)
{
    SimBoardSet boards;
    auto& board = boards.add<SimTpxBoard>();
    board.setTimeScale(0);
    board.setTestCounts(3);
    FPDev dev;
    dev.open(board.serial().c_str(), nullptr);
    HwKyz::Mpx2CmdMgr cm(&dev, nullptr);
    cm.setTpxPower(true);
    cm.setTpxReset(false);
    cm.switchDataPerif(HwKyz::MPX2_PERIF_TPXPAR, true);
    cm.writeRegister(HwKyz::MPX2_PERIF_TPXPAR, HwKyz::MPX2_PAR_STG, 3);
    cm.writeRegister(HwKyz::MPX2_PERIF_ACQ, HwKyz::MPX2_ACQ_ACQCNT, BATCH);
    const size_t batch = size_t(BATCH) * HwKyz::MPX2_RECORD_BYTES;
    const size_t readLen = (batch + 1023) / 1024 * 1024;
    // the same frames into storage of the same size as the device's burst
    const u32 frames = FRAMES + BATCH;
    std::vector<u8> storage((frames + 1) * HwKyz::MPX2_RECORD_BYTES);
    for (auto _ : state) {
        for (u32 i = 0; i < frames; i += BATCH) {
            cm.setOutputDataSize(batch);
            cm.writeRegister(HwKyz::MPX2_PERIF_ACQ, HwKyz::MPX2_ACQ_START, 0);
            if (cm.receiveData(storage.data() + 8 + i * HwKyz::MPX2_RECORD_BYTES, readLen, FPDev::BLOCK_SIZE) != 0)
                state.SkipWithError("read failed");
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames) * int64_t(HwKyz::MPX2_RECORD_BYTES));
    state.counters["frames"] = double(board.framesSent());
    dev.close();
}
BENCHMARK(BM_PlainPipeReads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeviceBurst(benchmark::State& state)
{
    DeviceRig rig;
    auto& dev = rig.dev;
    EndWaiter waiter;
    if (!rig.init(&EndWaiter::callback, &waiter)) {
        state.SkipWithError("init failed");
        return;
    }
    hostWrite(dev->parameters()->get("BurstFrameCount"), std::to_string(BATCH));
    for (auto _ : state) {
        dev->startAcquisition(FRAMES, 0.001);
        if (!waiter.wait()) {
            state.SkipWithError("no end");
            break;
        }
    }
    u64 frames = waiter.frames;
    state.SetBytesProcessed(int64_t(frames * HwKyz::MPX2_RECORD_BYTES));
    state.counters["frames"] = double(frames);
}
BENCHMARK(BM_DeviceBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindFramesAddPixels(benchmark::State& state)
{
    // 40 frames of 20000 hits each, markers as the board sends them
    std::vector<u8> stream;
    for (u32 f = 0; f < 40; f++) {
        const u8 start[8] = {0x55, 0x01, 0x02, u8(f), 0, 0, 0, 0xAA};
        stream.insert(stream.end(), start, start + 8);
        for (u32 i = 0; i < 20000; i++) {
            u32 px = (i * 3 + f) & 0xFFFF;
            const u8 e[4] = {u8(1 + i % 200), 0, u8(px), u8(px >> 8)};
            stream.insert(stream.end(), e, e + 4);
        }
        const u8 end[8] = {0x55, 0xBB, 0, 0, 0, 0, 0, 0xAA};
        stream.insert(stream.end(), end, end + 8);
    }
    TpxPixels pixels(0, nullptr);
    pixels.init(64u << 20);
    std::vector<TpxPixelFrameInfo> records(1000);
    for (auto _ : state) {
        pixels.clear();
        size_t length = stream.size(), count = records.size();
        HwKyz::findSparseFrames(stream.data(), &length, records.data(), &count, 0.001, 1.0);
        if (pixels.addPixels(stream.data(), length, records.data(), count) != 0)
            state.SkipWithError("addPixels failed");
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_FindFramesAddPixels)->Unit(benchmark::kMicrosecond);

void BM_SparseSetUpAndFirstBlock(benchmark::State& state)
{
    // a new container sized as the device sizes it by default, and the first
    // block of one frame added to it
    std::vector<u8> stream = markedFrame(20000);
    std::vector<TpxPixelFrameInfo> records(16);
    double grown = 0;
    for (auto _ : state) {
        const double before = residentMiB();
        auto* pixels = new TpxPixels(0, nullptr);
        pixels->init(DEFAULT_PIXEL_BYTES);
        size_t length = stream.size(), count = records.size();
        HwKyz::findSparseFrames(stream.data(), &length, records.data(), &count, 0.001, 1.0);
        if (count != 1 || pixels->addPixels(stream.data(), length, records.data(), count) != 0)
            state.SkipWithError("first block not stored");
        grown = std::max(grown, residentMiB() - before);
        pixels->destroy();
    }
    state.counters["resident_MiB"] = grown;
}
BENCHMARK(BM_SparseSetUpAndFirstBlock)->Unit(benchmark::kMillisecond);

// Times each start of a one-frame sparse series to its frame event.
struct FirstFrameTimer {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::chrono::steady_clock::time_point start, first;
    static void callback(u32 id, long arg, void* user)
    {
        auto* t = static_cast<FirstFrameTimer*>(user);
        std::lock_guard<std::mutex> l(t->m);
        if (id == 1 && arg == 0)
            t->first = std::chrono::steady_clock::now();
        if (id == 2 || id == 6) {
            t->ended = true;
            t->cv.notify_all();
        }
    }
};

void BM_DeviceSparseStartToFirstFrame(benchmark::State& state)
{
    DeviceRig rig;
    auto& dev = rig.dev;
    FirstFrameTimer timer;
    if (!rig.init(&FirstFrameTimer::callback, &timer)) {
        state.SkipWithError("init failed");
        return;
    }
    dev->setAcqMode(0x10);
    unsigned k = 0;
    for (auto _ : state) {
        // the size alternates with the default, so every start sets the container up anew
        hostWrite(dev->parameters()->get("PixelBuffSize"), (k++ % 2) ? "499" : "500");
        std::unique_lock<std::mutex> l(timer.m);
        timer.ended = false;
        timer.start = std::chrono::steady_clock::now();
        timer.first = timer.start;
        l.unlock();
        dev->startAcquisition(1, 0.001);
        l.lock();
        if (!timer.cv.wait_for(l, std::chrono::seconds(60), [&] { return timer.ended; })) {
            state.SkipWithError("no end");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(timer.first - timer.start).count());
    }
}
BENCHMARK(BM_DeviceSparseStartToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace
