// The host operations a device answers, as the rows call them from its
// callback or beside its run: each with its result, and the rule that the
// answer is the true value (the one read before the run) or a refusal with
// a code and a text.
#ifndef TESTS_CONFORMANCE_HOSTCALLS_H
#define TESTS_CONFORMANCE_HOSTCALLS_H

#include "Conformance.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace conformance {

struct CallResult {
    int rc = 0;             // the device's code (0 for operations returning a value)
    bool hasValue = false;  // a value to compare with the one before the run
    double value = 0;
    std::string text;       // the device's error text after a refusal
};

// The answers of the calls: a code (with the text when it is a refusal); a
// value; a value that is the device's refusal code when it is one (a whole
// number from -1 to -9999 with a text); a code with the value it gave.
CallResult callCode(rv::IHwDevMpx* dev, int rc);
CallResult callValue(double v);
CallResult callValueOrCode(rv::IHwDevMpx* dev, double v);
CallResult callCodeAndValue(rv::IHwDevMpx* dev, int rc, double v);
// The device's parameter list as a value: the sum of their sizes.
CallResult callParameters(rv::IHwDevMpx* dev);

struct HostCall {
    std::string name;
    // compare the value with the one before the run (else only its form is checked)
    bool compare;
    std::function<CallResult(rv::IHwDevMpx*)> call;
    CallResult before; // read before the run
    // read once every call had been made: a reading made beside a run just
    // as it ends, before any setter of the next round, gives this one
    CallResult atStart{};
};

// Every operation of the list the device answers: those it refuses with
// rv::ERR_NOT_SUPPORTED before a run are left out. Reads each one once (the
// value before the run). stop is not among them (it ends the run).
std::vector<HostCall> answeredCalls(rv::IHwDevMpx* dev);

// Calls it and checks the answer: "" when it is the true value or a
// refusal with a code and a text, else what is wrong.
std::string checkCall(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where, double bound);

// As checkCall, on a device no other thread calls: a refusal's text must
// also be fresh (one this call set, see checkRefused).
std::string checkCallFresh(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where);

// What a run delivered.
struct Delivered {
    int startRc = 0;
    std::vector<uint64_t> frames;
    size_t framesWithoutData = 0; // frame events whose frame the host could not read
    std::vector<rv::_Tpx3Pixel> hits;
    std::string events;
    bool failed = false;
    std::string error;
};

// The order of hits in the comparisons of runs.
bool hitLess(const rv::_Tpx3Pixel& a, const rv::_Tpx3Pixel& b);

// The calls a row makes of a device (answeredCalls, tableCalls, ...).
using CallList = std::function<std::vector<HostCall>(rv::IHwDevMpx*)>;

// One run of the mode in a session of its own, with the calls of callsOf
// made again and again from another thread until the run ends
// (withCalls), or without; the failures of the calls in *failures.
Delivered deliver(const std::string& kind, Mode m, u32 count, double time, const CallList& callsOf, bool withCalls,
                  std::vector<std::string>* failures, size_t* callsMade);

// The failures of the calls as test failures, one line per call (its first
// failure and how often it failed), each after prefix.
void reportCalls(const std::vector<std::string>& failures, const std::string& prefix);

// The failures of calls made from several threads, reported together.
class CallFailures {
public:
    void add(const std::string& failure); // "" is no failure
    void report(const std::string& prefix) const; // as reportCalls
    bool empty() const;

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mFailures;
};

// The calls beside a run: a run of the mode without calls and one with the
// calls from another thread deliver the same frames (by checksum) and the
// same hits, each once, and each call answers its true value or refuses
// with a code and a text. Skips a mode the kind does not have.
void checkBesideRun(const std::string& kind, Mode m, u32 count, double time, const CallList& callsOf);


// The calls from the callback: the calls of callsOf from the callback of
// the first event of each kind during a run of the mode; each answers its
// true value or refuses with a code and a text, and the run ends without
// failing. Skips a mode the kind does not have.
void checkFromCallback(const std::string& kind, Mode m, const CallList& callsOf);

// Host calls that a device refuses with a text of their own.
struct Provocation {
    const char* name;
    int (*call)(rv::IHwDevMpx* dev);
};
const std::vector<Provocation>& provocations();

// Makes the device refuse a call that it logs: during a run a second
// start, then the provocations that change no mode; outside a run the
// provocations that neither start a run nor change the mode. The name of
// the call whose refusal the log callback heard ("" for none).
std::string provokeLoggedRefusal(rv::IHwDevMpx* dev, const LogTap& log, bool inRun);

// A call the device must refuse: "" when it answers a code other than 0 (a
// kind may refuse with a code of its own, such as 1) and a fresh text (one this call set: when the text before it was the same, a
// refusal of another text comes first and the call is made again), else
// what is wrong, as "<name>: <what was seen>". *rc the call's code.
std::string checkRefused(rv::IHwDevMpx* dev, const std::string& name, const std::function<int()>& call,
                         int* rc = nullptr);

} // namespace conformance

#endif // TESTS_CONFORMANCE_HOSTCALLS_H
