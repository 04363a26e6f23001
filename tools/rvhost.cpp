// rvhost: loads a hardware plug-in, opens it as the Tarvo host would and
// prints the devices it offers.
//
//   rvhost PLUGIN.so [--sim KIND:SERIAL[:DEVICEID]]... [--refresh] [--no-log] [--keep]
//
// --sim attaches a simulated board before the library is opened (repeatable);
// without it the program shows what the plug-in really finds.
#include "SimBoardRegistry.h"
#include "SimFpBoard.h"
#if __has_include("SimTpx3Board.h")
#include "SimTpx3Board.h"
#define RVHOST_HAS_TPX3 1
#endif
#include "TestTarvo.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Simulated boards the command line can attach ----------------------------

template <class Board>
std::shared_ptr<okSimBoard> makeBoard(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<Board>(serial, deviceID);
}

#ifdef RVHOST_HAS_TPX3
template <unsigned Model>
std::shared_ptr<okSimBoard> makeTpx3(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<SimTpx3Board>(Model, serial, deviceID);
}
#endif

struct SimKind {
    const char* name;
    const char* defaultDeviceID; // "": the board model's own
    const char* help;
    std::shared_ptr<okSimBoard> (*make)(const std::string& serial, const std::string& deviceID);
};

// One line per simulated board model (constructed with serial and device ID).
const SimKind SIM_KINDS[] = {
    {"fp", "SimFpBoard", "FrontPanel board without a model behind it (any device ID)", makeBoard<SimFpBoard>},
#ifdef RVHOST_HAS_TPX3
    {"tpx3", "", "Timepix3 DAQ board", makeTpx3<0>},
    {"tpx3cam", "", "Timepix3 camera", makeTpx3<1>},
    {"tpx3new", "", "newer Timepix3 DAQ board", makeTpx3<2>},
#endif
};

const SimKind* findKind(const std::string& name)
{
    for (const SimKind& k : SIM_KINDS)
        if (name == k.name)
            return &k;
    return nullptr;
}

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: rvhost PLUGIN.so [--sim KIND:SERIAL[:DEVICEID]]... [--refresh] [--no-log] [--keep]\n"
                 "\n"
                 "Loads the hardware plug-in, opens it against a stand-alone host and lists its devices.\n"
                 "  --sim      attach a simulated board before opening (repeatable)\n"
                 "  --refresh  refresh the device list once after opening and report the library events\n"
                 "  --no-log   do not print the log files the library wrote\n"
                 "  --keep     keep the host's temporary directories (logs, settings) and print where\n"
                 "\n"
                 "Simulated board kinds:\n");
    for (const SimKind& k : SIM_KINDS) {
        std::string id = *k.defaultDeviceID ? std::string("\"") + k.defaultDeviceID + "\"" : "the model's own";
        std::fprintf(out, "  %-8s %s (default device ID: %s)\n", k.name, k.help, id.c_str());
    }
}

struct Options {
    std::string plugin;
    std::vector<std::string> sims;
    bool refresh = false;
    bool showLog = true;
    bool keep = false;
};

// 0: run; 1: usage error; 2: help shown.
int parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help")
            return 2;
        if (a == "--sim" && i + 1 < argc)
            o.sims.push_back(argv[++i]);
        else if (a.rfind("--sim=", 0) == 0)
            o.sims.push_back(a.substr(6));
        else if (a == "--refresh")
            o.refresh = true;
        else if (a == "--no-log")
            o.showLog = false;
        else if (a == "--keep")
            o.keep = true;
        else if (!a.empty() && a[0] != '-' && o.plugin.empty())
            o.plugin = a;
        else {
            std::fprintf(stderr, "rvhost: unexpected argument \"%s\"\n", a.c_str());
            return 1;
        }
    }
    if (o.plugin.empty()) {
        std::fprintf(stderr, "rvhost: no plug-in given\n");
        return 1;
    }
    return 0;
}

// KIND:SERIAL[:DEVICEID] -> a board, or null with a message.
std::shared_ptr<okSimBoard> makeSim(const std::string& spec)
{
    size_t c1 = spec.find(':');
    if (c1 == std::string::npos) {
        std::fprintf(stderr, "rvhost: --sim wants KIND:SERIAL[:DEVICEID], got \"%s\"\n", spec.c_str());
        return nullptr;
    }
    std::string kind = spec.substr(0, c1);
    size_t c2 = spec.find(':', c1 + 1);
    std::string serial = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    const SimKind* k = findKind(kind);
    if (!k) {
        std::fprintf(stderr, "rvhost: unknown simulated board kind \"%s\" (see --help)\n", kind.c_str());
        return nullptr;
    }
    std::string id = c2 == std::string::npos ? k->defaultDeviceID : spec.substr(c2 + 1);
    return k->make(serial, id);
}

const char* typeName(u32 type)
{
    switch (type) {
    case rv::DEVTYPE_MPX2:
        return "Medipix2/Timepix";
    case rv::DEVTYPE_MPX3:
        return "Medipix3";
    case rv::DEVTYPE_TPX3:
        return "Timepix3";
    case rv::DEVTYPE_TPX2:
        return "Timepix2";
    default:
        return "other";
    }
}

void printDevice(size_t index, rv::IHwDev* dev)
{
    const char* name = dev->deviceName();
    std::printf("#%zu %s\n", index, name ? name : "(no name)");
    rv::_DevInfo info;
    std::memset(&info, 0, sizeof(info));
    if (dev->devInfo(&info) == 0) {
        std::printf("   interface : %s\n", info.ifaceName ? info.ifaceName : "");
        std::printf("   serial    : %u\n", info.serialNumber);
        std::printf("   kind      : %u\n", info.devKind);
    }
    u32 type = dev->deviceType();
    std::printf("   type      : %u (%s)\n", type, typeName(type));
    if (type >= rv::DEVTYPE_MPX2 && type <= rv::DEVTYPE_TPX2) {
        // every chip device offers the chip extension of the device interface
        auto* mpx = static_cast<rv::IHwDevMpx*>(dev);
        std::vector<std::string> chips = mpx->chipIDs();
        std::string list;
        for (const std::string& c : chips)
            list += (list.empty() ? "" : ", ") + c;
        std::printf("   chip IDs  : %s\n", chips.empty() ? "(none)" : list.c_str());
    }
    std::printf("   connected : %s\n", dev->isConnected() ? "yes" : "no");
    const char* status = dev->deviceStatusText();
    std::printf("   status    : %d %s\n", dev->deviceStatus(), status ? status : "");
}

void libEvent(u32 event, long arg, void*)
{
    auto* dev = reinterpret_cast<rv::IHwDev*>(arg);
    const char* name = dev ? dev->deviceName() : nullptr;
    std::printf("library event %u: device %s %s\n", event, name ? name : "?",
                event == 1 ? "added" : event == 2 ? "removed" : "");
}

void printLogs(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::printf("\n--- log %s ---\n", n.c_str());
        std::fputs(TestTarvo::readFile(dir + "/" + n).c_str(), stdout);
    }
}

int run(const Options& o)
{
    SimBoardSet boards;
    for (const std::string& spec : o.sims) {
        std::shared_ptr<okSimBoard> b = makeSim(spec);
        if (!b)
            return 1;
        if (!boards.add(b)) {
            std::fprintf(stderr, "rvhost: board serial \"%s\" given twice\n", b->serial().c_str());
            return 1;
        }
        std::printf("simulated board: %s\n", spec.c_str());
    }

    void* handle = dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "rvhost: cannot load %s: %s\n", o.plugin.c_str(), dlerror());
        return 2;
    }
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(handle, "rvGetHwLib"));
    rv::IHwLib* lib = entry ? entry() : nullptr;
    if (!lib) {
        std::fprintf(stderr, "rvhost: %s offers no rvGetHwLib\n", o.plugin.c_str());
        dlclose(handle);
        return 2;
    }

    int rc = 0;
    {
        TestTarvo host("rvhost");
        host.keepDirs(o.keep);
        std::printf("plug-in: %s\n", o.plugin.c_str());
        int openRc = lib->open(&host);
        std::printf("open: %d\n", openRc);
        lib->setLibEventFunc(&libEvent, nullptr);
        if (o.refresh)
            std::printf("refresh: %d\n", lib->refreshDevices());

        std::vector<rv::IHwDev*> devices = lib->devices();
        std::printf("devices: %zu\n", devices.size());
        for (size_t i = 0; i < devices.size(); i++)
            if (devices[i])
                printDevice(i, devices[i]);

        std::printf("close: %d\n", lib->close());
        lib->setLibEventFunc(nullptr, nullptr);
        if (o.showLog)
            printLogs(host.logsDir());
        if (o.keep)
            std::printf("\nhost directories kept in %s\n", host.rootDir().c_str());
        rc = openRc == 0 ? 0 : 3;
    }
    dlclose(handle);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int p = parse(argc, argv, o);
    if (p != 0) {
        usage(p == 2 ? stdout : stderr);
        return p == 2 ? 0 : 1;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rvhost: %s\n", e.what());
        return 2;
    }
}
