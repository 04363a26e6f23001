// The ladder's record of one member during an acquisition: whether the
// member may deliver its next frame (read allowed), whether its frame is in
// the ladder's buffer (done), and the last member event handled.
#ifndef BRASTEL_MPX3_DEVEVENTINFO_H
#define BRASTEL_MPX3_DEVEVENTINFO_H

#include "runtime/Event.h"

#include <atomic>
#include <cstdint>

namespace HwBrastel {

class Mpx3Dev;
class Mpx3LadDev;

struct DevEventInfo {
    DevEventInfo(Mpx3LadDev* l, Mpx3Dev* m, uint64_t i) : ladder(l), member(m), index(i) {}

    Mpx3LadDev* ladder;
    Mpx3Dev* member;
    uint64_t index;
    Event readAllowed{false, false};
    Event done{false, false};
    std::atomic<int> result{0};
    std::atomic<bool> readFailed{false}; // the member's frame did not reach the buffer
};

} // namespace HwBrastel

#endif // BRASTEL_MPX3_DEVEVENTINFO_H
