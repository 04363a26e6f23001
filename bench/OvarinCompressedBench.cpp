// The compressed Timepix stream of the parallel newer-firmware device: the
// frame finder with the pixel object it fills, and a whole compressed
// acquisition from the simulated board against bare transport reads of the
// same bytes.
#include "CmdMgr.h"
#include "newfw/Mpx2DevPar.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "ftdi/SimFtdiBoardSet.h"

#include "data/TpxPixels.h"
#include "runtime/Param.h"
#include "TestTarvo.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr unsigned FRAMES = 200;
constexpr unsigned HITS = 4000;
constexpr unsigned ACQ_FRAMES = 2000; // about 32 MB per acquisition: the start and end steps weigh little

std::vector<u8> makeStream(unsigned frames, unsigned hits)
{
    std::vector<u8> out;
    for (unsigned f = 0; f < frames; f++) {
        const u8 start[8] = {0x55, 0x05, 0, 0, 0x07, 0xA1, 0x20, 0xAA};
        out.insert(out.end(), start, start + 8);
        for (unsigned k = 0; k < hits; k++) {
            u16 index = static_cast<u16>((f * 7919u + k * 13u) & 0xFFFF), value = static_cast<u16>(1 + k % 300);
            const u8 rec[4] = {u8(value), u8(value >> 8), u8(index), u8(index >> 8)};
            out.insert(out.end(), rec, rec + 4);
        }
        const u8 end[8] = {0x55, 0x01, 0, 0, 1, 2, 3, 0xAA};
        out.insert(out.end(), end, end + 8);
    }
    return out;
}

void BM_FindFramesAddPixels(benchmark::State& state)
{
    std::vector<u8> stream = makeStream(FRAMES, HITS);
    TpxPixels pixels(0, nullptr);
    pixels.init(stream.size() * 2);
    std::vector<TpxPixelFrameInfo> infos(FRAMES + 1);
    for (auto _ : state) {
        pixels.clear();
        size_t len = stream.size(), count = infos.size();
        HwOvarin::findCompressedFrames(stream.data(), &len, infos.data(), &count, 0.0);
        int rc = pixels.addPixels(stream.data(), len, infos.data(), count);
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_FindFramesAddPixels)->Unit(benchmark::kMillisecond);

// A whole compressed acquisition of ACQ_FRAMES frames of HITS hits.
void BM_CompressedAcquisition(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    SimKl4Board& board = boards.add<SimKl4Board>("Brastel Kolvex KL4A: 0001");
    board.setTimeScale(0.0); // the rate is lifted: frames come as fast as they are read
    board.setHitsPerFrame(HITS);
    TestTarvo host("kl4bench");
    HwOvarin::Mpx2DevPar dev("Brastel Kolvex KL4A: 0001", &host, host.logsDir(), host.appDataPath("ovarin.ini"));
    if (dev.initDevice() != 0) {
        state.SkipWithError("device did not start");
        return;
    }
    // the device logs at DBG until the host turns "DebugLog" off: no data dumps then
    if (auto* p = dynamic_cast<rv::Param*>(dev.parameters()->get("DebugLog"))) {
        p->setBOOL(false);
        p->callChangeFunction(false);
    }
    dev.setAcqMode(0x10);
    size_t bytes = 0;
    for (auto _ : state) {
        if (dev.startAcquisition(ACQ_FRAMES, 1e-6) != 0) {
            state.SkipWithError("start failed");
            break;
        }
        while (dev.acquiring() || dev.isBusy())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        bytes += static_cast<TpxPixels*>(dev.pixels())->usedPixelBytes() + 16u * ACQ_FRAMES;
    }
    state.SetBytesProcessed(int64_t(bytes));
    dev.closeDevice();
}
BENCHMARK(BM_CompressedAcquisition)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same board's compressed stream read by the bare transport, without the
// device: the rate the acquisition is measured against.
void BM_BareReceiveAll(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    SimKl4Board& board = boards.add<SimKl4Board>("Brastel Kolvex KL4A: 0002");
    board.setTimeScale(0.0);
    board.setHitsPerFrame(HITS);
    FtdiDev ftdi("Brastel Kolvex KL4A: 0002");
    if (ftdi.openDevice(true) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    ftdi.setBitMode(FTDI_SYNC_FIFO);
    HwOvarin::CmdMgr cmd(&ftdi, nullptr);
    std::vector<char> buf(65536);
    size_t bytes = 0;
    for (auto _ : state) {
        cmd.send(1, 1, 0, 0, 0x0F, 0x03, 0); // PWR, RST, OUTEN, COMPRS, ACQOVER, DESER
        cmd.send(5, 3, 0, 0, 0, 1, 0);
        cmd.send(5, 1, 1, u8(ACQ_FRAMES >> 16), u8(ACQ_FRAMES >> 8), u8(ACQ_FRAMES), 2);
        for (int idle = 0; idle < 3;) {
            int n = ftdi.receiveAll(buf.data(), buf.size(), 10, 0);
            if (n < 0)
                break;
            bytes += static_cast<size_t>(n);
            idle = n == 0 ? idle + 1 : 0;
        }
    }
    state.SetBytesProcessed(int64_t(bytes));
    ftdi.closeDevice();
}
BENCHMARK(BM_BareReceiveAll)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
