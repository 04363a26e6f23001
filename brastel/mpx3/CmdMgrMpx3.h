// Command manager of the brastel Medipix3 board: the ovarin packet manager
// with this board's names (periphery 1 "MPX": 0 DATA, 1 PINS, 2 START,
// 3 CHAN; 2 "INF"; 4 "SPI"; 5 "ACQ"), a drain that takes one bounded chunk
// without a time limit, the exchange with the interface-board CPU and a
// free-text log line.
#ifndef BRASTEL_MPX3_CMDMGRMPX3_H
#define BRASTEL_MPX3_CMDMGRMPX3_H

#include "ovarin/CmdMgr.h"

#include <string>

namespace HwBrastel {

extern const char* const MPX3_PERIFS[8];
extern const char* const* const MPX3_PERIFS_CMD[8];
extern const char* const PERF_MPX3_PINS[13];

class CmdMgrMpx3 : public HwOvarin::CmdMgr {
public:
    static constexpr size_t MPX3_CMD_NAMES = 11;
    static constexpr size_t DRAIN_CHUNK = 10000;
    static constexpr u32 DRAIN_READS = 5;
    static constexpr double CPU_REPLY_TIMEOUT = 2.0;

    CmdMgrMpx3(FtdiDev* dev, FileLog* log);

    // Takes what the board has sent: at most DRAIN_CHUNK bytes in up to
    // DRAIN_READS reads, ending early on an empty read after data.
    int getAllRemainingData(bool log);
    // One full-duplex transfer of len bytes with the CPU (chip select 7).
    int sendReceiveSpiCpu(const u8* out, u8* in, size_t len, size_t* received);
    // A free-text line in the command log.
    void logCommand(const std::string& text);
    using HwOvarin::CmdMgr::logCommand;
};

} // namespace HwBrastel

#endif // BRASTEL_MPX3_CMDMGRMPX3_H
