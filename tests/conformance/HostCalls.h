// The host operations a device answers, as the rows call them from its
// callback or beside its run: each with its result, and the rule that the
// answer is the true value (the one read before the run) or a refusal with
// a code and a text.
#ifndef TESTS_CONFORMANCE_HOSTCALLS_H
#define TESTS_CONFORMANCE_HOSTCALLS_H

#include "Conformance.h"

#include <string>
#include <vector>

namespace conformance {

struct CallResult {
    int rc = 0;             // the device's code (0 for operations returning a value)
    bool hasValue = false;  // a value to compare with the one before the run
    double value = 0;
    std::string text;       // the device's error text after a refusal
};

struct HostCall {
    std::string name;
    // compare the value with the one before the run (else only its form is checked)
    bool compare;
    std::function<CallResult(rv::IHwDevMpx*)> call;
    CallResult before; // read before the run
};

// Every operation of the list the device answers: those it refuses with
// rv::ERR_NOT_SUPPORTED before a run are left out. Reads each one once (the
// value before the run). stop is not among them (it ends the run).
std::vector<HostCall> answeredCalls(rv::IHwDevMpx* dev);

// Calls it and checks the answer: "" when it is the true value or a
// refusal with a code and a text, else what is wrong.
std::string checkCall(rv::IHwDevMpx* dev, const HostCall& c, const std::string& where, double bound);

} // namespace conformance

#endif // TESTS_CONFORMANCE_HOSTCALLS_H
