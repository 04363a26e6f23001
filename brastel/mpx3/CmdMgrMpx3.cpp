/*
 * Gives the ovarin packet manager the names it uses for this Medipix3 board, held in static tables
 * indexed by periphery number and then by command number. The constructor hands over pointers to
 * these tables, not copies. The methods add a bounded drain of the link, the exchange with the
 * interface-board CPU and a free-text log line.
 */
#include "mpx3/CmdMgrMpx3.h"
#include "CpuSpiExchange.h"

#include <vector>

namespace HwBrastel {

namespace {
// Unlisted commands of a named periphery trace with an empty name.
const char* const CMD_NONE[CmdMgrMpx3::MPX3_CMD_NAMES] = {"???", "???", "???", "???", "???", "???",
                                                          "???", "???", "???", "???", "???"};
const char* const CMD_MPX[CmdMgrMpx3::MPX3_CMD_NAMES] = {"DATA", "PINS", "START", "CHAN"};
const char* const CMD_INF[CmdMgrMpx3::MPX3_CMD_NAMES] = {"", "INFO"};
const char* const CMD_EMPTY[CmdMgrMpx3::MPX3_CMD_NAMES] = {};
const char* const CMD_SPI[CmdMgrMpx3::MPX3_CMD_NAMES] = {"DATA", "SET", "CS", "SEND"};
const char* const CMD_ACQ[CmdMgrMpx3::MPX3_CMD_NAMES] = {"", "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG"};
} // namespace

const char* const MPX3_PERIFS[8] = {"???", "MPX", "INF", "", "SPI", "ACQ", "", "???"};
const char* const* const MPX3_PERIFS_CMD[8] = {CMD_NONE, CMD_MPX, CMD_INF, CMD_EMPTY,
                                               CMD_SPI,  CMD_ACQ, CMD_NONE, CMD_NONE};
const char* const PERF_MPX3_PINS[13] = {"PWR", "RST", "FCLR", "", "", "", "", "", "OUTEN", "", "", "", ""};

CmdMgrMpx3::CmdMgrMpx3(FtdiDev* dev, FileLog* log) : HwOvarin::CmdMgr(dev, log)
{
    mPerifNames = MPX3_PERIFS;
    mPerifCmds = MPX3_PERIFS_CMD;
    mCmdNames = MPX3_CMD_NAMES;
    mPinNames = PERF_MPX3_PINS;
}

int CmdMgrMpx3::getAllRemainingData(bool log)
{
    // Cleared before the link is looked at, so a partial packet is dropped even without a device.
    mPartial.clear();
    if (!mDev)
        return 0;
    std::vector<char> scratch(DRAIN_CHUNK);
    int rc = mDev->receiveAll(scratch.data(), scratch.size(), DRAIN_READS, -1.0);
    if (rc > 0 && log)
        dump(scratch.data(), static_cast<size_t>(rc), "Received data:", true);
    return 0;
}

int CmdMgrMpx3::sendReceiveSpiCpu(const u8* out, u8* in, size_t len, size_t* received)
{
    return spiCpuExchange(*this, out, in, len, received, CPU_REPLY_TIMEOUT);
}

void CmdMgrMpx3::logCommand(const std::string& text)
{
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + text + "\n").c_str());
}

} // namespace HwBrastel
