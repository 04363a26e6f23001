#include "RvhostSim.h"

#include "RvhostAcq.h"
#include "RvhostOptions.h"

#include "kyz/SimBoardRegistry.h"
#include "kyz/SimFpBoard.h"
#include "kyz/multicam/SimKv5Board.h"
#include "kyz/mpx3/SimMpx3Board.h"
#include "kyz/strip/SimStripBoard.h"
#include "kyz/tiledmpx3/SimTiledMpx3Board.h"
#include "kyz/tpx/SimTpxBoard.h"
#include "kyz/tpx2/SimTpx2Board.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"
#ifndef RVHOST_NO_FTDI
#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "brastel/old/SimOldChainBoard.h"
#include "brastel/row/SimRowBoard.h"
#include "brastel/tile/SimTileBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/mpx3/SimOvqMpx3Board.h"
#include "ovarin/newfw/SimKl4Board.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "ovarin/tpx3/SimOvarinTpx3Board.h"
#include "tandrel/tpx/SimTandrelTpxBoard.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"
#include "tandrel/tpx3/SimTandrelTpx3Board.h"
#include "usb/mpx2/SimUsbBoard.h"
#endif

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unistd.h>

struct RvhostSimBoards::Set {
    SimBoardSet boards;
#ifndef RVHOST_NO_FTDI
    std::unique_ptr<SimFtdiBoardSet> ftdi;
#endif
    std::vector<std::string> images;
};

namespace {

// What a kind's boards take of the --sim-... options that are checked for a
// board to use them.
enum : unsigned {
    TAKES_HITS = 1,
    TAKES_COUNTS = 2,
    TAKES_CHIPS = 4,
    TAKES_FW = 8,
    TAKES_CHIP_MASK = 16,
    TAKES_MODULES = 32,
    TAKES_CHANNELS = 64,
    TAKES_CHANNEL_MASK = 128,
    TAKES_DESC = 256,
    // the acquisition options the kind's boards honour (refused on the others)
    TAKES_TDI = 512,     // --tdi, --mode tdi
    TAKES_SPARSE = 1024, // --mode sparse (compressed)
    TAKES_DD = 2048,     // --mode data-driven
    // its sparse frames carry hits of the board's own, not --sim-counts
    SPARSE_OWN_HITS = 4096,
    // a board without a model behind it: what its device does is not known here
    MODES_UNKNOWN = 8192,
    // its protocol has no stop for a board between two frames: a stop there
    // sends the board nothing (a stop during an exposure closes the shutter)
    IDLE_STOP_SILENT = 16384,
};

// One board to make: KIND:SERIAL[:FIELD=VALUE].
struct Build {
    const SimOptions& o;
    RvhostSimBoards::Set& set;
    const std::string& spec;
    std::string serial;
    std::string extra; // the VALUE of the kind's field
    bool hasExtra = false;
    double timeShare = 1.0; // the kind's share of --time (SimKind::timeShare)

    SimTpx3Counts tpx3Counts() const
    {
        SimTpx3Counts c;
        c.a = o.counts[0];
        c.b = o.counts[1];
        c.c = static_cast<uint8_t>(o.counts[2]);
        return c;
    }
    // The count of a board that shows 7 unless told otherwise.
    uint16_t countA() const { return o.countsGiven ? o.counts[0] : 7; }
    // A chain of up to 10 chips (1 unless given).
    unsigned chainChips() const { return o.chips >= 0 ? static_cast<unsigned>(std::min(o.chips, 10ll)) : 1u; }
    // The modules of a tile or an older interface (1 unless given).
    unsigned modules() const { return o.modules >= 0 ? static_cast<unsigned>(o.modules) : 1u; }
    // The description given with --sim-desc, or the standard one, with %s
    // standing for the serial.
    std::string description(const std::string& standard) const
    {
        std::string name = o.desc.empty() ? standard : o.desc;
        // the search goes on after the serial put in: a serial holding
        // "%s" is taken as it is
        for (size_t at = 0; (at = name.find("%s", at)) != std::string::npos; at += serial.size())
            name.replace(at, 2, serial);
        return name;
    }
    // A FrontPanel board registered under its serial. Without a deviceid=
    // given, the board's standard device ID carries the serial in place of
    // its number ("QuorDAQ KX7A WA sn: 0001" becomes "... sn: SERIAL"), so
    // that boards of one kind are told apart in the device list.
    int addFp(const std::shared_ptr<okSimBoard>& b, bool serialInId = true)
    {
        auto fp = std::dynamic_pointer_cast<SimFpBoard>(b);
        if (fp && serialInId && !hasExtra) {
            std::string id = fp->boardDeviceID();
            const size_t at = id.rfind(": ");
            if (at != std::string::npos) {
                const size_t end = id.find(' ', at + 2);
                id.replace(at + 2, end == std::string::npos ? std::string::npos : end - at - 2, serial);
                fp->setBoardDeviceID(id);
            }
        }
        if (!set.boards.add(b)) {
            std::fprintf(stderr, "rvhost: board serial \"%s\" given twice\n", b->serial().c_str());
            return RVH_USAGE;
        }
        std::printf("simulated board: %s\n", spec.c_str());
        return RVH_OK;
    }
#ifndef RVHOST_NO_FTDI
    // An FTDI device listed under its description.
    template <class T, class... Args>
    T& addFtdi(const std::string& description, Args&&... args)
    {
        std::printf("simulated FTDI device: %s\n", description.c_str());
        return set.ftdi->add<T>(description, std::forward<Args>(args)...);
    }
#endif
};

// A set-up the boards cannot take: the message, and the exit code of a bad command line.
int refuse(const char* message)
{
    std::fprintf(stderr, "rvhost: %s\n", message);
    return RVH_USAGE;
}

// ---- FrontPanel boards (kyz) --------------------------------------------------

int makeFp(Build& b)
{
    return b.addFp(std::make_shared<SimFpBoard>(b.serial, b.hasExtra ? b.extra : "SimFpBoard"));
}

template <uint32_t Chips>
int makeTiled(Build& b)
{
    if (b.o.chipMask >= 0 && (b.o.chipMask & ~0x1F1Fll))
        return refuse("--sim-chip-mask: tiled boards take a mask of the bits 0x1F1F");
    auto t = std::make_shared<SimTiledMpx3Board>(b.serial, Chips);
    if (!b.extra.empty())
        t->setBoardDeviceID(b.extra);
    if (b.o.chipMask >= 0)
        t->setChipMask(static_cast<uint32_t>(b.o.chipMask));
    t->setTimeScale(b.timeShare); // a long exposure outlasts a stop
    if (b.o.countsGiven)
        t->setExposureCounts(b.o.counts[0]);
    b.set.images.push_back(SimTiledMpx3Board::firmwareImage());
    return b.addFp(t);
}

template <unsigned Model>
int makeTpx3(Build& b)
{
    if (b.o.countsGiven && b.o.countsParts > 3)
        return refuse("--sim-counts: Timepix3 boards take three counters (A,B,C)");
    auto t = std::make_shared<SimTpx3Board>(Model, b.serial, b.extra);
    if (b.o.hits >= 0)
        t->setGeneratedHits(static_cast<uint64_t>(b.o.hits));
    if (b.o.countsGiven)
        t->setCounts(std::vector<SimTpx3Counts>(65536, b.tpx3Counts()));
    b.set.images.push_back(SimTpx3Board::firmwareImage(t->model()));
    return b.addFp(t);
}

int makeQuad(Build& b)
{
    if (b.o.chipMask > 0xF)
        return refuse("--sim-chip-mask: four-chip boards take a mask of the bits 0xF");
    auto q = b.extra.empty() ? std::make_shared<SimTpx3QuadBoard>(0xF, b.serial)
                             : std::make_shared<SimTpx3QuadBoard>(0xF, b.serial, b.extra);
    if (b.o.chipMask >= 0)
        q->setChipsPresent(static_cast<unsigned>(b.o.chipMask));
    q->setBiasModulePresent(!b.o.noBias);
    for (unsigned c = 0; c < SimTpx3QuadBoard::CHIPS; c++) {
        if (b.o.hits >= 0)
            q->setGeneratedHits(c, static_cast<uint64_t>(b.o.hits));
        if (b.o.countsGiven)
            q->setCounts(c, std::vector<SimTpx3Counts>(65536, b.tpx3Counts()));
    }
    b.set.images.push_back(SimTpx3QuadBoard::firmwareImage());
    return b.addFp(q);
}

// Counters 0 and 1 of a Medipix3 board: A and B per exposure.
template <class Board>
void setMpx3Counts(Board& m, const SimOptions& o)
{
    if (o.countsGiven)
        for (unsigned c = 0; c < 2; c++)
            m.setExposureCounts(c, std::vector<uint16_t>(65536, o.counts[c]));
}

int makeMpx3(Build& b)
{
    auto m = std::make_shared<SimMpx3Board>(b.serial, b.extra.empty() ? SimMpx3Board::defaultDeviceId() : b.extra);
    setMpx3Counts(*m, b.o);
    b.set.images.push_back(SimMpx3Board::firmwareImage());
    return b.addFp(m);
}

template <unsigned Variant>
int makeTpx2(Build& b)
{
    if (b.o.countsGiven && b.o.counts[0] > 0x3FF)
        return refuse("--sim-counts: Timepix2 counter A takes 0 to 1023");
    auto t = std::make_shared<SimTpx2Board>(Variant, b.serial, b.extra);
    if (b.o.countsGiven)
        t->setShutterCounts(b.o.counts);
    b.set.images.push_back(SimTpx2Board::firmwareImage());
    return b.addFp(t);
}

// The chip chain of a Timepix camera or of a multi-camera board.
int addTpx(Build& b, const std::shared_ptr<SimTpxBoard>& t, bool serialInId = true)
{
    if (b.o.chips > 10)
        return refuse("--sim-chips: Timepix boards carry 0 to 10 chips");
    if (b.o.chips >= 0)
        t->setChips(static_cast<unsigned>(b.o.chips));
    if (b.o.countsGiven)
        t->setTestCounts(b.o.counts[0]);
    b.set.images.push_back(SimTpxBoard::IMAGE);
    return b.addFp(t, serialInId);
}

int makeTpx(Build& b)
{
    return addTpx(b, std::make_shared<SimTpxBoard>(b.serial, b.hasExtra ? b.extra : "Quorlen KL4: 0001"));
}

int makeStrip(Build& b)
{
    auto s = std::make_shared<SimStripBoard>(b.serial, b.extra.empty() ? SimStripBoard::defaultDeviceId() : b.extra);
    // a test pattern, so that the frames show something: count = row + 256 x chip
    std::vector<uint16_t> counts(SimStripBoard::CHIPS * SimStripBoard::CHIP_PIXELS);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = uint16_t((i % SimStripBoard::CHIP_PIXELS) / 256 + 256 * (i / SimStripBoard::CHIP_PIXELS));
    s->setFrameCounts({counts});
    b.set.images.push_back(SimStripBoard::firmwareImage());
    return b.addFp(s);
}

// Multi-camera boards are numbered in the order given: "Quorlen KV5RJ: 0001", ...
int makeKv5(Build& b)
{
    static unsigned next = 0;
    auto k = std::make_shared<SimKv5Board>(b.serial, ++next);
    if (!b.extra.empty())
        k->setBoardDeviceID(b.extra);
    return addTpx(b, k, false);
}

#ifndef RVHOST_NO_FTDI
// ---- FTDI devices: ovarin -------------------------------------------------------

int makeKx7(Build& b)
{
    auto& x = b.addFtdi<SimOvarinTpx3Board>(b.description("Brastel Ovarin KX7 01: %s"));
    std::lock_guard<std::recursive_mutex> lock(x.mutex());
    if (b.o.hits >= 0) {
        x.chip().setGeneratedHits(static_cast<uint64_t>(b.o.hits));
        x.setHitRate(0);
    }
    if (b.o.countsGiven)
        x.chip().setCounts(std::vector<SimTpx3Counts>(65536, b.tpx3Counts()));
    return RVH_OK;
}

int makeKr6(Build& b)
{
    auto& m = b.addFtdi<SimOvqMpx3Board>(b.description("Brastel Ovarin KR6B 01 sn: %s A"));
    setMpx3Counts(m, b.o);
    return RVH_OK;
}

// A serial Timepix board of the newer firmware with its chip chain.
int makeKh2(Build& b)
{
    auto& k = b.addFtdi<SimKh2Board>(b.description("Brastel Ovarin KH2A: %s"));
    k.setChips(b.chainChips());
    k.setTestCounts(b.countA(), !b.o.countsGiven);
    return RVH_OK;
}

int makeKl4(Build& b)
{
    auto& k = b.addFtdi<SimKl4Board>(b.description("Brastel Kolvex KL4A: %s"));
    k.setTestCounts(b.countA(), !b.o.countsGiven);
    return RVH_OK;
}

// The chip counts the older-firmware device takes from a board's answer to
// the chip count command (0x13): 1 to 16; the board's read-out then holds
// that many chips' blocks.
constexpr long long OLDFW_MAX_CHIPS = 16;

// A Timepix board of the older firmware: the serial one with its chip chain
// of 0 to 10 chips, or above 16 (at most 255) a board that reports more chips
// than any chain holds, which the device refuses; or the parallel one with
// one chip. 11 to 16 chips, a chain the device would take, are more than the
// simulated chain holds: refused, as a board that reported them would send
// fewer chips than it said.
template <bool Parallel>
int makeOldFirmware(Build& b)
{
    if (!Parallel && b.o.chips > 10 && b.o.chips <= OLDFW_MAX_CHIPS) {
        std::fprintf(stderr,
                     "rvhost: --sim-chips %lld: the simulated chain of a kh8 board holds 0 to 10 chips (a chain of "
                     "11 to 16, which the device would take, cannot be simulated); 17 to 255 make a board that "
                     "reports more chips than a chain holds, which the device refuses\n",
                     b.o.chips);
        return RVH_USAGE;
    }
    unsigned long long fw = 4;
    if (!b.o.fw.empty() && !rvhostParseCount("--sim-fw", b.o.fw, 255, &fw))
        return RVH_USAGE;
    auto& f = b.addFtdi<SimFrameBoard>(b.description(Parallel ? "Brastel Kolvex KM9A: %s" : "Brastel Ovarin KH8A: %s"), 1u,
                                       Parallel);
    if (!Parallel) {
        f.setChips(b.chainChips());
        if (b.o.chips > OLDFW_MAX_CHIPS)
            f.setReportedChips(static_cast<unsigned>(std::min(b.o.chips, 255ll)));
    }
    f.setFirmware(2015, 3, 15, static_cast<unsigned>(fw));
    f.setExposureCounts(7);
    return RVH_OK;
}

// ---- FTDI devices: brastel ------------------------------------------------------

// A Timepix tile: modules of chained chips and a board CPU.
int makeKj2(Build& b)
{
    auto& t = b.addFtdi<SimTileBoard>(b.description("Brastel Brastel KJ2A sn: %s A"));
    t.setModules(b.modules(), b.chainChips());
    t.setTestCounts(b.countA());
    t.setTimeScale(b.timeShare);
    return RVH_OK;
}

// A Timepix row: one chip on each channel of --sim-channel-mask.
int makeKp7(Build& b)
{
    auto& r = b.addFtdi<SimRowBoard>(b.description("Brastel Brastel KP7A sn: %s A"));
    r.setChannels(static_cast<uint8_t>(b.o.channelMask >= 0 ? b.o.channelMask : 1));
    r.setTestCounts(b.countA());
    r.setTimeScale(b.timeShare);
    return RVH_OK;
}

// A Medipix3 board: channels of one chip or a chain of two; with a ladder
// number, a member of that ladder.
int makeKr6a(Build& b)
{
    const unsigned channels = b.o.channels >= 0 ? static_cast<unsigned>(b.o.channels) : 1u;
    if (channels < 1 || channels > 5)
        return refuse("--sim-channels: brastel Medipix3 boards carry 1 to 5 channels");
    if (b.o.chips == 0 || b.o.chips > 2)
        return refuse("--sim-chips: brastel Medipix3 boards carry 1 or 2 chips on each channel");
    unsigned long long number = 0;
    if (b.hasExtra && !rvhostParseCount("--sim " + b.spec + ": ladder=", b.extra, 255, &number))
        return RVH_USAGE;
    const std::string ladder = b.hasExtra ? std::to_string(number) + " " : "";
    const std::string name = b.description("Brastel Brastel KR6A " + ladder + "sn: %s A");
    auto& m = b.addFtdi<SimMpx3ChannelBoard>(name, channels, b.o.chips == 2 ? 2u : 1u);
    m.setExposureCounts(0, std::vector<uint16_t>(65536, b.countA()));
    m.setExposureCounts(1, std::vector<uint16_t>(65536, b.o.countsGiven ? b.o.counts[1] : 7));
    m.setTimeScale(b.timeShare);
    if (b.hasExtra) { // the members share a trigger line; the master starts them
        m.setTriggerGroup(static_cast<int>(number) + 1);
        m.setAutoTrigger(true);
    }
    return RVH_OK;
}

// An older interface: modules of chained chips behind a module switch.
int makeOld(Build& b)
{
    const std::string name = b.description("MPX2 LINK: %s");
    auto& c = b.addFtdi<SimOldChainBoard>(name, name, b.modules(), b.chainChips());
    c.setShutterScale(b.timeShare);
    return RVH_OK;
}

// ---- FTDI devices: tandrel ------------------------------------------------------

int makeTandrelTpx(Build& b)
{
    if (b.o.chips > SimTandrelTpxBoard::MAX_CHIPS) {
        std::fprintf(stderr, "rvhost: --sim-chips: Tandrel Timepix cameras carry 0 to %u chips\n",
                     SimTandrelTpxBoard::MAX_CHIPS);
        return RVH_USAGE;
    }
    const std::string& f = b.o.fw;
    std::string fw = f == "1.2"                 ? SimTandrelTpxBoard::FIRMWARE_V12
                     : f.empty() || f == "2.0" ? SimTandrelTpxBoard::FIRMWARE_V20
                                               : f;
    auto& cam = b.addFtdi<SimTandrelTpxBoard>(b.description("Brastel Tandrel KH2A: %s"),
                                              b.o.chips >= 0 ? unsigned(b.o.chips) : 1u, fw);
    cam.setCounts(b.countA()); // frames that show something
    return RVH_OK;
}

// The Timepix3 camera and the Vesmar: their flash gives no resolution
// divider, so the camera sends whole frames and the Vesmar 16 x 16 squares.
template <const char* Standard>
int makeTandrelTpx3(Build& b)
{
    auto& t = b.addFtdi<SimTandrelTpx3Board>(b.description(std::string(Standard) + "%s"));
    t.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\nBiasVoltA=100\n");
    t.setTimeScale(1 / b.timeShare); // the board's whole clock
    if (b.o.countsGiven)
        t.chip().setCounts(std::vector<SimTpx3Counts>(65536, b.tpx3Counts()));
    if (b.o.hits >= 0)
        t.setGeneratedHits(static_cast<uint64_t>(b.o.hits));
    return RVH_OK;
}
constexpr char TANDREL_TPX3[] = "Tandrel KX7: ";
constexpr char VESMAR[] = "Vesmar: ";

int makeTandrelTpx2(Build& b)
{
    auto& t = b.addFtdi<SimTandrelTpx2Board>(b.description("Tandrel KB8: %s"));
    t.setParamText("MFD 1\nBiasMin=0\nBiasMax=100\nBiasPositive=1\nBiasVoltA=100\nToaVersion=1\n");
    t.setTimeScale(b.timeShare);
    if (b.o.countsGiven)
        t.setShutterCounts(b.o.counts[0], b.o.counts[1], b.o.counts[2], b.o.counts[3]);
    return RVH_OK;
}

// ---- FTDI devices: usb and any other ------------------------------------------------

int makeUsb(Build& b)
{
    const std::string chip = b.hasExtra ? b.extra : "tpx";
    if (chip != "tpx" && chip != "mpx2") {
        std::fprintf(stderr, "rvhost: --sim %s: chip= is tpx or mpx2, got \"%s\"\n", b.spec.c_str(), chip.c_str());
        return RVH_USAGE;
    }
    const std::string d = b.description("Medipix2 USB: %s");
    std::printf("simulated FTDI device: %s (%s chip)\n", d.c_str(), chip == "tpx" ? "Timepix" : "Medipix2");
    SimUsbBoard& u = b.set.ftdi->add<SimUsbBoard>(d);
    u.setChip(chip == "tpx");
    if (b.o.countsGiven)
        u.setTestCounts(b.o.counts[0]);
    return RVH_OK;
}

int makeFtdi(Build& b)
{
    b.addFtdi<SimFtdiBoard>(b.description("%s"));
    return RVH_OK;
}
#endif // RVHOST_NO_FTDI

enum Link { FRONTPANEL, FTDI };

// The older interfaces are listed only as the members of one ladder device:
// the plug-in is told to look for them (OldDevices), which boards are
// members, and each one's modules (numbered 0, 1, ...).
void oldSettings(const SimOptions& o, const std::vector<std::string>& serials, std::vector<std::string>& lines)
{
    const long long modules = o.modules >= 0 ? o.modules : 1;
    lines.push_back("OldDevices=1");
    lines.push_back("DeviceCount=" + std::to_string(serials.size()));
    for (size_t i = 0; i < serials.size(); i++) {
        lines.push_back("Device" + std::to_string(i) + "=" + serials[i]);
        lines.push_back(serials[i] + ".ModuleCount=" + std::to_string(modules));
        for (long long m = 0; m < modules; m++)
            lines.push_back(serials[i] + ".Module" + std::to_string(m) + "=" + std::to_string(m));
    }
}

// Built without libftdi1, the FTDI kinds are listed but make no board.
#ifdef RVHOST_NO_FTDI
#define FTDI_MAKE(make) nullptr
#else
#define FTDI_MAKE(make) make
#endif
const char* const FTDI_NOT_BUILT = "FTDI boards are not built: libftdi1 was not found";

struct SimKind {
    const char* name;
    const char* group; // the plug-in and the link
    Link link;
    const char* field; // the FIELD=VALUE that may follow SERIAL (e.g. "ladder=N"); null: none
    unsigned takes;    // TAKES_...
    int (*make)(Build& b);
    // The settings lines ([SECTION.]KEY=VALUE of "brastel.ini") the plug-in
    // needs to list the boards of this kind (their serials, in the order
    // given); null: none.
    void (*settings)(const SimOptions& o, const std::vector<std::string>& serials, std::vector<std::string>& lines);
    const char* help;  // the board and its options (lines after the first indented)
    // How the board times --time: it exposes for this share of it (1: the
    // time given), or with wholeClock its whole clock runs 1/timeShare
    // times faster. The help and the README say it from here.
    double timeShare = 1.0;
    bool wholeClock = false;
    // The name of the one device every board of the kind makes together
    // (whose name carries no serial); null: a device of each board.
    const char* jointDevice = nullptr;
};

// Every kind once, by plug-in.
const SimKind SIM_KINDS[] = {
    {"fp", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", MODES_UNKNOWN, makeFp, nullptr,
     "FrontPanel board without a model behind it (device ID \"SimFpBoard\" unless given)"},
    {"tpx3", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_HITS | TAKES_COUNTS | TAKES_DD, makeTpx3<0>, nullptr,
     "Timepix3 DAQ board; --sim-hits N hits of a data-driven run, --sim-counts A,B,C the\n"
     "three counters of every pixel in frames (meaning by --op-mode: ToA A ticks after the\n"
     "shutter opened, ToT B, the fine ToA code C, which frames show as the device decodes it\n"
     "for the pixel's column; event: integral ToT A, events B, hits C)"},
    {"tpx3cam", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_HITS | TAKES_COUNTS | TAKES_DD, makeTpx3<1>, nullptr,
     "Timepix3 camera; as tpx3"},
    {"tpx3new", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_HITS | TAKES_COUNTS | TAKES_DD, makeTpx3<2>, nullptr,
     "newer Timepix3 DAQ board; as tpx3"},
    {"tpx3quad", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_HITS | TAKES_COUNTS | TAKES_CHIP_MASK | TAKES_DD,
     makeQuad, nullptr,
     "four-chip Timepix3 board (QuorQuad KX7) with the bias module; as tpx3 for each chip,\n"
     "--sim-chip-mask MASK the chip positions (bits 0-3, e.g. 0x9), --sim-no-bias without the\n"
     "bias module"},
    {"tpx", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS | TAKES_CHIPS | TAKES_SPARSE, makeTpx, nullptr,
     "Timepix camera, a chain of Timepix chips (device ID \"Quorlen KL4: SERIAL\" unless\n"
     "given); --sim-chips N chips (0-10, default 1), --sim-counts A the count of every pixel\n"
     "of chip 0 (the camera's measured frames carry chip 0's counts only)"},
    {"kv5", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS | TAKES_CHIPS, makeKv5, nullptr,
     "multi-camera Timepix board (Quorlen KV5RJ: 000n, numbered in the order given); all of\n"
     "them make one device; as tpx", 1.0, false, "Quorlen KV5RJ"},
    {"tpx2", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS, makeTpx2<0>, nullptr,
     "Timepix2 DAQ board (KQ2); --sim-counts A,B,C,D the counts counters A, B (0-1023),\n"
     "C, D (0-15) of every pixel gain per shutter"},
    {"tpx2b8", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS, makeTpx2<1>, nullptr, "Timepix2 DAQ board (KB8); as tpx2"},
    {"mpx3", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS | IDLE_STOP_SILENT, makeMpx3, nullptr,
     "Medipix3 board (QuorDAQ KR6); --sim-counts A,B the counts counters 0 and 1 of each\n"
     "pixel gain per exposure"},
    {"tiled", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS | TAKES_CHIP_MASK | TAKES_TDI, makeTiled<0x1F>, nullptr,
     "tiled Medipix3 detector, one row of five chips; --sim-chip-mask MASK the channels carrying\n"
     "a chip, bit row x 8 + channel (e.g. 0x1F0B; 0 for none), --sim-counts A: each exposure\n"
     "adds A to 96 more counts", 0.1},
    {"tiled2", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_COUNTS | TAKES_CHIP_MASK | TAKES_TDI, makeTiled<0x1F1F>, nullptr,
     "tiled Medipix3 detector, two rows of five chips; as tiled", 0.1},
    {"strip", "kyz plug-in, FrontPanel", FRONTPANEL, "deviceid=TEXT", TAKES_TDI, makeStrip, nullptr, "seven-chip Timepix strip (Brastel1x7)"},

    {"kx7", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_HITS | TAKES_COUNTS | TAKES_DD, FTDI_MAKE(makeKx7), nullptr,
     "Timepix3 board \"Brastel Ovarin KX7 01: SERIAL\"; as tpx3"},
    {"kr6", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS, FTDI_MAKE(makeKr6), nullptr,
     "Medipix3 board \"Brastel Ovarin KR6B 01 sn: SERIAL A\"; as mpx3"},
    {"kh2", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS | TAKES_CHIPS, FTDI_MAKE(makeKh2), nullptr,
     "serial Timepix board \"Brastel Ovarin KH2A: SERIAL\"; --sim-chips N chips (0-10,\n"
     "default 1), --sim-counts A the count of every pixel per exposure (else counts that vary)"},
    {"kl4", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS | TAKES_SPARSE | SPARSE_OWN_HITS, FTDI_MAKE(makeKl4), nullptr,
     "parallel Timepix board \"Brastel Kolvex KL4A: SERIAL\" (--mode compressed streams the\n"
     "hit pixels of each frame, hits of the board's own); --sim-counts A as kh2, in full frames"},
    {"kh8", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_CHIPS | TAKES_FW, FTDI_MAKE(makeOldFirmware<false>), nullptr,
     "serial Timepix board of the older firmware \"Brastel Ovarin KH8A: SERIAL\"; each exposure\n"
     "adds 7 to every pixel; --sim-chips N chips (0-10, default 1; 17-255 a board that reports N\n"
     "chips, more than a chain holds, which the device refuses; 11-16 refused: the simulated\n"
     "chain holds at most 10), --sim-fw N its firmware number (default 4)"},
    {"km9", "ovarin plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_FW, FTDI_MAKE(makeOldFirmware<true>), nullptr,
     "parallel Timepix board of the older firmware \"Brastel Kolvex KM9A: SERIAL\" (--mode fast,\n"
     "--save-streams FILE); as kh8 but one chip"},

    {"kj2", "brastel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS | TAKES_CHIPS | TAKES_MODULES,
     FTDI_MAKE(makeKj2), nullptr,
     "Timepix tile \"Brastel Brastel KJ2A sn: SERIAL A\"; --sim-modules N modules (1-5,\n"
     "default 1) of --sim-chips C chips (default 1), --sim-counts A the count of every pixel\n"
     "per exposure (default 7); tiles with a ladder number in the fourth word of their\n"
     "--sim-desc, e.g. \"Brastel Brastel KJ2A 1 sn: %s A\", form one ladder", 0.01},
    {"kp7", "brastel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS | TAKES_CHANNEL_MASK | TAKES_TDI, FTDI_MAKE(makeKp7), nullptr,
     "Timepix row \"Brastel Brastel KP7A sn: SERIAL A\" (--tdi with --param TdiRowCount=N);\n"
     "--sim-channel-mask MASK the channels 0-6 carrying a chip (default 1; 37 or 0x25 =\n"
     "channels 0, 2 and 5), --sim-counts A: each exposure adds A + (the pixel's index in its\n"
     "chip mod 7) to a pixel (default 7; A 5 gives 5 6 7 8 9 10 11 5 ...)", 0.001},
    {"kr6a", "brastel plug-in, FTDI", FTDI, "ladder=N", TAKES_DESC | TAKES_COUNTS | TAKES_CHIPS | TAKES_CHANNELS | TAKES_TDI,
     FTDI_MAKE(makeKr6a), nullptr,
     "Medipix3 board \"Brastel Brastel KR6A sn: SERIAL A\" (--mode crw, --mode tdi); with\n"
     "ladder=N (0-255), \"Brastel Brastel KR6A N sn: SERIAL A\": those of one number form one\n"
     "device, a Medipix3 ladder; --sim-channels N channels (1-5, default 1) of --sim-chips N\n"
     "chips each (1 or 2, default 1), --sim-counts A,B counters 0 and 1 per exposure (default 7)", 0.01},
    {"old", "brastel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_CHIPS | TAKES_MODULES, FTDI_MAKE(makeOld), oldSettings,
     "older interface \"MPX2 LINK: SERIAL\"; --sim-modules N modules of --sim-chips C chips,\n"
     "--sim-desc e.g. \"Brastel Ovarin 1: %s\"; the interfaces form one ladder device, for\n"
     "which rvhost writes the settings (OldDevices=1, DeviceCount, Device0=SERIAL, ...,\n"
     "SERIAL.ModuleCount, SERIAL.Module0=0, ...; an --ini line of the same key replaces one)", 0.01},

    {"tandreltpx", "tandrel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS | TAKES_CHIPS | TAKES_FW,
     FTDI_MAKE(makeTandrelTpx), nullptr,
     "Timepix camera \"Brastel Tandrel KH2A: SERIAL\"; --sim-chips 0-10 chips (default 1),\n"
     "--sim-counts A counts of every pixel per exposure (default 7), --sim-fw 2.0|1.2|TEXT its\n"
     "firmware (default 2.0: multi-frame series below 0.1 s)"},
    {"tandreltpx3", "tandrel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_HITS | TAKES_COUNTS | TAKES_DD,
     FTDI_MAKE(makeTandrelTpx3<TANDREL_TPX3>), nullptr,
     "Timepix3 camera \"Tandrel KX7: SERIAL\": FPGA, board CPU and chip; --sim-counts A,B,C\n"
     "counts of every pixel per frame, as tpx3 but for the ToA:\n"
     "the camera's frames give the chip's clock itself, A ticks after the shutter opened\n"
     "((clock at the opening + A) mod 16384, not A), --sim-hits N hits of a data-driven run", 0.001, true},
    {"vesmar", "tandrel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_HITS | TAKES_COUNTS,
     FTDI_MAKE(makeTandrelTpx3<VESMAR>), nullptr,
     "Vesmar camera board \"Vesmar: SERIAL\": as tandreltpx3, frames of 16 x 16 squares; no data-driven\n"
     "hits", 0.001, true},
    {"tandreltpx2", "tandrel plug-in, FTDI", FTDI, nullptr, TAKES_DESC | TAKES_COUNTS, FTDI_MAKE(makeTandrelTpx2), nullptr,
     "Timepix2 camera \"Tandrel KB8: SERIAL\": FPGA, board CPU and chip; --sim-counts A,B,C,D\n"
     "counts per shutter (--op-mode 0-11 its mode)", 0.001},

    {"usb", "usb plug-in, FTDI", FTDI, "chip=tpx|mpx2", TAKES_DESC | TAKES_COUNTS, FTDI_MAKE(makeUsb), nullptr,
     "Medipix2 USB interface \"Medipix2 USB: SERIAL\" with a Timepix (chip=tpx, the default) or\n"
     "a Medipix2 chip (chip=mpx2); --sim-counts A counts of every pixel per exposure"},

    {"ftdi", "any FTDI plug-in", FTDI, nullptr, TAKES_DESC | MODES_UNKNOWN, FTDI_MAKE(makeFtdi), nullptr,
     "FTDI device with no board behind it, described as SERIAL unless --sim-desc is given"},
};

const SimKind* findKind(const std::string& name)
{
    for (const SimKind& k : SIM_KINDS)
        if (name == k.name)
            return &k;
    return nullptr;
}

std::string kindsTaking(unsigned what)
{
    std::string list;
    for (const SimKind& k : SIM_KINDS)
        if (k.takes & what)
            list += (list.empty() ? "" : ", ") + std::string(k.name);
    return list;
}

#ifndef RVHOST_NO_FTDI
// The libftdi1 stand-in: $RV_FTDIFAKE when set, else the first that exists
// of the installed one beside rvhost's libraries and the one in the build,
// both relative to rvhost itself.
std::string ftdiStandIn()
{
    const char* env = std::getenv("RV_FTDIFAKE");
    if (env && *env)
        return env;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return std::string();
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    for (const char* rel : {RVHOST_FTDIFAKE_INSTALLED, RVHOST_FTDIFAKE_BUILT}) {
        const std::string path = dir + rel;
        if (::access(path.c_str(), R_OK) == 0)
            return path;
    }
    return std::string();
}
#endif

// The kind of a board given as KIND:SERIAL[:...]; null for one not in the table.
const SimKind* kindOf(const std::string& spec)
{
    return findKind(spec.substr(0, spec.find(':')));
}

// KIND:SERIAL[:...] -> SERIAL
std::string serialOf(const std::string& spec)
{
    const size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return std::string();
    const size_t end = spec.find(':', colon + 1);
    return spec.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

} // namespace

int rvhostSimCheckAcquisition(const std::vector<std::string>& specs, const SimOptions& o, const AcqOptions& acq)
{
    if (!acq.enabled || specs.empty())
        return RVH_OK;
    std::string given;        // the kinds of specs, each once
    unsigned any = 0, all = ~0u; // what any of them, and what all of them, take
    for (const std::string& spec : specs) {
        const SimKind* k = kindOf(spec);
        if (!k)
            continue;
        if (k->takes & MODES_UNKNOWN)
            return RVH_OK; // (a board that may be any device may be the one that takes it)
        if ((", " + given + ", ").find(", " + std::string(k->name) + ", ") == std::string::npos)
            given += (given.empty() ? "" : ", ") + std::string(k->name);
        any |= k->takes;
        all &= k->takes;
    }
    if (given.empty())
        return RVH_OK;
    const bool one = specs.size() == 1;
    const struct {
        bool asked;
        unsigned what;
        const char* option;
    } modes[] = {
        {acq.tdi, TAKES_TDI, "--tdi (TDI frames)"},
        {acq.sparse, TAKES_SPARSE, "--mode sparse (compressed)"},
        {acq.dataDriven, TAKES_DD, "--mode data-driven"},
    };
    for (const auto& m : modes)
        if (m.asked && !(any & m.what)) {
            std::fprintf(stderr, "rvhost: %s is for the boards of kinds %s; %s %s not take it\n", m.option,
                         kindsTaking(m.what).c_str(), given.c_str(), one || given.find(',') == std::string::npos ? "does" : "do");
            return RVH_USAGE;
        }
    // counts shape the frames; a sparse frame of these kinds carries hits of the board's own
    if (acq.sparse && o.countsGiven && (all & SPARSE_OWN_HITS)) {
        std::fprintf(stderr, "rvhost: --sim-counts with --mode sparse: the sparse frames of kind %s carry hits of "
                             "the board's own, not the counts (--sim-counts sets its full frames)\n",
                     given.c_str());
        return RVH_USAGE;
    }
    return RVH_OK;
}

std::vector<std::string> rvhostSimSettings(const SimOptions& o)
{
    std::vector<std::string> lines;
    for (const SimKind& k : SIM_KINDS) {
        if (!k.settings)
            continue;
        std::vector<std::string> serials;
        for (const std::string& spec : o.specs)
            if (kindOf(spec) == &k)
                serials.push_back(serialOf(spec));
        if (!serials.empty())
            k.settings(o, serials, lines);
    }
    return lines;
}

int rvhostSimCheckPlugin(const SimOptions& o, const std::string& plugin)
{
    // the plug-in by its file's name (libkyz.so, libhwusb.so, ...): one of
    // another name is not checked
    std::string name = plugin.substr(plugin.rfind('/') + 1);
    name = name.substr(0, name.find(".so"));
    if (name.rfind("lib", 0) == 0)
        name = name.substr(3);
    if (name == "hwusb")
        name = "usb";
    const char* const known[] = {"kyz", "ovarin", "tandrel", "brastel", "usb"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known))
        return RVH_OK;
    for (const std::string& spec : o.specs) {
        const SimKind* k = findKind(spec.substr(0, spec.find(':')));
        if (!k || !k->make)
            continue; // refused with the other checks of the kind
        // the group begins with the plug-in taking the kind, or "any FTDI"
        const std::string group = k->group;
        const std::string takes = group.substr(0, group.find(' '));
        if (takes == name || (takes == "any" && k->link == FTDI && name != "kyz"))
            continue;
        std::string file = takes == "any" ? "any FTDI plug-in (ovarin, tandrel, brastel, usb)"
                                          : "the " + takes + " plug-in (lib" + (takes == "usb" ? "hwusb" : takes) +
                                                ".so)";
        std::fprintf(stderr, "rvhost: --sim %s: kind %s is for %s; %s does not take it\n", spec.c_str(), k->name,
                     file.c_str(), plugin.c_str());
        return RVH_USAGE;
    }
    return RVH_OK;
}

bool rvhostSimIsKind(const std::string& spec, const char* kind)
{
    const size_t n = std::strlen(kind);
    return spec.compare(0, n, kind) == 0 && spec.size() > n && spec[n] == ':';
}

namespace {

// 0.1 -> "a tenth", 0.001 -> "a thousandth"; any other share as a number.
std::string timeShareName(double share)
{
    const struct {
        double share;
        const char* name;
    } names[] = {{0.1, "a tenth"}, {0.01, "a hundredth"}, {0.001, "a thousandth"}};
    for (const auto& n : names)
        if (share == n.share)
            return n.name;
    char text[32];
    std::snprintf(text, sizeof text, "%g", share);
    return text;
}

// 0.001 -> "1000"
std::string timeFactor(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", 1 / share);
    return text;
}

} // namespace

std::string rvhostSimTimesText()
{
    // the kinds of each share, in the order of the table
    std::vector<std::pair<double, std::string>> shares;
    std::vector<std::pair<double, std::string>> clocks;
    for (const SimKind& k : SIM_KINDS) {
        if (k.timeShare == 1.0)
            continue;
        auto& list = k.wholeClock ? clocks : shares;
        auto at = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == k.timeShare; });
        if (at == list.end())
            list.emplace_back(k.timeShare, k.name);
        else
            at->second += std::string(", ") + k.name;
    }
    std::string text = "the simulated boards keep it";
    for (size_t i = 0; i < shares.size(); i++)
        text += (i == 0 ? ", but those of kinds " : ", ") + shares[i].second +
                (i == 0 ? " expose for " : " for ") + timeShareName(shares[i].first) + (i == 0 ? " of it" : "");
    for (size_t i = 0; i < clocks.size(); i++)
        text += (shares.empty() && i == 0 ? ", but the time of " : i == 0 ? ", and the time of " : ", and of ") +
                clocks[i].second + " runs " + timeFactor(clocks[i].first) + " times faster";
    return text;
}

std::string rvhostSimJointDevice(const std::string& spec)
{
    const SimKind* k = kindOf(spec);
    return k && k->jointDevice ? k->jointDevice : std::string();
}

std::string rvhostSimModesText()
{
    return "simulated boards of kinds " + kindsTaking(TAKES_DD) + " take --mode data-driven, " +
           kindsTaking(TAKES_SPARSE) + " --mode sparse, " + kindsTaking(TAKES_TDI) + " --tdi";
}

void rvhostSimKindsHelp(FILE* out)
{
    const char* group = "";
    std::string notBuilt; // the kinds left out of this build
    for (const SimKind& k : SIM_KINDS) {
        if (!k.make) {
            notBuilt += (notBuilt.empty() ? "" : ", ") + std::string(k.name);
            continue;
        }
        if (std::strcmp(group, k.group) != 0) {
            group = k.group;
            std::fprintf(out, " %s:\n", group);
        }
        std::string use = std::string(k.name) + ":SERIAL";
        if (k.field)
            use += std::string("[:") + k.field + "]";
        std::fprintf(out, "  %s\n", use.c_str());
        std::string help = k.help;
        for (size_t from = 0; from < help.size();) {
            size_t nl = help.find('\n', from);
            std::fprintf(out, "      %s\n", help.substr(from, nl - from).c_str());
            from = nl == std::string::npos ? help.size() : nl + 1;
        }
        // the acquisition modes beyond plain frames, from the flags the checks use
        std::string modes;
        if (k.takes & TAKES_DD)
            modes += ", --mode data-driven";
        if (k.takes & TAKES_SPARSE)
            modes += (k.takes & SPARSE_OWN_HITS) ? ", --mode sparse (hits of its own, without --sim-counts)"
                                                 : ", --mode sparse";
        if (k.takes & TAKES_TDI)
            modes += ", --tdi";
        if (!modes.empty())
            std::fprintf(out, "      takes %s\n", modes.substr(2).c_str());
        if (k.wholeClock)
            std::fprintf(out, "      its clock runs %s times faster\n", timeFactor(k.timeShare).c_str());
        else if (k.timeShare != 1.0)
            std::fprintf(out, "      exposes for %s of --time\n", timeShareName(k.timeShare).c_str());
    }
    if (!notBuilt.empty())
        std::fprintf(out, " FTDI plug-ins:\n  %s\n      %s\n", notBuilt.c_str(), FTDI_NOT_BUILT);
}

std::vector<RvhostSimKind> rvhostSimKinds()
{
    std::vector<RvhostSimKind> kinds;
    for (const SimKind& k : SIM_KINDS) {
        // the group names the plug-in first: "kyz plug-in, FrontPanel"; "any FTDI plug-in"
        std::string plugin = k.group;
        plugin.resize(plugin.find(' '));
        if (plugin == "any")
            plugin.clear();
        kinds.push_back({k.name, plugin, k.make != nullptr, (k.takes & TAKES_HITS) != 0, (k.takes & TAKES_DD) != 0,
                         (k.takes & TAKES_SPARSE) != 0, (k.takes & TAKES_TDI) != 0, (k.takes & IDLE_STOP_SILENT) != 0});
    }
    return kinds;
}

RvhostSimBoards::RvhostSimBoards() : mSet(new Set) {}
RvhostSimBoards::~RvhostSimBoards() = default;

const std::vector<std::string>& RvhostSimBoards::firmwareImages() const
{
    return mSet->images;
}

void RvhostSimBoards::setStall(bool writes, bool reads)
{
    for (okSimBoard* b : mSet->boards.boards())
        if (auto* fp = dynamic_cast<SimFpBoard*>(b)) {
            fp->setWriteStall(writes);
            fp->setReadStall(reads);
        }
#ifndef RVHOST_NO_FTDI
    if (mSet->ftdi)
        for (SimFtdiBoard* b : mSet->ftdi->boards()) {
            b->setWriteStall(writes);
            b->setReadStall(reads);
        }
#endif
}

unsigned long long RvhostSimBoards::bytesFromHost() const
{
    unsigned long long n = 0;
    for (okSimBoard* b : mSet->boards.boards())
        n += b->bytesFromHost();
#ifndef RVHOST_NO_FTDI
    if (mSet->ftdi)
        for (SimFtdiBoard* b : mSet->ftdi->boards())
            n += b->bytesFromHost();
#endif
    return n;
}

int RvhostSimBoards::attach(const SimOptions& o)
{
    std::vector<const SimKind*> kinds;
    std::vector<Build> builds;
    unsigned takes = 0;
    for (const std::string& spec : o.specs) {
        size_t colon = spec.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "rvhost: --sim wants KIND:SERIAL[:FIELD=VALUE], got \"%s\"\n", spec.c_str());
            return RVH_USAGE;
        }
        const SimKind* k = findKind(spec.substr(0, colon));
        if (!k) {
            std::fprintf(stderr, "rvhost: unknown simulated board kind \"%s\" (see --help)\n",
                         spec.substr(0, colon).c_str());
            return RVH_USAGE;
        }
        if (!k->make) {
            std::fprintf(stderr, "rvhost: simulated board kind \"%s\" (%s): %s\n", k->name, k->group, FTDI_NOT_BUILT);
            return RVH_USAGE;
        }
        Build b{o, *mSet, spec, spec.substr(colon + 1), std::string(), false, k->timeShare};
        const size_t fieldAt = b.serial.find(':');
        if (fieldAt != std::string::npos) {
            // SERIAL is followed by the one FIELD=VALUE of the kind; VALUE
            // is all the rest (device IDs hold colons)
            const std::string field = b.serial.substr(fieldAt + 1);
            b.serial.resize(fieldAt);
            const size_t eq = field.find('=');
            const std::string key = field.substr(0, eq == std::string::npos ? 0 : eq + 1);
            const std::string named = k->field ? std::string(k->field) : std::string();
            const std::string own = named.substr(0, named.find('=') + 1);
            if (key.empty() || key != own) {
                std::string what = k->field ? "takes after SERIAL only the named field " + named
                                            : "takes no field after SERIAL";
                if (key.empty())
                    what += " (\"" + field + "\" has no name)";
                else
                    what += " (not " + key + ")";
                if (!k->field && (k->takes & TAKES_DESC))
                    what += "; its FTDI description is --sim-desc TEXT (%s stands for SERIAL)";
                std::fprintf(stderr, "rvhost: --sim %s: kind %s %s\n", spec.c_str(), k->name, what.c_str());
                return RVH_USAGE;
            }
            b.extra = field.substr(eq + 1);
            b.hasExtra = true;
            if (b.extra.empty()) {
                std::fprintf(stderr, "rvhost: --sim %s: %s wants a value\n", spec.c_str(), key.c_str());
                return RVH_USAGE;
            }
        }
        if (b.serial.empty() || b.serial[0] == '-' || b.serial[0] == ' ') {
            std::fprintf(stderr, "rvhost: --sim %s: a SERIAL is a word that is not empty and does not begin with "
                                 "\"-\" or a blank\n",
                         spec.c_str());
            return RVH_USAGE;
        }
        // an FTDI device is told apart by its description, made of its kind and serial
        for (size_t i = 0; i < builds.size(); i++)
            if (k->link == FTDI && kinds[i] == k && builds[i].serial == b.serial) {
                std::fprintf(stderr, "rvhost: board serial \"%s\" given twice\n", b.serial.c_str());
                return RVH_USAGE;
            }
        kinds.push_back(k);
        builds.push_back(b);
        takes |= k->takes;
    }
    // options that no board asked for would go unnoticed; an option whose
    // job another one does for the boards given names that one
    const struct {
        bool given;
        unsigned what;
        const char* message;
        unsigned other;    // the boards taking the option that does this job for them
        const char* hint;  // and that option
    } unused[] = {
        {o.hits >= 0, TAKES_HITS, "--sim-hits: the hits need a simulated Timepix3 board", 0, nullptr},
        {o.countsGiven, TAKES_COUNTS, "--sim-counts needs a simulated Timepix3, Timepix, Timepix2 or Medipix3 board", 0,
         nullptr},
        {o.chips >= 0, TAKES_CHIPS, "--sim-chips N is a count of chips, for a board with a chip chain",
         TAKES_CHIP_MASK, "their chip positions as a bit mask are --sim-chip-mask MASK"},
        {o.chipMask >= 0, TAKES_CHIP_MASK, "--sim-chip-mask MASK is the chip positions of a board", TAKES_CHIPS,
         "their chip count is --sim-chips N"},
        {!o.fw.empty(), TAKES_FW, "--sim-fw needs a simulated Tandrel Timepix camera or older-firmware board", 0,
         nullptr},
        {o.modules >= 0, TAKES_MODULES, "--sim-modules needs a simulated board of modules", 0, nullptr},
        {o.channels >= 0, TAKES_CHANNELS, "--sim-channels N is a count of channels", TAKES_CHANNEL_MASK,
         "their channels as a bit mask are --sim-channel-mask MASK"},
        {o.channelMask >= 0, TAKES_CHANNEL_MASK, "--sim-channel-mask MASK is the channels carrying chips of a board",
         TAKES_CHANNELS, "their channel count is --sim-channels N"},
        {!o.desc.empty(), TAKES_DESC,
         "--sim-desc is the description of a simulated FTDI device (a FrontPanel board's device ID is "
         "--sim KIND:SERIAL:deviceid=TEXT)",
         0, nullptr},
    };
    for (const auto& u : unused)
        if (u.given && !(takes & u.what)) {
            std::string also;
            if (u.other && (takes & u.other))
                also = std::string("; for ") + kindsTaking(u.other) + " " + u.hint;
            std::fprintf(stderr, "rvhost: %s (--sim KIND:SERIAL of kind %s)%s\n", u.message,
                         kindsTaking(u.what).c_str(), also.c_str());
            return RVH_USAGE;
        }

#ifndef RVHOST_NO_FTDI
    if (std::any_of(kinds.begin(), kinds.end(), [](const SimKind* k) { return k->link == FTDI; })) {
        // the stand-in first, with global scope, so that the plug-in's
        // libftdi1 imports bind to it
        const std::string fake = ftdiStandIn();
        if (fake.empty() || !dlopen(fake.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            if (fake.empty())
                std::fprintf(stderr, "rvhost: the libftdi1 stand-in (libftdifake.so) is neither beside rvhost's "
                                     "libraries nor in its build: set RV_FTDIFAKE to its path\n");
            else
                std::fprintf(stderr, "rvhost: cannot load the libftdi1 stand-in \"%s\": %s\n", fake.c_str(),
                             dlerror());
            return RVH_PLUGIN;
        }
        mSet->ftdi.reset(new SimFtdiBoardSet);
    }
#endif
    for (size_t i = 0; i < builds.size(); i++) {
        int rc = kinds[i]->make(builds[i]);
        if (rc != RVH_OK)
            return rc;
    }
    return RVH_OK;
}
