// BiasModMpx3: the external bias module as the tiled Medipix3 board carries
// it. The board bridges the module on its SPI periphery: writing register
// (command << 8) | 0xBB sends the command with its four data bytes (d0 in
// bits 24-31 down to d3 in bits 0-7; the lead byte is implied), register
// 0xBB reads above 0 while the module is busy, 0x1BB holds the reply's four
// data bytes and 0x2BB the reply mode (bits 8-15) and status (bits 0-7).
#ifndef KYZ_BIASMODMPX3_H
#define KYZ_BIASMODMPX3_H

#include "BiasMod.h"
#include "rv/rvtypes.h"
#include "runtime/FileLog.h"

namespace HwKyz {

class BqxMpx3CmdMgr;

const u32 BIAS_BRIDGE_REG = 0xBB;
const u32 BIAS_BRIDGE_DATA = 0x1BB;
const u32 BIAS_BRIDGE_STATUS = 0x2BB;
// Longest wait for the module to take a command (seconds).
const double BIAS_BRIDGE_TIMEOUT = 0.2;

class BiasModMpx3 : public BiasMod {
public:
    // Neither is owned; the log may be null.
    BiasModMpx3(BqxMpx3CmdMgr* cmdMgr, FileLog* log);
    ~BiasModMpx3() override;

    // Sends one command; then waits (at most BIAS_BRIDGE_TIMEOUT) until the
    // module has taken it. Only a failed register write is reported.
    int writeData(unsigned char* frame) override;
    // The last reply; -1 when a bridge register cannot be read.
    int readData(unsigned char* reply) override;
    void logCommand(std::string text) override;
    void logDbg(std::string text) override;

private:
    BqxMpx3CmdMgr* mCmdMgr;
    FileLog* mLog;
};

} // namespace HwKyz

#endif // KYZ_BIASMODMPX3_H
