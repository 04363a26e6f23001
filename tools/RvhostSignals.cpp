/*
 * Handles the stop signals in two stages around shared atomics, since a handler can interrupt the
 * program at any point. The first signal is stored for rvhostStopSignal to be polled, and the step
 * set beforehand decides whether a message is printed. A later one deletes the folders noted in a
 * fixed table and leaves through _exit, without destructors or atexit work. Savers enter a folder
 * with rvhostNoteStaging and give its slot back with rvhostForgetStaging.
 */
#include "RvhostSignals.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t SIGNAL_COUNT = sizeof SIGNALS / sizeof SIGNALS[0];
struct sigaction gPrevious[SIGNAL_COUNT];
bool gCaught = false;

std::atomic<int> gSignal{0};
std::atomic<int> gStep{static_cast<int>(RvhostStep::OTHER)};

// The work folders of the saves under way. Everything here is read by the
// signal handler, so it is plain memory a slot publishes once it is filled.
constexpr size_t SLOTS = 8;
constexpr size_t FILES = 4;
constexpr size_t PATH_BYTES = 4096;
// A slot goes FREE, FILLING, USED and back to FREE; the handler skips FILLING, whose paths may be
// half copied.
enum : int { FREE = 0, FILLING = 1, USED = 2 };
struct Staging {
    std::atomic<int> state{FREE};
    char dir[PATH_BYTES];
    char files[FILES][PATH_BYTES];
    size_t fileCount;
};
Staging gStaging[SLOTS];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads atomics");

void say(const char* text)
{
    size_t n = std::strlen(text); // (strlen is async-signal-safe)
    while (n > 0) {
        // A write may take only part of the text, so the loop goes on from where it stopped; stdio
        // is not async-signal-safe.
        const ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// Removes the work folders of the saves under way; only what is safe in a
// signal handler. A device thread may still write a file meanwhile: the
// removal is tried a few times.
void removeStaging()
{
    for (Staging& s : gStaging) {
        if (s.state.load(std::memory_order_acquire) != USED)
            continue;
        for (int attempt = 0; attempt < 3; attempt++) {
            // The files go first because rmdir takes only an empty folder; a file created in
            // between makes it fail and the next attempt unlinks again.
            for (size_t f = 0; f < s.fileCount; f++)
                ::unlink(s.files[f]);
            if (::rmdir(s.dir) == 0)
                break;
        }
    }
}

void onSignal(int sig)
{
    int none = 0;
    // Only the exchange from 0 succeeds, so the first signal stays stored: after SIGINT then
    // SIGTERM, gSignal still holds SIGINT while the exit code is SIGTERM's, 143.
    if (gSignal.compare_exchange_strong(none, sig)) {
        const RvhostStep step = static_cast<RvhostStep>(gStep.load());
        if (step == RvhostStep::ACQUISITION)
            return; // the acquisition's wait says that it stops
        say("\nrvhost: ");
        say(rvhostSignalName(sig));
        say(step == RvhostStep::OPEN ? " seen: rvhost ends once the library has opened"
                                     : " seen: rvhost ends after the step under way");
        say(" (a second signal ends it at once)\n");
        return;
    }
    removeStaging();
    say("\nrvhost: ");
    say(rvhostSignalName(sig));
    say(" again: ending at once; saves not finished are dropped\n");
    ::_exit(rvhostSignalExit(sig));
}

} // namespace

void rvhostCatchSignals(bool on)
{
    // Catching twice would save onSignal itself in gPrevious, and the earlier handlers would be
    // lost.
    if (on == gCaught)
        return;
    if (on) {
        // Cleared before the handlers go in, so that a signal arriving during installation is
        // kept.
        gSignal = 0;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : SIGNALS)
            sigaddset(&sa.sa_mask, sig); // one handler at a time
        sa.sa_flags = SA_RESTART;
        for (size_t i = 0; i < SIGNAL_COUNT; i++)
            ::sigaction(SIGNALS[i], &sa, &gPrevious[i]);
    } else {
        for (size_t i = 0; i < SIGNAL_COUNT; i++)
            ::sigaction(SIGNALS[i], &gPrevious[i], nullptr);
    }
    gCaught = on;
}

void rvhostSetStep(RvhostStep step)
{
    gStep = static_cast<int>(step);
}

int rvhostStopSignal()
{
    return gSignal.load();
}

const char* rvhostSignalName(int sig)
{
    switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

int rvhostSignalExit(int sig)
{
    return 128 + sig;
}

int rvhostNoteStaging(const std::string& dir, const std::vector<std::string>& files)
{
    // Sizes are checked before a slot is claimed, so a refusal leaves none stuck in FILLING; with
    // the final zero, a path holds at most 4095 bytes.
    if (dir.size() >= PATH_BYTES || files.size() > FILES)
        return -1;
    for (const std::string& f : files)
        if (f.size() >= PATH_BYTES)
            return -1;
    for (size_t i = 0; i < SLOTS; i++) {
        Staging& s = gStaging[i];
        int expected = FREE;
        // The exchange lets one thread alone claim a free slot when saves start together.
        if (!s.state.compare_exchange_strong(expected, FILLING))
            continue;
        std::memcpy(s.dir, dir.c_str(), dir.size() + 1);
        for (size_t f = 0; f < files.size(); f++)
            std::memcpy(s.files[f], files[f].c_str(), files[f].size() + 1);
        s.fileCount = files.size();
        // Release pairs with the acquire load in removeStaging: whoever sees USED also sees the
        // paths and fileCount.
        s.state.store(USED, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void rvhostForgetStaging(int slot)
{
    // The -1 of a refused note is ignored, so callers can pass the result on unchecked.
    if (slot >= 0 && static_cast<size_t>(slot) < SLOTS)
        gStaging[slot].state.store(FREE, std::memory_order_release);
}
