// BiasModTpx3: the external bias module reached through the bridge in the
// SPI peripheral (3) of the four-chip Timepix3 board. A command frame is one
// register write (command << 8 | 0xBB, frame bytes 2-5 in bits 31-0), the
// bridge is busy while register 0xBB reads non-zero, and the reply comes from
// 0x1BB (bytes 2-5) and 0x2BB (mode << 8 | status). Bridge accesses are not
// logged register by register.
#ifndef KYZ_BIASMODTPX3_H
#define KYZ_BIASMODTPX3_H

#include "BiasMod.h"
#include "runtime/FileLog.h"
#include "tpx3/Tpx3CmdMgr.h"

namespace HwKyz {

class BiasModTpx3 : public BiasMod {
public:
    static constexpr double BUSY_TIMEOUT = 0.2;

    BiasModTpx3(Tpx3CmdMgr* cmdMgr, FileLog* log);
    ~BiasModTpx3() override;

    int writeData(unsigned char* frame) override;
    int readData(unsigned char* reply) override;
    void logDbg(std::string text) override;

private:
    Tpx3CmdMgr* mCmdMgr;
    FileLog* mLog;
};

} // namespace HwKyz

#endif // KYZ_BIASMODTPX3_H
