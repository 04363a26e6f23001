// The multi-camera device's fast series on three simulated boards with their
// shutters at zero length (bytes per second landing in the multi-frame),
// beside plain batch reads from the same boards; and the multi-frame's qmf
// saving, and loading with frames taken back as host frames.
#include "kyz/SimBoardRegistry.h"
#include "kyz/multicam/SimKv5Board.h"
#include "TestTarvo.h"
#include "multicam/Mpx2MDev.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Measures how fast frames travel from three simulated boards into host memory, and from memory to
// a file and back. The plain run drives each board through its own command manager in a single
// thread, while the fast series goes through the whole device and learns of its end by an event
// callback. Both move the same number of frames in equal batches and count bytes by the same
// formula, so their rates compare directly. The file runs share a series built in memory by
// makeSeries. FRAMES must stay a multiple of BATCH, because the plain run reads whole batches.
constexpr u32 BOARDS = 3;
constexpr u32 BATCH = 100;
constexpr u32 FRAMES = 300;
constexpr u64 RECORD = HwKyz::MPX2_RECORD_BYTES;

// Lets the benchmark thread sleep until the device reports an end. Events 2 and 6 both count as
// one, and the waiter does not record which came.
struct EndWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    static void callback(u32 id, long, void* user)
    {
        auto* w = static_cast<EndWaiter*>(user);
        if (id == 2 || id == 6) {
            std::lock_guard<std::mutex> l(w->m);
            w->ended = true;
            w->cv.notify_all();
        }
    }
    // Returns false after 60 s without an end. The flag is tested under the lock, so an end that
    // arrives before the wait begins is not lost.
    bool wait()
    {
        std::unique_lock<std::mutex> l(m);
        bool ok = cv.wait_for(l, std::chrono::seconds(60), [this] { return ended; });
        // Cleared for the next series; left set, the next wait would return at once.
        ended = false;
        return ok;
    }
};

void BM_PlainPipeReadsThreeBoards(benchmark::State& state)
{
    // Declared before the devices and command managers, so the boards are destroyed after them.
    SimBoardSet set;
    std::vector<std::unique_ptr<FPDev>> devs;
    std::vector<std::unique_ptr<HwKyz::Mpx2CmdMgr>> cms;
    for (u32 b = 1; b <= BOARDS; b++) {
        auto& board = set.add<SimKv5Board>("KV5B" + std::to_string(b), b);
        board.setTimeScale(0);
        devs.push_back(std::make_unique<FPDev>());
        devs.back()->open(board.serial().c_str(), nullptr);
        cms.push_back(std::make_unique<HwKyz::Mpx2CmdMgr>(devs.back().get(), nullptr));
        HwKyz::Mpx2CmdMgr& cm = *cms.back();
        cm.setTpxPower(true);
        cm.setTpxReset(false);
        cm.switchDataPerif(HwKyz::MPX2_PERIF_TPXPAR, true);
        cm.writeRegister(HwKyz::MPX2_PERIF_TPXPAR, HwKyz::MPX2_PAR_STG, 3);
        // One start yields BATCH frames, matching the batch size read below.
        cm.writeRegister(HwKyz::MPX2_PERIF_ACQ, HwKyz::MPX2_ACQ_ACQCNT, BATCH);
    }
    std::vector<std::vector<u8>> storage(BOARDS, std::vector<u8>(FRAMES * RECORD));
    const size_t batch = BATCH * RECORD;
    for (auto _ : state) {
        // i takes 0, 100 and 200, and each step fills 100 records per board. With FRAMES at 250
        // the last batch would run to record 300, past the end of the storage.
        for (u32 i = 0; i < FRAMES; i += BATCH)
            for (u32 b = 0; b < BOARDS; b++) {
                // Size, start and read follow one another for one board before the next is
                // started, so the boards are read in turn and not in parallel.
                cms[b]->setOutputDataSize(batch);
                cms[b]->writeRegister(HwKyz::MPX2_PERIF_ACQ, HwKyz::MPX2_ACQ_START, 0);
                if (cms[b]->receiveData(storage[b].data() + i * RECORD, batch, FPDev::BLOCK_SIZE) != 0)
                    state.SkipWithError("read failed");
            }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BOARDS * FRAMES * int64_t(RECORD));
    // The command managers were given raw pointers to the devices, so they go first.
    cms.clear();
    for (auto& d : devs)
        d->close();
}
BENCHMARK(BM_PlainPipeReadsThreeBoards)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FastSeriesThreeBoards(benchmark::State& state)
{
    TestTarvo host("multicambench");
    SimBoardSet set;
    std::vector<std::string> serials, ids;
    for (u32 b = 1; b <= BOARDS; b++) {
        auto& board = set.add<SimKv5Board>("KV5B" + std::to_string(b), b);
        board.setTimeScale(0);
        serials.push_back(board.serial());
        ids.push_back(board.boardDeviceID());
    }
    // The image file is in place before initDevice runs.
    TestTarvo::writeFile(host.appPath(SimTpxBoard::IMAGE), "bitstream");
    auto dev = std::make_unique<HwKyz::Mpx2MDev>(serials, ids, host.logsDir(), host.appDataPath("kyz.ini"), &host);
    EndWaiter waiter;
    dev->setEventFunc(&EndWaiter::callback, &waiter);
    // The byte count below assumes BOARDS chips, so a device that found fewer must not be timed.
    if (dev->initDevice() != 0 || dev->chipCount() != BOARDS) {
        state.SkipWithError("init failed");
        return;
    }
    dev->parameters()->get("FastAcq")->setByte(1);
    dev->parameters()->get("FastAcqFrameCount")->setU32(FRAMES);
    dev->parameters()->get("FastAcqBatchCount")->setU32(BATCH);
    for (auto _ : state) {
        dev->startAcquisition(FRAMES, 0.001);
        if (!waiter.wait()) {
            state.SkipWithError("no end");
            break;
        }
        // The timed pass runs until this returns, not just to the end event, and the next start
        // comes after it.
        dev->waitForAcquisition();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BOARDS * FRAMES * int64_t(RECORD));
    dev->closeDevice();
}
// The benchmark thread sleeps in wait() during a series, so its CPU time would miss most of the
// work; wall time is used.
BENCHMARK(BM_FastSeriesThreeBoards)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 3-channel series of FRAMES frames in memory.
HwKyz::Mpx2MultiFrame* makeSeries(TestTarvo& host)
{
    auto* mf = new HwKyz::Mpx2MultiFrame(&host);
    // 0x20010 is 131088 bytes per frame and channel, so each channel holds 300 x 131088 = 39326400
    // bytes.
    mf->init(FRAMES * 0x20010, 300, BOARDS, 8, 8);
    for (u32 c = 0; c < BOARDS; c++)
        std::memset(mf->rawData(c), int(c + 1), mf->bufferSize());
    mf->setFrameCount(FRAMES);
    return mf;
}

void BM_QmfSave(benchmark::State& state)
{
    TestTarvo host("qmfbench");
    // The same id is passed to save() below.
    HwKyz::Mpx2MultiFrame::FILE_TYPE.setID(40);
    HwKyz::Mpx2MultiFrame* mf = makeSeries(host);
    int n = 0;
    for (auto _ : state) {
        // a new path each time: the whole series is written
        std::string path = host.rootDir() + "/s" + std::to_string(n++ % 2) + ".qmf";
        // The names alternate s0, s1, s0, so no more than two files are kept. Deleting the old one
        // is part of the timed pass.
        std::remove(path.c_str());
        mf->clear();
        mf->setFrameCount(FRAMES);
        if (mf->save(path.c_str(), 40, 0) != 0)
            state.SkipWithError("save failed");
    }
    // Frame data, not file size: 3 x 300 x 131088 = 117979200 bytes per save.
    state.SetBytesProcessed(int64_t(state.iterations()) * BOARDS * FRAMES * 0x20010);
    mf->destroy();
}
BENCHMARK(BM_QmfSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QmfLoadAsFrames(benchmark::State& state)
{
    TestTarvo host("qmfbench");
    HwKyz::Mpx2MultiFrame::FILE_TYPE.setID(40);
    HwKyz::Mpx2MultiFrame* mf = makeSeries(host);
    const std::string path = host.rootDir() + "/load.qmf";
    // Written once before the loop, so the passes time reading alone.
    mf->save(path.c_str(), 40, 0);
    mf->destroy();
    for (auto _ : state) {
        // A new reader for each pass, so nothing loaded earlier is reused; its destruction is
        // timed too.
        HwKyz::Mpx2MultiFrame reader(&host);
        if (reader.load(path.c_str(), 0) != 0) {
            state.SkipWithError("load failed");
            break;
        }
        for (u32 k = 0; k < FRAMES; k++) {
            rv::IMpxFrame* f = reader.asIMpxFrame(k);
            if (!f) {
                state.SkipWithError("no frame");
                break;
            }
            // Each frame taken from the reader is released here, 300 per pass, before the reader
            // itself goes.
            f->destroy();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BOARDS * FRAMES * 0x20010);
}
BENCHMARK(BM_QmfLoadAsFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
