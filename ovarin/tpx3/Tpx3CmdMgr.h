// Packet layer of the Ovarin Timepix3 board: the 9-byte FPGA packets of
// CmdMgr with this board's peripherals (TPX 1, ACQ 2, SPI 3, RST 4, INFO 5),
// Timepix3 chip packets and chip data blocks wrapped into data commands to
// the chip port, and the board's replies and raw stream.
//
// Every transfer is written to the debug log in fixed columns; chip traffic
// also to the optional chip log, and every raw byte to the optional transfer
// log (the debug log's name + ".ftdi.log"). Only the single-packet send and
// sendRaw take the manager's lock; the device serialises the rest.
#ifndef OVARIN_TPX3_TPX3CMDMGR_H
#define OVARIN_TPX3_TPX3CMDMGR_H

#include "CmdMgr.h"

namespace HwOvarin {

// Peripheral names (7), their command names (10 per peripheral) and the
// names of the SETPINS bits 0-10.
extern const char* const TPX3_BOARD_PERIFS[7];
extern const char* const* const TPX3_BOARD_PERIFS_CMD[7];
extern const char* const TPX3_BOARD_PINS[11];

class Tpx3CmdMgr : public CmdMgr {
public:
    enum : u8 { PERIF_TPX = 1, PERIF_ACQ = 2, PERIF_SPI = 3, PERIF_RST = 4, PERIF_INFO = 5 };
    static constexpr size_t BOARD_CMD_NAMES = 10;

    // device and logs are not owned; ftdiLog opens an owned transfer log.
    Tpx3CmdMgr(FtdiDev* dev, FileLog* log, FileLog* dataLog, bool ftdiLog);
    ~Tpx3CmdMgr() override;

    int send(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags);
    int send(u8 perif, u8 cmd, const u8* data, size_t len, u8 flags);
    int sendTpx3Packet(u32 header, u8 chipPerif, u8 chipCmd, u8 data1, u8 data2);
    int sendTpx3Data(u32 header, u8 chipPerif, const u8* payload, size_t n);
    int sendRaw(const char* data, size_t len);
    int receiveRaw(u8* buf, size_t* len, double timeout);
    int receivePackets(u8* buf, size_t len, double timeout);
    int receiveAllPackets(u8* buf, size_t* len, double timeout);
    int sendRecv(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8* buf, size_t len, u8 flags, double timeout);

    static const char* boardPerifStr(u8 perif);
    static const char* boardPerifCmd(u8 perif, u8 cmd);
    static const char* chipPerifStr(u8 chipPerif);
    static const char* chipPerifCmd(u8 chipPerif, u8 chipCmd);
    static std::string boardFlagLetters(u8 flags);
    FileLog* ftdiLog() const { return mFtdiLog; }

private:
    void logBoardCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3);
    void transfer(const void* data, size_t len, const char* label);
    void chipLog(const void* data, size_t len, const char* label);

    FileLog* mDataLog;
    FileLog* mFtdiLog = nullptr;
    bool mInChipPacket = false;
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3CMDMGR_H
