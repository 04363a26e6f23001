// rvhost's command line: the options, their checks and the help.
#ifndef RVHOST_OPTIONS_H
#define RVHOST_OPTIONS_H

#include "RvhostAcq.h"
#include "RvhostSim.h"

#include <cstdio>
#include <string>
#include <vector>

struct RvhostOptions {
    std::string plugin;
    SimOptions sim;
    std::vector<std::string> inis; // lines of brastel.ini, [SECTION.]KEY=VALUE
    bool biasGiven = false;
    double bias = 0.0;
    bool dromlet = false; // drive the plug-in through getMpx2Interface
    bool refresh = false;
    bool params = false;
    bool showLog = false; // --log: print the library's log files
    bool keep = false;
    std::string configSave, configLoad; // --config-to-device, --config-from-device
    bool replaceConfig = false;         // --config-from-device may replace a file
    std::string saveQmf;
    std::string saveStreams; // --mode fast: the compressed frame streams' data file
    AcqOptions acq;
};

enum RvhostParse { RVH_PARSE_RUN, RVH_PARSE_ERROR, RVH_PARSE_HELP };

// Reads the command line into o; on RVH_PARSE_ERROR a message was printed.
RvhostParse rvhostParse(int argc, char** argv, RvhostOptions& o);

void rvhostUsage(FILE* out);

// A whole number from 0 to max; false (with a message naming option) otherwise.
bool rvhostParseCount(const std::string& option, const std::string& text, unsigned long long max,
                      unsigned long long* out);

#endif // RVHOST_OPTIONS_H
