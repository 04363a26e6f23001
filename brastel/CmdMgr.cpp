/*
 * Filters the log output of the ovarin packet manager and adds receives that read the FTDI device
 * directly. The overridden log hooks check an atomic switch and then pass the call on unchanged,
 * so the switches can be flipped while another thread logs. The raw receives take the wanted size
 * in *len and put the received count there, and the packet and SPI calls add waiting or framing on
 * top of the link.
 */
#include "CmdMgr.h"
#include "CpuSpiExchange.h"

#include "runtime/Deadline.h"

#include <cstring>

namespace HwBrastel {

namespace {
const char* const SENT_TITLE = "Sent data:";
}

CmdMgr::CmdMgr(FtdiDev* dev, FileLog* log) : HwOvarin::CmdMgr(dev, log) {}

CmdMgr::~CmdMgr() {}

void CmdMgr::enableLogging(bool commands, bool sentData, bool receivedData)
{
    mLogCommands = commands;
    mLogSent = sentData;
    mLogReceived = receivedData;
}

void CmdMgr::logCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3)
{
    if (mLogCommands)
        HwOvarin::CmdMgr::logCommand(flags, perif, cmd, d0, d1, d2, d3);
}

void CmdMgr::logCommandData(u8 flags, u8 perif, u8 cmd, const u8 len[4], size_t length)
{
    if (mLogCommands)
        HwOvarin::CmdMgr::logCommandData(flags, perif, cmd, len, length);
}

void CmdMgr::dump(const void* data, size_t len, const char* title, bool ascii)
{
    // The title alone tells the direction: only this exact text counts as sent, and any other
    // title, a null one included, obeys the switch for received data.
    bool sent = title && std::strcmp(title, SENT_TITLE) == 0;
    if (sent ? mLogSent.load() : mLogReceived.load())
        HwOvarin::CmdMgr::dump(data, len, title, ascii);
}

void CmdMgr::logCommand(const std::string& text)
{
    // Free text does not depend on the command switch; only a missing log drops it.
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + text + "\n").c_str());
}

int CmdMgr::receiveRaw(u8* buf, size_t* len, double timeout, bool ascii)
{
    // A null buffer is accepted as long as no bytes are asked for.
    if (!len || !mDev || (*len && !buf))
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    size_t want = *len;
    int rc = mDev->receive(reinterpret_cast<char*>(buf), want, want, timeout, false);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<size_t>(rc);
    if (want)
        dump(buf, *len, "Received data:", ascii);
    return 0;
}

int CmdMgr::receiveRawAll(char* buf, size_t* len)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receiveAll(buf, *len, 10, -1.0);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<size_t>(rc);
    return 0;
}

int CmdMgr::receiveAllPackets(u8* buf, size_t* len, double)
{
    int rc = receiveRawAll(reinterpret_cast<char*>(buf), len);
    if (rc == 0)
        dump(buf, *len, "Received Tpx3 packets:", false);
    return rc;
}

int CmdMgr::waitForPacket(double timeout, const std::atomic<bool>* cancel, char* buf, size_t len, bool reportTimeout,
                          bool pause)
{
    if (!buf || len == 0 || !mDev)
        return logError(-1, ERR, "Error receiving packet: %d (%s)", -1005, "invalid argument");
    Deadline deadline(timeout);
    while (deadline.pending()) {
        // Each attempt is limited to 1 s so that the cancel flag is looked at in between. The
        // deadline is checked only before an attempt: with a timeout of 2.5 s, one begun at 2.0 s
        // may run until 3.0 s.
        int rc = mDev->receive(buf, len, len, 1.0, false);
        if (rc < 0) {
            logError(-1, ERR, "Error receiving packet: %d (%s)", rc, mDev->getLastError());
            if (pause)
                sleepThread(0.002);
        } else if (static_cast<size_t>(rc) == len) {
            dump(buf, len, "Received data:", false);
            // A complete packet returns before the cancel flag is read, so one that arrives
            // together with a cancel is still delivered.
            return 0;
        } else if (pause) {
            sleepThread(0.002);
        }
        if (cancel && cancel->load())
            return -2;
    }
    if (reportTimeout)
        logError(-1, ERR, "Timeout. Not received packet");
    return -1;
}

int CmdMgr::sendReceiveSpiCpu(const u8* out, u8* in, size_t len, size_t* received)
{
    // The 1 s limits the wait for the reply only. A failed receive is logged by receiveRaw and
    // shows up here as *received = 0.
    return spiCpuExchange(*this, out, in, len, received, 1.0);
}

} // namespace HwBrastel
