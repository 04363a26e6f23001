// Costs paid on every register access and transfer of the command managers:
// the recursive lock, a debug line filtered out by the log level, and the
// hex dump of a transfer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "runtime/FileLog.h"
#include "runtime/StrUtils.h"
#include "runtime/ThreadSyncObject.h"

static void BM_ThreadLockUncontended(benchmark::State& state) {
    ThreadSyncObject sync;
    for (auto _ : state) {
        ThreadLock lock(&sync);
        benchmark::DoNotOptimize(&sync);
    }
}
BENCHMARK(BM_ThreadLockUncontended);

static void BM_FilteredDebugLine(benchmark::State& state) {
    FileLog log("/dev/null", true, false, false, false);
    log.setLogLevel(ERR);
    unsigned value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(log.log(DBG, "RGIN  [%02X|%08X]", 3u, value++));
}
BENCHMARK(BM_FilteredDebugLine);

static void BM_StrFormat(benchmark::State& state) {
    unsigned value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(str::format("Cannot write register (rc = %d) %08X", -101, value++));
}
BENCHMARK(BM_StrFormat);

static void BM_HexDumpRows(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    FILE* sink = std::fopen("/dev/null", "w");
    for (auto _ : state)
        FileLog::logBuffer(sink, data.data(), data.size(), 250, true);
    std::fclose(sink);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_HexDumpRows)->Arg(32)->Arg(1024);
