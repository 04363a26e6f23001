// Bad setter values: DACs of a chip past the device's count, more DACs than
// a chip has, DAC values beyond their bits, a bias that is not a number (one
// outside biasMin..biasMax is clamped into it), a pixel configuration of the
// wrong size: each refused with a code and a fresh text; the stored pixel
// configuration (where the kind reads it back) is that of before, and a
// frame is still taken.
#include "BadCalls.h"

using namespace conformance;

namespace {

class BadSetterValues : public testing::TestWithParam<std::string> {};

TEST_P(BadSetterValues, OutOfRangeAreRefused) { checkBadCalls(GetParam(), false); }

CONFORMANCE_KINDS(BadSetterValues);

} // namespace
