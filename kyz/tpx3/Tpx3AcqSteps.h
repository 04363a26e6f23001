// Acquisition steps the Timepix3 board devices share: the trigger settings
// word from the host parameters, and the drain of the output FIFO's rest
// into the hit container's ring at the end of a data-driven measurement.
#ifndef KYZ_TPX3ACQSTEPS_H
#define KYZ_TPX3ACQSTEPS_H

#include "tpx3/Tpx3CmdMgr.h"
#include "data/Tpx3PixelsRing.h"

#include "rv/IParam.h"

#include <functional>

namespace HwKyz {

// ACQ START word of a triggered start: bit 0 set, "TrgStg" in bits 1-2,
// "TrgMulti" bit 3, "TrgT0SyncReset" bit 4, "TrgReady" bit 5.
u32 tpx3TriggerSettings(rv::IParamMgr* params);

// Reads bytesLeft (rounded up to whole blocks) into the ring, calling
// blockDone after each block and counting it in *blocks. 0; 1 when the ring
// stayed full (2 s for the decoder to free a block); or the failed read's
// negative code.
int tpx3DrainIntoRing(Tpx3CmdMgr* cm, Tpx3PixelsRing* ring, size_t bytesLeft, u32* blocks,
                      const std::function<void()>& blockDone);

} // namespace HwKyz

#endif // KYZ_TPX3ACQSTEPS_H
