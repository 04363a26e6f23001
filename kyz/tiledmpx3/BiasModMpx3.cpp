/*
 * Exchanges six-byte frames with a bias module through bridge registers in the PERF_SPI block. A
 * write packs the frame into one register access and then polls the bridge; a read collects data
 * and status into a reply. The command manager and log are borrowed pointers, and either may be
 * null.
 */
#include "tiledmpx3/BiasModMpx3.h"

#include "runtime/TimeUtils.h"
#include "tiledmpx3/BqxMpx3CmdMgr.h"

namespace HwKyz {

BiasModMpx3::BiasModMpx3(BqxMpx3CmdMgr* cmdMgr, FileLog* log) : mCmdMgr(cmdMgr), mLog(log) {}

BiasModMpx3::~BiasModMpx3() = default;

int BiasModMpx3::writeData(unsigned char* frame)
{
    if (!mCmdMgr || !frame)
        return -1;
    // frame[1] selects the upper register byte and frame[2] to frame[5] form a big-endian value:
    // 00 00 01 F4 is 500. frame[0] is not used.
    const u32 reg = static_cast<u32>(frame[1]) << 8 | BIAS_BRIDGE_REG;
    const u32 value = static_cast<u32>(frame[2]) << 24 | static_cast<u32>(frame[3]) << 16 |
                      static_cast<u32>(frame[4]) << 8 | frame[5];
    int rc = mCmdMgr->writeRegister(PERF_SPI, reg, value);
    if (rc < 0)
        return rc;
    const double start = steadyTime();
    while (mCmdMgr->readRegister(PERF_SPI, BIAS_BRIDGE_REG, 1) > 0) {
        // Bounds the wait, so a bridge that stays busy cannot hang the caller.
        if (steadyTime() - start > BIAS_BRIDGE_TIMEOUT)
            break;
    }
    return 0;
}

int BiasModMpx3::readData(unsigned char* reply)
{
    if (!mCmdMgr || !reply)
        return -1;
    const int64_t data = mCmdMgr->readRegister(PERF_SPI, BIAS_BRIDGE_DATA);
    const int64_t status = mCmdMgr->readRegister(PERF_SPI, BIAS_BRIDGE_STATUS);
    if (data < 0 || status < 0)
        return -1;
    // The reply starts with the low 16 status bits, high byte first, followed by four data bytes.
    reply[0] = static_cast<unsigned char>(status >> 8);
    reply[1] = static_cast<unsigned char>(status);
    for (int i = 0; i < 4; i++)
        reply[2 + i] = static_cast<unsigned char>(data >> (24 - 8 * i));
    return 0;
}

void BiasModMpx3::logCommand(std::string text)
{
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + text + "\n--------------------\n").c_str());
}

void BiasModMpx3::logDbg(std::string text)
{
    if (mLog)
        mLog->log(DBG, "%s", text.c_str());
}

} // namespace HwKyz
