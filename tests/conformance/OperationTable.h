// The table of host operations: one entry for every slot of the device
// interfaces (rv::IHwDev, rv::IHwDevMpx and the chip interfaces
// IHwDevMpx2, IHwDevMpx3, IHwDevTpx2, IHwDevTpx3), in the headers' order,
// each with the call the rows make of it. OperationTable's own row checks
// the table against the headers, so that an operation added to an
// interface without an entry fails the table.
#ifndef TESTS_CONFORMANCE_OPERATIONTABLE_H
#define TESTS_CONFORMANCE_OPERATIONTABLE_H

#include "HostCalls.h"

#include <functional>
#include <string>
#include <vector>

namespace conformance {

struct Operation {
    // What the rows may do with it.
    enum Use {
        Read,      // a getter: its answer is compared with the one of an idle device (a sensor's within 2 %)
        Sense,     // a getter of a sensor or of changing state: its answer's form is checked
        Set,       // a setter with a valid value: applied (never taken by a running acquisition) or refused
        Act,       // an action on the device: done (without disturbing a run) or refused
        Lifecycle, // start, stop, close, callbacks, destroy: asked by the rows named in `note`
        Excluded,  // not called, for the reason in `note`
    };
    const char* iface; // "IHwDev", "IHwDevMpx", "IHwDevMpx2", "IHwDevMpx3", "IHwDevTpx2", "IHwDevTpx3"
    const char* slot;  // the operation's name as the interface declares it
    Use use;
    std::function<CallResult(rv::IHwDevMpx*)> call; // empty for Lifecycle and Excluded
    // Undoes what an idle call changed in how the next runs go (else empty).
    std::function<void(rv::IHwDevMpx*)> restore;
    const char* note;
};

// Every slot of every interface.
const std::vector<Operation>& operationTable();

// The interface of a device type ("IHwDevMpx2" for DEVTYPE_MPX2, ...).
const char* chipInterface(u32 deviceType);

// The operations the device has (IHwDev, IHwDevMpx and its chip
// interface) that the rows call (setters and actions withSetters), as host
// calls whose `before` is the answer of the idle device (twice read, as
// answeredCalls does); those it answers rv::ERR_NOT_SUPPORTED are left out.
// setAcqMode comes first, the others in the table's order.
std::vector<HostCall> tableCalls(rv::IHwDevMpx* dev, bool withSetters);

// The slots the headers declare: "IHwDev::closeDevice", ... in order.
std::vector<std::string> declaredSlots(const std::string& includeDir);

} // namespace conformance

#endif // TESTS_CONFORMANCE_OPERATIONTABLE_H
