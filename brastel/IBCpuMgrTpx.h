// The interface-board CPU of the Timepix tile and of the Timepix row, bound
// to the Brastel command manager.
#ifndef BRASTEL_IBCPUMGRTPX_H
#define BRASTEL_IBCPUMGRTPX_H

#include "CmdMgr.h"
#include "IBCpuMgr.h"

namespace HwBrastel {

class IBCpuMgrTpx : public IBCpuMgr<CmdMgr> {
public:
    explicit IBCpuMgrTpx(CmdMgr* cmdMgr) : IBCpuMgr<CmdMgr>(cmdMgr) {}

    int sendReceiveSpi(const u8* out, u8* in, size_t len, size_t* received) override
    {
        return mCmdMgr ? mCmdMgr->sendReceiveSpiCpu(out, in, len, received) : -1;
    }
    void logCommand(const char* text) override
    {
        if (mCmdMgr)
            mCmdMgr->logCommand(std::string(text));
    }
};

// The row's board speaks the same protocol.
class IBCpuMgrTpxRow : public IBCpuMgrTpx {
public:
    explicit IBCpuMgrTpxRow(CmdMgr* cmdMgr) : IBCpuMgrTpx(cmdMgr) {}
};

} // namespace HwBrastel

#endif // BRASTEL_IBCPUMGRTPX_H
