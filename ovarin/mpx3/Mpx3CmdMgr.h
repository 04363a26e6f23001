// Command manager of the Medipix3 interface board: the 9-byte packets of
// CmdMgr with the same operations and texts. Its peripheries: 1 the chip
// port "MPX" (0 DATA, 1 PINS, 2 START; command 0xFF carries chip
// transfers), 2 INF, 3 CLK, 4 SPI, 5 ACQ (1 START, 2 STOP, 3 CNTLOW,
// 4 CNTHIGH, 5 TRGSTG, 6 CNT1 ... 11 DIV3), 6 RST. The PINS word's bits are
// named after the chip's control lines (PERF_MPX3_PINS).
#ifndef OVARIN_MPX3CMDMGR_H
#define OVARIN_MPX3CMDMGR_H

#include "CmdMgr.h"

namespace HwOvarin {

extern const char* const MPX3_PERIFS[8];
extern const char* const* const MPX3_PERIFS_CMD[8];
// Names of the MPX PINS word's bits, bit 0 first.
extern const char* const PERF_MPX3_PINS[13];

class Mpx3CmdMgr : public CmdMgr {
public:
    static constexpr size_t MPX3_CMD_NAMES = 12;

    Mpx3CmdMgr(FtdiDev* dev, FileLog* log) : CmdMgr(dev, log)
    {
        mPerifNames = MPX3_PERIFS;
        mPerifCmds = MPX3_PERIFS_CMD;
        mCmdNames = MPX3_CMD_NAMES;
        mPinNames = PERF_MPX3_PINS;
    }

    // Reads a reply of exactly len bytes within the time-out (the wait
    // restarts with every byte). 0; a transport failure's code; -1 when
    // fewer bytes came (the caller cannot tell a short reply otherwise).
    int receivePackets(u8* buf, size_t len, double timeout);
};

} // namespace HwOvarin

#endif // OVARIN_MPX3CMDMGR_H
