// The usb device's matrix read-out against the simulated Medipix2 USB
// interface: bytes per second of the interface's serial stream that the
// two-part transfer, the command framing and the decoding turn into a
// frame, beside the framing alone (the command manager receiving one part).
#include "mpx2/Mpx2Dev.h"
#include "usb/mpx2/SimUsbBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "TestTarvo.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const char* const DESC = "Medipix2 USB: 1";

void BM_UsbReadMatrix(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    SimUsbBoard& board = boards.add<SimUsbBoard>(DESC);
    board.setTestCounts(7);
    TestTarvo host("usbbench");
    HwUsb::Mpx2Dev dev(DESC, &host, host.logsDir(), host.appDataPath("usb.ini"));
    if (dev.initDevice() != 0) {
        state.SkipWithError("initDevice failed");
        return;
    }
    std::vector<u16> out(65536);
    for (auto _ : state) {
        if (dev.readMatrix(out.data(), out.size(), true) != 0) {
            state.SkipWithError(dev.lastError());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(HwUsb::Mpx2Dev::CHIP_STREAM));
    dev.closeDevice();
}
BENCHMARK(BM_UsbReadMatrix)->Unit(benchmark::kMillisecond);

void BM_UsbReceivePart(benchmark::State& state)
{
    SimFtdiBoardSet boards;
    SimUsbBoard& board = boards.add<SimUsbBoard>(DESC);
    FtdiDev ftdi(DESC);
    if (ftdi.openDevice(true, 0) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    HwUsb::CmdMgr mgr(&ftdi, nullptr);
    const unsigned half = HwUsb::Mpx2Dev::CHIP_STREAM / 2;
    const char payload[3] = {static_cast<char>(half & 0xFF), static_cast<char>((half >> 8) & 0xFF), 0};
    std::vector<char> buf(half);
    for (auto _ : state) {
        unsigned len = half;
        if (mgr.sendAndWaitForResp('m', payload, 3, buf.data(), &len, 2.0) != 0) {
            state.SkipWithError(mgr.getLastError());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * half);
    (void)board;
    ftdi.closeDevice();
}
BENCHMARK(BM_UsbReceivePart)->Unit(benchmark::kMillisecond);

} // namespace
