// Older Brastel interfaces on simulated chain boards: the boards registered
// with the libftdi1 stand-in, a test host with "brastel.ini", and the chains
// or the ladder made the way the library makes them.
#ifndef TESTS_BRASTEL_OLD_OLDRIG_H
#define TESTS_BRASTEL_OLD_OLDRIG_H

#include "brastel/old/SimOldChainBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "old/ULadDev.h"
#include "old/UMpx2Dev.h"
#include "TestTarvo.h"

#include <memory>
#include <string>
#include <vector>

// Collects simulated chain boards and their settings, then builds either a single chain or a
// ladder on them. Call add() and settings() first: initLadder() passes on the names gathered so
// far and the ini path, and initialises at once. The ladder uses the rig's host and log by
// pointer, so the destructor destroys it before those members go.
struct OldRig {
    // The settings section of a chain: modules 0 .. n - 1, no waits.
    static std::string section(const std::string& serial, int modules, const std::string& extra = "")
    {
        // For example, section("0012", 2) gives ModuleCount=2, Module0=0 and Module1=1; with 0
        // modules no Module line follows. The extra text comes last, so its keys still belong to
        // this section.
        std::string s = "[" + serial + "]\nModuleCount=" + std::to_string(modules) +
                        "\nFirstSwitchDelay=0\nSwitchDelay=0\n";
        for (int m = 0; m < modules; m++)
            s += "Module" + std::to_string(m) + "=" + std::to_string(m) + "\n";
        return s + extra;
    }

    explicit OldRig(const std::string& tag = "old") : host(tag)
    {
        // Static, so it is set before any chain exists and holds for chains outside this rig as
        // well.
        HwBrastel::UMpx2Dev::setProbeTimes(0.001, 0.05);
        libLog.reset(new FileLog(host.logPath("brastel.log"), true, false, false, true));
        libLog->setLogLevel(MSG);
    }
    ~OldRig()
    {
        // Null if no ladder was made, or if a test destroyed it itself and cleared the pointer.
        if (ladder)
            ladder->destroy();
    }

    SimOldChainBoard& add(const std::string& name, unsigned modules, unsigned chips)
    {
        SimOldChainBoard& b = boards.add<SimOldChainBoard>(name, name, modules, chips);
        b.setShutterScale(0.001);
        // The order of add() calls is the order in which the ladder gets its chains, and so
        // decides its chip numbering.
        names.push_back(name);
        return b;
    }
    void settings(const std::string& text) { TestTarvo::writeFile(host.appDataPath("brastel.ini"), text); }
    std::string iniPath() const { return host.appDataPath("brastel.ini"); }

    std::unique_ptr<HwBrastel::UMpx2Dev> chain(const std::string& name)
    {
        // The caller owns the chain and must let it go before the rig, whose host it points to.
        return std::unique_ptr<HwBrastel::UMpx2Dev>(
            new HwBrastel::UMpx2Dev(name, &host, host.logsDir(), iniPath()));
    }
    int initLadder()
    {
        ladder = new HwBrastel::ULadDev(&host, host.logsDir(), libLog.get(), iniPath(), names);
        ladder->setEventFunc(&EventRecorder::callback, &host.devEvents());
        return ladder->initDevice();
    }
    std::vector<std::pair<u32, long>> events()
    {
        std::vector<std::pair<u32, long>> out;
        for (const RecordedEvent& e : host.devEvents().events())
            out.emplace_back(e.id, e.arg);
        return out;
    }
    std::string libLogText() const { return TestTarvo::readFile(host.logPath("brastel.log")); }

    SimFtdiBoardSet boards;
    // Declared before libLog, so the log file is closed before the host goes.
    TestTarvo host;
    std::unique_ptr<FileLog> libLog;
    std::vector<std::string> names;
    HwBrastel::ULadDev* ladder = nullptr;
};

#endif // TESTS_BRASTEL_OLD_OLDRIG_H
