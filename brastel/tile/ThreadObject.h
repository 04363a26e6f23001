// One member's matrix read in the ladder's parallel read-out: the member,
// its result, and the flag its thread sets as its last access. The ladder
// joins the thread before it takes the result.
#ifndef BRASTEL_TILE_THREADOBJECT_H
#define BRASTEL_TILE_THREADOBJECT_H

#include <atomic>
#include <thread>

namespace HwBrastel {

class Mpx2Dev;

struct ThreadObject {
    explicit ThreadObject(Mpx2Dev* dev) : device(dev) {}

    Mpx2Dev* device;
    int result = 0;
    std::atomic<bool> finished{false};
    std::thread thread;
};

} // namespace HwBrastel

#endif // BRASTEL_TILE_THREADOBJECT_H
