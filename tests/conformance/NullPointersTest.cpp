// Null pointers: the setters given a null pointer in place of their values
// and the getters given one in place of their answers (DACs, analog values,
// bias sense, identity records, chip list, pixel configuration, matrix):
// each refused with a code and a fresh text, never a crash.
#include "BadCalls.h"

using namespace conformance;

namespace {

class NullPointers : public testing::TestWithParam<std::string> {};

TEST_P(NullPointers, AreRefused) { checkNullCalls(GetParam()); }

CONFORMANCE_KINDS(NullPointers);

} // namespace
