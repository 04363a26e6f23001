// rvhost's simulated boards: every kind the command line can attach with
// --sim KIND:SERIAL[:FIELD=VALUE], FrontPanel boards and FTDI devices alike, set up
// with the --sim-... options before the plug-in is loaded.
#ifndef RVHOST_SIM_H
#define RVHOST_SIM_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AcqOptions;

// The boards asked for and the options that set them up.
struct SimOptions {
    std::vector<std::string> specs; // KIND:SERIAL[:FIELD=VALUE] in the order given
    long long hits = -1;            // -1: not given
    bool countsGiven = false;
    std::array<uint16_t, 4> counts{}; // A, B, C, D as given (missing ones 0)
    size_t countsParts = 0;           // how many were given
    long long chips = -1;             // -1: not given; a chip count
    long long chipMask = -1;          // -1: not given; chip positions as a bit mask
    std::string fw;                   // firmware ("" the kind's default)
    long long modules = -1;           // -1: not given; modules of the brastel tiles and older interfaces
    std::string desc;                 // FTDI description replacing the kind's own ("" none)
    long long channels = -1;          // -1: not given; a channel count
    long long channelMask = -1;       // -1: not given; the channels carrying chips as a bit mask
    bool noBias = false;              // four-chip Timepix3 boards without the bias module
};

// True when spec names a board of this kind ("kv5" for "kv5:0001").
bool rvhostSimIsKind(const std::string& spec, const char* kind);

// RVH_OK when every board of o.specs is of a kind the plug-in (its path)
// takes; else a message naming the plug-in that takes it, and RVH_USAGE.
int rvhostSimCheckPlugin(const SimOptions& o, const std::string& plugin);

// RVH_OK when the boards of specs (KIND:SERIAL[:...]) can do what the
// acquisition asks: --tdi, --mode sparse, --mode data-driven, and
// --sim-counts in sparse frames. Else a message naming the kinds that take
// the option, and RVH_USAGE. With the boards of every device (before the
// open) an option is refused when none of them takes it; with the board of
// the device chosen, when it does not.
int rvhostSimCheckAcquisition(const std::vector<std::string>& specs, const SimOptions& o, const AcqOptions& acq);

// The settings the plug-in needs to list the boards of o.specs as their
// kinds' help says ([SECTION.]KEY=VALUE lines of "brastel.ini", as --ini
// takes them; the older interfaces' ladder, say); empty when none needs any.
// A program writes them into the host's settings before it opens the
// plug-in, a user's own lines of the same keys in place of these.
std::vector<std::string> rvhostSimSettings(const SimOptions& o);

// The kinds, grouped by plug-in, with the field they take after SERIAL and the
// options they take (for --help).
void rvhostSimKindsHelp(FILE* out);
// What the simulated boards make of --time, kind by kind ("the simulated
// boards keep it, but those of kinds ... expose for a tenth of it, ...").
std::string rvhostSimTimesText();
// Which simulated boards take which acquisition mode ("simulated boards of
// kinds ... take --mode data-driven, ...").
std::string rvhostSimModesText();
// The name of the device that all the boards of the kind of a board given as
// KIND:SERIAL make together; empty when each board makes a device.
std::string rvhostSimJointDevice(const std::string& spec);

// A kind of the list, for programs that go over every kind (the
// conformance tests): its name, its plug-in ("kyz", "ovarin", "tandrel",
// "brastel", "usb"; "" for a board that any plug-in may list) and whether
// this build makes its boards.
struct RvhostSimKind {
    const char* name;
    std::string plugin;
    bool built;
    bool takesHits; // --sim-hits sets the hits of its data-driven runs
    // the acquisition modes its boards take beyond plain frames (rvhost
    // refuses the others before the open)
    bool dataDriven;
    bool sparse;
    bool tdi;
    // a stop between two frames sends its boards nothing: the protocol has
    // no stop for a board that exposes no frame
    bool idleStopSilent;
};
std::vector<RvhostSimKind> rvhostSimKinds();

// The simulated boards of one run: registered while the object lives.
class RvhostSimBoards {
public:
    RvhostSimBoards();
    ~RvhostSimBoards();
    RvhostSimBoards(const RvhostSimBoards&) = delete;
    RvhostSimBoards& operator=(const RvhostSimBoards&) = delete;

    // Creates and registers the boards of o.specs in their order, printing
    // each. Any FTDI kind loads the libftdi1 stand-in first, with global
    // scope, so that an FTDI plug-in loaded afterwards reaches the simulated
    // devices. RVH_OK, RVH_USAGE (a message was printed) or RVH_PLUGIN (the
    // stand-in cannot be loaded).
    int attach(const SimOptions& o);

    // The FPGA image files the FrontPanel boards' devices look for in the
    // host's application directory (a simulated board takes any image).
    const std::vector<std::string>& firmwareImages() const;

    // Every board attached stops taking writes / stops answering (false:
    // works again), FrontPanel boards and FTDI devices alike.
    void setStall(bool writes, bool reads);

    // Bytes the host has sent all boards attached, FrontPanel boards and
    // FTDI devices alike, as their stand-ins count them.
    unsigned long long bytesFromHost() const;

    struct Set;

private:
    std::unique_ptr<Set> mSet;
};

#endif // RVHOST_SIM_H
