// Mpx3CmdMgr: board registers, wires, pipes, pins, the command log and the
// chip data transfers.
#include "mpx3/Mpx3CmdMgr.h"

#include "FPCmdLog.h"

#include "devices/AHwDevBase.h"
#include "runtime/TimeUtils.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

const char* const MPX3_LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "MPX3", "ACQ", "", "???"};
// Entries without an initializer are null, which mpx3PerifRegAddr turns into an empty name. The
// size of 20 is tied to its limit of 19 for the register number.
const char* const MPX3_LPERF_PIPEIN[20] = {"DATASIZE"};
const char* const MPX3_LPERF_PIPEOUT[20] = {"DATASIZE", "INFIFO"};
const char* const MPX3_LPERF_SPI[20] = {"STG", "SEND"};
const char* const MPX3_LPERF_MPX3[20] = {"", "PINS", "ENOUT", "READDATA", "TMRLOW", "TMRHIGH", "SHTROPEN", "SHTRCLOSE",
                                    "TP"};
const char* const* const MPX3_LPERIFS_ADDR[5] = {nullptr, MPX3_LPERF_PIPEIN, MPX3_LPERF_PIPEOUT, MPX3_LPERF_SPI, MPX3_LPERF_MPX3};

const char* const DASHES_38 = "--------------------------------------";

} // namespace

const char* mpx3PerifStr(u8 perif) { return perif < 8 ? MPX3_LPERIFS[perif] : "???"; }

const char* mpx3PerifRegAddr(u8 perif, u32 reg)
{
    if (perif >= 5 || !MPX3_LPERIFS_ADDR[perif] || reg > 19)
        return "???";
    const char* name = MPX3_LPERIFS_ADDR[perif][reg];
    return name ? name : "";
}

Mpx3CmdMgr::Mpx3CmdMgr(FPDev* dev, FileLog* log) : FPCmdMgr(dev, log, mpx3PerifStr, mpx3PerifRegAddr) {}

Mpx3CmdMgr::~Mpx3CmdMgr() {}

// ---- Logging ---------------------------------------------------------------------------

void Mpx3CmdMgr::logFunction(const char* title)
{
    if (!mLog)
        return;
    mLog->logNoTime(DBG, "\n");
    mLog->logNoTime(DBG, title ? title : "");
    mLog->logNoTime(DBG, (std::string("\n") + DASHES_38 + "\n").c_str());
}

// ---- Registers, wires, pipes -------------------------------------------------------------

int Mpx3CmdMgr::switchDataPerif(u8 perif, bool out)
{
    ThreadLock lock(&mLock);
    int rc = FPCmdMgr::switchDataPerif(perif, out);
    // The base class's code appears only in the log; callers get -1 for a failure and 0 for
    // success.
    if (rc < 0)
        return log(-1, ERR, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

int Mpx3CmdMgr::receiveData(u8* data, size_t length, bool logIt)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot receive data (no buffer)");
    // The length is returned as an int, so it is limited, with one block to spare, before the pipe
    // is read.
    if (length > static_cast<size_t>(INT_MAX) - FPDev::BLOCK_SIZE)
        return log(FPDev::ERR_INVALID_ARG, ERR, "Cannot receive data (size %zu too large)", length);
    i64 rc = mTransport ? mTransport->readPipe(FPDev::PIPE_OUT, data, length, FPDev::BLOCK_SIZE) : i64(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0) {
        log(-1, ERR, "Cannot receive data (rc = %lld)", static_cast<long long>(rc));
        return static_cast<int>(rc);
    }
    if (rc > 0 && logIt)
        logFpPipe(mLog, data, length, false);
    // Success reports the requested length, not the pipe's own count.
    return static_cast<int>(length);
}

// ---- Pins ------------------------------------------------------------------------------------

int Mpx3CmdMgr::setPins(Mpx3Pins p)
{
    ThreadLock lock(&mLock);
    // The pins share one register, and reading it back gives run status instead, so mPins is the
    // only record of what was written. The setters below copy it, change one field and write
    // everything; a pin changed without updating mPins would be undone by the next of them.
    mPins = p;
    u8 raw = p.getByte();
    if (mLog)
        mLog->log(DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, FCLR=%d, SHTR=%d, SHRCRW=%d, SYNCLK=%d]",
                  unsigned(raw), p.PWR, p.RST, p.ENIN, p.FCLR, p.SHTR, p.SHRCRW, p.SYNCLK);
    return writeRegister(MPX3_PERIF_MPX3, MPX3_REG_PINS, raw, false);
}

int Mpx3CmdMgr::setPower(bool on)
{
    ThreadLock lock(&mLock);
    Mpx3Pins p = mPins;
    p.PWR = on ? 1 : 0;
    return setPins(p);
}

int Mpx3CmdMgr::setShutter(u8 value)
{
    ThreadLock lock(&mLock);
    Mpx3Pins p = mPins;
    p.SHTR = value ? 1 : 0;
    return setPins(p);
}

int Mpx3CmdMgr::setEnableIn(u8 value)
{
    ThreadLock lock(&mLock);
    Mpx3Pins p = mPins;
    p.ENIN = value ? 1 : 0;
    int rc = setPins(p);
    // Raising ENIN also issues the sync clock, so callers that enable input need not do it;
    // lowering it does not.
    if (rc >= 0 && value)
        rc = setSyncClocks();
    return rc;
}

int Mpx3CmdMgr::setSyncClocks()
{
    ThreadLock lock(&mLock);
    Mpx3Pins p = mPins;
    p.SYNCLK = 1;
    int rc = setPins(p);
    // Only the stored copy is cleared here; the register still holds SYNCLK at 1 until another pin
    // write.
    if (rc >= 0)
        mPins.SYNCLK = 0; // the next pin write ends the pulse
    return rc;
}

int Mpx3CmdMgr::enableOutput(bool on) { return writeRegister(MPX3_PERIF_MPX3, MPX3_REG_ENOUT, on ? 1 : 0, true); }

int Mpx3CmdMgr::resetPower()
{
    logFunction("Reset power");
    powerOff();
    // The supply stays off for 10 ms, then gets 0.4 s to settle before the caller goes on to use
    // the chip.
    sleepThread(0.01);
    powerOn();
    sleepThread(0.4);
    return 0;
}

int Mpx3CmdMgr::resetMedipix()
{
    // Held through both pauses, about 0.4 s in all, so that other users of the lock wait and no
    // chip traffic falls into the reset.
    ThreadLock lock(&mLock);
    logFunction("Reset Medipix");
    int rc = enableOutput(false);
    if (rc < 0)
        return rc;
    Mpx3Pins p = mPins;
    p.RST = 1;
    if ((rc = setPins(p)) < 0)
        return rc;
    p.RST = 0;
    if ((rc = setPins(p)) < 0)
        return rc;
    // These clocks are given while RST is 0; the two further down follow once it is back at 1. Any
    // failed write ends the sequence where it stands.
    for (int i = 0; i < 3; i++)
        if ((rc = setSyncClocks()) < 0)
            return rc;
    sleepThread(0.2);
    // Taken afresh from mPins, where SYNCLK is already 0, so this write ends the last sync pulse
    // as it raises RST. RST then stays 1 in mPins, and later pin writes keep it there.
    p = mPins;
    p.RST = 1;
    if ((rc = setPins(p)) < 0)
        return rc;
    for (int i = 0; i < 2; i++)
        if ((rc = setSyncClocks()) < 0)
            return rc;
    sleepThread(0.2);
    mPins.SYNCLK = 0;
    return 0;
}

} // namespace HwKyz
