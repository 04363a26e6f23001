// How many lines of a device's log callback hold a piece of text: a
// failure is logged once, as the text its event 4 goes with.
#ifndef TESTS_BRASTEL_LOGLINES_H
#define TESTS_BRASTEL_LOGLINES_H

#include "Recorders.h"

#include <cstddef>
#include <string>

inline size_t logLines(const LogRecorder& log, const std::string& piece)
{
    size_t n = 0;
    for (const RecordedLog& e : log.entries())
        n += e.text.find(piece) != std::string::npos;
    return n;
}

#endif // TESTS_BRASTEL_LOGLINES_H
