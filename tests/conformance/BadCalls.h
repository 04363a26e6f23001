// Setter calls with values out of range and calls with null pointers, over
// the device's interfaces, and the row that checks that each is refused.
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

// DACs of a chip past the device's count, more DACs than a chip has, DAC
// values beyond their bits, a bias outside biasMin..biasMax and NaN, pixel
// configurations a byte short and a byte long; with nulls, the calls with a
// null pointer in place of the values or of the answers.
std::vector<BadCall> badCalls(rv::IHwDevMpx* dev, bool nulls);

// Opens the kind and makes each bad call: each must be refused with a code
// and a fresh text, the pixel configuration read back (where the kind
// reads it) stays, and a frame is still taken afterwards.
void checkBadCalls(const std::string& kind, bool nulls);

} // namespace conformance

#endif // TESTS_CONFORMANCE_BADCALLS_H
