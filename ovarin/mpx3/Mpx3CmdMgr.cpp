/*
 * Names the Medipix3 board's commands for the log texts and reads replies of a known length. The
 * constructor hands the tables to CmdMgr; they are indexed by the numbers sent, so periphery 5
 * with command 3 is ACQ CNTLOW. receivePackets reads from the same device and logs both failures
 * and complete replies.
 */
#include "mpx3/Mpx3CmdMgr.h"

#include "rv/IHwDev.h"

namespace HwOvarin {

namespace {
// Each row has 12 places, and those without a name are null.
const char* const MPX3_CMD_NONE[Mpx3CmdMgr::MPX3_CMD_NAMES] = {};
const char* const MPX3_CMD_MPX[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"DATA", "PINS", "START"};
const char* const MPX3_CMD_INF[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "INFO"};
const char* const MPX3_CMD_CLK[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "COUNT", "DIVIDER", "START", "STOP"};
const char* const MPX3_CMD_SPI[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"DATA", "SET", "CS", "SEND"};
const char* const MPX3_CMD_ACQ[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???",  "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG",
                                                         "CNT1", "DIV1",  "CNT2", "DIV2",   "CNT3",    "DIV3"};
const char* const MPX3_CMD_RST[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "RESET_ALL", "RESET_FIFO"};
} // namespace

const char* const MPX3_PERIFS[8] = {"???", "MPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};
const char* const* const MPX3_PERIFS_CMD[8] = {MPX3_CMD_NONE, MPX3_CMD_MPX, MPX3_CMD_INF, MPX3_CMD_CLK,
                                               MPX3_CMD_SPI,  MPX3_CMD_ACQ, MPX3_CMD_RST, MPX3_CMD_NONE};
// The position is the bit number: 0x101 means PWR and OUTEN.
const char* const PERF_MPX3_PINS[13] = {"PWR", "RST", "ENIN", "FCLR", "CRW", "SHTR", "TP",
                                        "",    "OUTEN", "",   "",     "",    ""};

int Mpx3CmdMgr::receivePackets(u8* buf, size_t len, double timeout)
{
    if (!mDev || (len && !buf))
        return logError(rv::ERR_INVALID_ARG, ERR, "Could not receive data, error: %d (%s)", rv::ERR_INVALID_ARG,
                        "invalid argument");
    int rc = mDev->receive(reinterpret_cast<char*>(buf), len, len, timeout, false);
    if (rc < 0)
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    // The cast needs the negative codes gone first. With 20 of 29 bytes the log shows 20 and the
    // partial reply is not dumped.
    if (static_cast<size_t>(rc) < len)
        return logError(-1, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    dump(buf, len, "Received Tpx3 packets:", false);
    return 0;
}

} // namespace HwOvarin
