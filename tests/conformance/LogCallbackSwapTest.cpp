// ctest-labels: threaded
// The host replaces its log callback while the device logs: one thread sets
// one callback, then another, then none, again and again, while another
// thread makes calls the device refuses (a start with a bad time). Nothing
// crashes, every message reaches a callback with that callback's own user
// pointer, and once a callback stays the next refusal reaches it.
#include "Conformance.h"

#include <atomic>
#include <thread>

using namespace conformance;

namespace {

class LogCallbackSwap : public testing::TestWithParam<std::string> {};

// A host's log sink: its callback counts the messages that came with its
// own user pointer and those that came with any other.
struct Sink {
    std::atomic<int> own{0};
    std::atomic<int> foreign{0};
};
Sink first, second;

void toFirst(u32, const char*, void* user) { (user == &first ? first.own : first.foreign)++; }
void toSecond(u32, const char*, void* user) { (user == &second ? second.own : second.foreign)++; }

TEST_P(LogCallbackSwap, ReplacedAndClearedWhileRefusing)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "the log callback replaced while calls are refused");
    Session s(kind);
    rv::IHwDevMpx* dev = requireDevice(s);
    if (!dev)
        return;
    for (Sink* k : {&first, &second}) {
        k->own = 0;
        k->foreign = 0;
    }
    const int rounds = 300;
    std::atomic<bool> refusing{true};
    std::atomic<int> swaps{0};
    std::atomic<int> taken{0};
    Deadline d("refused starts beside a replaced log callback", RUN_BOUND);
    // the refusals go on until the callback has been replaced as often
    std::thread refuser([&] {
        for (int i = 0; i < rounds || swaps < rounds; i++)
            if (dev->startAcquisition(1, -1.0) == 0)
                taken++;
        refusing = false;
    });
    while (refusing) {
        dev->setLogMsgFunc(&toFirst, &first);
        dev->setLogMsgFunc(&toSecond, &second);
        dev->setLogMsgFunc(nullptr, nullptr);
        swaps++;
    }
    refuser.join();
    // and once the callback stays, the next refusal reaches it
    dev->setLogMsgFunc(&toFirst, &first);
    const int before = first.own;
    if (dev->startAcquisition(1, -1.0) == 0)
        taken++;
    EXPECT_GT(first.own.load(), before) << current() << ": a refusal did not reach the log callback";
    dev->setLogMsgFunc(nullptr, nullptr);
    EXPECT_EQ(taken.load(), 0) << current() << ": a start with a negative time was taken";
    EXPECT_EQ(first.foreign.load() + second.foreign.load(), 0)
        << current() << ": messages with another callback's user pointer (" << first.foreign << ", "
        << second.foreign << ")";
    std::printf("%s: %d and %d messages (%d replacements)\n", kind.c_str(), first.own.load(), second.own.load(),
                swaps.load());
    if (taken != 0) {
        Deadline stop("stopAcquisition", RUN_BOUND);
        dev->stopAcquisition();
    }
}

CONFORMANCE_KINDS(LogCallbackSwap);

} // namespace
