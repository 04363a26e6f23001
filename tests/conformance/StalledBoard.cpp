#include "StalledBoard.h"

namespace conformance {

const char* stallName(Stall s)
{
    return s == Stall::Writes ? "stops taking writes" : "stops answering";
}

void setStall(const std::string& kind, Stall s, bool on)
{
    boards(kind).setStall(on && s == Stall::Writes, on && s == Stall::Reads);
}

double linkTimeoutSeen(const std::string& kind)
{
    return linkTimeout(kind) / CONFORMANCE_TIME_SCALE;
}

double stopBound(const std::string& kind)
{
    // One link time-out and a margin: a second time-out shows. Under the
    // sanitizers the kyz Timepix3 start on a stalled board still takes up to
    // three (its data-driven start's commands each wait their own): there
    // the bound stays the link's time-out and a wide margin, as before.
    if (SLOWDOWN > 1)
        return linkTimeoutSeen(kind) + 10.0 * SLOWDOWN;
    return 1.5 * linkTimeoutSeen(kind) + 0.2 * SLOWDOWN;
}

double seconds(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

} // namespace conformance
