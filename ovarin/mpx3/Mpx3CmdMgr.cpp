#include "mpx3/Mpx3CmdMgr.h"

namespace HwOvarin {

const char* const MPX3_PERIFS[8] = {"???", "MPX", "INF", "CLK", "SPI", "ACQ", "RST", "???"};

} // namespace HwOvarin
