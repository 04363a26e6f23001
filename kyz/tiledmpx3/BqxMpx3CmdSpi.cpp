// The SPI devices behind periphery 5 of the tiled Medipix3 board: the row
// flashes and the board flash (identification, erase, read, page program)
// and the row microcontrollers (6-byte frames).
#include "tiledmpx3/BqxMpx3CmdMgr.h"

#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace HwKyz {

const char* const ROW_STR_CMDS[5] = {"NoCmd", "ClearTermPwrDis", "SetBinAscii", "PowerDis", "SetMode"};
// Indexed by mode - 160, so the order must follow the ROWCPU_MOD_ values, gaps included.
const char* const ROW_STR_MODS[6] = {"A0", "StaticMod", "Firmware", "A3", "WorkTime", "KnowSeq"};
// Indexed by status bit; entry 2 is the bit 0x04 that rowCpuGetTempStatus() tests.
const char* const ROW_STR_STATUS[8] = {"BadCmd", "Ascii", "PwrDisThermal", "PwrGood",
                                       "PwrDis", "Reseved", "Reserved", "Reserved"};
// Indexed by value number. rowCpuDacOut() relies on the DacOut values being 5 to 9, and
// ROWCPU_VAL_TEMP on the temperature being 11.
const char* const ROW_CPU_VALUE_NAMES[ROW_CPU_VALUE_COUNT] = {
    "Chip1 VDD",    "Chip2 VDD",    "Chip3 VDD",    "Chip4 VDD",    "Chip5 VDD",       "Chip1 DacOut",
    "Chip2 DacOut", "Chip3 DacOut", "Chip4 DacOut", "Chip5 DacOut", "Rad. Mon. Diode", "Temperature"};

namespace {

const u32 FLASH_DIVIDER = 2;
const u32 ROW_CPU_DIVIDER = 100;
const u32 SPI_PIPE_MODE = 0x40000;
// With the 4 command bytes a full chunk makes 10240 bytes, a multiple of four, so
// spiPipeTransfer() adds no padding to it.
const size_t FLASH_READ_CHUNK = 10236;
const size_t FLASH_PAGE = 256;

// The first failure of a sequence: keeps rc unless it is 0 and next failed.
inline void keepFirst(int& rc, int next)
{
    if (rc >= 0 && next < 0)
        rc = next;
}

} // namespace

// ---- flashes ---------------------------------------------------------------------------

int BqxMpx3CmdMgr::spiPipeTransfer(u8 cs, u32 divider, const u8* tx, u8* rx, size_t length)
{
    ThreadLock lock(&mLock);
    // The pipes carry whole 32-bit words: 5 bytes become 8, 12 stay 12. The zero padding is sent
    // to the device too.
    size_t padded = (length + 3) / 4 * 4;
    std::vector<u8> out(padded, 0), in(padded, 0);
    std::memcpy(out.data(), tx, length);
    // The chip select, the data path and the reply size must all be set before the data goes out;
    // a failure in any of them skips both the send and the read.
    int rc = writeRegister(PERF_SPI, PERF_SPI_STG, u32(cs) << 24 | SPI_PIPE_MODE | divider);
    keepFirst(rc, switchDataPerif(PERF_SPI, true));
    keepFirst(rc, writeRegister(PERF_PIPEOUT, PERF_PIPEOUT_SENT, static_cast<u32>(padded / 4), 1));
    if (rc >= 0) {
        int s = sendData(out.data(), padded);
        keepFirst(rc, s < 0 ? s : 0);
    }
    if (rc >= 0) {
        int r = receiveData(in.data(), padded);
        keepFirst(rc, r < 0 ? r : 0);
    }
    // Copied on failure as well; if nothing was read the caller gets zeros.
    if (rx)
        std::memcpy(rx, in.data(), length);
    // Writing the setting again without chip select bits releases the device. It runs after a
    // failed transfer too, so the device does not stay selected.
    keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_STG, SPI_PIPE_MODE | divider));
    // the chips' data path is periphery 3: later matrix reads must not get SPI bytes
    keepFirst(rc, switchDataPerif(PERF_MPX3, true));
    return rc < 0 ? rc : 0;
}

int BqxMpx3CmdMgr::flashReadWrite(u8 cs, const u8* tx, u8* rx, size_t length, size_t* done)
{
    // Up to 4 bytes go through the SPI registers, longer transactions through the pipes. Each byte
    // sent also clocks one in, so rx has the same length as tx and its first bytes coincide with
    // the command.
    if (length == 0 || !tx)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid flash transaction (%zu bytes)", length);
    ThreadLock lock(&mLock);
    int rc;
    if (length > 4) {
        rc = spiPipeTransfer(cs, FLASH_DIVIDER, tx, rx, length);
    } else {
        u32 word = 0;
        // Bytes are packed from the top: the two bytes 0x05, 0x00 become 0x05000000.
        for (size_t i = 0; i < length; i++)
            word |= u32(tx[i]) << (24 - 8 * i);
        // Chip select goes in bits 24-31 and the byte count from bit 20: the board flash (32) with
        // 4 bytes gives 0x20400002.
        rc = writeRegister(PERF_SPI, PERF_SPI_STG, u32(cs) << 24 | u32(length) << 20 | FLASH_DIVIDER);
        keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_SEND, word));
        keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_STG, u32(length) << 20 | FLASH_DIVIDER));
        int64_t r = readRegister(PERF_SPI, PERF_SPI_READ);
        if (r < 0)
            keepFirst(rc, static_cast<int>(r));
        // The reply is aligned to the low end, unlike the word sent: of 2 bytes, rx[0] comes from
        // bits 8-15 and rx[1] from bits 0-7. A failed read gives zeros.
        if (rx)
            for (size_t i = 0; i < length; i++)
                rx[i] = r < 0 ? 0 : static_cast<u8>(static_cast<u64>(r) >> (8 * (length - 1 - i)));
    }
    if (done && rc == 0)
        *done = length;
    return rc < 0 ? rc : 0;
}

int BqxMpx3CmdMgr::flashInfo(u8 cs, u8 id[4])
{
    // 0x9F is the standard read-identification command. The answer starts one byte after it, so
    // id[0] carries nothing useful and isFlashConnected() compares id[1] to id[3].
    const u8 tx[4] = {0x9F, 0, 0, 0};
    u8 rx[4] = {};
    int rc = flashReadWrite(cs, tx, rx, 4);
    if (id)
        std::memcpy(id, rx, 4);
    return rc;
}

bool BqxMpx3CmdMgr::isFlashConnected(u8 cs)
{
    u8 id[4] = {};
    if (flashInfo(cs, id) != 0)
        return false;
    // The board flash and the row flashes are different parts, so each has its own expected
    // identification.
    if (cs == SPI_CS_KYZ_FLASH)
        return id[1] == 0x20 && id[2] == 0xBB && id[3] == 0x18;
    return id[1] == 0x9D && id[2] == 0x60 && id[3] == 0x18;
}

bool BqxMpx3CmdMgr::isRowFlashConnected(u8 row) { return isFlashConnected(rowFlashCs(row)); }

bool BqxMpx3CmdMgr::isKyzFlashConnected() { return isFlashConnected(SPI_CS_KYZ_FLASH); }

int BqxMpx3CmdMgr::flashWaitReady(u8 cs, double timeout)
{
    // Busy after the time-out, and after a few polls at least: a thread that
    // was not scheduled for a while has not seen the flash busy for that long.
    const unsigned MIN_POLLS = 20;
    double start = steadyTime();
    for (unsigned polls = 1;; polls++) {
        // 0x05 reads the status register of a serial flash; it arrives in rx[1], and bit 0 is set
        // while an erase or program is running.
        const u8 tx[2] = {0x05, 0x00};
        u8 rx[2] = {};
        int rc = flashReadWrite(cs, tx, rx, 2);
        if (rc < 0)
            return rc;
        if (!(rx[1] & 1))
            return 0;
        // With 20 polls and 0.5 ms between them, the time-out cannot strike before 19 pauses have
        // passed, however short the scaled limit is.
        if (polls >= MIN_POLLS && steadyTime() - start > scaled(timeout))
            return log(ERR_FLASH_BUSY, ERR, "Flash still busy after %.1f s (cs=%u)", timeout, unsigned(cs));
        pause(0.0005);
    }
}

int BqxMpx3CmdMgr::flashEraseSector(u8 cs, u32 address)
{
    // A serial flash accepts an erase only after a write enable (0x06) and drops that permission
    // when the erase ends, so it is sent anew each time, as a transaction of its own.
    const u8 wren = 0x06;
    int rc = flashReadWrite(cs, &wren, nullptr, 1);
    if (rc < 0)
        return rc;
    // The address has 24 bits, high byte first: 0x012345 goes out as 01 23 45, and bits 24-31 are
    // ignored.
    const u8 erase[4] = {0xD8, u8(address >> 16), u8(address >> 8), u8(address)};
    rc = flashReadWrite(cs, erase, nullptr, 4);
    if (rc < 0)
        return rc;
    return flashWaitReady(cs, FLASH_ERASE_TIMEOUT);
}

// Reads in chunks, each a transaction of its own with command 0x03 and a fresh address. 20000
// bytes take two: 10236 and then 9764 from address + 10236. The lock is held throughout, so other
// board accesses wait until the whole read is done. After a failure, data holds the chunks read so
// far.
int BqxMpx3CmdMgr::flashReadData(u8 cs, u32 address, u8* data, size_t length)
{
    if (length > 0 && !data)
        return log(rv::ERR_BUFFER, ERR, "Cannot read flash (no buffer)");
    ThreadLock lock(&mLock);
    int rc = switchDataPerif(PERF_SPI, true);
    const u8 nop = 0x00;
    keepFirst(rc, flashReadWrite(cs, &nop, nullptr, 1));
    std::vector<u8> tx(FLASH_READ_CHUNK + 4), rx(FLASH_READ_CHUNK + 4);
    size_t offset = 0;
    while (rc >= 0 && offset < length) {
        size_t chunk = std::min(FLASH_READ_CHUNK, length - offset);
        std::fill(tx.begin(), tx.end(), 0);
        tx[0] = 0x03;
        tx[1] = u8(address >> 16);
        tx[2] = u8(address >> 8);
        tx[3] = u8(address);
        rc = flashReadWrite(cs, tx.data(), rx.data(), chunk + 4);
        if (rc < 0)
            break;
        // The first 4 bytes were clocked in under the command and address, so the data starts at
        // byte 4.
        std::memcpy(data + offset, rx.data() + 4, chunk);
        address += static_cast<u32>(chunk);
        offset += chunk;
    }
    // Each pipe transfer already switches back to the chips; this also covers a length of 0 or a
    // failure before the first chunk.
    keepFirst(rc, switchDataPerif(PERF_MPX3, true));
    return rc < 0 ? rc : 0;
}

int BqxMpx3CmdMgr::flashWritePage(u8 cs, u32 address, const u8* data, size_t length)
{
    // One call programs at most one 256-byte page, so longer data must be split by the caller. As
    // on any NOR flash, the page must have been erased before.
    if (length > FLASH_PAGE || (length > 0 && !data))
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid flash page (%zu bytes)", length);
    const u8 wren = 0x06;
    int rc = flashReadWrite(cs, &wren, nullptr, 1);
    if (rc < 0)
        return rc;
    // Command 0x02, then the 24-bit address. At 260 bytes the transaction takes the pipe path of
    // flashReadWrite().
    u8 tx[4 + FLASH_PAGE] = {0x02, u8(address >> 16), u8(address >> 8), u8(address)};
    if (length)
        std::memcpy(tx + 4, data, length);
    rc = flashReadWrite(cs, tx, nullptr, sizeof tx);
    if (rc < 0)
        return rc;
    return flashWaitReady(cs, FLASH_PROGRAM_TIMEOUT);
}

// ---- row microcontrollers --------------------------------------------------------------------

const char* BqxMpx3CmdMgr::rowGetCmdStr(u8 cmd) { return cmd < 5 ? ROW_STR_CMDS[cmd] : ""; }

const char* BqxMpx3CmdMgr::rowGetModeStr(u8 mode)
{
    return mode >= 160 && mode <= 165 ? ROW_STR_MODS[mode - 160] : "";
}

// Lists the names of the set bits: status 0x0A (bits 1 and 3) gives "[Ascii PwrGood ]", status 0
// gives "[]".
std::string BqxMpx3CmdMgr::rowGetStatusStr(u8 status)
{
    std::string text = "[";
    for (int b = 0; b < 8; b++)
        if (status & (1u << b)) {
            text += ROW_STR_STATUS[b];
            text += " ";
        }
    return text + "]";
}

int BqxMpx3CmdMgr::rowSpiReadWrite(u8 cs, const u8* tx, u8* rx, size_t length, size_t* done)
{
    if (length == 0 || !tx)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid row transaction (%zu bytes)", length);
    ThreadLock lock(&mLock);
    // The register path holds two words, 8 bytes; a longer frame goes through the pipes.
    if (length > 8) {
        int rc = spiPipeTransfer(cs, ROW_CPU_DIVIDER, tx, rx, length);
        if (done && rc == 0)
            *done = length;
        return rc;
    }
    // Zero-filled to 8 bytes so that a shorter frame still gives two defined words and the log
    // line can read up to b[5].
    u8 b[8] = {};
    std::memcpy(b, tx, length);
    u32 word0 = u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
    u32 word1 = u32(b[4]) << 24 | u32(b[5]) << 16 | u32(b[6]) << 8 | b[7];
    log(0, DBG, "ROW CMD cmd=%02X par1=%02X%02X par2=%02X%02X (cmd=%s)", b[1], b[2], b[3], b[4], b[5],
        rowGetCmdStr(b[1]));
    int rc = writeRegister(PERF_SPI, PERF_SPI_STG, u32(cs) << 24 | u32(length) << 20 | ROW_CPU_DIVIDER, 1);
    // The second word must be in place before PERF_SPI_SEND starts the transfer with the first.
    keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_SET_MORE, word1));
    keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_SEND, word0));
    keepFirst(rc, writeRegister(PERF_SPI, PERF_SPI_STG, u32(length) << 20 | ROW_CPU_DIVIDER, 1));
    int64_t r0 = readRegister(PERF_SPI, PERF_SPI_READ, 1);
    int64_t r1 = readRegister(PERF_SPI, PERF_SPI_READ_MORE, 1);
    if (r0 < 0)
        keepFirst(rc, static_cast<int>(r0));
    if (r1 < 0)
        keepFirst(rc, static_cast<int>(r1));
    u8 in[8] = {};
    for (size_t i = 0; i < length; i++) {
        u64 w = static_cast<u64>(i < 4 ? (r0 < 0 ? 0 : r0) : (r1 < 0 ? 0 : r1));
        // The reply ends at the low byte of the first register. For 6 bytes, in[5] to in[2] come
        // from r0, lowest byte first, then in[1] and in[0] from the two low bytes of r1.
        in[length - 1 - i] = static_cast<u8>(w >> (8 * (i % 4)));
    }
    if (rx)
        std::memcpy(rx, in, length);
    log(0, DBG, "ROW OUT mod=%02X stat=%02X par1=%02X%02X par2=%02X%02X (mod=%s, status=%s)", in[0], in[1], in[2],
        in[3], in[4], in[5], rowGetModeStr(in[0]), rowGetStatusStr(in[1]).c_str());
    if (done && rc == 0)
        *done = length;
    return rc < 0 ? rc : 0;
}

int BqxMpx3CmdMgr::rowCpuSendCommand(u8 row, u8 cmd, u8 par1Low, u8 par1High, u8 par2Low, u8 par2High)
{
    // Each frame is 0xAA, the command and two 16-bit parameters, low byte first; the u16 overload
    // turns 0x1234 into 0x34, 0x12.
    const u8 frame[6] = {0xAA, cmd, par1Low, par1High, par2Low, par2High};
    return rowSpiReadWrite(rowCpuCs(row), frame, nullptr, sizeof frame);
}

int BqxMpx3CmdMgr::rowCpuSendCommand(u8 row, u8 cmd, u16 par1, u16 par2)
{
    return rowCpuSendCommand(row, cmd, u8(par1), u8(par1 >> 8), u8(par2), u8(par2 >> 8));
}

int BqxMpx3CmdMgr::rowCpuReadFrame(u8 row, u8* mode, u8* status, u8* p1Low, u8* p1High, u8* p2Low, u8* p2High)
{
    // The controller answers while it is being clocked, so a frame with the empty command is sent
    // just to fetch mode, status and parameters.
    const u8 frame[6] = {0xAA, ROWCPU_CMD_NOCMD, 0, 0, 0, 0};
    u8 rx[6] = {};
    int rc = rowSpiReadWrite(rowCpuCs(row), frame, rx, sizeof frame);
    u8* outs[6] = {mode, status, p1Low, p1High, p2Low, p2High};
    // Null outputs are skipped. The others are written on failure too, so the return code must be
    // checked before they are used.
    for (int i = 0; i < 6; i++)
        if (outs[i])
            *outs[i] = rx[i];
    return rc;
}

int BqxMpx3CmdMgr::rowCpuReadFrame(u8 row, u8* mode, u8* status, u16* par1, u16* par2)
{
    u8 b[4] = {};
    int rc = rowCpuReadFrame(row, mode, status, &b[0], &b[1], &b[2], &b[3]);
    if (par1)
        *par1 = static_cast<u16>(b[0] | b[1] << 8);
    if (par2)
        *par2 = static_cast<u16>(b[2] | b[3] << 8);
    return rc;
}

int BqxMpx3CmdMgr::rowCpuSetMode(u8 row, u8 mode, u8 argument)
{
    ThreadLock lock(&mLock);
    // The mode travels in the low byte of the first parameter and its argument in the high byte.
    return rowCpuSendCommand(row, ROWCPU_CMD_SET_MODE, mode, argument, 0, 0);
}

int BqxMpx3CmdMgr::rowCpuModeReply(u8 row, u8 mode, u8 argument, double wait, u16* par1, u16* par2)
{
    // Held across command, wait and read: another thread changing the mode in between would make
    // the reply belong to a different request.
    ThreadLock lock(&mLock);
    int rc = rowCpuSetMode(row, mode, argument);
    pause(wait);
    keepFirst(rc, rowCpuReadFrame(row, nullptr, nullptr, par1, par2));
    return rc;
}

bool BqxMpx3CmdMgr::isRowCpuPresent(u8 row)
{
    ThreadLock lock(&mLock);
    if (rowCpuSetMode(row, ROWCPU_MOD_KNOWSEQ, 0) < 0)
        return false;
    pause(0.04);
    u16 p1 = 0, p2 = 0;
    int rc = rowCpuReadFrame(row, nullptr, nullptr, &p1, &p2);
    // Two frames are read and the second overwrites the first, so only the second is compared with
    // the known sequence.
    if (rc >= 0)
        rc = rowCpuReadFrame(row, nullptr, nullptr, &p1, &p2);
    return rc >= 0 && p1 == ROWCPU_KNOWN_SEQ_1 && p2 == ROWCPU_KNOWN_SEQ_2;
}

std::string BqxMpx3CmdMgr::rowCpuFw(u8 row)
{
    ThreadLock lock(&mLock);
    char title[64];
    std::snprintf(title, sizeof title, "Row CPU Firmware(row=%d)", int(row));
    logFunction(title, true);
    u16 p1 = 0, p2 = 0;
    rowCpuModeReply(row, ROWCPU_MOD_FW, 0, 0.03, &p1, &p2);
    log(0, DBG, "Par1: %04X, Par2: %04X", p1, p2);
    char text[64];
    // p2 = 0x0102 with p1 = 7 prints "Firmware 1.2.7". The text is built whatever the exchange
    // returned, so zeros give "Firmware 0.0.0".
    std::snprintf(text, sizeof text, "Firmware %d.%d.%d", p2 >> 8, p2 & 0xFF, int(p1));
    return text;
}

int BqxMpx3CmdMgr::rowCpuReadValues(u8 row, short* values, size_t count)
{
    ThreadLock lock(&mLock);
    char title[64];
    std::snprintf(title, sizeof title, "Row CPU Read Values (row=%d)", int(row));
    logFunction(title, true);
    int rc = rowCpuSetMode(row, ROWCPU_MOD_CYCLE, 0);
    pause(ROWCPU_ADC_DELAY);
    // Keeps the index inside ROW_CPU_VALUE_NAMES; if the caller asks for more, the entries past 12
    // are left untouched.
    count = std::min(count, ROW_CPU_VALUE_COUNT);
    for (size_t i = 0; i < count; i++) {
        u16 p2 = 0;
        // In cycle mode each frame is taken as the next value and its position is not checked, so
        // the lock must keep other frames out of the loop.
        rowCpuReadFrame(row, nullptr, nullptr, nullptr, &p2);
        if (values)
            values[i] = static_cast<short>(p2);
        log(0, DBG, "Value[%d, %s] = %d", int(i), ROW_CPU_VALUE_NAMES[i], int(static_cast<short>(p2)));
    }
    return rc;
}

int BqxMpx3CmdMgr::rowCpuReadValue(u8 row, u8 index, short* value)
{
    if (index >= ROW_CPU_VALUE_COUNT)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid row value index %d", int(index));
    ThreadLock lock(&mLock);
    char title[80];
    std::snprintf(title, sizeof title, "Row CPU Read Value (row=%d, index=%d)", int(row), int(index));
    logFunction(title, true);
    u16 p2 = 0;
    // Static mode with the index as argument picks one value, which comes back in the second
    // parameter.
    int rc = rowCpuModeReply(row, ROWCPU_MOD_STATIC, index, ROWCPU_ADC_DELAY, nullptr, &p2);
    if (value)
        *value = static_cast<short>(p2);
    log(0, DBG, "Value[%d, %s] = %d", int(index), ROW_CPU_VALUE_NAMES[index], int(static_cast<short>(p2)));
    return rc;
}

int BqxMpx3CmdMgr::rowCpuTemperature(u8 row, double* celsius)
{
    short v = 0;
    int rc = rowCpuReadValue(row, ROWCPU_VAL_TEMP, &v);
    // The controller reports tenths of a degree, signed: 253 is 25.3 and -50 is -5.0.
    if (celsius)
        *celsius = v / 10.0;
    return rc;
}

int BqxMpx3CmdMgr::rowCpuReadWorkTime(u8 row, u16* first, u16* second)
{
    ThreadLock lock(&mLock);
    char title[64];
    std::snprintf(title, sizeof title, "Row CPU Working Time (row=%d)", int(row));
    logFunction(title, true);
    return rowCpuModeReply(row, ROWCPU_MOD_WORKTIME, 0, 0.04, first, second);
}

int BqxMpx3CmdMgr::rowCpuDacOut(u8 row, u8 chip, u16* value)
{
    if (chip >= MAX_ROW_CHANS)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid row chip %u", unsigned(chip));
    ThreadLock lock(&mLock);
    char title[64];
    std::snprintf(title, sizeof title, "Row CPU Dac Out (row=%d, chip=%u)", int(row), unsigned(chip));
    logFunction(title, true);
    u16 p2 = 0;
    // Chips 0 to 4 map to values 5 to 9. The reading stays unsigned here, while rowCpuReadValue()
    // returns it as a signed short.
    int rc = rowCpuModeReply(row, ROWCPU_MOD_STATIC, static_cast<u8>(chip + 5), ROWCPU_ADC_DELAY, nullptr, &p2);
    if (value)
        *value = p2;
    log(0, DBG, "DacOut: chip=%d value=%d", int(chip), int(p2));
    return rc;
}

int BqxMpx3CmdMgr::rowCpuStatus(u8 row)
{
    ThreadLock lock(&mLock);
    char title[64];
    std::snprintf(title, sizeof title, "Row CPU Status (row=%d)", int(row));
    logFunction(title, true);
    u8 status = 0;
    int rc = rowCpuReadFrame(row, nullptr, &status, nullptr, nullptr, nullptr, nullptr);
    // The status of this second frame replaces that of the first. Both codes are 0 or negative, so
    // their sum is 0 only if both reads worked, and a returned status is 0 to 255.
    rc += rowCpuReadFrame(row, nullptr, &status, nullptr, nullptr, nullptr, nullptr);
    return rc != 0 ? rc : status;
}

// Gives a negative code on failure, 1 if the PwrDisThermal bit is set and 0 if not, so it must not
// be used as a plain boolean.
int BqxMpx3CmdMgr::rowCpuGetTempStatus(u8 row)
{
    int s = rowCpuStatus(row);
    if (s < 0)
        return s;
    return (s & 0x04) ? 1 : 0;
}

int BqxMpx3CmdMgr::rowCpuClearTempPowerDisable()
{
    ThreadLock lock(&mLock);
    logFunction("Row Clear Power Disable", true);
    int rc = rowCpuSendCommand(0, ROWCPU_CMD_CLEAR_THERM, u16(0), u16(0));
    // Row 1 gets the command even if row 0 failed; the first failure is the one returned.
    keepFirst(rc, rowCpuSendCommand(1, ROWCPU_CMD_CLEAR_THERM, u16(0), u16(0)));
    return rc;
}

} // namespace HwKyz
