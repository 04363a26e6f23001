#include "runtime/UnlockedCalls.h"

#include "runtime/ThreadLocal.h"
#include "runtime/ThreadSyncObject.h"

#include <cassert>

#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace unlockedcalls {

namespace {

using Calls = std::vector<std::function<void()>>;

// Plain values only: a thread-local with a destructor would keep the plug-in
// that holds this code loaded for as long as the thread lives. A queue left
// by a thread that ends holding a lock is never run (the objects its calls
// name may be gone).
RV_THREAD_LOCAL int held = 0;
RV_THREAD_LOCAL Calls* queue = nullptr;

} // namespace

int locksHeld()
{
    return held;
}

void lockTaken()
{
    held++;
}

void lockReleased()
{
    if (held > 0)
        held--;
    // A call run here may take and release locks itself: the queue is taken
    // out first, so those releases run only what such calls add.
    while (held == 0 && queue) {
        std::unique_ptr<Calls> calls(queue);
        queue = nullptr;
        for (size_t i = 0; i < calls->size(); i++) {
            if (held != 0) {
                // A call left a lock taken: the rest waits for its release,
                // ahead of what was queued meanwhile.
                Calls rest(std::make_move_iterator(calls->begin() + static_cast<long>(i)),
                           std::make_move_iterator(calls->end()));
                if (queue)
                    for (auto& c : *queue)
                        rest.push_back(std::move(c));
                delete queue;
                queue = new Calls(std::move(rest));
                return;
            }
            (*calls)[i]();
        }
    }
}

void runQueued()
{
    // the queue goes to the host: never under a device lock, whichever
    // device's (the host may call any device back)
    assert(ThreadSyncObject::deviceLocksHeld() == 0 && "host calls made with a device lock held");
    while (queue) {
        std::unique_ptr<Calls> calls(queue);
        queue = nullptr;
        for (auto& call : *calls)
            call();
    }
}

void callUnlocked(std::function<void()> call)
{
    if (!call)
        return;
    if (held == 0) {
        call();
        return;
    }
    if (!queue)
        queue = new Calls;
    queue->push_back(std::move(call));
}

} // namespace unlockedcalls
