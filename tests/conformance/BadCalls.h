// Calls with null pointers over the device's interfaces, and the row that
// checks that each is refused.
#ifndef TESTS_CONFORMANCE_BADCALLS_H
#define TESTS_CONFORMANCE_BADCALLS_H

#include "Conformance.h"

#include <functional>
#include <string>
#include <vector>

namespace conformance {

struct BadCall {
    std::string name;
    std::function<int(rv::IHwDevMpx*)> call;
};

// The calls with a null pointer in place of the values or of the answers.
std::vector<BadCall> nullCalls(rv::IHwDevMpx* dev);

// Opens the kind and makes each call: each must be refused with a code
// and a fresh text, the pixel configuration read back (where the kind
// reads it) stays, and a frame is still taken afterwards.
void checkNullCalls(const std::string& kind);

} // namespace conformance

#endif // TESTS_CONFORMANCE_BADCALLS_H
