/*
 * Drives a Timepix board by turning each operation into register writes, wire words and pipe
 * transfers on one transport object. Calls build on each other: flash pages travel as CPU
 * commands, CPU commands as SPI exchanges, and an SPI exchange as a fixed series of register and
 * pipe steps. Such an exchange first switches the data path to the SPI periphery and at its end
 * switches it to TPX, which the order of steps has to preserve. The pin setters share mPins, the
 * last known pin state. Errors are logged and also kept as the last error text.
 */
#include "strip/Bqx7CmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace HwKyz {

const char* const LPERF_PINS[7] = {"PWR", "RST", "ENIN", "M0", "M1", "SHTR", "PS"};

const char* const LPERIFS[18] = {"???",     "PIPEIN ", "PIPEOUT", "SPI    ", "TPX    ", "ACQ    ",
                                 "",        "",        "",        "",        "",        "",
                                 "",        "",        "",        "",        "TEST   ", "???"};
const char* const LPERF_PIPEIN[20] = {"SIZE   "};
const char* const LPERF_PIPEOUT[20] = {"SIZE   ", "INFIFO "};
const char* const LPERF_SPI[20] = {"STG    ", "SEND   "};
const char* const LPERF_TPX[20] = {"PINS   ", "STG    ", "CHANS  ", "RDCNT  ", "READ   ", "DOUT   "};
const char* const LPERF_ACQ[20] = {"STATUS ", "START  ", "STOP   ", "STG    ", "CNTLO  ", "CNTHI  ", "ACQCNT ",
                                   "DECCNT ", nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
                                   nullptr,   nullptr,   "PSWAIT ", "PRECLK ", "TPXCLK ", "POSTCLK"};
const char* const LPERF_TEST[20] = {"STG    ", "PINS   ", "DATAIN ", "CLKIN  ", "ENIN   ", "DATA   ", nullptr,
                                    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
                                    nullptr,   nullptr,   "CNT1   ", "CNT2   ", "PRELOAD", "CLOCK  "};
const char* const* const LPERIFS_ADDR[18] = {nullptr, LPERF_PIPEIN, LPERF_PIPEOUT, LPERF_SPI, LPERF_TPX, LPERF_ACQ,
                                             nullptr, nullptr,      nullptr,       nullptr,   nullptr,   nullptr,
                                             nullptr, nullptr,      nullptr,       nullptr,   LPERF_TEST, nullptr};

const char* perifStr(u32 p) { return LPERIFS[p < 18 ? p : 0]; }

const char* perifRegAddr(u32 p, u32 r)
{
    if (p >= 18 || !LPERIFS_ADDR[p] || r > 19)
        return "???";
    const char* name = LPERIFS_ADDR[p][r];
    return name ? name : "";
}

namespace {
// Rounds up to whole 32-bit words: 6 becomes 8, 8 stays 8.
size_t round4(size_t x) { return (x + 3) & ~size_t(3); }
// Works for block sizes that are not powers of two as well; 17 with a block of 16 becomes 32, and
// 0 stays 0.
size_t roundBlock(size_t x, size_t block) { return (x + block - 1) / block * block; }
// Rounds of draining at most: a board that keeps streaming cannot hold the caller.
const int DRAIN_ROUNDS_MAX = 4096;
} // namespace

Bqx7CmdMgr::Bqx7CmdMgr(FPDev* transport, FileLog* log) : mDev(transport), mLog(log) {}

Bqx7CmdMgr::~Bqx7CmdMgr() = default;

// ---- Logging -----------------------------------------------------------------------------

void Bqx7CmdMgr::logDbgLine(const std::string& text)
{
    if (mLog)
        mLog->log(0, DBG, text);
}

// Returns the code it was given, so callers can log and return in one statement. The text is
// formatted even without a log because it is also kept as the last error.
int Bqx7CmdMgr::logError(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    mLastError = text;
    return code;
}

void Bqx7CmdMgr::logRegister(u8 periphery, u32 reg, u32 value, bool write)
{
    if (!mLog)
        return;
    logDbgLine(str::format("%s [%02X | %02X | %08X]  (%s %s %u)", write ? "RGIN " : "RGOUT", unsigned(periphery),
                           unsigned(reg), unsigned(value), perifStr(periphery), perifRegAddr(periphery, reg),
                           unsigned(value)));
}

void Bqx7CmdMgr::logPins(const Bqx7TpxPins* pins)
{
    if (!mLog || !pins)
        return;
    std::string items;
    for (int n = 0; n < 7; n++)
        items += str::format("%s(%d) ", LPERF_PINS[n], int(pins->flag(n)));
    logDbgLine(str::format("PINS  [              %04X]  (%s)", unsigned(pins->byteData()), items.c_str()));
}

// ---- Registers and pipes ----------------------------------------------------------------

int Bqx7CmdMgr::writeRegister(u8 periphery, u32 reg, u32 value)
{
    // Logged before the write, so a write that fails still shows up in the log ahead of its error
    // line. A read can be logged only afterwards, once there is a value.
    logRegister(periphery, reg, value, true);
    int rc = mDev->writeRegister(fpRegAddr(periphery, reg), value);
    if (rc < 0)
        return logError(rc, ERR, "Could not send register (rc = %d)", rc);
    return rc;
}

// The 64-bit result keeps the full unsigned 32-bit range apart from errors: a register holding
// 0xFFFFFFFF comes back as a positive number, and a negative result means failure.
int64_t Bqx7CmdMgr::readRegister(u8 periphery, u32 reg)
{
    int64_t v = mDev->readRegister(fpRegAddr(periphery, reg));
    if (v < 0)
        return logError(-1, ERR, "Could not receive register (rc = %d)", int(v));
    logRegister(periphery, reg, u32(v), false);
    return v;
}

int Bqx7CmdMgr::switchDataPerif(u8 periphery, bool enable)
{
    logDbgLine(str::format("PERF  [                %02X]  (PERIF   %s OUTPUT %s)", enable ? 1u : 0u,
                           perifStr(periphery), enable ? "ENABLED" : "DISABLED"));
    // The periphery number sits in the low byte and the enable flag in bit 8, so enabling
    // periphery 3 sends 0x103 and disabling it sends 0x003.
    return mDev->setWireIn(FPDev::WIRE_DATA_PERIF, (enable ? 0x100u : 0u) | periphery, true);
}

int64_t Bqx7CmdMgr::sendData(const u8* data, size_t size, bool logData)
{
    // The board is told the byte count before the data enter the pipe. This size is in bytes,
    // unlike the output size, which is set in 32-bit words.
    writeRegister(PERIF_PIPEIN, 0, u32(size));
    int rc = mDev->writePipe(FPDev::PIPE_IN, data, size, BLOCK);
    if (rc < 0) {
        logError(-1, ERR, "Cannot send data (rc = %d)", rc);
        return rc;
    }
    if (logData && mLog)
        mLog->logBuffer(DBG, data, size, "Send data:");
    return int64_t(size);
}

int64_t Bqx7CmdMgr::receiveData(u8* data, size_t size, size_t blockSize)
{
    int64_t rc = mDev->readPipe(FPDev::PIPE_OUT, data, size, blockSize);
    if (rc < 0) {
        logError(-1, ERR, "Cannot receive data (rc = %d)", int(rc));
        return rc;
    }
    if (mLog)
        mLog->logBuffer(DBG, data, size, "Received data:");
    return int64_t(size);
}

// The pipe carries eight bytes for each byte returned here, so count is the number of output bytes
// and blockSize applies to the eightfold transfer.
int64_t Bqx7CmdMgr::receiveChannelData(int channel, u8* out, size_t count, size_t blockSize)
{
    std::vector<u8> buf(count * 8);
    int64_t rc = mDev->readPipe(FPDev::PIPE_OUT, buf.data(), buf.size(), blockSize);
    if (rc < 0) {
        logError(-1, ERR, "Cannot receive data (rc = %d)", int(rc));
        return rc;
    }
    for (size_t i = 0; i < count; i++)
        out[i] = buf[8 * i + size_t(channel) + 1];
    if (mLog)
        mLog->logBuffer(DBG, out, count, "Received data:");
    return int64_t(count);
}

int Bqx7CmdMgr::setOutputDataSize(size_t bytes)
{
    // The register counts 32-bit words: 16 bytes are written as 4.
    return writeRegister(PERIF_PIPEOUT, PIPEOUT_SIZE, u32(bytes) >> 2);
}

int64_t Bqx7CmdMgr::inOutputFifo()
{
    int64_t v = readRegister(PERIF_PIPEOUT, PIPEOUT_INFIFO);
    // Converts words to bytes, so a level of 3 is 12 bytes. A failed read stays negative, which
    // readRemainingData relies on to stop.
    return v < 0 ? -4 : v * 4;
}

int64_t Bqx7CmdMgr::outputDataSent()
{
    int64_t v = readRegister(PERIF_PIPEOUT, PIPEOUT_SIZE);
    // A failed read also gives 0 here, so callers cannot tell it from nothing sent; only the last
    // error text shows the difference.
    return v < 0 ? 0 : v * 4;
}

// ---- Pins ----------------------------------------------------------------------------------

int Bqx7CmdMgr::writePins() { return mDev->writeRegister(fpRegAddr(PERIF_TPX, TPX_PINS), mPins.byteData()); }

// Enable is active low: on clears the bit. Like the other pin setters, this changes its own field
// of mPins and then sends the whole byte, so the remaining pins keep the state set earlier.
int Bqx7CmdMgr::setTpxEnableIn(bool on)
{
    mPins.enin = on ? 0 : 1;
    logDbgLine(str::format("PINS  [             %04X]  (TPX     ENABLE  %s)", unsigned(mPins.byteData()),
                           on ? "ON" : "OFF"));
    return writePins();
}

int Bqx7CmdMgr::setTpxReset(bool on)
{
    // Reset is active low too, so putting the chip into reset writes 0; power, by contrast, is
    // active high.
    mPins.rst = on ? 0 : 1;
    logDbgLine(str::format("PINS  [             %04X]  (TPX     RESET   %s)", unsigned(mPins.byteData()),
                           on ? "YES" : "NO"));
    return writePins();
}

int Bqx7CmdMgr::setTpxPower(bool on)
{
    mPins.pwr = on ? 1 : 0;
    logDbgLine(str::format("PINS  [             %04X]  (TPX     POWER   %s)", unsigned(mPins.byteData()),
                           on ? "ON" : "OFF"));
    return writePins();
}

// Any non-zero argument counts as 1. Both mode bits go out in a single register write, so the
// board is not given a mode with only one of them updated.
int Bqx7CmdMgr::setTpxM0M1(u8 m0, u8 m1)
{
    mPins.m0 = m0 ? 1 : 0;
    mPins.m1 = m1 ? 1 : 0;
    return writePins();
}

// The mode is coded in M0 and M1: 1,0 sets the DACs, 0,0 reads the matrix, 0,1 writes it and 1,1
// measures.
int Bqx7CmdMgr::setTpxModeSetDacs()
{
    logDbgLine(str::format("PINS  [             %04X]  (TPX     MODE    SET DACS)", unsigned(mPins.byteData())));
    return setTpxM0M1(1, 0);
}

int Bqx7CmdMgr::setTpxModeReadMatrix()
{
    logDbgLine(str::format("PINS  [             %04X]  (TPX     MODE    READ MATRIX)", unsigned(mPins.byteData())));
    return setTpxM0M1(0, 0);
}

int Bqx7CmdMgr::setTpxModeWriteMatrix()
{
    logDbgLine(str::format("PINS  [             %04X]  (TPX     MODE    WRITE MATRIX)", unsigned(mPins.byteData())));
    return setTpxM0M1(0, 1);
}

int Bqx7CmdMgr::setTpxModeMeasurement()
{
    logDbgLine(str::format("PINS  [             %04X]  (TPX     MODE    ACQUISITION)", unsigned(mPins.byteData())));
    return setTpxM0M1(1, 1);
}

int Bqx7CmdMgr::enableSerialTpxOutput(bool on) { return writeRegister(PERIF_TPX, TPX_DOUT, on ? 1 : 0); }

// Testing is bit 31 of the signal word. The word is sent whole, so switching testing on or off
// also clears the other signal bits.
int Bqx7CmdMgr::enableTesting(bool on) { return sendSignals(on ? 0x80000000u : 0u); }

int Bqx7CmdMgr::sendSignals(u32 word)
{
    logDbgLine(str::format("WRIN  [SIG  | %08X       ]  (%u)", unsigned(word), unsigned(word)));
    return mDev->setWireIn(1, word, true);
}

int Bqx7CmdMgr::setTestPins(u8 pattern) { return writeRegister(PERIF_TEST, TEST_PINS, pattern); }
int Bqx7CmdMgr::setTestPins(const Bqx7TpxPins& pins) { return writeRegister(PERIF_TEST, TEST_PINS, pins.byteData()); }
int Bqx7CmdMgr::setTestDataIns(u8 pattern) { return writeRegister(PERIF_TEST, TEST_DATAIN, pattern); }
int Bqx7CmdMgr::setTestClockIns(u8 pattern) { return writeRegister(PERIF_TEST, TEST_CLKIN, pattern); }
int Bqx7CmdMgr::setTestEnableIns(u8 pattern) { return writeRegister(PERIF_TEST, TEST_ENIN, pattern); }
int Bqx7CmdMgr::sendTestData() { return writeRegister(PERIF_TEST, TEST_DATA, 0); }

// ---- Misc ------------------------------------------------------------------------------------

std::string Bqx7CmdMgr::getFirmwareVersion()
{
    // The top two hex digits are the version and the other six fill the brackets, each printed as
    // hex: 0x12345678 gives "Firmware v 1.2 (34.56.2078)". When the read fails or gives 0, the
    // text from an earlier call is returned.
    int64_t v = mDev->getWireOut(FPDev::WIRE_FIRMWARE, true);
    if (v > 0) {
        u32 w = u32(v);
        mFirmware = str::format("Firmware v %01X.%01X (%02X.%02X.20%02X)", w >> 28, (w >> 24) & 15, (w >> 16) & 255,
                                (w >> 8) & 255, w & 255);
    }
    return mFirmware;
}

int Bqx7CmdMgr::readRemainingData()
{
    for (int round = 0; round < DRAIN_ROUNDS_MAX; round++) {
        int64_t n = inOutputFifo();
        // A failed level read ends the drain: it gives no size to read.
        if (n <= 0)
            return n < 0 ? int(n) : 0;
        setOutputDataSize(0);
        // The pipe is read in whole blocks, so the level is rounded up: BLOCK + 4 bytes waiting
        // means a read of two blocks. The bytes are thrown away.
        size_t len = std::max<size_t>(BLOCK, roundBlock(size_t(n), BLOCK));
        std::vector<u8> scratch(len);
        int64_t rc = receiveData(scratch.data(), len, BLOCK);
        if (rc < 0)
            return int(rc);
    }
    // Reached when the rounds are used up. The caller gets the same 0 as for an empty FIFO,
    // although data may still be arriving.
    return 0;
}

int Bqx7CmdMgr::resetDevice() { return mDev->resetDevice(); }

// ---- SPI -----------------------------------------------------------------------------------------

u32 Bqx7CmdMgr::spiStg(u32 clockDivider, u8 flag16, u8 flag17)
{
    // Divider in the low 16 bits, the flags in bits 16 and 17: divider 10 with flags 1 and 0 gives
    // 0x1000A. The exchanges add bit 18 and the chip select from bit 24 on while they run, and
    // write the plain value again when done.
    return (clockDivider & 0xFFFF) | u32(flag16 & 1) << 16 | u32(flag17 & 1) << 17;
}

// The receive buffer must hold sendSize + receiveSize bytes: first those clocked in while sending,
// then the reply. sendSize must be at least 1, since the register takes the length minus one.
int Bqx7CmdMgr::sendSpiAndReceive(u8 chipSelect, u32 clockDivider, u8 flag16, u8 flag17, const u8* send,
                                  size_t sendSize, u8* receive, size_t receiveSize, u8 replyDelay)
{
    // Each part is padded to whole words in the FIFO. Sending 6 bytes and receiving 10 takes 8 +
    // 12 = 20 bytes, with the reply at offset 8; the copy below closes the gap, so the caller
    // finds it at offset 6.
    size_t total = round4(sendSize) + round4(receiveSize);
    switchDataPerif(PERIF_SPI, true);
    setOutputDataSize(total);
    writeRegister(PERIF_SPI, SPI_STG,
                  spiStg(clockDivider, flag16, flag17) | 1u << 18 | u32(receiveSize != 0) << 19 |
                      u32(chipSelect & 0x1F) << 24);
    writeRegister(PERIF_SPI, SPI_SENDLEN, u32(sendSize - 1));
    // The delay fills the top byte and the length minus one the lower 24 bits: delay 5 with 16
    // bytes is 0x0500000F.
    writeRegister(PERIF_SPI, SPI_RECV,
                  receiveSize ? u32(replyDelay) << 24 | (u32(receiveSize - 1) & 0xFFFFFF) : 1u);
    sendData(send, sendSize, true);
    std::vector<u8> scratch(total);
    int64_t rc = receiveData(scratch.data(), total, BLOCK);
    if (rc > 0) {
        std::memcpy(receive, scratch.data(), sendSize);
        if (receiveSize)
            std::memcpy(receive + sendSize, scratch.data() + round4(sendSize), receiveSize);
    }
    // Done after a failed receive as well, so the chip select is dropped and the data path returns
    // to TPX either way.
    writeRegister(PERIF_SPI, SPI_STG, spiStg(clockDivider, flag16, flag17));
    switchDataPerif(PERIF_TPX, true);
    return rc > 0 ? 0 : int(rc);
}

// Sends the command, waits, then sends the data, with one byte received for each byte sent. The
// receive buffer therefore needs commandSize + dataSize bytes, and both sizes must be at least 1.
int Bqx7CmdMgr::sendSpiDataAndReceive(u8 chipSelect, u32 clockDivider, u8 flag16, u8 flag17, const u8* command,
                                      size_t commandSize, const u8* data, u8* receive, size_t dataSize,
                                      double pause, bool logData)
{
    switchDataPerif(PERIF_SPI, true);
    // This setting, chip select included, stays in force through both transfers and the pause
    // between them; it is withdrawn only after the data.
    writeRegister(PERIF_SPI, SPI_STG, spiStg(clockDivider, flag16, flag17) | 1u << 18 | u32(chipSelect & 0x1F) << 24);
    writeRegister(PERIF_SPI, SPI_SENDLEN, u32(commandSize - 1));
    setOutputDataSize(commandSize);
    sendData(command, commandSize, true);
    int64_t rc = receiveData(receive, commandSize, BLOCK);
    sleepThread(pause);
    writeRegister(PERIF_SPI, SPI_SENDLEN, u32(dataSize - 1));
    setOutputDataSize(dataSize);
    sendData(data, dataSize, logData);
    rc = receiveData(receive + commandSize, dataSize, BLOCK);
    writeRegister(PERIF_SPI, SPI_STG, spiStg(clockDivider, flag16, flag17));
    switchDataPerif(PERIF_TPX, true);
    return rc > 0 ? 0 : int(rc);
}

int Bqx7CmdMgr::sendCpuCommand(u32 clockDivider, u8 command, u8 sub, u32 value)
{
    // The value travels low byte first: 0x01020304 is sent as 04 03 02 01. With no reply
    // requested, the six bytes clocked in during the send are all that scratch has to take.
    u8 packet[6] = {command, sub, u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    u8 scratch[6];
    return sendSpiAndReceive(CPU_CHIP_SELECT, clockDivider, 0, 0, packet, 6, scratch, 0, 0);
}

int Bqx7CmdMgr::sendCpuOneTimeEventCommand(u32 clockDivider, u8 sub, u32 value)
{
    return sendCpuCommand(clockDivider, 14, sub, value);
}

// On entry *size is the room for the whole reply frame, which is 8 bytes more than its payload; on
// return it is the payload length. Returns -1 for a failed transfer, -2 for a wrong start byte, -3
// for a frame that does not fit and -4 for a wrong end byte. With -4 the payload, word and size
// have already been stored.
int Bqx7CmdMgr::sendCpuCommandAndRecvData(u32 clockDivider, u8 command, u8 sub, u32 value, double delay,
                                          u8* status, u8* data, size_t* size, u16* word)
{
    u8 packet[6] = {command, sub, u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    size_t max = *size;
    std::vector<u8> buffer(max + 6, 0);
    int rc;
    if (delay < MAX_FPGA_REPLY_DELAY) {
        // the FPGA waits delay / 10 us before it clocks the reply in
        u8 delayByte = u8(delay * 100000.0 + 1e-9);
        rc = sendSpiAndReceive(CPU_CHIP_SELECT, clockDivider, 0, 0, packet, 6, buffer.data(), max, delayByte);
    } else {
        // Longer delays are slept on the host between the two transfers, and zeros are then sent
        // merely to clock the reply in.
        std::vector<u8> zeros(max, 0);
        rc = sendSpiDataAndReceive(CPU_CHIP_SELECT, clockDivider, 0, 0, packet, 6, zeros.data(), buffer.data(), max,
                                   delay, false);
    }
    if (rc != 0)
        return -1;
    // Skips the six bytes received while the command went out. The frame is 0x55, status, length
    // low and high, n payload bytes, one further byte, the word low and high, then 0xAA. With n =
    // 2 the word is at 7 and 8 and the end byte at 9.
    const u8* frame = buffer.data() + 6;
    if (max < 8)
        return -3;
    if (status)
        *status = frame[1];
    if (frame[0] != 0x55)
        return -2;
    size_t n = size_t(frame[2]) | size_t(frame[3]) << 8;
    // The length comes from the device, so it is checked against the buffer before anything is
    // copied or indexed with it.
    if (n + 8 > max)
        return -3;
    if (n && data)
        std::memcpy(data, frame + 4, n);
    if (word)
        *word = u16(frame[n + 6] << 8 | frame[n + 5]);
    *size = n;
    return frame[n + 7] == 0xAA ? 0 : -4;
}

int Bqx7CmdMgr::sendCpuCommandAndData(u32 clockDivider, u8 command, u8 sub, u32 value, double pause, const u8* data,
                                      size_t n)
{
    u8 packet[6] = {command, sub, u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    // Same frame layout as a reply, with the status and word bytes left 0. The length field has
    // two bytes, so n may be at most 65535.
    std::vector<u8> frame(n + 8, 0);
    frame[0] = 0x55;
    frame[2] = u8(n);
    frame[3] = u8(n >> 8);
    u8 sum = 0;
    for (size_t i = 0; i < n; i++) {
        frame[4 + i] = data[i];
        // The sum is kept modulo 256: F0 and 20 give 10.
        sum = u8(sum + data[i]);
    }
    frame[n + 4] = sum;
    frame[n + 7] = 0xAA;
    std::vector<u8> scratch(6 + n + 8);
    int rc = sendSpiDataAndReceive(CPU_CHIP_SELECT, clockDivider, 0, 0, packet, 6, frame.data(), scratch.data(),
                                   n + 8, pause, true);
    return rc != 0 ? -1 : 0;
}

// A failed page does not stop the loop. Each failure adds -1, so -2 means that two pages failed.
// The page number is sent as one byte and repeats after 256 pages.
int Bqx7CmdMgr::writeCpuFlash(u32 clockDivider, double pause, const u8* data, size_t size)
{
    int sum = 0;
    for (size_t off = 0, p = 0; off < size; off += BLOCK, p++) {
        // Cleared for each page, so a last page shorter than BLOCK is filled up with zeros.
        u8 page[BLOCK] = {};
        std::memcpy(page, data + off, std::min(BLOCK, size - off));
        sum += sendCpuCommandAndData(clockDivider, 13, u8(p & 0xFF), 0, pause, page, BLOCK);
        sleepThread(0.07);
    }
    return sum;
}

int Bqx7CmdMgr::readCpuFlash(u32 clockDivider, double delay, u8* data, size_t size)
{
    int sum = 0;
    for (size_t off = 0, p = 0; off < size; off += BLOCK, p++) {
        std::vector<u8> page(1034, 0);
        // Has to be set again for each page, because the call replaces it with the payload length.
        // Of the 1034 bytes, 8 are framing, which leaves room for a payload of 1026.
        size_t n = 1034;
        u8 status = 0;
        u16 word = 0;
        sum += sendCpuCommandAndRecvData(clockDivider, 12, u8(p & 0xFF), 0, delay, &status, page.data(), &n, &word);
        // If a reply is rejected before its payload is copied, zeros land in the output for that
        // page, so a non-zero sum must be checked before the data are used. The sum mixes
        // different error codes and does not count the failed pages.
        std::memcpy(data + off, page.data(), std::min(BLOCK, size - off));
    }
    return sum;
}

} // namespace HwKyz
