// Command manager of the Medipix3 interface board: the 9-byte packets of
// CmdMgr with the same operations and texts; its periphery 1 is the chip
// ("MPX"); 2 INF, 3 CLK, 4 SPI, 5 ACQ, 6 RST as on the Timepix boards.
#ifndef OVARIN_MPX3CMDMGR_H
#define OVARIN_MPX3CMDMGR_H

#include "CmdMgr.h"

namespace HwOvarin {

extern const char* const MPX3_PERIFS[8];

class Mpx3CmdMgr : public CmdMgr {
public:
    Mpx3CmdMgr(FtdiDev* dev, FileLog* log) : CmdMgr(dev, log) { mPerifNames = MPX3_PERIFS; }
};

} // namespace HwOvarin

#endif // OVARIN_MPX3CMDMGR_H
