/*
 * Exchanges six-byte frames with the bias module through bridge registers. writeData() packs a
 * command into one register write and polls until the bridge is idle, a read fails or time runs
 * out; readData() then collects the reply, so it belongs after writeData().
 */
#include "tpx3/BiasModTpx3.h"

#include "runtime/TimeUtils.h"

namespace HwKyz {

namespace {
constexpr u32 BRIDGE = 0xBB;
constexpr u32 BRIDGE_REPLY_DATA = 0x1BB;
constexpr u32 BRIDGE_REPLY_STATUS = 0x2BB;
} // namespace

BiasModTpx3::BiasModTpx3(Tpx3CmdMgr* cmdMgr, FileLog* log) : mCmdMgr(cmdMgr), mLog(log) {}

BiasModTpx3::~BiasModTpx3() = default;

int BiasModTpx3::writeData(unsigned char* frame)
{
    if (!mCmdMgr || !frame)
        return -1;
    // Byte 0 is not sent: frame bytes 1 to 5 of 12 01 02 03 04 (hex) write 0x01020304 to register
    // 0x12BB.
    const u32 value = u32(frame[2]) << 24 | u32(frame[3]) << 16 | u32(frame[4]) << 8 | u32(frame[5]);
    const u32 reg = u32(frame[1]) << 8 | BRIDGE;
    int rc = mCmdMgr->writeRegister(TPX3_PERIF_SPI, reg, value, false);
    if (rc < 0)
        return rc;
    // A transfer still busy at the deadline is left to the reply read.
    const double deadline = steadyTime() + BUSY_TIMEOUT;
    for (;;) {
        // A negative result ends the wait as well, and writeData() still returns 0.
        i64 busy = mCmdMgr->readRegister(TPX3_PERIF_SPI, BRIDGE, false);
        if (busy <= 0 || steadyTime() > deadline)
            break;
    }
    return 0;
}

int BiasModTpx3::readData(unsigned char* reply)
{
    if (!mCmdMgr || !reply)
        return -1;
    const i64 a = mCmdMgr->readRegister(TPX3_PERIF_SPI, BRIDGE_REPLY_DATA, false);
    const i64 b = mCmdMgr->readRegister(TPX3_PERIF_SPI, BRIDGE_REPLY_STATUS, false);
    // Both reads are checked before reply is touched.
    if (a < 0 || b < 0)
        return -1;
    reply[0] = static_cast<unsigned char>(b >> 8);
    reply[1] = static_cast<unsigned char>(b);
    reply[2] = static_cast<unsigned char>(a >> 24);
    reply[3] = static_cast<unsigned char>(a >> 16);
    reply[4] = static_cast<unsigned char>(a >> 8);
    reply[5] = static_cast<unsigned char>(a);
    return 0;
}

void BiasModTpx3::logDbg(std::string text)
{
    if (mLog)
        mLog->log(0, DBG, text);
}

} // namespace HwKyz
