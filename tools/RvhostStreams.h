// rvhost and the fast mode of the parallel older-firmware Timepix board
// ("Brastel Kolvex KM9", "OVARIN 3.0 Parallel"): the switch into the mode,
// and the compressed frame streams of a series saved with their index.
#ifndef RVHOST_STREAMS_H
#define RVHOST_STREAMS_H

#include "rv/IHwDev.h"

#include <string>

// Switches the device's data compression on, so that its next series comes
// as compressed frame streams. RVH_OK, RVH_USAGE when the device has no such
// mode, RVH_ACQUIRE when it refuses.
int rvhostEnableFastMode(rv::IHwDevMpx* dev, size_t index);

// Saves the streams of the last fast series (a new data file and its ".idx"
// index), prints the frames the file holds and loads its last frame back.
// Only for a device switched by rvhostEnableFastMode: the host's multi-frames
// share the streams' format number.
int rvhostSaveStreams(rv::IHwDev* dev, const std::string& path);

#endif // RVHOST_STREAMS_H
