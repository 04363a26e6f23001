// Command manager of the older Brastel interfaces: the 6-byte frame protocol
// of the older-firmware boards (HwOvarin::UCmdMgr) with the name table of
// these interfaces, which adds the module-switching commands and runs to
// code 104, and the switch for the data-block dumps ("LogBuffers").
#ifndef BRASTEL_OLD_CMDMGROLD_H
#define BRASTEL_OLD_CMDMGROLD_H

#include "oldfw/UCmdMgr.h"

namespace HwBrastel {

class CmdMgrOld : public HwOvarin::UCmdMgr {
public:
    // Codes the name table covers (0 to 104).
    static constexpr size_t CMD_NAMES = 105;

    // Neither pointer is owned; names holds CMD_NAMES entries.
    CmdMgrOld(FtdiDev* dev, FileLog* log, const char* const* names);
    ~CmdMgrOld() override;

    // The table's name, "Unknown" for a code beyond it.
    const char* cmdName(u8 cmd) const override;

private:
    const char* const* mNames;
};

} // namespace HwBrastel

#endif // BRASTEL_OLD_CMDMGROLD_H
