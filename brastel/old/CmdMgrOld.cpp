/*
 * Bounds the command-name lookup by the table's length; the table stays the caller's and must
 * outlive the manager.
 */
#include "old/CmdMgrOld.h"

namespace HwBrastel {

CmdMgrOld::CmdMgrOld(FtdiDev* dev, FileLog* log, const char* const* names)
    : HwOvarin::UCmdMgr(dev, log, names), mNames(names)
{
}

CmdMgrOld::~CmdMgrOld() = default;

const char* CmdMgrOld::cmdName(u8 cmd) const
{
    return mNames && cmd < CMD_NAMES ? mNames[cmd] : "Unknown";
}

} // namespace HwBrastel
