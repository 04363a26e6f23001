/*
 * Talks to the camera's FPGA in five-byte packets and carries the board CPU's commands on top of
 * them. A register write is one packet, a read is a packet followed by two answer bytes, and a
 * bulk block is announced by a packet and then sent raw. A CPU command turns the multiplexer to
 * the CPU, writes its STG register and moves the data; afterwards STG is written again and the
 * multiplexer goes back to the chip. Failures pass through log(), which keeps the latest error
 * text. The CPU methods nest, so they depend on mSync being recursive.
 */
#include "FpgaLink.h"

#include "FtdiDev.h"
#include "runtime/StrUtils.h"

#include <cstdarg>
#include <cstring>
#include <vector>

namespace HwTandrel {

namespace {

const char* const PERIF_NAMES_TPX3[8] = {"TOP", "TPX3", "CPU", "", "", "", "", "???"};
const char* const PERIF_NAMES_TPX2[8] = {"TOP", "TPX2", "CPU", "", "", "", "", "???"};

// The index is the register address. Entries past the initialisers are null pointers, which
// perifRegAddr turns into empty strings.
const char* const REGS_TOP[FpgaLink::REG_NAMES] = {"MUX", "FW1", "FW2"};
const char* const REGS_TPX3[FpgaLink::REG_NAMES] = {"",     "PINS",   "CHANS", "ENOUT", "SYNC",
                                                     "TMRL", "TMRH",   "ASTART", "ASTOP", "ASTAT"};
const char* const REGS_TPX2[FpgaLink::REG_NAMES] = {"",     "PINS",   "OUTCFG", "READ",  "",
                                                     "TMRL", "TMRH",   "ASTART", "ASTOP", "ASTAT"};
const char* const REGS_CPU[FpgaLink::REG_NAMES] = {"", "STG"};

const double SEND_TIMEOUT = 2.0;

} // namespace

FpgaLink::FpgaLink(Variant variant, FtdiDev* dev, FileLog* log) : mDev(dev), mLog(log), mVariant(variant) {}

FpgaLink::~FpgaLink() = default;

std::string FpgaLink::lastError() const
{
    // Returns a copy made under the lock, because another thread's log() may replace the text at
    // any moment.
    ThreadLock l(&mErrSync);
    return mLastError;
}

const char* FpgaLink::perifStr(u8 perif) const
{
    const char* const* names = mVariant == TPX3 ? PERIF_NAMES_TPX3 : PERIF_NAMES_TPX2;
    return perif < 8 ? names[perif] : "???";
}

const char* FpgaLink::perifRegAddr(u8 perif, u8 addr) const
{
    const char* const* table = perif == 0   ? REGS_TOP
                               : perif == 1 ? (mVariant == TPX3 ? REGS_TPX3 : REGS_TPX2)
                               : perif == 2 ? REGS_CPU
                                            : nullptr;
    if (!table || addr >= REG_NAMES)
        return "???";
    // The result goes to a %s format, which must not get a null pointer.
    return table[addr] ? table[addr] : "";
}

// Returns the code unchanged, so that a caller can log and return in one statement. Only level ERR
// replaces the text that lastError() gives, and it does so even without a log file.
int FpgaLink::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    if (level == ERR) {
        ThreadLock l(&mErrSync);
        mLastError = text;
    }
    return code;
}

void FpgaLink::logFunction(const char* title)
{
    if (!mLog)
        return;
    mLog->logNoTime(DBG, "\n");
    mLog->logNoTime(DBG, (std::string(title) + "\n").c_str());
    mLog->logNoTime(DBG, (std::string(117, '-') + "\n").c_str());
}

void FpgaLink::logRegister(const char* dir, u8 perif, u16 addr, u16 value)
{
    if (mLog)
        mLog->log(0, DBG,
                  str::format("%s [PRF=%02X, ADR=%02X, DATA=%02X]  (%s|%s|%u)", dir, perif, addr, value,
                              perifStr(perif), perifRegAddr(perif, u8(addr > 255 ? 255 : addr)), value));
}

void FpgaLink::beginRun()
{
    mStalled = false;
    mInRun = true;
}

void FpgaLink::endRun()
{
    // The run mark is cleared first: in the other order a send failing between the two lines would
    // set mStalled again, and the stall would outlast the run.
    mInRun = false;
    mStalled = false;
}

int FpgaLink::send(const char* data, size_t length)
{
    if (mStalled)
        return -1; // the board took nothing within the time-out: no second wait
    const int rc = mDev->send(data, length, SEND_TIMEOUT);
    // Outside a run a failed send leaves no mark, so the next command tries the board again.
    if (rc < 0 && mInRun)
        mStalled = true;
    return rc;
}

int FpgaLink::sendPacket(u8 b1, u8 b2, u8 b3)
{
    const char p[5] = {char(0x55), char(b1), char(b2), char(b3), char(0xAA)};
    int rc = send(p, 5);
    // A packet sent only in part counts as a failure and gives -1.
    return rc == 5 ? 0 : (rc < 0 ? rc : -1);
}

int FpgaLink::writeRegister(u8 perif, u16 addr, u16 value, bool logIt)
{
    if (logIt)
        logRegister("RGIN ", perif, addr, value);
    // The top bit marks a write, the next three bits take the peripheral and the low four the
    // register, so addresses above 15 do not fit. Writing 3 to register 1 of peripheral 2 sends 55
    // A1 00 03 AA.
    int rc = sendPacket(u8(0x80 | (perif & 7) << 4 | (addr & 0x0F)), u8(value >> 8), u8(value));
    if (rc != 0)
        return log(rc, ERR, "Writing register failed. Error: %d (%s).", rc, mDev->getLastError());
    return 0;
}

// Sends the write packet's layout with the top bit clear and zero data, then waits for two bytes,
// high byte first: 12 34 gives 0x1234. A value is never negative, so callers can tell it from an
// error code by its sign.
int FpgaLink::readRegister(u8 perif, u16 addr, bool logIt, double timeout)
{
    int rc = sendPacket(u8((perif & 7) << 4 | (addr & 0x0F)), 0, 0);
    if (rc != 0)
        return log(rc, ERR, "Reading register failed. Error: %d (%s).", rc, mDev->getLastError());
    unsigned char b[2] = {0, 0};
    rc = mDev->receive(reinterpret_cast<char*>(b), 2, 2, timeout, true);
    if (rc < 0)
        return log(rc, ERR, "Could not receive register, error: %d (%s)", rc, mDev->getLastError());
    // A short answer is no value: reading it as zero would report an idle
    // acquisition status for a board that never answered.
    if (rc < 2)
        return log(CMD_ERROR_TIMEOUT, ERR, "Could not receive register, error: %d (%d of 2 bytes)", CMD_ERROR_TIMEOUT,
                   rc);
    u16 value = u16(b[0] << 8 | b[1]);
    if (logIt)
        logRegister("RGOUT", perif, addr, value);
    return value;
}

int FpgaLink::sendData(const u8* data, size_t length, bool logIt)
{
    // The announcement carries the length less two in 16 bits, high byte first: a 9-byte command
    // announces 7. 0xFF is also what a write to register 15 of peripheral 7 would begin with, so
    // that pair cannot serve as a register.
    int rc = sendPacket(0xFF, u8((length - 2) >> 8), u8(length - 2));
    if (rc != 0)
        return log(rc, ERR, "Sending data. Error: %d (%s).", rc, mDev->getLastError());
    rc = send(reinterpret_cast<const char*>(data), length);
    if (rc < 0)
        return log(rc, ERR, "Sending data failed. Error: %d (%s).", rc, mDev->getLastError());
    if (logIt && length && mLog)
        mLog->logBuffer(DBG, data, length, "Sent data:");
    return 0;
}

int FpgaLink::receiveData(u8* buffer, size_t length, size_t* received, bool logIt, double timeout)
{
    // Cleared before the transfer, so that the caller reads zero after a transport error.
    if (received)
        *received = 0;
    int rc = mDev->receive(reinterpret_cast<char*>(buffer), length, length, timeout, true);
    if (rc < 0)
        return log(rc, ERR, "Could not receive data, error: %d (%s)", rc, mDev->getLastError());
    if (received)
        *received = size_t(rc);
    if (logIt && mLog) {
        if (rc == 0)
            mLog->log(0, DBG, std::string("No data received."));
        else
            mLog->logBuffer(DBG, buffer, size_t(rc), "Received data:");
    }
    // A short transfer returns its code without an error line, and *received still tells how much
    // came; readAllToClear depends on both.
    return size_t(rc) == length ? 0 : CMD_ERROR_TIMEOUT;
}

int FpgaLink::switchDataPerif(u8 target, bool logIt)
{
    return writeRegister(PERF_TOP, PERF_TOP_MUX, target, logIt);
}

int FpgaLink::writePinWord(u16 word, const std::string& line)
{
    // The caller's line stands in for the register line, which is why writeRegister is told not to
    // log.
    if (mLog)
        mLog->log(0, DBG, line);
    return writeRegister(PERF_CHIP, PERF_CHIP_PINS, word, false);
}

int FpgaLink::readIsMaster()
{
    int v = readRegister(PERF_CHIP, PERF_CHIP_TRG_INFO, true);
    if (v < 0)
        return v;
    log(0, DBG, "Trigger info: %04X", v);
    // Only bit 0 of the trigger word decides, so the result is 0 or 1, or a negative code from the
    // read.
    return v & 1;
}

std::string FpgaLink::getFirmwareVersion()
{
    ThreadLock l(&mSync);
    logFunction("Firmware");
    int fw1 = readRegister(PERF_TOP, PERF_TOP_FW_LOW, true);
    int fw2 = readRegister(PERF_TOP, PERF_TOP_FW_HIGH, true);
    if (fw1 < 0 || fw2 < 0)
        return "";
    // The version digits are the top two nibbles of the second word, and the bytes in brackets are
    // printed in hex: 0x1219 gives version 1.2 and the field 19.
    std::string text = str::format("Firmware %d.%d (%02X.%02X.20%02X)", fw2 >> 12, (fw2 >> 8) & 15, fw2 & 0xFF,
                                   fw1 >> 8, fw1 & 0xFF);
    log(0, DBG, "FPGA Firmware: %s", text.c_str());
    return text;
}

// ---------------------------------------------------------------- CPU channel

int FpgaLink::setCpuStg(u8 value, bool enable)
{
    ThreadLock l(&mSync);
    // Enabling sets bit 1: the transfers begin with setCpuStg(0, true), which writes 2, and end
    // with setCpuStg(1, true), which writes 3.
    return writeRegister(PERF_CPU, PERF_CPU_STG, u16(enable ? (value | 2) : value), false);
}

// With release false the multiplexer stays on the CPU for a following receiveCpuData. The lock
// ends with this call, so a caller that splits an exchange this way must hold syncObject() across
// both calls.
int FpgaLink::sendCpuData(const u8* data, size_t length, bool release)
{
    ThreadLock l(&mSync);
    int rc = switchDataPerif(MUX_CPU, false);
    if (rc == 0)
        rc = setCpuStg(0, true);
    if (rc == 0)
        rc = sendData(data, length, true);
    // The release also runs after a failed send, so that the data path does not stay on the CPU.
    // With the no-chip flag set it is left there.
    if (release) {
        setCpuStg(1, true);
        if (!mNoChip)
            switchDataPerif(MUX_CHIP, false);
    }
    return rc;
}

int FpgaLink::receiveCpuData(u8* buffer, size_t length, double timeout)
{
    ThreadLock l(&mSync);
    int rc = switchDataPerif(MUX_CPU, false);
    if (rc == 0)
        rc = setCpuStg(0, true);
    if (rc == 0)
        rc = receiveData(buffer, length, nullptr, true, timeout);
    // The channel is handed back whatever the read gave, and the result returned is that of the
    // read alone.
    setCpuStg(1, true);
    if (!mNoChip)
        switchDataPerif(MUX_CHIP, false);
    return rc;
}

int FpgaLink::cpuTransaction(const u8* command, size_t commandLength, u8* answer, size_t answerLength,
                             double timeout, bool dump)
{
    // The whole exchange under the lock: another thread's command must not
    // come between this command and its answer, nor move the multiplexer.
    ThreadLock l(&mSync);
    int rc = switchDataPerif(MUX_CPU, false);
    if (rc == 0)
        rc = setCpuStg(0, true);
    if (rc == 0)
        rc = sendData(command, commandLength, dump);
    // A command with an answer length of zero skips the receive and its time-out.
    if (rc == 0 && answerLength)
        rc = receiveData(answer, answerLength, nullptr, dump, timeout);
    int restore = setCpuStg(1, true);
    if (!mNoChip) {
        int mux = switchDataPerif(MUX_CHIP, false);
        if (restore == 0)
            restore = mux;
    }
    // The exchange's own error comes first; a failure to hand the channel back is reported only
    // when the exchange itself succeeded.
    return rc != 0 ? rc : restore;
}

int FpgaLink::sendCpuDataAndReceive(const u8* command, size_t commandLength, u8* answer, size_t answerLength,
                                    double timeout)
{
    return cpuTransaction(command, commandLength, answer, answerLength, timeout, true);
}

std::string FpgaLink::getCpuFirmwareVersion()
{
    ThreadLock l(&mSync);
    logFunction("CPU Firmware");
    u8 a[8] = {0};
    const u8 cmd[2] = {'*', 'v'};
    // The buffer starts zeroed, so that an answer that never came prints no stray bytes. Byte 4
    // holds both version digits: 0x23 prints as 2.3.
    sendCpuDataAndReceive(cmd, 2, a, 8, CMD_DEFAULT_TIMEOUT);
    // The name's bytes go into the text as they came (a zero byte ends it),
    // so that a caller can tell a garbled answer by its characters.
    std::string text = str::format("Firmware %c%c%c%c %d.%d (%02X.%02X.20%02X)", a[0], a[1], a[2], a[3], a[4] >> 4,
                                   a[4] & 15, a[5], a[6], a[7]);
    log(0, DBG, "CPU Firmware: %s", text.c_str());
    return text;
}

int FpgaLink::checkCpuFirmwareKey()
{
    // Neither the key nor the board's answer goes to the log.
    u8 a[4] = {0};
    const u8 cmd[2] = {'*', 'k'};
    if (cpuTransaction(cmd, 2, a, 4, CMD_DEFAULT_TIMEOUT, false) != 0)
        return -1;
    // The answer is little-endian: 01 02 03 04 gives 0x04030201. A failed exchange and a wrong
    // value both return -1.
    u32 v = u32(a[0]) | u32(a[1]) << 8 | u32(a[2]) << 16 | u32(a[3]) << 24;
    return v == mKey ? 0 : -1;
}

// Asks for the list's length first and then for the list, under one lock so that the two answers
// belong together. The stored list changes only when both exchanges succeed.
int FpgaLink::getSupportedCpuCmds()
{
    ThreadLock l(&mSync);
    u8 a[4] = {0};
    const u8 hl[3] = {'*', 'h', 'l'};
    int rc = sendCpuDataAndReceive(hl, 3, a, 4, CMD_DEFAULT_TIMEOUT);
    if (rc != 0)
        return rc;
    u32 n = u32(a[0]) | u32(a[1]) << 8 | u32(a[2]) << 16 | u32(a[3]) << 24;
    if (n > MAX_CMD_LIST)
        return log(CMD_ERROR_INVALID_ARGUMENT, ERR, "Supported commands list too long (%u bytes).", n);
    // The list is read in whole groups of four bytes, with one spare byte in the buffer: for n =
    // 10 it holds 13, 12 are received and 10 kept. For n = 0 nothing is received and the list
    // becomes empty.
    std::vector<u8> list((n + 3) / 4 * 4 + 1, 0);
    const u8 ht[3] = {'*', 'h', 't'};
    int rc2 = sendCpuDataAndReceive(ht, 3, list.data(), list.size() - 1, CMD_DEFAULT_TIMEOUT);
    if (rc2 == 0)
        mCpuCmds.assign(reinterpret_cast<const char*>(list.data()), n);
    return rc + rc2;
}

bool FpgaLink::isCpuCallSupported(const std::string& name) const
{
    ThreadLock l(&mSync);
    // This is a plain substring search, so a name also matches inside a longer entry. Before a
    // list has been read, every name is unsupported.
    return !mCpuCmds.empty() && mCpuCmds.find(name) != std::string::npos;
}

int FpgaLink::startMainFirmware()
{
    logFunction("Start Main Firmware");
    const u8 cmd[2] = {'*', 's'};
    // No answer is awaited here, unlike with the commands that go through cpuTransaction.
    sendCpuData(cmd, 2, true);
    return 0;
}

} // namespace HwTandrel
