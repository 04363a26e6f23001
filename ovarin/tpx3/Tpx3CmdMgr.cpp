/*
 * Turns board and chip commands into the packets written to the FTDI device, and reads the replies
 * back. A chip command is built as a byte block starting with 00 AA and goes through the data form
 * of send, which writes a nine-byte packet carrying the block length and then the block itself.
 * The chip methods write their own debug log lines and raise mInChipPacket meanwhile, so that
 * logBoardCommand does not log the same command again. The receive methods differ in how they
 * treat silence: receivePackets reports it as an error, while receiveRaw and receiveAllPackets
 * return success with a length of 0.
 */
#include "tpx3/Tpx3CmdMgr.h"

#include "runtime/StrUtils.h"

#include <vector>

namespace HwOvarin {

namespace {
const char* const TPX3_CMD_MGR_CMD_NONE[Tpx3CmdMgr::BOARD_CMD_NAMES] = {};
const char* const PERF_TPX_CMDS[Tpx3CmdMgr::BOARD_CMD_NAMES] = {"", "SETPINS", "CLEARFIFO", "SENDSPI"};
const char* const PERF_ACQ_CMDS[Tpx3CmdMgr::BOARD_CMD_NAMES] = {"", "CNTLOW", "CNTHIGH", "START", "STOP"};
const char* const PERF_SPI_CMDS[Tpx3CmdMgr::BOARD_CMD_NAMES] = {"DATA", "PARAMS", "CS", "SEND"};
const char* const PERF_RST_CMDS[Tpx3CmdMgr::BOARD_CMD_NAMES] = {"", "RESET_ALL", "RESET_FIFO"};
const char* const PERF_INFO_CMDS[Tpx3CmdMgr::BOARD_CMD_NAMES] = {"", "INFO"};

// Indexed by the high four bits of the chip peripheral byte; an empty string marks a number
// without a name.
const char* const TPX3_PERIFS[8] = {"ANALOG", "OUTPUT", "PLL", "GENCFG", "TIMER", "", "", "CONTROL"};
const char* const PRF_ANALOG[16] = {"SENSE_DAC", "EXT_DAC",  "SET_DAC",    "RD_DAC", "",          "",
                                    "",          "",         "EF_BURN",    "EF_READ", "EF_BURNCFG", "",
                                    "TP_PERIOD", "TP_PLS_NUM", "TP_CFG_RD", "TP_INT_FIN"};
const char* const PRF_OUTPUT[16] = {"SET_CFG", "READ_CFG"};
const char* const PRF_PLL[16] = {"SET_CFG", "READ_CFG"};
const char* const PRF_GENCFG[16] = {"SET", "READ", "", "", "SLVCFG", "SLVCGF_RD", "", "", "", "", "", "",
                                    "PWR_PLS_PAT", "PWR_PLS_CFG_RD", "", "PWR_PLS_ON_FIN"};
const char* const PRF_TIMER[16] = {"RESET",        "SET_15_0",      "SET_31_16", "SET_47_32", "RQ_LOW", "RQ_HIGH",
                                   "RIS_SHUT_LOW", "RIS_SHUT_HIG", "FAL_SHUT_LOW", "FAL_SHUT_HIGH", "T0SYNC"};
// Only numbers 0 to 4 have a command table, so chipPerifCmd must refuse larger ones before
// indexing here.
const char* const* const TPX3_PERIF_PARS[5] = {PRF_ANALOG, PRF_OUTPUT, PRF_PLL, PRF_GENCFG, PRF_TIMER};
const char* const TPX3_CMD_MGR_UNKNOWN = "???";
constexpr u8 CHIP_FLAGS = 2;

const char* orEmpty(const char* s) { return s ? s : ""; }
} // namespace

const char* const TPX3_BOARD_PERIFS[7] = {"???", "TPX", "ACQ", "SPI", "RST", "INFO", "???"};
const char* const* const TPX3_BOARD_PERIFS_CMD[7] = {TPX3_CMD_MGR_CMD_NONE,      PERF_TPX_CMDS,  PERF_ACQ_CMDS, PERF_SPI_CMDS,
                                                     PERF_RST_CMDS, PERF_INFO_CMDS, TPX3_CMD_MGR_CMD_NONE};
const char* const TPX3_BOARD_PINS[11] = {"RESET",  "ENIN", "T0SYNC", "SHUTTER", "PWRPLS", "EXTPLS",
                                         "",       "",     "PWRON",  "DSER_EN", "CLKOUT"};

// The transfer log takes its file name from the debug log, so without a debug log it is not opened
// even when ftdiLog is set.
Tpx3CmdMgr::Tpx3CmdMgr(FtdiDev* dev, FileLog* log, FileLog* dataLog, bool ftdiLog)
    : CmdMgr(dev, log), mDataLog(dataLog)
{
    if (ftdiLog && log) {
        mFtdiLog = new FileLog(log->getLogFileName() + ".ftdi.log", true, false, false, true);
        mFtdiLog->setLogLevel(DBG);
    }
}

// Only the transfer log was created here; mDataLog belongs to the caller and is left alone.
Tpx3CmdMgr::~Tpx3CmdMgr() { delete mFtdiLog; }

const char* Tpx3CmdMgr::boardPerifStr(u8 perif) { return perif < 7 ? TPX3_BOARD_PERIFS[perif] : TPX3_CMD_MGR_UNKNOWN; }

const char* Tpx3CmdMgr::boardPerifCmd(u8 perif, u8 cmd)
{
    if (perif >= 7 || cmd >= BOARD_CMD_NAMES)
        return TPX3_CMD_MGR_UNKNOWN;
    // The command lists name fewer than ten commands, so the remaining slots are null; both null
    // and "" count as unknown.
    const char* name = TPX3_BOARD_PERIFS_CMD[perif][cmd];
    return name && *name ? name : TPX3_CMD_MGR_UNKNOWN;
}

const char* Tpx3CmdMgr::chipPerifStr(u8 chipPerif)
{
    unsigned p = chipPerif >> 4;
    return p < 8 && *TPX3_PERIFS[p] ? TPX3_PERIFS[p] : TPX3_CMD_MGR_UNKNOWN;
}

const char* Tpx3CmdMgr::chipPerifCmd(u8 chipPerif, u8 chipCmd)
{
    unsigned p = chipPerif >> 4;
    if (p > 4 || chipCmd > 15)
        return TPX3_CMD_MGR_UNKNOWN;
    // Slots beyond the listed names are null, and sendTpx3Packet appends the result to a
    // std::string, which must not be given null.
    return orEmpty(TPX3_PERIF_PARS[p][chipCmd]);
}

// One letter per flag bit, with '_' for a clear bit, so the log column keeps its width: flags 3
// gives "DO_".
std::string Tpx3CmdMgr::boardFlagLetters(u8 flags)
{
    std::string s;
    s += (flags & 1) ? 'D' : '_';
    s += (flags & 2) ? 'O' : '_';
    s += (flags & 4) ? 'C' : '_';
    return s;
}

void Tpx3CmdMgr::logBoardCommand(u8 flags, u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3)
{
    if (!mLog || mInChipPacket)
        return;
    // The four data bytes form one number, highest byte first, so d2=0x01 and d3=0x04 give 0x0104,
    // or 260.
    const u32 word = (u32(d0) << 24) | (u32(d1) << 16) | (u32(d2) << 8) | d3;
    // SETPINS carries a bit mask, so the log lists the pins that are set instead of a number:
    // 0x0104 has bits 2 and 8 and prints "T0SYNC PWRON".
    if (perif == PERIF_TPX && cmd == 1) {
        std::string pins;
        for (unsigned bit = 0; bit < 11; bit++)
            if (word & (1u << bit))
                pins += std::string(TPX3_BOARD_PINS[bit]) + " ";
        mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", flags, perif, cmd, d0, d1, d2,
                  d3, boardFlagLetters(flags).c_str(), boardPerifStr(perif), boardPerifCmd(perif, cmd), pins.c_str());
        return;
    }
    mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", flags, perif, cmd, d0, d1, d2, d3,
              boardFlagLetters(flags).c_str(), boardPerifStr(perif), boardPerifCmd(perif, cmd), word);
}

void Tpx3CmdMgr::transfer(const void* data, size_t len, const char* label)
{
    if (mFtdiLog && len > 0)
        mFtdiLog->logBuffer(0, DBG, data, len, label, false, 0, false);
}

void Tpx3CmdMgr::chipLog(const void* data, size_t len, const char* label)
{
    if (mDataLog && len > 0)
        mDataLog->logBuffer(0, DBG, data, len, label, false, 0, false);
}

int Tpx3CmdMgr::send(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8 flags)
{
    ThreadLock lock(&mSync);
    // This copy of the packet serves only the transfer log; sendPacket is given the separate
    // fields. It is logged before sending, so a failed send leaves its bytes in the transfer log,
    // whereas the debug log line needs success.
    const u8 bytes[PACKET_SIZE] = {0x55, flags, perif, cmd, d0, d1, d2, d3, 0xAA};
    transfer(bytes, PACKET_SIZE, ">>>");
    int rc = sendPacket(perif, cmd, d0, d1, d2, d3, flags);
    if (rc == 0)
        logBoardCommand(flags, perif, cmd, d0, d1, d2, d3);
    return rc;
}

// Sends a packet whose four data bytes hold the block length, highest byte first, and then the
// block: 10 bytes are announced as 00 00 00 0A. The block follows only if the packet was sent.
int Tpx3CmdMgr::send(u8 perif, u8 cmd, const u8* data, size_t len, u8 flags)
{
    // The length has to fit the packet's four bytes. A null pointer is accepted only with a length
    // of 0.
    if (len > 0xFFFFFFFFu || (len && !data) || !mDev)
        return logError(-1005, ERR, "Sending of command failed. Error: %d (%s).", -1005, "invalid data block");
    const u8 f = flags | FLAG_DATA;
    const u8 l[4] = {static_cast<u8>(len >> 24), static_cast<u8>(len >> 16), static_cast<u8>(len >> 8),
                     static_cast<u8>(len)};
    const u8 bytes[PACKET_SIZE] = {0x55, f, perif, cmd, l[0], l[1], l[2], l[3], 0xAA};
    transfer(bytes, PACKET_SIZE, ">>>");
    int rc = sendPacket(perif, cmd, l[0], l[1], l[2], l[3], f);
    if (rc != 0)
        return rc;
    logBoardCommand(f, perif, cmd, l[0], l[1], l[2], l[3]);
    transfer(data, len, ">>>");
    rc = mDev->send(reinterpret_cast<const char*>(data), len, SEND_TIMEOUT);
    // A partly written block is a failure too. Its count is zero or positive and could pass for
    // success, so it is replaced by -1.
    if (rc != static_cast<int>(len)) {
        if (rc >= 0)
            rc = -1;
        return logError(rc, ERR, "Sending of command data failed. Error: %d (%s).", rc, mDev->getLastError());
    }
    return 0;
}

int Tpx3CmdMgr::sendTpx3Packet(u32, u8 chipPerif, u8 chipCmd, u8 data1, u8 data2)
{
    // Peripheral and command share one byte: peripheral 0x30 with command 4 becomes 0x34.
    const u8 code = static_cast<u8>((chipPerif & 0xF0) | (chipCmd & 0x0F));
    // the header is always sent as 0
    const u8 p[10] = {0x00, 0xAA, 0, 0, 0, 0, code, data1, data2, 0x00};
    // The first line stands in for the board command line that mInChipPacket suppresses; its 10 is
    // the size of the block p.
    if (mLog) {
        mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%s)", CHIP_FLAGS, PERIF_TPX, 0, 0, 0,
                  0, 10, "_O_", "TPX", "TPX3", "10");
        mLog->log(0, DBG, "    [AA|%02X_%02X_%02x_%02X|%02X|%02X_%02X] (%s | %u_%u)", p[2], p[3], p[4], p[5], code,
                  data1, data2, (std::string(chipPerifStr(chipPerif)) + " " + chipPerifCmd(chipPerif, chipCmd)).c_str(),
                  data1, data2);
    }
    chipLog(p, sizeof p, ">>>");
    // Raised only around this send and lowered whatever the result, or later board commands would
    // be missing from the debug log.
    mInChipPacket = true;
    int rc = send(PERIF_TPX, 0, p, sizeof p, CHIP_FLAGS);
    mInChipPacket = false;
    return rc;
}

int Tpx3CmdMgr::sendTpx3Data(u32, u8 chipPerif, const u8* payload, size_t n)
{
    if (n && !payload)
        return logError(-1005, ERR, "Sending of command data failed. Error: %d (%s).", -1005, "no payload");
    // Seven bytes precede the payload and one zero follows it, hence n + 8; two payload bytes give
    // a 10-byte block, the size sendTpx3Packet uses. The zero fill supplies the bytes not set
    // below.
    std::vector<u8> block(n + 8, 0);
    block[1] = 0xAA;
    block[6] = static_cast<u8>(chipPerif & 0xF0);
    if (n)
        std::copy(payload, payload + n, block.begin() + 7);
    if (mLog) {
        mLog->log(0, DBG, "CMD [%02X|%02X|%02X|%02X_%02X_%02x_%02X]    (%s|%s|%s|%u)", CHIP_FLAGS, PERIF_TPX, 0,
                  static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8), static_cast<u8>(n), "DO_",
                  "TPX", "TPX3", static_cast<unsigned>(n));
        mLog->log(0, DBG, "    [AA|%02X_%02X_%02x_%02X|%02X] (%s)", 0, 0, 0, 0, block[6], chipPerifStr(chipPerif));
        mLog->logBuffer(0, DBG, block.data(), block.size(), "Send Tpx3 Data:", false, 0, false);
    }
    chipLog(block.data(), block.size(), ">>>");
    mInChipPacket = true;
    int rc = send(PERIF_TPX, 0, block.data(), block.size(), CHIP_FLAGS);
    mInChipPacket = false;
    return rc;
}

int Tpx3CmdMgr::sendRaw(const char* data, size_t len)
{
    ThreadLock lock(&mSync);
    transfer(data, len, ">>>");
    return CmdMgr::sendRaw(data, len);
}

// On entry *len is the number of bytes wanted, on success the number received, which may be 0.
// After a device error *len is not written.
int Tpx3CmdMgr::receiveRaw(u8* buf, size_t* len, double timeout)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receive(reinterpret_cast<char*>(buf), *len, *len, timeout, false);
    if (rc < 0) {
        logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
        // Takes what the device still holds after the error, so that leftovers are not read as the
        // next reply.
        getAllRemainingData(true);
        return rc;
    }
    transfer(buf, static_cast<size_t>(rc), "<<<");
    if (*len != 0)
        dump(buf, static_cast<size_t>(rc), "Received data:", false);
    *len = static_cast<size_t>(rc);
    return 0;
}

// Reads the reply to a command. The number of bytes received is only logged, not passed on.
int Tpx3CmdMgr::receivePackets(u8* buf, size_t len, double timeout)
{
    if (!mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receive(reinterpret_cast<char*>(buf), len, len, timeout, false);
    if (rc < 0)
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    if (rc == 0)
        return logError(-1, ERR, "No response to command received, error: %d (%s)", 0, mDev->getLastError());
    transfer(buf, static_cast<size_t>(rc), "<<<");
    chipLog(buf, static_cast<size_t>(rc), "<<<");
    dump(buf, static_cast<size_t>(rc), "Received Tpx3 Data", false);
    return 0;
}

// Reads up to *len bytes and sets *len to the count received. A device error sets it to 0, so the
// caller does not take old buffer content for data.
int Tpx3CmdMgr::receiveAllPackets(u8* buf, size_t* len, double timeout)
{
    if (!len || !mDev)
        return logError(-1005, ERR, "Could not receive data, error: %d (%s)", -1005, "invalid argument");
    int rc = mDev->receiveAll(reinterpret_cast<char*>(buf), *len, 10, timeout);
    if (rc < 0) {
        *len = 0;
        return logError(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    }
    *len = static_cast<size_t>(rc);
    if (rc > 0) {
        transfer(buf, *len, "<<<");
        chipLog(buf, *len, "<<<");
        dump(buf, *len, "Received Tpx3 Data", false);
    }
    return 0;
}

int Tpx3CmdMgr::sendRecv(u8 perif, u8 cmd, u8 d0, u8 d1, u8 d2, u8 d3, u8* buf, size_t len, u8 flags,
                         double timeout)
{
    int rc = send(perif, cmd, d0, d1, d2, d3, flags);
    // Without a sent command no reply will come, so the wait for one is skipped.
    if (rc != 0)
        return rc;
    return receivePackets(buf, len, timeout);
}

} // namespace HwOvarin
