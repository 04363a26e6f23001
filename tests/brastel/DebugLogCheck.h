// What writing a device's "DebugLog" parameter does to its debug log, the
// same for every brastel device: the new value, or the "DebugLog" setting
// when that is on, switches the debug lines (an operation's banner) on or
// off, and the change is noted as "Debug log enabled: %d".
#ifndef TESTS_BRASTEL_DEBUGLOGCHECK_H
#define TESTS_BRASTEL_DEBUGLOGCHECK_H

#include "TestTarvo.h"
#include "rv/IParam.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

// params: the device's parameters; operation: one call that writes the
// banner `banner` (a line of its own) at debug level; logPath: the log
// file; setting: the "DebugLog" value of the settings file.
inline void expectDebugLogSwitch(rv::IParamMgr* params, const std::function<void()>& operation,
                                 const std::string& banner, const std::string& logPath, bool setting)
{
    ASSERT_NE(nullptr, params);
    rv::IParam* p = params->get("DebugLog");
    ASSERT_NE(nullptr, p);
    // lines holding the piece (whole lines only for the banner)
    auto count = [&](const std::string& piece, bool whole) {
        std::istringstream in(TestTarvo::readFile(logPath));
        size_t n = 0;
        for (std::string l; std::getline(in, l);)
            n += whole ? l == piece : l.find(piece) != std::string::npos;
        return n;
    };
    for (bool value : {false, true, false}) {
        SCOPED_TRACE(std::string("DebugLog ") + (value ? "on" : "off") + (setting ? ", setting on" : ""));
        const bool on = value || setting;
        const std::string note = std::string("Debug log enabled: ") + (on ? "1" : "0");
        const size_t notes = count(note, false);
        p->setBOOL(value);
        EXPECT_EQ(notes + 1, count(note, false));
        const size_t banners = count(banner, true);
        operation();
        EXPECT_EQ(banners + (on ? 1 : 0), count(banner, true));
    }
}

#endif // TESTS_BRASTEL_DEBUGLOGCHECK_H
