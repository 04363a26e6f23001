// ctest-labels: threaded
// The log callback calls back: from the host's log callback, the getters
// the device answers, lastError, then stopAcquisition or closeDevice, at a
// refused start outside a run, at a refused call during a run and at the
// failure of a run on a board that stops answering; and the library's close
// at that failure. Every call returns,
// the run ends with its end event, a closed device raises nothing more and
// its library closes and unloads.
#include "LogCallback.h"

using namespace conformance;

namespace {

class LogCallback : public testing::TestWithParam<std::string> {};

TEST_P(LogCallback, StopAtARefusedStart) { checkLogCallback(GetParam(), LogMoment::RefusedStart, LogThen::Stop); }
TEST_P(LogCallback, StopAtARefusedCallInARun) { checkLogCallback(GetParam(), LogMoment::RefusedCall, LogThen::Stop); }
TEST_P(LogCallback, StopAtAStalledRun) { checkLogCallback(GetParam(), LogMoment::StalledRun, LogThen::Stop); }
TEST_P(LogCallback, CloseAtARefusedStart) { checkLogCallback(GetParam(), LogMoment::RefusedStart, LogThen::Close); }
TEST_P(LogCallback, CloseAtARefusedCallInARun)
{
    checkLogCallback(GetParam(), LogMoment::RefusedCall, LogThen::Close);
}
TEST_P(LogCallback, CloseAtAStalledRun) { checkLogCallback(GetParam(), LogMoment::StalledRun, LogThen::Close); }
// A host deletes a device no thread of its own is calling: at the run's failure.
TEST_P(LogCallback, DeleteAtAStalledRun) { checkLogCallback(GetParam(), LogMoment::StalledRun, LogThen::Delete); }

CONFORMANCE_KINDS(LogCallback);

} // namespace
