// ctest-labels: threaded
// Every operation of the table, setters and actions included, from another
// thread beside a run, in each mode the kind has: each answers its true
// value or refuses with a code and a text, and the run delivers the frames
// (by checksum) and hits of the same run without the calls: a setting made
// after the start is never taken by the running acquisition (a trigger mode
// set beside it leaves it waiting for no trigger).
#include "OperationTable.h"

using namespace conformance;

namespace {

class OperationsBesideRun : public testing::TestWithParam<std::string> {
protected:
    void run(Mode m, u32 count, double time)
    {
        setCurrent(GetParam(), std::string("every operation beside a run, ") + modeName(m));
        checkBesideRun(GetParam(), m, count, time, [](rv::IHwDevMpx* d) { return tableCalls(d, true); });
    }
};

TEST_P(OperationsBesideRun, SingleFrame) { run(Mode::Frame, 1, 0.5); }
TEST_P(OperationsBesideRun, Series) { run(Mode::Series, 8, 0.05); }
TEST_P(OperationsBesideRun, Burst) { run(Mode::Burst, 3, 0.01); }
TEST_P(OperationsBesideRun, Tdi) { run(Mode::Tdi, 3, 0.01); }
TEST_P(OperationsBesideRun, DataDriven) { run(Mode::DataDriven, 1, 2.0); }

CONFORMANCE_KINDS(OperationsBesideRun);

} // namespace
