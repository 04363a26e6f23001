// rvhost acquisition: runs one acquisition on a device through the rv::
// device interfaces and prints what arrived (frames or Timepix3 hits),
// optionally saving it.
#ifndef RVHOST_ACQ_H
#define RVHOST_ACQ_H

#include "rv/IHwDev.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AcqOptions {
    bool enabled = false;  // acquire at all
    size_t device = 0;     // index in the library's device list
    bool dataDriven = false;
    bool sparse = false;   // Timepix boards: frames of the hit pixels only
    bool crw = false;      // Medipix3: continuous read-write series
    bool tdi = false;      // frame mode in TDI (acquisition mode 0x20): the strip, tiled Medipix3
    bool fast = false;     // parallel older-firmware board: the series as compressed frame streams
    u32 frames = 1;        // frame mode: number of frames
    double time = 0.1;     // s per frame, or of the whole data-driven measurement
    u8 opMode = 0;         // Timepix3 operation mode: 0 ToA and ToT, 1 ToA, 2 event count and integral ToT
    bool tpx3OpMode = false; // opMode given
    int tpx2OpMode = -1;   // Timepix2 operation mode (0-11); -1 not given
    std::string saveFrames; // prefix of the matrix text files ("" = not saved)
    std::string saveHits;   // hit file ending in .t3pa or .t3p ("" = not saved)
    u32 showHits = 5;       // first hits printed
    std::vector<std::pair<std::string, std::string>> params; // device parameters to set first
    int mpx3Counter = -1;  // Medipix3: counter read (0, 1, 2 both); -1 not given
    int mpx3Depth = -1;    // Medipix3: counter depth code (0 1 bit, 1 6, 2 12, 3 24 bits); -1 not given
    std::string saveRaw;   // tiled Medipix3: raw-data file (type 13) of the burst or TDI frames ("" = not saved)
};

// Exit codes of the program.
enum RvhostExit : int {
    RVH_OK = 0,
    RVH_USAGE = 1,   // bad command line, device index out of range
    RVH_PLUGIN = 2,  // plug-in cannot be loaded or host cannot be set up
    RVH_OPEN = 3,    // the library failed to open
    RVH_ACQUIRE = 4, // acquisition or saving failed
    RVH_INTERRUPTED = 130, // Ctrl-C before the acquisition (after the library was closed); SIGTERM 143, SIGHUP 129
};

// One acquisition on a chip device. The object receives the device's events
// while it lives: keep it until the library is closed, since a device may
// still deliver an event after the acquisition ended.
class HostAcquisition {
public:
    HostAcquisition(rv::IHwDev* dev, const AcqOptions& o);
    ~HostAcquisition();
    HostAcquisition(const HostAcquisition&) = delete;
    HostAcquisition& operator=(const HostAcquisition&) = delete;

    // Runs the acquisition and prints its summary. Returns RVH_OK, RVH_USAGE
    // (the device cannot do what was asked) or RVH_ACQUIRE (also when the
    // device did not end on time and had to be stopped). A stop signal during
    // the acquisition (RvhostSignals.h) stops it.
    int run();

private:
    struct State;
    std::unique_ptr<State> mState;
};

// --bias: sets the bias of a chip device (device #index) and prints what it
// senses. RVH_OK, RVH_USAGE (not a chip device, or a voltage outside the
// device's range) or RVH_ACQUIRE (the device refused it), after a message.
int rvhostSetBias(rv::IHwDev* dev, size_t index, double volts);

// Hits in a raw stream file (t3r) of the FrontPanel boards; -1 when it
// cannot be read, -2 when it is not one.
long long countHitsInRawFile(const std::string& path);

#endif // RVHOST_ACQ_H
