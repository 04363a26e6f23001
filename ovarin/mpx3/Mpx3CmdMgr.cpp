#include "mpx3/Mpx3CmdMgr.h"

namespace HwOvarin {

namespace {
const char* const CMD_NONE[Mpx3CmdMgr::MPX3_CMD_NAMES] = {};
const char* const CMD_MPX[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"DATA", "PINS", "START"};
const char* const CMD_INF[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "INFO"};
const char* const CMD_CLK[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "COUNT", "DIVIDER", "START", "STOP"};
const char* const CMD_SPI[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"DATA", "SET", "CS", "SEND"};
const char* const CMD_ACQ[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???",  "START", "STOP", "CNTLOW", "CNTHIGH", "TRGSTG",
                                                         "CNT1", "DIV1",  "CNT2", "DIV2",   "CNT3",    "DIV3"};
const char* const CMD_RST[Mpx3CmdMgr::MPX3_CMD_NAMES] = {"???", "RESET_ALL", "RESET_FIFO"};
} // namespace

const char* const MPX3_PERIFS[8] = {"???", "MPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};
const char* const* const MPX3_PERIFS_CMD[8] = {CMD_NONE, CMD_MPX, CMD_INF, CMD_CLK,
                                               CMD_SPI,  CMD_ACQ, CMD_RST, CMD_NONE};
const char* const PERF_MPX3_PINS[13] = {"PWR", "RST", "ENIN", "FCLR", "CRW", "SHTR", "TP",
                                        "",    "OUTEN", "",   "",     "",    ""};

} // namespace HwOvarin
