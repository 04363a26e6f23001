// rvhost: loads a hardware plug-in, opens it as the Tarvo host would,
// prints the devices it offers and, when asked, runs an acquisition on one
// of them (frames or a data-driven Timepix3 hit stream) and saves what came.
//
//   rvhost PLUGIN.so [--sim KIND:SERIAL[:...]]... [options]   (see --help)
//
// --sim attaches a simulated board, FrontPanel or FTDI, before the library
// is opened (repeatable); without it the program shows what the plug-in
// really finds.
#include "RvhostAcq.h"
#include "RvhostConfig.h"
#include "RvhostDromlet.h"
#include "RvhostFiles.h"
#include "RvhostList.h"
#include "RvhostOptions.h"
#include "RvhostSignals.h"
#include "RvhostSim.h"
#include "RvhostStreams.h"

#include "TestRawDataFile.h"
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// After the library opened: the configuration transfer and the acquisition
// the command line asks for. The acquisition object is handed out, as it
// receives the device's events until the library is closed.
int transferAndAcquire(TestTarvo& host, const std::vector<rv::IHwDev*>& devices, const RvhostOptions& o,
                       std::unique_ptr<HostAcquisition>& acquisition)
{
    const size_t index = o.acq.device;
    if (!o.configSave.empty() || !o.configLoad.empty()) {
        rv::IHwDev* dev = rvhostChosenDevice(devices, index);
        if (!dev)
            return RVH_USAGE;
        const int rc = rvhostConfigTransfer(dev, index, o.configSave, o.configLoad);
        if (rc != RVH_OK)
            return rc;
    }
    if (!o.acq.enabled)
        return RVH_OK;
    if (const int sig = rvhostStopSignal()) // (seen during the transfer)
        return rvhostSignalExit(sig);
    rv::IHwDev* dev = rvhostChosenDevice(devices, index);
    if (!dev)
        return RVH_USAGE;
    acquisition.reset(new HostAcquisition(dev, o.acq));
    int rc = acquisition->run();
    if (rc == RVH_OK && !o.saveQmf.empty())
        rc = rvhostSaveQmf(host, dev, o.saveQmf, o.acq.frames);
    if (rc == RVH_OK && !o.saveStreams.empty())
        rc = rvhostSaveStreams(dev, o.saveStreams);
    return rc;
}

// The bias first, then the rest; a refused bias is the outcome unless a
// later step fails too, so that an acquisition after it does not hide it.
int useDevices(TestTarvo& host, const std::vector<rv::IHwDev*>& devices, const RvhostOptions& o,
               std::unique_ptr<HostAcquisition>& acquisition)
{
    int biasRc = RVH_OK;
    const size_t index = o.acq.device;
    if (o.biasGiven) {
        rv::IHwDev* dev = rvhostChosenDevice(devices, index);
        if (!dev)
            return RVH_USAGE;
        biasRc = rvhostSetBias(dev, index, o.bias);
        if (biasRc == RVH_USAGE)
            return biasRc;
    }
    int rc = transferAndAcquire(host, devices, o, acquisition);
    return rc != RVH_OK ? rc : biasRc;
}

// Whether the simulated board of the device chosen (when it is known by its
// serial) can do what the acquisition asks; false after a message.
bool boardTakes(const RvhostOptions& o, const std::vector<std::string>& serials, size_t index)
{
    if (index >= serials.size() || serials[index].empty())
        return true;
    for (const std::string& spec : o.sim.specs) {
        const size_t colon = spec.find(':');
        if (colon != std::string::npos && spec.compare(colon + 1, serials[index].size(), serials[index]) == 0 &&
            (spec.size() == colon + 1 + serials[index].size() || spec[colon + 1 + serials[index].size()] == ':'))
            return rvhostSimCheckAcquisition({spec}, o.sim, o.acq) == RVH_OK;
    }
    return true;
}

// Opens the library against a stand-alone host, lists its devices and uses
// them as asked.
int runLibrary(rv::IHwLib* lib, const RvhostOptions& o, const std::vector<std::string>& images)
{
    TestTarvo host("rvhost");
    host.keepDirs(o.keep);
    // A simulated board takes any FPGA image, but the device looks for its
    // file in the host's application directory first.
    rvhostWriteImages(host, images);
    // the settings the simulated boards need, then the user's own
    std::vector<std::string> inis = rvhostSimSettings(o.sim);
    inis.insert(inis.end(), o.inis.begin(), o.inis.end());
    if (!inis.empty())
        rvhostWriteIni(host, inis);
    std::unique_ptr<HostAcquisition> acquisition;

    std::printf("plug-in: %s\n", o.plugin.c_str());
    // a stop signal from here on closes the library first
    rvhostSetStep(RvhostStep::OPEN);
    rvhostCatchSignals(true);
    int openRc = lib->open(&host);
    rvhostSetStep(RvhostStep::OTHER);
    std::printf("open: %d\n", openRc);
    lib->setLibEventFunc(&rvhostLibEvent, nullptr);
    if (o.refresh)
        std::printf("refresh: %d\n", lib->refreshDevices());

    // (a signal during the open ends rvhost after it, without the listing;
    // one during an acquisition stops it, which then ends as usual)
    int rc = RVH_INTERRUPTED;
    if (!rvhostStopSignal()) {
        std::vector<rv::IHwDev*> devices = lib->devices();
        std::printf("devices: %zu\n", devices.size());
        // in the order the boards were given, under the library's numbers
        std::vector<std::string> serials;
        for (size_t i : rvhostListingOrder(devices, o.sim.specs, serials))
            if (devices[i])
                rvhostPrintDevice(i, devices[i], o.params, serials[i]);
        rc = openRc != 0                                 ? RVH_OPEN
             : !boardTakes(o, serials, o.acq.device) ? RVH_USAGE
                                                     : useDevices(host, devices, o, acquisition);
    }
    if (const int sig = rvhostStopSignal())
        if (rc == RVH_INTERRUPTED)
            rc = rvhostSignalExit(sig);

    std::printf("close: %d\n", lib->close());
    lib->setLibEventFunc(nullptr, nullptr);
    rvhostCatchSignals(false);
    if (o.showLog)
        rvhostPrintLogs(host.logsDir());
    if (o.keep)
        std::printf("\nhost directories kept in %s\n", host.rootDir().c_str());
    return rc;
}

// Every file the run would read or replace is checked before anything is
// done: only a regular file is read or replaced (see RvhostSaveFile), and
// only in a folder that exists.
bool savesAllowed(const RvhostOptions& o)
{
    if (!o.configSave.empty() && !rvhostRegularFile(o.configSave, "--config-to-device", false))
        return false;
    // the frame files' names depend on the frames: their folder is checked
    if (!o.acq.saveFrames.empty() && !rvhostSaveFolder(o.acq.saveFrames, "--save-frames"))
        return false;
    const struct {
        const std::string& path;
        const char* option;
        std::vector<std::string> companions;
    } saves[] = {
        {o.acq.saveHits, "--save-hits", {".info"}}, {o.acq.saveRaw, "--save-raw", {TestRawDataFile::paramsPath("")}},
        {o.saveQmf, "--save-qmf", {".info"}},      {o.saveStreams, "--save-streams", {".idx"}},
        {o.configLoad, "--config-from-device", {}},
    };
    for (const auto& save : saves)
        if (!save.path.empty() && (!RvhostSaveFile(save.path, save.option, save.companions).check() ||
                                   !rvhostSaveFolder(save.path, save.option)))
            return false;
    // the device's settings go to a new file unless a file may be replaced
    if (!o.configLoad.empty() && !o.replaceConfig && TestTarvo::fileExists(o.configLoad)) {
        std::fprintf(stderr, "rvhost: --config-from-device: %s exists (--replace-config replaces it)\n",
                     o.configLoad.c_str());
        return false;
    }
    return true;
}

int run(const RvhostOptions& o)
{
    if (!savesAllowed(o))
        return RVH_USAGE;
    RvhostSimBoards sims;
    int rc = sims.attach(o.sim);
    if (rc != RVH_OK)
        return rc;
    // a board the plug-in would not see is refused, not left unlisted
    if (rvhostSimCheckPlugin(o.sim, o.plugin) != RVH_OK)
        return RVH_USAGE;
    // as an acquisition the boards cannot do
    if (rvhostSimCheckAcquisition(o.sim.specs, o.sim, o.acq) != RVH_OK)
        return RVH_USAGE;

    if (o.dromlet) {
        DromletOptions d;
        d.device = o.acq.device;
        d.biasGiven = o.biasGiven;
        d.bias = o.bias;
        d.frames = o.acq.enabled ? o.acq.frames : 0;
        d.time = o.acq.time;
        d.saveFrames = o.acq.saveFrames;
        return runDromlet(o.plugin, d);
    }

    void* handle = dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "rvhost: cannot load %s: %s\n", o.plugin.c_str(), dlerror());
        return RVH_PLUGIN;
    }
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    rv::IHwLib* lib = entry ? entry() : nullptr;
    if (!lib) {
        std::fprintf(stderr, "rvhost: %s offers no rvGetHwLib\n", o.plugin.c_str());
        dlclose(handle);
        return RVH_PLUGIN;
    }
    rc = runLibrary(lib, o, sims.firmwareImages());
    dlclose(handle);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    // line by line also into a pipe, so that what a run prints is seen as it
    // comes and in order with the messages
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RvhostOptions o;
    switch (rvhostParse(argc, argv, o)) {
    case RVH_PARSE_HELP:
        rvhostUsage(stdout);
        return RVH_OK;
    case RVH_PARSE_ERROR:
        std::fprintf(stderr, "(rvhost --help lists the options)\n");
        return RVH_USAGE;
    case RVH_PARSE_RUN:
        break;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rvhost: %s\n", e.what());
        return RVH_PLUGIN;
    }
}
