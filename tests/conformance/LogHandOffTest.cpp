// ctest-labels: threaded
// A log callback that hands each message to another host thread (a host
// that shows its log in its user-interface thread) and waits while that
// thread calls the getters the device answers: at a refused call during a
// run and at the failure of a run on a board that stops answering. No
// deadlock: the device calls the log callback with none of its locks held.
#include "LogCallback.h"

using namespace conformance;

namespace {

class LogHandOff : public testing::TestWithParam<std::string> {};

TEST_P(LogHandOff, AtARefusedCallInARun) { checkLogCallback(GetParam(), LogMoment::RefusedCall, LogThen::HandToThread); }
TEST_P(LogHandOff, AtAStalledRun) { checkLogCallback(GetParam(), LogMoment::StalledRun, LogThen::HandToThread); }

CONFORMANCE_KINDS(LogHandOff);

} // namespace
