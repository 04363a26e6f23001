// The log callback calls back: the row body the log callback's row files
// share.
#ifndef TESTS_CONFORMANCE_LOGCALLBACK_H
#define TESTS_CONFORMANCE_LOGCALLBACK_H

#include "Conformance.h"

#include <string>

namespace conformance {

// When the log callback hears from the device.
enum class LogMoment { RefusedStart, RefusedCall, StalledRun };
// What it does then: the getters the device answers (those that need no
// board on a stalled one), lastError and a stop, a close or the library's
// close (the host deleting its devices); or it hands the message to
// another host thread and waits while that thread calls the getters.
enum class LogThen { Stop, Close, Delete, HandToThread };

// Opens the kind, brings the moment about and checks that every call from
// the log callback returns with its true value or a refusal with a text,
// that a run ends with its end event (nothing after a close but that) and
// that the library then closes and unloads.
void checkLogCallback(const std::string& kind, LogMoment m, LogThen t);

} // namespace conformance

#endif // TESTS_CONFORMANCE_LOGCALLBACK_H
