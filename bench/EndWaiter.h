// A host event callback for acquisition benchmarks that only counts frames
// (event 1) and wakes the waiter at the end (event 2 or 6): the host's own
// work stays out of the figures.
#ifndef BENCH_ENDWAITER_H
#define BENCH_ENDWAITER_H

#include "rv/rvtypes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct EndWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::atomic<u64> frames{0};
    static void callback(u32 id, long, void* user)
    {
        auto* w = static_cast<EndWaiter*>(user);
        if (id == 1)
            w->frames++;
        if (id == 2 || id == 6) {
            std::lock_guard<std::mutex> l(w->m);
            w->ended = true;
            w->cv.notify_all();
        }
    }
    // Waits (at most 60 s) for the end of the acquisition; false on time-out.
    bool wait()
    {
        std::unique_lock<std::mutex> l(m);
        bool ok = cv.wait_for(l, std::chrono::seconds(60), [this] { return ended; });
        ended = false;
        return ok;
    }
};

#endif // BENCH_ENDWAITER_H
