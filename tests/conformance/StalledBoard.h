// What the rows on stalled boards share: the two ways a board stalls, the
// margin on top of the link's time-out, and the order of the events that
// end a run.
#ifndef TESTS_CONFORMANCE_STALLEDBOARD_H
#define TESTS_CONFORMANCE_STALLEDBOARD_H

#include "Conformance.h"

#include <chrono>
#include <string>
#include <vector>

namespace conformance {

enum class Stall { Writes, Reads };
const char* stallName(Stall s); // "stops taking writes", "stops answering"

// Every board of the kind stalls that way (on) or works again.
void setStall(const std::string& kind, Stall s, bool on);

// The margin on top of the link's time-out: generous, machines are loaded.
constexpr double MARGIN = 10.0 * SLOWDOWN;

// The link's time-out in the row's own seconds: the table's boards, and
// the plug-ins' clock with them, run CONFORMANCE_TIME_SCALE times faster.
double linkTimeoutSeen(const std::string& kind);

// How long after a stop on a stalled board the run may take to end (the
// row's own seconds): one link time-out, and a margin of half of one and a
// little for the machine's load. A stop that waits out a second time-out
// on a board that has fallen silent goes past it.
double stopBound(const std::string& kind);

double seconds(std::chrono::steady_clock::time_point from);

} // namespace conformance

#endif // TESTS_CONFORMANCE_STALLEDBOARD_H
