// Cost of raising events: queueing on both dispatchers and synchronous
// delivery.
#include <benchmark/benchmark.h>

#include <atomic>

#include "devices/HwEventDispatcher.h"
#include "devices/HwMultiEventDispatcher.h"

namespace {

// Relaxed order is enough, as the counter guards no other data.
void count(unsigned int, long, void* user)
{
    static_cast<std::atomic<long>*>(user)->fetch_add(1, std::memory_order_relaxed);
}

template <typename Dispatcher>
void BM_QueueEvent(benchmark::State& state)
{
    std::atomic<long> delivered{0};
    // Declared after the counter, so the dispatcher is destroyed before the counter its callback
    // writes to.
    Dispatcher d;
    d.setFunc(count, &delivered);
    d.startThread();
    long i = 0;
    for (auto _ : state)
        d.setEvent(3, i++, true);
    // Stopping comes after the timed loop, so the figure covers queueing and not the wait for the
    // thread to finish.
    d.stopThreadAndWait();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_QueueEvent, HwEventDispatcher);
BENCHMARK_TEMPLATE(BM_QueueEvent, HwMultiEventDispatcher);

// Passing false delivers on the calling thread, so no thread is started and the callback's own
// cost is included.
template <typename Dispatcher>
void BM_SynchronousEvent(benchmark::State& state)
{
    std::atomic<long> delivered{0};
    Dispatcher d;
    d.setFunc(count, &delivered);
    long i = 0;
    for (auto _ : state)
        d.setEvent(1, i++, false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_SynchronousEvent, HwEventDispatcher);
BENCHMARK_TEMPLATE(BM_SynchronousEvent, HwMultiEventDispatcher);

} // namespace
