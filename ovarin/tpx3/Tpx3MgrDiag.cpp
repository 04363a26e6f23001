// Raw chip traffic, board listing and console dumps of the Ovarin Timepix3
// chip manager: tools for bring-up and diagnosis that the device does not
// call itself.
#include "tpx3/Tpx3Mgr.h"

#include "rv/IHwDev.h"
#include "runtime/TimeUtils.h"

#include <cstdio>
#include <vector>

namespace HwOvarin {

namespace {
// Bench helpers that act on the chip manager's current connection. Bytes go out in a zero-padded
// block with enable-in raised, and replies are drained into a caller's or a throwaway buffer. The
// chip can be reset by pulsing a pin, one ADC channel read, and register records printed to
// stdout. The traffic methods need the command manager to exist and return -1 without it; listing
// boards and printing need no connection.
constexpr u8 DIAG_TPX = Tpx3CmdMgr::PERIF_TPX;
constexpr u8 TPX3_MGR_DIAG_CHIP_FLAGS = 2;
const char* const DASHES = "-------------------------";
} // namespace

int Tpx3Mgr::sendTpx3RawData(const u8* data, size_t n, double)
{
    if (!mCmdMgr)
        return -1;
    if (n && !data)
        return logError(rv::ERR_INVALID_ARG, "Failed sending raw data (%s)", "no data");
    // The payload sits between two zero bytes: 3 bytes make a block of 5, and an empty payload
    // still sends two zeros.
    std::vector<u8> block(n + 2, 0);
    if (n)
        std::copy(data, data + n, block.begin() + 1);
    // Enable-in must be high before the block leaves, and it drops again only after a successful
    // send.
    setEnableIn(true);
    int rc = mCmdMgr->send(DIAG_TPX, 0, block.data(), block.size(), TPX3_MGR_DIAG_CHIP_FLAGS);
    if (rc != 0)
        return logError(rc, "Failed sending raw data (%s)", mCmdMgr->getLastError());
    setEnableIn(false);
    return 0;
}

int Tpx3Mgr::receiveTpx3RawData(u8* buffer, size_t* n, double timeout)
{
    if (!mCmdMgr)
        return -1;
    if (!n)
        return logError(rv::ERR_INVALID_ARG, "Failed receive packet (%s)", "no length");
    std::vector<u8> scratch;
    // Without a buffer the replies go to a scratch area and are dropped on return; the caller's *n
    // is then replaced by the scratch size before the call.
    if (!buffer) {
        scratch.resize(RAW_SCRATCH);
        buffer = scratch.data();
        *n = scratch.size();
    }
    int rc = mCmdMgr->receiveAllPackets(buffer, n, timeout);
    if (rc != 0)
        return logError(rc, "Failed receive packet (%s)", mCmdMgr->getLastError());
    return 0;
}

int Tpx3Mgr::receiveExtraData()
{
    if (!mCmdMgr)
        return -1;
    std::vector<char> buf(RAW_SCRATCH);
    size_t n = buf.size();
    int rc = mCmdMgr->receiveRawAll(buf.data(), &n);
    // Nothing is logged for an empty read, so silence in the log with a result of 0 means no bytes
    // were waiting.
    if (rc == 0 && n > 0 && mLog)
        mLog->logBuffer(0, DBG, buf.data(), n, "EXTRA DATA <<<", false, 0, false);
    return rc;
}

int Tpx3Mgr::resetTpx3()
{
    logFunction("Reset TPX3");
    mPins.reset = 1;
    int rc = writePins();
    sleepThread(0.2);
    // The low level is written even if raising the pin failed, so the pin state is not left in
    // reset. The first error is the one returned.
    mPins.reset = 0;
    int rcLow = writePins();
    return rc != 0 ? rc : rcLow;
}

int Tpx3Mgr::readADCRaw(u8 cs, u8 channel)
{
    if (mLog)
        mLog->logNoTime(DBG, "\nRead ADC\n");
    u16 code = 0;
    int rc = readAdcChannel(cs, channel, &code);
    // The 16-bit code, 0 to 65535, shares the return value with a failing rc.
    return rc != 0 ? rc : code;
}

std::vector<std::string> Tpx3Mgr::listConnectedDevices()
{
    const char* prefixes[1] = {""};
    std::vector<FtdiDevInfo> found;
    std::vector<std::string> out;
    // A failed listing gives an empty list, the same as no board.
    if (FtdiDev::listDevicesByName(prefixes, 1, found, false, false) != 0)
        return out;
    for (const FtdiDevInfo& d : found)
        out.push_back(d.description);
    return out;
}

std::string Tpx3Mgr::getFirstConnectedDevice()
{
    std::vector<std::string> all = listConnectedDevices();
    return all.empty() ? std::string() : all.front();
}

void Tpx3Mgr::printPllConfig(const Tpx3PllCfg& cfg)
{
    std::printf("%s\n%s\n", DASHES, "PLL Config:");
    std::printf("Bypass: %d, PhShiftDiv: %d, PhShiftNum: %d, DualEdge: %d, PllOut: %d, Reset: %d, SelVcntrl: %d\n",
                cfg.bypass, cfg.phShiftDiv, cfg.phShiftNum, cfg.dualEdge, cfg.pllOut, cfg.reset, cfg.selVcntrl);
    std::printf("%s\n", DASHES);
    // Flushed so that the dump shows at once, even when stdout is a pipe or file.
    std::fflush(stdout);
}

void Tpx3Mgr::printGenConfig(const Tpx3GenCfg& cfg)
{
    std::printf("%s\n%s\n", DASHES, "GenConfig Config:");
    std::printf("acqCmd: %d, fastIo: %d, grayCnt: %d, opMode: %d, polarity: %d, seltoaclk: %d, seltpdig: %d, "
                "seltpext: %d, timeroverflw:%d, tpend: %d\n",
                cfg.acqCmd, cfg.fastIo, cfg.grayCnt, cfg.opMode, cfg.polarity, cfg.seltoaclk, cfg.seltpdig,
                cfg.seltpext, cfg.timeroverflw, cfg.tpend);
    std::printf("%s\n", DASHES);
    std::fflush(stdout);
}

} // namespace HwOvarin
