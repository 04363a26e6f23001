// Command manager of the Brastel Timepix tile and row: the ovarin packet
// manager with three switches that gate its log output (command lines, dumps
// of sent data, dumps of received data), receives that leave the link as it
// is, the exchange with the interface-board CPU on the SPI peripheral and a
// free-text log line.
#ifndef BRASTEL_CMDMGR_H
#define BRASTEL_CMDMGR_H

#include "ovarin/CmdMgr.h"

#include <atomic>
#include <string>

namespace HwBrastel {

class CmdMgr : public HwOvarin::CmdMgr {
public:
    // SPI chip select of the interface-board CPU.
    static constexpr u8 CPU_CS = 7;

    CmdMgr(FtdiDev* dev, FileLog* log);
    ~CmdMgr() override;

    void enableLogging(bool commands, bool sentData, bool receivedData);
    bool loggingCommands() const { return mLogCommands.load(); }

    // Up to *len bytes within timeout s; *len = bytes received (0 when none
    // came, which is no error). A transport error is logged and returned.
    int receiveRaw(u8* buf, size_t* len, double timeout, bool ascii = false);
    int receiveRawAll(char* buf, size_t* len);
    int receiveAllPackets(u8* buf, size_t* len, double timeout);
    // One whole packet of len bytes: 0, -2 when *cancel became true, -1 at
    // the deadline. A partial packet is dropped; transport errors are logged
    // and waiting goes on.
    int waitForPacket(double timeout, const std::atomic<bool>* cancel, char* buf, size_t len, bool reportTimeout,
                      bool pause);
    // One full-duplex transfer of len bytes with the CPU; the result of the
    // closing command (a lost reply shows only in *received).
    int sendReceiveSpiCpu(const u8* out, u8* in, size_t len, size_t* received);

    // A free-text line in the command log.
    void logCommand(const std::string& text);
    using HwOvarin::CmdMgr::logCommand;

protected:
    void logCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3) override;
    void logCommandData(u8 flags, u8 perif, u8 cmd, const u8 len[4], size_t length) override;
    void dump(const void* data, size_t len, const char* title, bool ascii) override;

private:
    std::atomic<bool> mLogCommands{true};
    std::atomic<bool> mLogSent{true};
    std::atomic<bool> mLogReceived{true};
};

} // namespace HwBrastel

#endif // BRASTEL_CMDMGR_H
