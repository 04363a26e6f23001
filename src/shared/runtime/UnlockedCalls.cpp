#include "runtime/UnlockedCalls.h"

#include <utility>
#include <vector>

namespace unlockedcalls {

namespace {

struct ThreadState {
    int held = 0;
    std::vector<std::function<void()>> queue;
};

// Dropped with its queue when the thread ends (nothing is called then: the
// objects a queued call names may be gone).
thread_local ThreadState state;

} // namespace

int locksHeld()
{
    return state.held;
}

void lockTaken()
{
    state.held++;
}

void lockReleased()
{
    if (state.held > 0)
        state.held--;
    // A call run here may take and release locks itself: the queue is taken
    // out first, so those releases run only what such calls add.
    while (state.held == 0 && !state.queue.empty()) {
        std::vector<std::function<void()>> calls;
        calls.swap(state.queue);
        for (size_t i = 0; i < calls.size(); i++) {
            if (state.held != 0) {
                // A call left a lock taken: the rest waits for its release,
                // ahead of what was queued meanwhile.
                calls.erase(calls.begin(), calls.begin() + static_cast<long>(i));
                for (auto& c : state.queue)
                    calls.push_back(std::move(c));
                state.queue.swap(calls);
                return;
            }
            calls[i]();
        }
    }
}

void callUnlocked(std::function<void()> call)
{
    if (!call)
        return;
    if (state.held == 0) {
        call();
        return;
    }
    state.queue.push_back(std::move(call));
}

} // namespace unlockedcalls
