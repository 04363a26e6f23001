// Every operation of the table on an idle device: each returns its value
// (the same again) or refuses with a code and a fresh text, while the
// callback of every event the operations raise (busy, flash progress, test
// pulses) reads the device's state and its data; afterwards the device
// still takes a frame.
#include "OperationTable.h"

#include <mutex>

using namespace conformance;

namespace {

class OperationsIdle : public testing::TestWithParam<std::string> {};

TEST_P(OperationsIdle, EveryOperationAnswers)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "every operation on an idle device");
    Session s(kind);
    rv::IHwDevMpx* dev = openForMode(s, Mode::Frame);
    if (!dev)
        return;
    const std::vector<HostCall> calls = tableCalls(dev, true);
    std::vector<HostCall> readers;
    for (const HostCall& c : calls)
        for (const char* name : {"IHwDev::isBusy", "IHwDev::deviceStatus", "IHwDev::lastError", "IHwDev::lastData",
                                 "IHwDevMpx::adcValue"})
            if (c.name == name)
                readers.push_back(c);
    CallFailures failures;
    Recorder events(dev, false);
    events.takeData = false;
    events.hook = [&](u32 e, long) {
        for (const HostCall& c : readers) {
            failures.add(checkCall(dev, c, "from the callback of event " + std::to_string(e), RUN_BOUND));
        }
    };
    dev->setEventFunc(&Recorder::callback, &events);
    for (const HostCall& c : calls) {
        failures.add(checkCallFresh(dev, c, "on the idle device"));
        dev->setAcqMode(0);
    }
    dev->setEventFunc(nullptr, nullptr);
    failures.report(current() + ": ");
    std::printf("%s: events raised by the operations: %s\n", kind.c_str(), events.eventText().c_str());
    expectFrame(dev, "the calls");
}

CONFORMANCE_KINDS(OperationsIdle);

} // namespace
