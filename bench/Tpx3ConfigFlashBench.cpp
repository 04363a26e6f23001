// The host's configuration saved to and loaded from the configuration flash
// of a simulated single-chip Timepix3 board: settings bytes per second
// through the device, its command layer, the FrontPanel stand-in and the
// simulated flash (which ends each erase and program at once here).
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "TestSettings.h"
#include "TestTarvo.h"
#include "tpx3/Tpx3Dev.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Members are declared in the order they depend on each other: board refers into boards, so boards
// must come first, and dev is built in the constructor body from both host and board.
struct Board {
    Board() : host("cfgflashbench"), board(boards.add<SimTpx3Board>(0))
    {
        TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(0)), "bitstream");
        dev = std::make_unique<HwKyz::Tpx3Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host, 0u);
        // A failed start is only recorded here; the benchmarks test ok before they use dev.
        ok = dev->initDevice() == 0;
        board.withConfigFlash([](SimTpx3SpiFlash& f) { f.setBusyReads(0); });
    }
    // The device goes first, while the host and the simulated board it was given still exist.
    ~Board() { dev.reset(); }

    TestTarvo host;
    SimBoardSet boards;
    SimTpx3Board& board;
    std::unique_ptr<HwKyz::Tpx3Dev> dev;
    bool ok = false;
};

// Byte i is (i * 13 + 5) modulo 256: 5, 18, 31, and at i = 20 the 265 wraps to 9. As 13 is odd,
// the pattern repeats only after 256 bytes.
std::vector<u8> image(size_t n)
{
    std::vector<u8> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<u8>(i * 13 + 5);
    return b;
}

void BM_ConfigSave(benchmark::State& state)
{
    Board b;
    if (!b.ok) {
        state.SkipWithError("device did not initialise");
        return;
    }
    // Built before the loop, so that making the image is not timed.
    TestSettingsBin settings(image(static_cast<size_t>(state.range(0))));
    for (auto _ : state)
        if (b.dev->saveConfigurationToDevice(&settings) != 0) {
            state.SkipWithError("save failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConfigSave)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ConfigLoad(benchmark::State& state)
{
    Board b;
    TestSettingsBin settings(image(static_cast<size_t>(state.range(0))));
    // This save stores what the loop reads back; the || skips it when the device did not start.
    if (!b.ok || b.dev->saveConfigurationToDevice(&settings) != 0) {
        state.SkipWithError("device did not initialise or save");
        return;
    }
    TestSettingsBin loaded;
    for (auto _ : state)
        if (b.dev->loadConfigurationFromDevice(&loaded) != 0) {
            state.SkipWithError("load failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConfigLoad)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace
