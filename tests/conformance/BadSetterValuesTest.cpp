// Bad setter values, made for every setter of the kind's interfaces from
// their parameter lists: negative, zero, not a number, infinite, 1e300 and
// one past each bound the device declares (chip and DAC indices past the
// chips, counts and sizes past the pixels, a bias past its range, modes it
// does not have), and null pointers. Each is refused (a code, a fresh text
// naming the value or its range, nothing sent to the board and no busy
// event) or applied (read back); a frame is still taken afterwards.
#include "BadValues.h"

using namespace conformance;

namespace {

class BadSetterValues : public testing::TestWithParam<std::string> {};

TEST_P(BadSetterValues, OutOfRangeAreRefusedOrApplied) { checkBadValues(GetParam()); }

CONFORMANCE_KINDS(BadSetterValues);

} // namespace
