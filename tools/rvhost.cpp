// rvhost: loads a hardware plug-in, opens it as the Tarvo host would,
// prints the devices it offers and, when asked, runs an acquisition on one
// of them (frames or a data-driven Timepix3 hit stream) and saves what came.
//
//   rvhost PLUGIN.so [--sim KIND:SERIAL[:DEVICEID]]... [options]   (see --help)
//
// --sim attaches a simulated board before the library is opened (repeatable);
// without it the program shows what the plug-in really finds.
// --sim-ftdi attaches a simulated FTDI device (repeatable); the libftdi1
// stand-in is then loaded with global scope before the plug-in, so that an
// FTDI plug-in reaches the simulated devices instead of real ones.
#include "RvhostAcq.h"
#include "RvhostConfig.h"
#include "RvhostStreams.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"
#include "HostParams.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "kyz/tpx2/SimTpx2Board.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "kyz/strip/SimStripBoard.h"
#include "kyz/multicam/SimKv5Board.h"
#include "rv/IFileType.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "tandrel/tpx3/SimTandrelTpx3Board.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "usb/mpx2/SimUsbBoard.h"
#include "brastel/tile/SimTileBoard.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "brastel/row/SimRowBoard.h"
#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "brastel/old/SimOldChainBoard.h"
#include "TestTarvo.h"
#include "RvhostDromlet.h"
#include "rv/IHwDev.h"
#include "rv/IHwLib.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <array>
#include <utility>
#include <vector>

namespace {

// ---- Simulated boards the command line can attach ----------------------------

template <class Board>
std::shared_ptr<okSimBoard> makeBoard(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<Board>(serial, deviceID);
}

template <uint32_t Chips>
std::shared_ptr<okSimBoard> makeTiled(const std::string& serial, const std::string& deviceID)
{
    auto b = std::make_shared<SimTiledMpx3Board>(serial, Chips);
    if (!deviceID.empty())
        b->setBoardDeviceID(deviceID);
    return b;
}

template <unsigned Model>
std::shared_ptr<okSimBoard> makeTpx3(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<SimTpx3Board>(Model, serial, deviceID);
}

std::shared_ptr<okSimBoard> makeQuad(const std::string& serial, const std::string& deviceID)
{
    if (deviceID.empty())
        return std::make_shared<SimTpx3QuadBoard>(0xF, serial);
    return std::make_shared<SimTpx3QuadBoard>(0xF, serial, deviceID);
}

std::shared_ptr<okSimBoard> makeMpx3(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<SimMpx3Board>(serial, deviceID.empty() ? SimMpx3Board::defaultDeviceId() : deviceID);
}

template <unsigned Variant>
std::shared_ptr<okSimBoard> makeTpx2(const std::string& serial, const std::string& deviceID)
{
    return std::make_shared<SimTpx2Board>(Variant, serial, deviceID);
}

std::shared_ptr<okSimBoard> makeStrip(const std::string& serial, const std::string& deviceID)
{
    auto b = std::make_shared<SimStripBoard>(serial, deviceID.empty() ? SimStripBoard::defaultDeviceId() : deviceID);
    // a test pattern, so that the frames show something: count = row + 256 x chip
    std::vector<uint16_t> counts(SimStripBoard::CHIPS * SimStripBoard::CHIP_PIXELS);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = uint16_t((i % SimStripBoard::CHIP_PIXELS) / 256 + 256 * (i / SimStripBoard::CHIP_PIXELS));
    b->setFrameCounts({counts});
    return b;
}

// Multi-camera boards are numbered in the order given: "Quorlen KV5RJ: 0001", ...
std::shared_ptr<okSimBoard> makeKv5(const std::string& serial, const std::string& deviceID)
{
    static unsigned next = 0;
    auto b = std::make_shared<SimKv5Board>(serial, ++next);
    if (!deviceID.empty())
        b->setBoardDeviceID(deviceID);
    return b;
}

struct SimKind {
    const char* name;
    const char* defaultDeviceID; // "": the board model's own
    const char* help;
    std::shared_ptr<okSimBoard> (*make)(const std::string& serial, const std::string& deviceID);
};

// One line per simulated board model (constructed with serial and device ID).
const SimKind SIM_KINDS[] = {
    {"fp", "SimFpBoard", "FrontPanel board without a model behind it (any device ID)", makeBoard<SimFpBoard>},
    {"tiled", "", "Brastel tiled Medipix3 detector, one row of five chips", makeTiled<0x1F>},
    {"tiled2", "", "Brastel tiled Medipix3 detector, two rows of five chips", makeTiled<0x1F1F>},
    {"tpx3", "", "Timepix3 DAQ board", makeTpx3<0>},
    {"tpx3cam", "", "Timepix3 camera", makeTpx3<1>},
    // an FTDI device (loads the libftdi1 stand-in); DEVICEID is its description
    {"kr6", "Brastel Ovarin KR6B 01 sn: SERIAL A", "ovarin Medipix3 board over FTDI", nullptr},
    {"tpx3new", "", "newer Timepix3 DAQ board", makeTpx3<2>},
    {"tpx3quad", "", "four-chip Timepix3 board (QuorQuad KX7) with the bias module", makeQuad},
    {"mpx3", "", "Medipix3 board (QuorDAQ KR6)", makeMpx3},
    {"tpx2", "", "Timepix2 DAQ board (KQ2)", makeTpx2<0>},
    {"tpx2b8", "", "Timepix2 DAQ board (KB8)", makeTpx2<1>},
    {"tpx", "Quorlen KL4: 0001", "Timepix camera, a chain of Timepix chips", makeBoard<SimTpxBoard>},
    {"strip", "", "seven-chip Timepix strip (Brastel1x7)", makeStrip},
    {"kv5", "", "multi-camera Timepix board (Quorlen KV5RJ: 000n); all of them make one device", makeKv5},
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
                 "usage: rvhost PLUGIN.so [--sim KIND:SERIAL[:DEVICEID]]... [options]\n"
                 "\n"
                 "Loads the hardware plug-in, opens it against a stand-alone host and lists its devices;\n"
                 "with acquisition options it then measures with one device and shows what arrived.\n"
                 "\n"
                 "Devices:\n"
                 "  --sim KIND:SERIAL[:DEVICEID]  attach a simulated board before opening (repeatable)\n"
                 "  --sim-ftdi DESCRIPTION  attach a simulated FTDI device with this description (repeatable;\n"
                 "                        loads the libftdi1 stand-in, path from $RV_FTDIFAKE or the build);\n"
                 "                        kh2:SERIAL a simulated serial Timepix board \"Brastel Ovarin KH2A: SERIAL\"\n"
                 "                        (--sim-chips N chips), kl4:SERIAL a parallel one \"Brastel Kolvex KL4A:\n"
                 "                        SERIAL\" (--mode compressed streams the hit pixels of each frame);\n"
                 "                        kh8:SERIAL a serial Timepix board of the older firmware \"Brastel\n"
                 "                        Ovarin KH8A: SERIAL\" (--sim-chips N chips, 11-255 a full chain that\n"
                 "                        reports N, --sim-fw N firmware number), km9:SERIAL a parallel one\n"
                 "                        \"Brastel Kolvex KM9A: SERIAL\" (--mode fast, --save-streams FILE);\n"
                 "                        each exposure adds 7 to every pixel of both;\n"
                 "                        kj2:SERIAL a simulated Brastel Timepix tile \"Brastel Brastel KJ2A sn:\n"
                 "                        SERIAL A\" (--sim-modules N modules of --sim-chips C chips, --sim-desc)\n"
                 "                        kp7:SERIAL a simulated Brastel Timepix row \"Brastel Brastel KP7A sn:\n"
                 "                        SERIAL A\" (--sim-channels MASK; --tdi with --param TdiRowCount=N);\n"
                 "                        kr6:SERIAL a simulated brastel Medipix3 board \"Brastel Brastel KR6A sn:\n"
                 "                        SERIAL A\" (--sim-channels N channels of --sim-chips 1|2 chips);\n"
                 "                        kr6:SERIAL:N one with ladder number N (those of one number form one\n"
                 "                        device, a Medipix3 ladder)\n"
                 "                        old:SERIAL an older Brastel interface \"MPX2 LINK: SERIAL\" (--sim-modules N\n"
                 "                        modules of --sim-chips C chips, --sim-desc, e.g. \"Brastel Ovarin 1: %%s\");\n"
                 "                        with --ini OldDevices=1, DeviceCount, Device0=... and SERIAL.ModuleCount,\n"
                 "                        SERIAL.Module1=1, ... the interfaces form one ladder device\n"
                 "  --sim-modules N       simulated Brastel tiles: modules 1-5 (default 1)\n"
                 "  --sim-desc TEXT       simulated Brastel tiles: the FTDI description instead of the standard one\n"
                 "                        (%%s stands for the SERIAL: tiles with a ladder number in their\n"
                 "                        fourth word, e.g. \"Brastel Brastel KJ2A 1 sn: %%s A\", form one ladder)\n"
                 "  --sim-channels MASK|N simulated Brastel rows: the channels carrying a chip, a decimal bit\n"
                 "                        mask of channels 0-6 (default 1; 37 = channels 0, 2 and 5);\n"
                 "                        simulated brastel Medipix3 boards: channels 1-5 (default 1)\n"
                 "  --ini [SECTION.]KEY=VALUE  write this line into \"brastel.ini\" before opening (repeatable;\n"
                 "                        section \"Settings\" by default)\n"
                 "  --bias V              set the bias of the device first (with --device N)\n"
                 "  --dromlet             drive the plug-in through its Dromlet table (getMpx2Interface) instead\n"
                 "                        of rvGetHwLib: find and initialise the devices, print the record and\n"
                 "                        chip IDs of --device N, set \"HV\" (--bias V), take --frames N of --time T\n"
                 "                        (--save-frames PREFIX); the plug-in's folders are relative to the\n"
                 "                        working directory\n"
                 "  --sim-hits N          simulated Timepix3 boards stream N hits in data-driven read-out\n"
                 "  --sim-counts A[,B[,C[,D]]]  simulated Timepix3 boards: the three counters of every pixel in\n"
                 "                        frame read-outs (meaning by operation mode; missing ones are 0);\n"
                 "                        simulated Medipix3 boards: counts A (counter 0) and B (counter 1)\n"
                 "                        each pixel gains per exposure; simulated Timepix2 boards: the counts\n"
                 "                        counters A, B (0-1023), C, D (0-15) of every pixel gain per shutter;\n"
                 "                        simulated Timepix boards: A is the count of every pixel;\n"
                 "                        simulated tiled boards: each exposure adds A to 96 more counts\n"
                 "  --sim-chips N|MASK    simulated Timepix boards: a chain of N chips (0-10, default 1);\n"
                 "                        simulated tiled boards: the channels carrying a chip, bit\n"
                 "                        row x 8 + channel (e.g. 0x1F0B); 0 for none;\n"
                 "                        simulated four-chip Timepix3 boards: the chip positions, bits 0-3\n"
                 "  --sim-no-bias         simulated four-chip Timepix3 boards come without the bias module\n"
                 "  --bias VOLTS          set the bias of the device of --device, then print what it senses\n"
                 "  --sim tandreltpx:SERIAL[:DESCRIPTION]  a simulated Tandrel Timepix camera on FTDI (description\n"
                 "                        \"Brastel Tandrel KH2A: SERIAL\"); --sim-chips 0-10 chips (default 1),\n"
                 "                        --sim-counts A counts of every pixel per exposure (default 7),\n"
                 "                        --sim-fw 2.0|1.2|TEXT its firmware (default 2.0: multi-frame series\n"
                 "                        below 0.1 s)\n"
                 "  --sim tandreltpx3:SERIAL[:DESCRIPTION]  a simulated Tandrel Timepix3 camera on FTDI\n"
                 "                        (description \"Tandrel KX7: SERIAL\"): FPGA, board CPU and chip;\n"
                 "                        --sim-counts A,B,C counts of every pixel per frame, --sim-hits N\n"
                 "                        hits of a data-driven run (time runs 1000 times faster)\n"
                 "  --sim vesmar:SERIAL[:DESCRIPTION]  a simulated Vesmar camera board on FTDI (description\n"
                 "                        \"Vesmar: SERIAL\"): as tandreltpx3, frames of 16 x 16 squares\n"
                 "  --sim tandreltpx2:SERIAL[:DESCRIPTION]  a simulated Tandrel Timepix2 camera on FTDI\n"
                 "                        (description \"Tandrel KB8: SERIAL\"): FPGA, board CPU and chip;\n"
                 "                        --sim-counts A,B,C,D counts per shutter, --op-mode 0-11 its mode\n"
                 "  --refresh             refresh the device list once after opening and report the library events\n"
                 "\n"
                 "Acquisition (any of these options starts one):\n"
                 "  --acquire             acquire with the defaults below\n"
                 "  --device N            device to use, by its number in the list (default 0)\n"
                 "  --mode frame|data-driven|sparse  frames read after each shutter (default), for Timepix3\n"
                 "                        a stream of pixel hits while the shutter is open, or for Timepix\n"
                 "                        boards frames of the hit pixels only (shutters below 0.01 s)\n"
                 "  --mode fast           parallel older-firmware Timepix boards: the whole series from one\n"
                 "                        start, as compressed frame streams shown frame by frame\n"
                 "  --frames N            frame mode: number of frames (default 1)\n"
                 "  --tdi                 frame mode in TDI: the Timepix strip (rows paced by the encoder,\n"
                 "                        256 rows a frame; --time is the time of a whole frame) and tiled\n"
                 "                        Medipix3 detectors (each frame 256 row exposures)\n"
                 "  --time SECONDS        shutter time of each frame, or length of the data-driven\n"
                 "                        measurement (default 0.1)\n"
                 "  --op-mode toa-tot|toa|event  Timepix3 operation mode (default toa-tot); a number 0-11:\n"
                 "                        the Tandrel Timepix2 camera's operation mode\n"
                 "  --counter 0|1|both    Medipix3: counter read (both: one file per counter when saved)\n"
                 "  --depth 1|6|12|24     Medipix3: counter depth in bits\n"
                 "  --save-frames PREFIX  save each frame as matrix text: PREFIX_0000.txt, ... (Timepix3:\n"
                 "                        one file per counter, PREFIX_0000_ToA.txt, ...)\n"
                 "  --save-raw FILE       tiled Medipix3 bursts (--time below 0.1) and TDI series: save the\n"
                 "                        frames to the raw-data file FILE and print the frames read back\n"
                 "  --save-hits FILE      data-driven: save the hits to FILE, ending in .t3pa (text) or\n"
                 "                        .t3p (16-byte records) or .t3r (the raw stream, where the device has one);\n"
                 "                        an existing FILE is replaced\n"
                 "  --show-hits N         data-driven: print the first N hits (default 5)\n"
                 "  --save-qmf FILE       save the multi-frame of a fast series (multi-camera device,\n"
                 "                        --param FastAcq=1) through the \"qmf\" file type, reload it and\n"
                 "                        print its frame count; FastAcqFrameCount is the frame count\n"
                 "                        unless given\n"
                 "  --save-streams FILE   --mode fast: save the compressed frame streams to FILE and its index\n"
                 "                        FILE.idx (both replaced), print the frames in the file and reload\n"
                 "                        the last\n"
                 "  --param NAME=VALUE    set a device parameter first (repeatable), e.g. for Timepix3\n"
                 "                        DDBlockSize / DDBuffSize (MiB) or DDBlockDivider of the hit stream;\n"
                 "                        for Timepix boards FastAcq=1 makes a burst (frames in batches of\n"
                 "                        BurstFrameCount into one multi-frame)\n"
                 "\n"
                 "Configuration kept in the device (the device of --device, default 0):\n"
                 "  --config-save FILE    store the bytes of FILE as the host's settings in the device,\n"
                 "                        printing the progress\n"
                 "  --config-load FILE    write the settings the device keeps to FILE (after --config-save)\n"
                 "\n"
                 "Output:\n"
                 "  --params              list every device's parameters with their values\n"
                 "  --no-log              do not print the log files the library wrote\n"
                 "  --log                 print them also after an acquisition (where they are long)\n"
                 "  --keep                keep the host's temporary directories (logs, settings) and print where\n"
                 "\n"
                 "Exit codes: 0 done, 1 bad command line or device number, 2 plug-in not loadable,\n"
                 "3 the library failed to open, 4 acquisition, saving or the configuration transfer failed.\n"
                 "\n"
                 "Simulated board kinds:\n");
    for (const SimKind& k : SIM_KINDS) {
        std::string id = *k.defaultDeviceID ? std::string("\"") + k.defaultDeviceID + "\"" : "the model's own";
        std::fprintf(out, "  %-8s %s (default device ID: %s)\n", k.name, k.help, id.c_str());
    }
    std::fprintf(out, "  %-8s %s\n", "kx7",
                 "Ovarin Timepix3 board over FTDI, \"Brastel Ovarin KX7 DEVICEID: SERIAL\" (default device ID: 01)");
    std::fprintf(out, "  %-8s %s\n", "usb",
                 "Medipix2 USB interface (FTDI, description \"Medipix2 USB: SERIAL\"); DEVICEID tpx (default)\n"
                 "           or mpx2 chooses a Timepix or a Medipix2 chip; --sim-counts A: counts per exposure");
    std::fprintf(out,
                 "\n"
                 "Example: a short data-driven measurement on a simulated Timepix3 board:\n"
                 "  rvhost libkyz.so --sim tpx3:T1 --sim-hits 1000 --mode data-driven --time 0.2\n");
}

struct Options {
    std::string plugin;
    std::vector<std::string> sims;
    std::vector<std::string> simFtdi;
    std::string simFw; // firmware of simulated Tandrel cameras or older-firmware ovarin boards ("" the default)
    std::vector<std::string> simUsb; // SERIAL[:tpx|mpx2] of --sim usb:...
    long long simHits = -1; // -1: not given
    bool simCountsGiven = false;
    SimTpx3Counts simCounts;
    std::array<uint16_t, 4> simCounts4{}; // as given (Timepix2 boards)
    size_t simCountsParts = 0;
    long long simChips = -1; // -1: not given (a chip count or a chip mask, by board)
    unsigned simModules = 1;       // simulated Brastel tiles
    std::string simDesc;           // simulated Brastel tiles: description given
    unsigned simChannels = 1;      // simulated Brastel rows: channel mask; Medipix3 boards: channel count
    std::vector<std::string> inis; // lines of brastel.ini, [SECTION.]KEY=VALUE
    bool biasGiven = false;
    bool dromlet = false; // drive the plug-in through getMpx2Interface
    double bias = 0.0;
    bool refresh = false;
    bool params = false;
    int showLog = -1; // -1: unless an acquisition ran
    bool keep = false;
    bool simNoBias = false; // four-chip Timepix3 boards without the bias module
    std::string configSave, configLoad;
    std::string saveQmf;
    std::string saveStreams; // --mode fast: the compressed frame streams' data file
    AcqOptions acq;
};

// A whole number from 0 to max; false (with a message) otherwise.
bool parseCount(const std::string& option, const std::string& text, unsigned long long max,
                unsigned long long* out)
{
    errno = 0;
    char* end = nullptr;
    unsigned long long v = 0;
    bool ok = !text.empty() && text[0] >= '0' && text[0] <= '9';
    if (ok) {
        v = std::strtoull(text.c_str(), &end, 10);
        ok = *end == 0 && errno == 0 && v <= max;
    }
    if (!ok) {
        std::fprintf(stderr, "rvhost: %s wants a whole number from 0 to %llu, got \"%s\"\n", option.c_str(), max,
                     text.c_str());
        return false;
    }
    *out = v;
    return true;
}

bool parseSeconds(const std::string& option, const std::string& text, double* out)
{
    const double MAX_SECONDS = 86400.0;
    char* end = nullptr;
    double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || *end != 0 || !std::isfinite(v) || v <= 0 || v > MAX_SECONDS) {
        std::fprintf(stderr, "rvhost: %s wants a time in seconds above 0 and up to %g, got \"%s\"\n",
                     option.c_str(), MAX_SECONDS, text.c_str());
        return false;
    }
    *out = v;
    return true;
}

// One of the words of the table; false (with a message) otherwise.
bool parseWord(const std::string& option, const std::string& text,
               std::initializer_list<std::pair<const char*, int>> words, int* out)
{
    std::string list;
    for (const auto& w : words) {
        if (text == w.first) {
            *out = w.second;
            return true;
        }
        list += (list.empty() ? "" : ", ") + std::string(w.first);
    }
    std::fprintf(stderr, "rvhost: %s is one of %s, got \"%s\"\n", option.c_str(), list.c_str(), text.c_str());
    return false;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 0: run; 1: usage error; 2: help shown.
int parse(int argc, char** argv, Options& o)
{
    AcqOptions& acq = o.acq;
    bool framesGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help")
            return 2;
        // --name VALUE or --name=VALUE
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() {
            if (!hasValue && i + 1 < argc) {
                value = argv[++i];
                hasValue = true;
            }
            if (!hasValue)
                std::fprintf(stderr, "rvhost: %s needs a value\n", a.c_str());
            return hasValue;
        };
        unsigned long long n = 0;
        if (a == "--sim") {
            if (!takeValue())
                return 1;
            if (value.rfind("usb:", 0) == 0) // a simulated FTDI device of the usb library
                o.simUsb.push_back(value.substr(4));
            else
                o.sims.push_back(value);
        } else if (a == "--sim-ftdi") {
            if (!takeValue())
                return 1;
            if (value.empty()) {
                std::fprintf(stderr, "rvhost: --sim-ftdi wants a device description\n");
                return 1;
            }
            o.simFtdi.push_back(value);
        } else if (a == "--sim-fw") {
            if (!takeValue())
                return 1;
            o.simFw = value;
        } else if (a == "--sim-hits") {
            if (!takeValue() || !parseCount(a, value, 1ull << 40, &n))
                return 1;
            o.simHits = static_cast<long long>(n);
        } else if (a == "--sim-chips") {
            if (!takeValue())
                return 1;
            char* end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(value.c_str(), &end, 0);
            if (value.empty() || value[0] == '-' || *end || errno || n > 0xFFFFFFFFul) {
                std::fprintf(stderr, "rvhost: --sim-chips wants a chip count or a chip mask, got \"%s\"\n",
                             value.c_str());
                return 1;
            }
            o.simChips = static_cast<long long>(n);
        } else if (a == "--sim-no-bias") {
            o.simNoBias = true;
        } else if (a == "--sim-modules") {
            if (!takeValue() || !parseCount(a, value, 5, &n))
                return 1;
            o.simModules = static_cast<unsigned>(n);
        } else if (a == "--sim-channels") {
            if (!takeValue() || !parseCount(a, value, 0x7F, &n))
                return 1;
            o.simChannels = static_cast<unsigned>(n);
        } else if (a == "--sim-desc") {
            if (!takeValue())
                return 1;
            o.simDesc = value;
        } else if (a == "--ini") {
            if (!takeValue())
                return 1;
            if (value.find('=') == std::string::npos || value[0] == '=') {
                std::fprintf(stderr, "rvhost: --ini wants [SECTION.]KEY=VALUE, got \"%s\"\n", value.c_str());
                return 1;
            }
            o.inis.push_back(value);
        } else if (a == "--dromlet") {
            o.dromlet = true;
        } else if (a == "--bias") {
            if (!takeValue())
                return 1;
            char* end = nullptr;
            o.bias = std::strtod(value.c_str(), &end);
            if (value.empty() || *end || !std::isfinite(o.bias)) {
                std::fprintf(stderr, "rvhost: --bias wants a voltage, got \"%s\"\n", value.c_str());
                return 1;
            }
            o.biasGiven = true;
        } else if (a == "--params") {
            o.params = true;
        } else if (a == "--sim-counts") {
            if (!takeValue())
                return 1;
            std::vector<std::string> parts;
            size_t from = 0;
            for (size_t c; (c = value.find(',', from)) != std::string::npos; from = c + 1)
                parts.push_back(value.substr(from, c - from));
            parts.push_back(value.substr(from));
            const unsigned long long max[4] = {0x3FFF, 0x3FF, 0xF, 0xF};
            unsigned long long v[4] = {0, 0, 0, 0};
            if (parts.size() > 4) {
                std::fprintf(stderr, "rvhost: --sim-counts wants A[,B[,C[,D]]], got \"%s\"\n", value.c_str());
                return 1;
            }
            for (size_t k = 0; k < parts.size(); k++)
                if (!parseCount(a, parts[k], max[k], &v[k]))
                    return 1;
            o.simCounts.a = static_cast<uint16_t>(v[0]);
            o.simCounts.b = static_cast<uint16_t>(v[1]);
            o.simCounts.c = static_cast<uint8_t>(v[2]);
            for (size_t k = 0; k < 4; k++)
                o.simCounts4[k] = static_cast<uint16_t>(v[k]);
            o.simCountsParts = parts.size();
            o.simCountsGiven = true;
        } else if (a == "--device") {
            if (!takeValue() || !parseCount(a, value, 1000000, &n))
                return 1;
            acq.device = static_cast<size_t>(n);
            acq.enabled = true;
        } else if (a == "--frames") {
            if (!takeValue() || !parseCount(a, value, 1000000, &n))
                return 1;
            if (n == 0) {
                std::fprintf(stderr, "rvhost: --frames wants at least 1\n");
                return 1;
            }
            acq.frames = static_cast<u32>(n);
            acq.enabled = framesGiven = true;
        } else if (a == "--time") {
            if (!takeValue() || !parseSeconds(a, value, &acq.time))
                return 1;
            acq.enabled = true;
        } else if (a == "--mode") {
            int mode = 0;
            if (!takeValue() ||
                !parseWord(a, value,
                           {{"frame", 0}, {"data-driven", 1}, {"dd", 1}, {"sparse", 2}, {"compressed", 2},
                            {"tdi", 3}, {"crw", 4}, {"fast", 5}},
                           &mode))
                return 1;
            acq.dataDriven = mode == 1;
            acq.sparse = mode == 2;
            acq.tdi = acq.tdi || mode == 3;
            acq.crw = mode == 4;
            acq.fast = mode == 5;
            acq.enabled = true;
        } else if (a == "--op-mode") {
            int mode = 0;
            if (!takeValue())
                return 1;
            if (!value.empty() && value.size() <= 2 && std::all_of(value.begin(), value.end(), ::isdigit) &&
                std::stoi(value) <= 11) {
                acq.tpx2OpMode = std::stoi(value); // Timepix2 operation modes are numbers
            } else if (!parseWord(a, value, {{"toa-tot", 0}, {"toa", 1}, {"event", 2}}, &mode)) {
                return 1;
            }
            acq.opMode = static_cast<u8>(mode);
            acq.enabled = true;
        } else if (a == "--counter") {
            int counter = 0;
            if (!takeValue() || !parseWord(a, value, {{"0", 0}, {"1", 1}, {"both", 2}}, &counter))
                return 1;
            acq.mpx3Counter = counter;
            acq.enabled = true;
        } else if (a == "--depth") {
            int depth = 0;
            if (!takeValue() || !parseWord(a, value, {{"1", 0}, {"6", 1}, {"12", 2}, {"24", 3}}, &depth))
                return 1;
            acq.mpx3Depth = depth;
            acq.enabled = true;
        } else if (a == "--tdi") {
            acq.tdi = true;
            acq.enabled = true;
        } else if (a == "--save-raw") {
            if (!takeValue() || value.empty()) {
                std::fprintf(stderr, "rvhost: --save-raw wants a file name\n");
                return 1;
            }
            acq.saveRaw = value;
            acq.enabled = true;
        } else if (a == "--save-frames") {
            if (!takeValue())
                return 1;
            if (value.empty()) {
                std::fprintf(stderr, "rvhost: --save-frames wants a file name prefix\n");
                return 1;
            }
            acq.saveFrames = value;
            acq.enabled = true;
        } else if (a == "--save-hits") {
            if (!takeValue())
                return 1;
            if (!endsWith(value, ".t3pa") && !endsWith(value, ".t3p") && !endsWith(value, ".t3r")) {
                std::fprintf(stderr,
                             "rvhost: --save-hits wants a file ending in .t3pa or .t3p (or .t3r for the raw "
                             "stream), got \"%s\"\n",
                             value.c_str());
                return 1;
            }
            acq.saveHits = value;
            acq.enabled = true;
        } else if (a == "--save-qmf") {
            if (!takeValue())
                return 1;
            if (value.empty()) {
                std::fprintf(stderr, "rvhost: --save-qmf wants a file name\n");
                return 1;
            }
            o.saveQmf = value;
            acq.enabled = true;
        } else if (a == "--save-streams") {
            if (!takeValue() || value.empty()) {
                std::fprintf(stderr, "rvhost: --save-streams wants a file name\n");
                return 1;
            }
            o.saveStreams = value;
            acq.enabled = true;
        } else if (a == "--param") {
            if (!takeValue())
                return 1;
            size_t sep = value.find('=');
            if (sep == std::string::npos || sep == 0) {
                std::fprintf(stderr, "rvhost: --param wants NAME=VALUE, got \"%s\"\n", value.c_str());
                return 1;
            }
            acq.params.emplace_back(value.substr(0, sep), value.substr(sep + 1));
            acq.enabled = true;
        } else if (a == "--config-save" || a == "--config-load") {
            if (!takeValue())
                return 1;
            if (value.empty()) {
                std::fprintf(stderr, "rvhost: %s wants a file name\n", a.c_str());
                return 1;
            }
            (a == "--config-save" ? o.configSave : o.configLoad) = value;
        } else if (a == "--show-hits") {
            if (!takeValue() || !parseCount(a, value, 1000000, &n))
                return 1;
            acq.showHits = static_cast<u32>(n);
        } else if (hasValue) {
            std::fprintf(stderr, "rvhost: unexpected argument \"%s\"\n", argv[i]);
            return 1;
        } else if (a == "--acquire") {
            acq.enabled = true;
        } else if (a == "--refresh") {
            o.refresh = true;
        } else if (a == "--no-log") {
            o.showLog = 0;
        } else if (a == "--log") {
            o.showLog = 1;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (!a.empty() && a[0] != '-' && o.plugin.empty()) {
            o.plugin = a;
        } else {
            std::fprintf(stderr, "rvhost: unexpected argument \"%s\"\n", a.c_str());
            return 1;
        }
    }
    if (o.plugin.empty()) {
        std::fprintf(stderr, "rvhost: no plug-in given\n");
        return 1;
    }
    if (acq.dataDriven && (framesGiven || !acq.saveFrames.empty())) {
        std::fprintf(stderr, "rvhost: --frames and --save-frames are for --mode frame\n");
        return 1;
    }
    if (!o.saveStreams.empty() && !acq.fast) {
        std::fprintf(stderr, "rvhost: --save-streams is for --mode fast\n");
        return 1;
    }
    if (!acq.dataDriven && !acq.saveHits.empty()) {
        std::fprintf(stderr, "rvhost: --save-hits is for --mode data-driven\n");
        return 1;
    }
    // multi-camera fast series: buffers for the frames asked for (the
    // device's default takes 1.3 GB per board)
    bool kv5 = false, frameBuffers = false;
    for (const std::string& spec : o.sims)
        kv5 = kv5 || spec.rfind("kv5:", 0) == 0;
    for (const auto& p : acq.params)
        frameBuffers = frameBuffers || p.first == "FastAcqFrameCount";
    if (kv5 && !frameBuffers)
        acq.params.emplace_back("FastAcqFrameCount", std::to_string(acq.frames));
    return 0;
}

// --save-qmf: the device's multi-frame through the registered "qmf" file
// type, then the file loaded again.
int saveQmf(TestTarvo& host, rv::IHwDev* dev, const std::string& path)
{
    rv::IFileType* type = host.data().fileType("qmf");
    // the multi-camera device hands out one reference per series, which the
    // acquisition has held and given back: this call adds none to release
    rv::IData* data = dev ? dev->lastData() : nullptr;
    if (!type || !data) {
        std::fprintf(stderr, "rvhost: --save-qmf: %s\n", type ? "the device holds no data" : "no \"qmf\" file type");
        return RVH_ACQUIRE;
    }
    int rc = type->saveData(data, path.c_str(), 0);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", path.c_str(), rc);
        return RVH_ACQUIRE;
    }
    std::printf("qmf: saved %s, %llu frame(s) in the file\n", path.c_str(),
                static_cast<unsigned long long>(type->frameCountInFile(path.c_str())));
    rv::IData* first = type->loadData(path.c_str(), 0);
    std::printf("qmf: reloaded frame 0: %s\n", first ? "yes" : "no");
    if (first)
        first->destroy();
    return first ? RVH_OK : RVH_ACQUIRE;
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

// --params: every device's parameters follow its listing.
bool showParams = false;

// Chip layout of a chip device, then (with --params) the parameters.
void printLayoutAndParams(rv::IHwDev* dev)
{
    u32 type = dev->deviceType();
    if (type >= rv::DEVTYPE_MPX2 && type <= rv::DEVTYPE_TPX2) {
        auto* mpx = static_cast<rv::IHwDevMpx*>(dev);
        size_t chips = mpx->chipIDs().size();
        u32 w = 0, h = 0;
        std::vector<u32> order(chips + 1), angles(chips + 1);
        int rc = mpx->chipsLayout(&w, &h, order.data(), angles.data());
        if (rc == 0)
            std::printf("   layout    : %u x %u\n", w, h);
        else
            std::printf("   layout    : (%d)\n", rc);
    }
    rv::IParamMgr* pm = showParams ? dev->parameters() : nullptr;
    if (!pm)
        return;
    rv::PtrList<rv::IParam*> list;
    pm->paramList(&list);
    std::printf("   parameters:\n");
    for (u32 i = 0; i < list.size(); i++)
        if (rv::IParam* p = list.get(i))
            std::printf("     %-24s = %s\n", p->name(), hostRead(p).c_str());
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
        rv::_DevMpxInfo mpxInfo{};
        if (mpx->devMpxInfo(&mpxInfo) == 0) {
            std::printf("   chip type : %u\n", mpxInfo.chipType);
            std::printf("   bias      : %g .. %g V\n", mpxInfo.biasMin, mpxInfo.biasMax);
        }
        std::printf("   config    : %s\n", rvhostStoredConfig(dev));
        if (rv::IParamMgr* pm = dev->inDeviceConfigParameters())
            for (rv::IParam* p : pm->params())
                if (p)
                    std::printf("   flash     : %s = %s\n", p->name(), paramText(p).c_str());
    }
    std::printf("   connected : %s\n", dev->isConnected() ? "yes" : "no");
    const char* status = dev->deviceStatusText();
    std::printf("   status    : %d %s\n", dev->deviceStatus(), status ? status : "");
    printLayoutAndParams(dev);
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
    std::vector<std::string> kr6Names; // simulated FTDI Medipix3 boards: their descriptions

    SimBoardSet boards;
    std::vector<std::shared_ptr<SimTiledMpx3Board>> tiledBoards;
    showParams = o.params;
    std::vector<std::shared_ptr<SimTpx3Board>> tpx3Boards;
    std::vector<std::shared_ptr<SimTpx3QuadBoard>> quadBoards;
    std::vector<std::shared_ptr<SimMpx3Board>> mpx3Boards;
    std::vector<std::shared_ptr<SimTpx2Board>> tpx2Boards;
    std::vector<std::shared_ptr<SimTpxBoard>> tpxBoards;
    bool hasStrip = false;
    std::vector<std::string> kx7Boards; // FTDI descriptions of simulated Ovarin Timepix3 boards
    std::vector<std::string> tandrelTpx; // simulated Tandrel Timepix cameras (FTDI): their descriptions
    // simulated Tandrel Timepix3 and Vesmar boards (FTDI): their descriptions
    std::vector<std::string> tandrelTpx3, vesmars;
    std::vector<std::string> tandrelTpx2; // simulated Tandrel Timepix2 cameras (FTDI): their descriptions
    for (const std::string& spec : o.sims) {
        if (spec.rfind("tandreltpx2:", 0) == 0) {
            const size_t c2 = spec.find(':', 12);
            tandrelTpx2.push_back(c2 != std::string::npos ? spec.substr(c2 + 1) : "Tandrel KB8: " + spec.substr(12));
            std::printf("simulated board: %s\n", spec.c_str());
            continue;
        }
        if (spec.rfind("tandreltpx3:", 0) == 0 || spec.rfind("vesmar:", 0) == 0) {
            const bool tpx3 = spec[0] == 't';
            const size_t at = spec.find(':') + 1, c2 = spec.find(':', at);
            (tpx3 ? tandrelTpx3 : vesmars)
                .push_back(c2 != std::string::npos ? spec.substr(c2 + 1)
                                                   : (tpx3 ? "Tandrel KX7: " : "Vesmar: ") + spec.substr(at));
            std::printf("simulated board: %s\n", spec.c_str());
            continue;
        }
        if (spec.rfind("kr6:", 0) == 0) {
            size_t c2 = spec.find(':', 4);
            kr6Names.push_back(c2 != std::string::npos ? spec.substr(c2 + 1)
                                                       : "Brastel Ovarin KR6B 01 sn: " + spec.substr(4) + " A");
            std::printf("simulated board: %s\n", spec.c_str());
            continue;
        }
        if (spec.rfind("tandreltpx:", 0) == 0) {
            size_t c2 = spec.find(':', 11);
            tandrelTpx.push_back(c2 == std::string::npos ? "Brastel Tandrel KH2A: " + spec.substr(11)
                                                         : spec.substr(c2 + 1));
            std::printf("simulated board: %s\n", spec.c_str());
            continue;
        }
        if (spec.rfind("kx7:", 0) == 0) {
            size_t c2 = spec.find(':', 4);
            std::string serial = spec.substr(4, c2 == std::string::npos ? std::string::npos : c2 - 4);
            std::string id = c2 == std::string::npos ? "01" : spec.substr(c2 + 1);
            kx7Boards.push_back("Brastel Ovarin KX7 " + id + ": " + serial);
            std::printf("simulated board: %s\n", spec.c_str());
            continue;
        }
        std::shared_ptr<okSimBoard> b = makeSim(spec);
        if (!b)
            return RVH_USAGE;
        if (!boards.add(b)) {
            std::fprintf(stderr, "rvhost: board serial \"%s\" given twice\n", b->serial().c_str());
            return RVH_USAGE;
        }
        std::printf("simulated board: %s\n", spec.c_str());
        if (auto t = std::dynamic_pointer_cast<SimTiledMpx3Board>(b)) {
            if (o.simChips >= 0 && (o.simChips & ~0x1F1Fll)) {
                std::fprintf(stderr, "rvhost: --sim-chips: tiled boards take a mask of the bits 0x1F1F\n");
                return RVH_USAGE;
            }
            if (o.simChips >= 0)
                t->setChipMask(static_cast<uint32_t>(o.simChips));
            t->setTimeScale(1e-3); // exposures of a thousandth of their time
            if (o.simCountsGiven)
                t->setExposureCounts(o.simCounts.a);
            tiledBoards.push_back(t);
        }
        if (auto t = std::dynamic_pointer_cast<SimTpx3Board>(b))
            tpx3Boards.push_back(t);
        if (auto q = std::dynamic_pointer_cast<SimTpx3QuadBoard>(b))
            quadBoards.push_back(q);
        if (auto m = std::dynamic_pointer_cast<SimMpx3Board>(b))
            mpx3Boards.push_back(m);
        if (auto t = std::dynamic_pointer_cast<SimTpx2Board>(b))
            tpx2Boards.push_back(t);
        if (auto t = std::dynamic_pointer_cast<SimTpxBoard>(b))
            tpxBoards.push_back(t);
        if (std::dynamic_pointer_cast<SimStripBoard>(b))
            hasStrip = true;
    }
    for (auto& m : mpx3Boards)
        if (o.simCountsGiven)
            for (unsigned c = 0; c < 2; c++)
                m->setExposureCounts(c, std::vector<uint16_t>(65536, c ? o.simCounts.b : o.simCounts.a));
    for (auto& q : quadBoards) {
        if (o.simChips >= 0 && o.simChips > 0xF) {
            std::fprintf(stderr, "rvhost: --sim-chips: four-chip boards take a mask of the bits 0xF\n");
            return RVH_USAGE;
        }
        if (o.simChips >= 0)
            q->setChipsPresent(static_cast<unsigned>(o.simChips));
        q->setBiasModulePresent(!o.simNoBias);
        for (unsigned c = 0; c < SimTpx3QuadBoard::CHIPS; c++) {
            if (o.simHits >= 0)
                q->setGeneratedHits(c, static_cast<uint64_t>(o.simHits));
            if (o.simCountsGiven)
                q->setCounts(c, std::vector<SimTpx3Counts>(65536, o.simCounts));
        }
    }
    if (o.simHits >= 0 && tpx3Boards.empty() && kx7Boards.empty() && quadBoards.empty() && tandrelTpx3.empty() &&
        vesmars.empty()) {
        std::fprintf(stderr, "rvhost: --sim-hits: the hits need a simulated Timepix3 board (--sim tpx3:SERIAL, "
                             "--sim tpx3quad:SERIAL, --sim kx7:SERIAL)\n");
        return RVH_USAGE;
    }
    if (o.simCountsGiven && tpx3Boards.empty() && mpx3Boards.empty() && tpx2Boards.empty() &&
        tpxBoards.empty() && tiledBoards.empty() && kr6Names.empty() && kx7Boards.empty() && tandrelTpx.empty() &&
        quadBoards.empty() && o.simUsb.empty() && tandrelTpx3.empty() && vesmars.empty() &&
        tandrelTpx2.empty()) {
        std::fprintf(stderr, "rvhost: --sim-counts needs a simulated Timepix3, Timepix, Timepix2 or Medipix3 board "
                             "(--sim tpx3:SERIAL, --sim tpx:SERIAL, --sim tpx2:SERIAL, --sim mpx3:SERIAL, "
                             "--sim tiled:SERIAL, --sim kr6:SERIAL, --sim kx7:SERIAL)\n");
        return RVH_USAGE;
    }
    if (o.simCountsGiven && !tpx3Boards.empty() && o.simCountsParts > 3) {
        std::fprintf(stderr, "rvhost: --sim-counts: Timepix3 boards take three counters (A,B,C)\n");
        return RVH_USAGE;
    }
    if (o.simCountsGiven && !tpx2Boards.empty() && o.simCounts4[0] > 0x3FF) {
        std::fprintf(stderr, "rvhost: --sim-counts: Timepix2 counter A takes 0 to 1023\n");
        return RVH_USAGE;
    }
    for (auto& t : tpx2Boards)
        if (o.simCountsGiven)
            t->setShutterCounts(o.simCounts4);
    const bool kh2Sim = std::any_of(o.simFtdi.begin(), o.simFtdi.end(), [](const std::string& d) {
        return d.rfind("kh2:", 0) == 0 || d.rfind("kj2:", 0) == 0 || d.rfind("kh8:", 0) == 0 ||
               d.rfind("kr6:", 0) == 0 || d.rfind("old:", 0) == 0;
    });
    if (o.simChips >= 0 && tpxBoards.empty() && tiledBoards.empty() && !kh2Sim && tandrelTpx.empty() &&
        quadBoards.empty()) {
        std::fprintf(stderr, "rvhost: --sim-chips needs a simulated Timepix or tiled board (--sim tpx:SERIAL, "
                             "--sim tiled:SERIAL)\n");
        return RVH_USAGE;
    }
    if (o.simChips > SimTandrelTpxBoard::MAX_CHIPS && !tandrelTpx.empty()) {
        std::fprintf(stderr, "rvhost: --sim-chips: Tandrel Timepix cameras carry 0 to %u chips\n",
                     SimTandrelTpxBoard::MAX_CHIPS);
        return RVH_USAGE;
    }
    const bool oldFwSim = std::any_of(o.simFtdi.begin(), o.simFtdi.end(), [](const std::string& d) {
        return d.rfind("kh8:", 0) == 0 || d.rfind("km9:", 0) == 0;
    });
    unsigned oldFirmware = 4; // firmware number of the simulated older-firmware boards
    if (oldFwSim && !o.simFw.empty()) {
        unsigned long long fw = 0;
        if (!parseCount("--sim-fw", o.simFw, 255, &fw))
            return RVH_USAGE;
        oldFirmware = static_cast<unsigned>(fw);
    }
    if (!o.simFw.empty() && tandrelTpx.empty() && !oldFwSim) {
        std::fprintf(stderr, "rvhost: --sim-fw needs a simulated Tandrel camera (--sim tandreltpx:SERIAL)\n");
        return RVH_USAGE;
    }
    if (o.simChips > 10 && !tpxBoards.empty()) {
        std::fprintf(stderr, "rvhost: --sim-chips: Timepix boards carry 0 to 10 chips\n");
        return RVH_USAGE;
    }
    for (auto& t : tpxBoards) {
        if (o.simChips >= 0)
            t->setChips(static_cast<unsigned>(o.simChips));
        if (o.simCountsGiven)
            t->setTestCounts(o.simCounts.a);
    }
    for (auto& t : tpx3Boards) {
        if (o.simHits >= 0)
            t->setGeneratedHits(static_cast<uint64_t>(o.simHits));
        if (o.simCountsGiven)
            t->setCounts(std::vector<SimTpx3Counts>(65536, o.simCounts));
    }

    // Simulated FTDI devices: the stand-in first, with global scope, so that
    // the plug-in's libftdi1 imports bind to it.
    std::unique_ptr<SimFtdiBoardSet> ftdiBoards;
    if (!o.simFtdi.empty() || !kr6Names.empty() || !kx7Boards.empty() || !tandrelTpx.empty() ||
        !o.simUsb.empty() || !tandrelTpx3.empty() || !vesmars.empty() || !tandrelTpx2.empty()) {
        const char* env = std::getenv("RV_FTDIFAKE");
#ifdef RVHOST_FTDIFAKE
        std::string fake = env && *env ? env : RVHOST_FTDIFAKE;
#else
        std::string fake = env ? env : "";
#endif
        if (fake.empty() || !dlopen(fake.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            std::fprintf(stderr, "rvhost: cannot load the libftdi1 stand-in \"%s\"%s%s\n", fake.c_str(),
                         fake.empty() ? " (set RV_FTDIFAKE)" : ": ", fake.empty() ? "" : dlerror());
            return RVH_PLUGIN;
        }
        ftdiBoards.reset(new SimFtdiBoardSet);
        for (const std::string& d : o.simFtdi) {
            if (d.rfind("kh2:", 0) == 0) {
                // a serial Timepix board of the newer firmware with its chip chain
                std::string name = "Brastel Ovarin KH2A: " + d.substr(4);
                SimKh2Board& b = ftdiBoards->add<SimKh2Board>(name);
                b.setChips(o.simChips >= 0 ? static_cast<unsigned>(std::min(o.simChips, 10ll)) : 1u);
                b.setTestCounts(o.simCountsGiven ? o.simCounts.a : 7, !o.simCountsGiven);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("kj2:", 0) == 0) {
                // a Brastel Timepix tile: modules of chained chips and a board CPU
                std::string name = o.simDesc.empty() ? "Brastel Brastel KJ2A sn: " + d.substr(4) + " A" : o.simDesc;
                for (size_t at; (at = name.find("%s")) != std::string::npos;)
                    name.replace(at, 2, d.substr(4));
                SimTileBoard& b = ftdiBoards->add<SimTileBoard>(name);
                b.setModules(o.simModules, o.simChips >= 0 ? static_cast<unsigned>(std::min(o.simChips, 10ll)) : 1u);
                b.setTestCounts(o.simCountsGiven ? o.simCounts.a : 7);
                b.setTimeScale(0.01);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("old:", 0) == 0) {
                // an older Brastel interface: modules of chained chips behind a module switch
                std::string name = o.simDesc.empty() ? "MPX2 LINK: " + d.substr(4) : o.simDesc;
                for (size_t at; (at = name.find("%s")) != std::string::npos;)
                    name.replace(at, 2, d.substr(4));
                SimOldChainBoard& b = ftdiBoards->add<SimOldChainBoard>(
                    name, name, o.simModules, o.simChips >= 0 ? static_cast<unsigned>(std::min(o.simChips, 10ll)) : 1u);
                b.setShutterScale(0.01);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("kh8:", 0) == 0) {
                // a serial Timepix board of the older firmware with its chip chain
                std::string name = "Brastel Ovarin KH8A: " + d.substr(4);
                SimFrameBoard& b = ftdiBoards->add<SimFrameBoard>(name, 1u, false);
                b.setChips(o.simChips >= 0 ? static_cast<unsigned>(std::min(o.simChips, 10ll)) : 1u);
                if (o.simChips > 10) // a full chain that reports more chips than it has (at most 255)
                    b.setReportedChips(static_cast<unsigned>(std::min(o.simChips, 255ll)));
                b.setFirmware(2015, 3, 15, oldFirmware);
                b.setExposureCounts(7);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("km9:", 0) == 0) {
                // a parallel Timepix board of the older firmware
                std::string name = "Brastel Kolvex KM9A: " + d.substr(4);
                SimFrameBoard& b = ftdiBoards->add<SimFrameBoard>(name, 1u, true);
                b.setFirmware(2015, 3, 15, oldFirmware);
                b.setExposureCounts(7);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("kp7:", 0) == 0) {
                // a Brastel Timepix row: one chip on each channel of --sim-channels
                std::string name = "Brastel Brastel KP7A sn: " + d.substr(4) + " A";
                SimRowBoard& b = ftdiBoards->add<SimRowBoard>(name);
                b.setChannels(static_cast<uint8_t>(o.simChannels));
                b.setTestCounts(o.simCountsGiven ? o.simCounts.a : 7);
                b.setTimeScale(0.001);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("kr6:", 0) == 0) {
                // a brastel Medipix3 board: channels of one chip or a chain of two
                // kr6:SERIAL:LADDER: a member of the ladder with that number
                std::string serial = d.substr(4), ladder;
                size_t colon = serial.find(':');
                if (colon != std::string::npos) {
                    ladder = serial.substr(colon + 1) + " ";
                    serial.resize(colon);
                }
                std::string name =
                    o.simDesc.empty() ? "Brastel Brastel KR6A " + ladder + "sn: " + serial + " A" : o.simDesc;
                if (o.simChannels < 1 || o.simChannels > 5) {
                    std::fprintf(stderr, "rvhost: --sim-channels: brastel Medipix3 boards carry 1 to 5 channels\n");
                    return RVH_USAGE;
                }
                unsigned chips = o.simChips == 2 ? 2u : 1u;
                SimMpx3ChannelBoard& b = ftdiBoards->add<SimMpx3ChannelBoard>(name, o.simChannels, chips);
                b.setExposureCounts(0, std::vector<uint16_t>(65536, o.simCountsGiven ? o.simCounts.a : 7));
                b.setExposureCounts(1, std::vector<uint16_t>(65536, o.simCountsGiven ? o.simCounts.b : 7));
                b.setTimeScale(0.01);
                if (!ladder.empty()) { // the members share a trigger line; the master starts them
                    b.setTriggerGroup(std::atoi(ladder.c_str()) + 1);
                    b.setAutoTrigger(true);
                }
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else if (d.rfind("kl4:", 0) == 0) {
                std::string name = "Brastel Kolvex KL4A: " + d.substr(4);
                SimKl4Board& b = ftdiBoards->add<SimKl4Board>(name);
                b.setTestCounts(o.simCountsGiven ? o.simCounts.a : 7, !o.simCountsGiven);
                std::printf("simulated FTDI device: %s\n", name.c_str());
            } else {
                ftdiBoards->add<SimFtdiBoard>(d);
                std::printf("simulated FTDI device: %s\n", d.c_str());
            }
        }
        for (const std::string& d : kr6Names) {
            SimOvqMpx3Board& b = ftdiBoards->add<SimOvqMpx3Board>(d);
            if (o.simCountsGiven)
                for (unsigned c = 0; c < 2; c++)
                    b.setExposureCounts(c, std::vector<uint16_t>(65536, c ? o.simCounts.b : o.simCounts.a));
        }
        for (const std::string& d : kx7Boards) {
            SimOvarinTpx3Board& b = ftdiBoards->add<SimOvarinTpx3Board>(d);
            std::lock_guard<std::recursive_mutex> lock(b.mutex());
            if (o.simHits >= 0) {
                b.chip().setGeneratedHits(static_cast<uint64_t>(o.simHits));
                b.setHitRate(0);
            }
            if (o.simCountsGiven)
                b.chip().setCounts(std::vector<SimTpx3Counts>(65536, o.simCounts));
        }
        for (const std::string& d : tandrelTpx) {
            std::string fw = o.simFw == "1.2"   ? SimTandrelTpxBoard::FIRMWARE_V12
                             : o.simFw.empty() || o.simFw == "2.0" ? SimTandrelTpxBoard::FIRMWARE_V20
                                                                  : o.simFw;
            auto& cam = ftdiBoards->add<SimTandrelTpxBoard>(d, o.simChips >= 0 ? unsigned(o.simChips) : 1u, fw);
            cam.setCounts(o.simCountsGiven ? o.simCounts.a : 7); // frames that show something
        }
        for (const std::string& spec : o.simUsb) {
            size_t c = spec.find(':');
            std::string chip = c == std::string::npos ? "tpx" : spec.substr(c + 1);
            if (chip != "tpx" && chip != "mpx2") {
                std::fprintf(stderr, "rvhost: --sim usb:SERIAL wants the chip tpx or mpx2, got \"%s\"\n",
                             chip.c_str());
                return RVH_USAGE;
            }
            std::string d = "Medipix2 USB: " + spec.substr(0, c);
            SimUsbBoard& b = ftdiBoards->add<SimUsbBoard>(d);
            b.setChip(chip == "tpx");
            if (o.simCountsGiven)
                b.setTestCounts(o.simCounts.a);
            std::printf("simulated FTDI device: %s (%s chip)\n", d.c_str(), chip == "tpx" ? "Timepix" : "Medipix2");
        }
        for (const std::string& d : tandrelTpx3) {
            // a camera's flash without a resolution divider: whole frames
            auto& b = ftdiBoards->add<SimTandrelTpx3Board>(d);
            b.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
            b.setTimeScale(1000);
            if (o.simCountsGiven)
                b.chip().setCounts(std::vector<SimTpx3Counts>(65536, o.simCounts));
            if (o.simHits >= 0)
                b.setGeneratedHits(static_cast<uint64_t>(o.simHits));
        }
        for (const std::string& d : tandrelTpx2) {
            auto& b = ftdiBoards->add<SimTandrelTpx2Board>(d);
            b.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\nToaVersion=1\n");
            b.setTimeScale(1e-3); // shutters of a thousandth of their time
            if (o.simCountsGiven)
                b.setShutterCounts(o.simCounts4[0], o.simCounts4[1], o.simCounts4[2], o.simCounts4[3]);
        }
        for (const std::string& d : vesmars) {
            // the Vesmar's flash gives no divider either: 16 x 16 squares
            auto& b = ftdiBoards->add<SimTandrelTpx3Board>(d);
            b.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\n");
            b.setTimeScale(1000);
            if (o.simCountsGiven)
                b.chip().setCounts(std::vector<SimTpx3Counts>(65536, o.simCounts));
            if (o.simHits >= 0)
                b.setGeneratedHits(static_cast<uint64_t>(o.simHits));
        }
    }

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

    int rc = RVH_OK;
    {
        TestTarvo host("rvhost");
        host.keepDirs(o.keep);
        // A simulated board takes any FPGA image, but the device looks for its
        // file in the host's application directory first.
        std::vector<std::string> images;
        for (auto& t : tpx3Boards)
            images.push_back(SimTpx3Board::firmwareImage(t->model()));
        for (const std::string& spec : o.sims)
            if (spec.rfind("mpx3:", 0) == 0)
                images.push_back(SimMpx3Board::firmwareImage());
        if (hasStrip)
            images.push_back(SimStripBoard::firmwareImage());
        if (!tpx2Boards.empty())
            images.push_back(SimTpx2Board::firmwareImage());
        if (!tpxBoards.empty())
            images.push_back(SimTpxBoard::IMAGE);
        if (!tiledBoards.empty())
            images.push_back(SimTiledMpx3Board::firmwareImage());
        if (!quadBoards.empty())
            images.push_back(SimTpx3QuadBoard::firmwareImage());
        for (const std::string& name : images) {
            std::string image = host.appPath(name);
            if (!TestTarvo::fileExists(image) && !TestTarvo::writeFile(image, "simulated FPGA image\n"))
                std::fprintf(stderr, "rvhost: cannot write %s (the device will not find its image)\n",
                             image.c_str());
        }
        // Receives device events until the library is closed.
        std::unique_ptr<HostAcquisition> acquisition;

        if (!o.inis.empty()) {
            // "brastel.ini": the given lines under their sections
            std::map<std::string, std::string> sections;
            for (const std::string& line : o.inis) {
                size_t eq = line.find('='), dot = line.find('.');
                std::string section = dot < eq ? line.substr(0, dot) : "Settings";
                sections[section] += (dot < eq ? line.substr(dot + 1) : line) + "\n";
            }
            std::string text;
            for (const auto& sec : sections)
                text += "[" + sec.first + "]\n" + sec.second;
            if (!TestTarvo::writeFile(host.appDataPath("brastel.ini"), text))
                std::fprintf(stderr, "rvhost: cannot write brastel.ini\n");
        }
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

        if (o.biasGiven && openRc == 0 && o.acq.device < devices.size() && devices[o.acq.device]) {
            rv::IHwDev* d = devices[o.acq.device];
            u32 t = d->deviceType();
            if (t >= rv::DEVTYPE_MPX2 && t <= rv::DEVTYPE_TPX2) {
                auto* mpx = static_cast<rv::IHwDevMpx*>(d);
                int brc = mpx->setBias(o.bias);
                double v = 0.0, c = 0.0;
                int src = mpx->biasVoltageCurrentSense(&v, &c);
                std::printf("bias %g V: %d, sensed %g V, %g (%d)\n", o.bias, brc, v, c, src);
                if (brc != 0)
                    rc = RVH_ACQUIRE;
            }
        }
        const bool config = !o.configSave.empty() || !o.configLoad.empty();
        if (openRc != 0) {
            rc = RVH_OPEN;
        } else if (config && (o.acq.device >= devices.size() || !devices[o.acq.device])) {
            std::fprintf(stderr, "rvhost: device number %zu out of range: the plug-in offers %zu device(s)\n",
                         o.acq.device, devices.size());
            rc = RVH_USAGE;
        } else if (config && rvhostConfigTransfer(devices[o.acq.device], o.configSave, o.configLoad) != 0) {
            rc = RVH_ACQUIRE;
        } else if (o.acq.enabled) {
            if (o.acq.device >= devices.size() || !devices[o.acq.device]) {
                std::fprintf(stderr, "rvhost: device number %zu out of range: the plug-in offers %zu device(s)\n",
                             o.acq.device, devices.size());
                rc = RVH_USAGE;
            } else {
                acquisition.reset(new HostAcquisition(devices[o.acq.device], o.acq));
                rc = acquisition->run();
                if (rc == RVH_OK && !o.saveQmf.empty())
                    rc = saveQmf(host, devices[o.acq.device], o.saveQmf);
                if (rc == RVH_OK && !o.saveStreams.empty())
                    rc = rvhostSaveStreams(devices[o.acq.device], o.saveStreams);
            }
        }

        std::printf("close: %d\n", lib->close());
        lib->setLibEventFunc(nullptr, nullptr);
        if (o.showLog == 1 || (o.showLog == -1 && !o.acq.enabled))
            printLogs(host.logsDir());
        if (o.keep)
            std::printf("\nhost directories kept in %s\n", host.rootDir().c_str());
    }
    dlclose(handle);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    int p = parse(argc, argv, o);
    if (p == 2) {
        usage(stdout);
        return RVH_OK;
    }
    if (p != 0) {
        std::fprintf(stderr, "(rvhost --help lists the options)\n");
        return RVH_USAGE;
    }
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rvhost: %s\n", e.what());
        return RVH_PLUGIN;
    }
}
