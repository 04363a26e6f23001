// The interface-board CPU of the brastel Medipix3 board, bound to its
// command manager.
#ifndef BRASTEL_MPX3_IBCPUMGRMPX3_H
#define BRASTEL_MPX3_IBCPUMGRMPX3_H

#include "IBCpuMgr.h"
#include "mpx3/CmdMgrMpx3.h"

class IBCpuMgrMpx3 : public IBCpuMgr<HwBrastel::CmdMgrMpx3> {
public:
    explicit IBCpuMgrMpx3(HwBrastel::CmdMgrMpx3* cmdMgr) : IBCpuMgr<HwBrastel::CmdMgrMpx3>(cmdMgr) {}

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

#endif // BRASTEL_MPX3_IBCPUMGRMPX3_H
