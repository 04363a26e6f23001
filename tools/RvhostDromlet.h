// rvhost --dromlet: drives a plug-in through its Dromlet table
// (getMpx2Interface) with the C driver instead of rvGetHwLib.
#ifndef RVHOST_DROMLET_H
#define RVHOST_DROMLET_H

#include <string>

struct DromletOptions {
    size_t device = 0;
    bool biasGiven = false;
    double bias = 0.0;
    unsigned frames = 1;
    double time = 0.1;
    std::string saveFrames; // prefix of the matrix text files ("" = not saved)
};

// Finds and initialises the devices, prints the first one's record and chip
// IDs, sets the bias and takes the frames. An RvhostExit code.
int runDromlet(const std::string& plugin, const DromletOptions& o);

#endif // RVHOST_DROMLET_H
