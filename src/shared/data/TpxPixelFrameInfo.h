// TpxPixelFrameInfo: one frame of a sparse (data-compression) Timepix
// readout: its times and the byte range of its 4-byte pixel entries.
#ifndef RV_TPXPIXELFRAMEINFO_H
#define RV_TPXPIXELFRAMEINFO_H

#include "rv/rvtypes.h"

struct TpxPixelFrameInfo {
    double acqTime;    // acquisition time [s]
    double startTime;  // start of the frame's acquisition [s] (getPrecTime clock)
    u64 first;         // byte offset of the frame's first pixel entry
    u64 end;           // byte offset at which its pixel entries end

    TpxPixelFrameInfo() : acqTime(0.0), startTime(0.0), first(0), end(0) {}
    TpxPixelFrameInfo(u64 first_, u64 end_, double acqTime_, double startTime_)
        : acqTime(acqTime_), startTime(startTime_), first(first_), end(end_) {}
};

#endif
