// The Ovarin Timepix3 hit stream, from the simulated board to the host:
//  - BM_OvqBoard: the simulated board alone, its generated hits read straight
//    from it in the device's 64 KiB reads (what the board itself costs);
//  - BM_OvqBoardTransport: the same through the FTDI transport (FtdiDev on
//    the libftdi1 stand-in) in the device's blocks of ten reads;
//  - BM_OvqDecoder: the container's decoder alone (processRawData, 9-byte
//    units, previews on) on a synthetic stream in 4 MB blocks;
//  - BM_OvqDecoderBoardStream: the decoder alone on the board's own stream,
//    cut into the blocks the device receives;
//  - BM_OvqDataDrivenAcquisition: a data-driven acquisition through the
//    ovarin plug-in (loaded as a host loads it) from a simulated board whose
//    hit rate limit is lifted, the host copying the hits out after every
//    block. After each acquisition the decoder alone runs once more on the
//    board's stream in the same blocks, so that "ratio" compares the two
//    under the same machine load.
//
// The plug-in is found beside this program's build tree
// (../ovarin/libovarin.so) or through RV_OVARIN_PLUGIN.
#include "FtdiDev.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "tpx3/Tpx3PixelsOvq.h"
#include "TestTarvo.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IHwLib.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t RAW_BYTES = 4000000; // the device's raw buffer
constexpr size_t UNIT = 9;
constexpr size_t READ_BYTES = 65536; // one transport read
constexpr unsigned BLOCK_READS = 10; // reads per received block
constexpr size_t BOARD_STREAM_BYTES = 64000000;
constexpr double MEASURE_SECONDS = 2.0;
constexpr uint64_t GENERATED_HITS = 4000000000ull;

std::string pluginPath()
{
    if (const char* env = std::getenv("RV_OVARIN_PLUGIN"))
        return env;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return "libovarin.so";
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../ovarin/libovarin.so";
}

struct BenchPixels : HwOvarin::Tpx3PixelsOvq {
    BenchPixels() : Tpx3PixelsOvq(nullptr) {}
    void resetHits() { hitCount = 0; }
};

// The board's stream of generated hits: a time stamp, then units of board
// time and the chip's 6-byte packet, a time stamp whenever bits 47-24 change.
std::vector<uint8_t> makeStream(size_t units)
{
    SimTpx3Chip chip;
    chip.setGeneratedHits(GENERATED_HITS);
    std::vector<uint8_t> s;
    s.reserve(units * UNIT + 64);
    int64_t lastExt = -1;
    uint8_t p[8];
    for (uint64_t i = 0; s.size() / UNIT < units; i++) {
        chip.hitPacket(i, p);
        SimTpx3Hit h = SimTpx3Chip::generatedHit(i);
        uint64_t t = h.toa + (i & 0x3FF) + (i / SimTpx3Chip::GENERATED_PERIOD) * 0x1000000;
        if (static_cast<int64_t>(t >> 24) != lastExt) {
            lastExt = static_cast<int64_t>(t >> 24);
            const uint8_t m[9] = {uint8_t(t >> 40), uint8_t(t >> 32), uint8_t(t >> 24), 0x55, 0, 0xAA, 0, 0, 0};
            s.insert(s.end(), m, m + 9);
        }
        const uint8_t u[3] = {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
        s.insert(s.end(), u, u + 3);
        s.insert(s.end(), p, p + 6);
    }
    return s;
}

// A simulated board streaming generated hits, driven as the device drives
// it (pins with the time stamps on, a long shutter, a data-driven start).
struct StreamingBoard {
    explicit StreamingBoard(uint64_t hits)
    {
        board.setHitRate(0);
        board.setBitMode(0xFF, SimFtdiBoard::MODE_SYNC_FIFO);
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setGeneratedHits(hits);
        }
        for (const std::vector<uint8_t>& p : startPackets())
            board.hostWrite(p.data(), static_cast<int>(p.size()));
    }
    // PWRON, ENIN, DSER_EN, time stamps, link 0; a shutter of 2^40 ticks; START.
    static std::vector<std::vector<uint8_t>> startPackets()
    {
        auto packet = [](uint8_t perif, uint8_t cmd, uint32_t w) {
            return std::vector<uint8_t>{0x55, 0, perif, cmd, uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8),
                                        uint8_t(w), 0xAA};
        };
        const uint32_t pins = 1u << 1 | 1u << 8 | 1u << 9 | 1u << 11 | 1u << 16;
        return {packet(1, 1, pins), packet(2, 1, 0), packet(2, 2, 0x100), packet(2, 3, 0)};
    }
    // One block as the device receives it: up to ten reads of 64 KiB, ending
    // early at a read that brings nothing.
    size_t readBlock(uint8_t* dst, size_t room)
    {
        size_t got = 0;
        for (unsigned r = 0; r < BLOCK_READS && got < room; r++) {
            int n = board.hostRead(dst + got, static_cast<int>(std::min(READ_BYTES, room - got)));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        return got;
    }
    SimOvarinTpx3Board board;
};

// The board's stream and the blocks it came in.
struct BoardStream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> blocks;
};

const BoardStream& boardStream()
{
    static const BoardStream s = [] {
        BoardStream out;
        StreamingBoard b(BOARD_STREAM_BYTES / UNIT);
        out.bytes.resize(BOARD_STREAM_BYTES + BLOCK_READS * READ_BYTES);
        size_t at = 0;
        while (at < BOARD_STREAM_BYTES) {
            size_t n = b.readBlock(out.bytes.data() + at, out.bytes.size() - at);
            if (n == 0)
                break;
            out.blocks.push_back(n);
            at += n;
        }
        out.bytes.resize(at);
        return out;
    }();
    return s;
}

// One decoding pass over a stream in the given blocks: the seconds spent in
// processRawData (receiving, here a copy, is not the decoder's); adds the hits.
double decodePass(BenchPixels& px, const std::vector<uint8_t>& stream, const std::vector<size_t>& blocks,
                  uint64_t& hits)
{
    double seconds = 0;
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); k++) {
        uint8_t* dst = px.dataToWrite();
        size_t want = blocks.empty() ? px.dataToWriteSize() : blocks[k % blocks.size()];
        size_t n = std::min({px.dataToWriteSize(), stream.size() - at, want});
        std::memcpy(dst, stream.data() + at, n);
        px.dataWritten(n);
        at += n;
        bool finished = false, overflow = false;
        auto t0 = std::chrono::steady_clock::now();
        px.processRawData(finished, overflow);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        hits += px.pixelCount();
        benchmark::DoNotOptimize(px.hitData());
        px.resetHits();
    }
    return seconds;
}

void BM_OvqBoard(benchmark::State& state)
{
    std::vector<uint8_t> buf(READ_BYTES);
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        StreamingBoard b(BOARD_STREAM_BYTES / UNIT);
        auto t0 = std::chrono::steady_clock::now();
        int n;
        while ((n = b.board.hostRead(buf.data(), static_cast<int>(buf.size()))) > 0)
            bytes += static_cast<uint64_t>(n);
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        seconds += dt.count();
        state.SetIterationTime(dt.count());
    }
    state.counters["bytes/s"] = seconds > 0 ? double(bytes) / seconds : 0.0;
    state.counters["hits/s"] = seconds > 0 ? double(bytes) / UNIT / seconds : 0.0;
}
BENCHMARK(BM_OvqBoard)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

void BM_OvqBoardTransport(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    SimOvarinTpx3Board& board = boards.add<SimOvarinTpx3Board>("Brastel Ovarin KX7 02: 9");
    board.setHitRate(0);
    FtdiDev dev("Brastel Ovarin KX7 02: 9");
    if (dev.openDevice(false) != 0 || dev.setBitMode(FTDI_SYNC_FIFO) != 0) {
        state.SkipWithError("cannot open the simulated board");
        return;
    }
    std::vector<char> buf(RAW_BYTES);
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setGeneratedHits(BOARD_STREAM_BYTES / UNIT);
        }
        for (const std::vector<uint8_t>& p : StreamingBoard::startPackets())
            dev.send(reinterpret_cast<const char*>(p.data()), p.size(), 1.0);
        // the hits and their first time stamp: no waiting out the empty reads after them
        const uint64_t expected = (BOARD_STREAM_BYTES / UNIT + 1) * UNIT;
        uint64_t got = 0;
        auto t0 = std::chrono::steady_clock::now();
        int n;
        while (got < expected && (n = dev.receiveAll(buf.data(), buf.size(), BLOCK_READS, 1.0)) > 0)
            got += static_cast<uint64_t>(n);
        bytes += got;
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        seconds += dt.count();
        state.SetIterationTime(dt.count());
    }
    dev.closeDevice();
    state.counters["bytes/s"] = seconds > 0 ? double(bytes) / seconds : 0.0;
    state.counters["hits/s"] = seconds > 0 ? double(bytes) / UNIT / seconds : 0.0;
}
BENCHMARK(BM_OvqBoardTransport)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// A container of the device's sizes, its memory touched once by an untimed pass.
void warmUp(BenchPixels& px, const std::vector<uint8_t>& stream, const std::vector<size_t>& blocks)
{
    px.reinit(RAW_BYTES / UNIT + 1, RAW_BYTES);
    uint64_t hits = 0;
    decodePass(px, stream, blocks, hits);
}

void decoderBench(benchmark::State& state, const std::vector<uint8_t>& stream, const std::vector<size_t>& blocks)
{
    BenchPixels px;
    warmUp(px, stream, blocks);
    uint64_t hits = 0, bytes = 0;
    double total = 0;
    for (auto _ : state) {
        double t = decodePass(px, stream, blocks, hits);
        bytes += stream.size();
        total += t;
        state.SetIterationTime(t);
    }
    state.counters["hits/s"] = total > 0 ? double(hits) / total : 0.0;
    state.counters["bytes/s"] = total > 0 ? double(bytes) / total : 0.0;
    state.counters["block"] = blocks.empty() ? double(RAW_BYTES) : double(blocks[blocks.size() / 2]);
}

void BM_OvqDecoder(benchmark::State& state) { decoderBench(state, makeStream(16 * RAW_BYTES / UNIT), {}); }
BENCHMARK(BM_OvqDecoder)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_OvqDecoderBoardStream(benchmark::State& state)
{
    const BoardStream& s = boardStream();
    decoderBench(state, s.bytes, s.blocks);
}
BENCHMARK(BM_OvqDecoderBoardStream)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

void BM_OvqDataDrivenAcquisition(benchmark::State& state)
{
    TestTarvo host("ovqacqbench");
    TestTarvo::writeFile(host.appDataPath("ovarin.ini"), "[Settings]\nTpx3PixelsBuffSize=2000000\n");
    SimFtdiBoardSet boards;
    SimOvarinTpx3Board& board = boards.add<SimOvarinTpx3Board>("Brastel Ovarin KX7 01: 9");
    board.setHitRate(0);
    board.setGeneratedEndsWithShutter(true); // what the device drains in the shutter's time
    void* handle = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        state.SkipWithError(dlerror());
        return;
    }
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    rv::IHwLib* lib = entry ? entry() : nullptr;
    if (!lib || lib->open(&host) != 0 || lib->devices().size() != 1) {
        state.SkipWithError("no device");
        if (lib)
            lib->close();
        dlclose(handle);
        return;
    }
    auto* dev = static_cast<rv::IHwDevTpx3*>(lib->devices()[0]);
    dev->parameters()->get("ReadTemperatureDuringAcq")->setBOOL(false);
    // a host that does not debug: no log entry per received block
    dev->parameters()->get("DebugLog")->setBOOL(false);
    rv::_Tpx3GeneralConfig cfg{};
    cfg.dataDriven = 1;
    dev->setGeneralConfig(cfg);

    // The host takes the hits after each block and empties the buffer: arg 1
    // copies the records out, arg 0 only takes note of them. Its waiting
    // thread is woken only at the end (event 2, or 4 or 6), not by every block.
    struct Host {
        Host(rv::IHwDevTpx3* d, bool copy) : dev(d), copyOut(copy) {}
        rv::IHwDevTpx3* dev;
        bool copyOut;
        std::vector<rv::_RawTpx3Pixel> out = std::vector<rv::_RawTpx3Pixel>(2000000);
        std::atomic<uint64_t> delivered{0};
        std::mutex m;
        std::condition_variable cv;
        u32 end = 0;
        static void callback(u32 id, long, void* user)
        {
            auto* h = static_cast<Host*>(user);
            if (id == 3) {
                rv::IData* data = h->dev->lastData();
                auto* px = static_cast<rv::ITpx3Pixels*>(data);
                u64 n = px->pixelCount();
                if (n > h->out.size())
                    h->out.resize(n);
                px->rawPixels(h->out.data(), h->copyOut ? n : 0);
                h->delivered += n;
                data->onEvent(4);
            } else if (id == 2 || id == 4 || id == 6) {
                std::lock_guard<std::mutex> l(h->m);
                h->end = id;
                h->cv.notify_all();
            }
        }
        // The acquisition's last event (0 after 60 s without one).
        u32 waitEnd()
        {
            std::unique_lock<std::mutex> l(m);
            cv.wait_for(l, std::chrono::seconds(60), [this] { return end != 0; });
            return end;
        }
    } hostSide(dev, state.range(0) != 0);
    std::atomic<uint64_t>& delivered = hostSide.delivered;
    dev->setEventFunc(&Host::callback, &hostSide);
    auto measure = [&]() {
        {
            std::lock_guard<std::recursive_mutex> lock(board.mutex());
            board.chip().setGeneratedHits(GENERATED_HITS);
        }
        {
            std::lock_guard<std::mutex> l(hostSide.m);
            hostSide.end = 0;
        }
        delivered = 0;
        return dev->startAcquisition(1, MEASURE_SECONDS) == 0 && hostSide.waitEnd() == 2;
    };
    measure(); // untimed: fresh memory

    // the decoder alone on the board's stream in the same blocks, for about a
    // second after each acquisition (under the same machine load)
    const BoardStream& stream = boardStream();
    BenchPixels px;
    warmUp(px, stream.bytes, stream.blocks);
    uint64_t decoded = 0;
    double decodeSeconds = 0;

    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!measure()) {
            state.SkipWithError("acquisition failed");
            break;
        }
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        seconds += dt.count();
        total += delivered;
        state.SetIterationTime(dt.count());
        if (delivered != board.hitsSent())
            state.SkipWithError("hits lost");
        // a single short pass would catch the machine's bursts
        for (double t = 0; t < 1.0;) {
            const double d = decodePass(px, stream.bytes, stream.blocks, decoded);
            t += d;
            decodeSeconds += d;
        }
    }
    const double acqRate = seconds > 0 ? double(total) / seconds : 0.0;
    const double decodeRate = decodeSeconds > 0 ? double(decoded) / decodeSeconds : 0.0;
    state.counters["hits/s"] = acqRate;
    state.counters["bytes/s"] = acqRate * UNIT;
    state.counters["decoder hits/s"] = decodeRate;
    state.counters["ratio"] = decodeRate > 0 ? acqRate / decodeRate : 0.0;
    lib->close();
    dlclose(handle);
}
BENCHMARK(BM_OvqDataDrivenAcquisition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
