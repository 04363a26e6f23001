/*
 * Turns board operations into register accesses, wire-in words and pipe transfers, and logs them
 * on the way. The pin setters share one cached pin word, change their own bits in it and resend it
 * whole. Sending announces its byte count in a register before the pipe write, while receiving
 * leaves the output size to a separate earlier call. The sequences at the end build on these
 * steps, and their order matters: periphery, mode and output size are in place before the data
 * moves.
 */
#include "tpx/Mpx2CmdMgr.h"

#include "runtime/StrUtils.h"

#include <algorithm>
#include <cstdarg>
#include <vector>

namespace HwKyz {

namespace {

const char* const REGS_PIPEIN[] = {"SIZE "};
const char* const REGS_PIPEOUT[] = {"SIZE ", "INFIFO "};
const char* const REGS_SPI[] = {"STG ", "SEND "};
const char* const REGS_TPXSER[] = {"STG ", "COUNTER"};
const char* const REGS_TPXPAR[] = {"STG ", "COUNTER", "READOUT"};
// The index is the register number, so the empty strings must stay: they keep PSWAIT at 16 and
// POSTCLK at 19.
const char* const REGS_ACQ[] = {"", "START ", "STOP ", "STG ", "CNTLO ", "CNTHI ", "ACQCNT ", "TRGTMT ", "", "", "",
                                "", "", "", "", "", "PSWAIT ", "PRECLK ", "TPXCLK ", "POSTCLK"};

struct RegTable {
    const char* const* names;
    size_t count;
};

// The counts are written by hand and must follow the arrays, because mpx2RegName relies on them as
// its bound.
RegTable regTable(u8 perif)
{
    switch (perif) {
    case MPX2_PERIF_PIPEIN: return {REGS_PIPEIN, 1};
    case MPX2_PERIF_PIPEOUT: return {REGS_PIPEOUT, 2};
    case MPX2_PERIF_SPI: return {REGS_SPI, 2};
    case MPX2_PERIF_TPXSER: return {REGS_TPXSER, 2};
    case MPX2_PERIF_TPXPAR: return {REGS_TPXPAR, 3};
    case MPX2_PERIF_ACQ: return {REGS_ACQ, 20};
    default: return {nullptr, 0};
    }
}

const char* onOff(bool on) { return on ? "ON" : "OFF"; }
const char* yesNo(bool yes) { return yes ? "YES" : "NO"; }

} // namespace

const char* mpx2PerifName(u8 perif)
{
    static const char* const NAMES[] = {"???", "PIPEIN ", "PIPEOUT", "SPI    ", "TPXSER ", "TPXPAR ", "ACQ    "};
    if (perif < 7)
        return NAMES[perif];
    return perif <= 16 ? "" : "???";
}

const char* mpx2RegName(u8 perif, u32 reg)
{
    RegTable t = regTable(perif);
    if (!t.names || reg > 19)
        return "???";
    return reg < t.count ? t.names[reg] : "";
}

// Sends nothing to the board, so the pins there follow mPins only from the first pin setter on.
// Both pointers may be null.
Mpx2CmdMgr::Mpx2CmdMgr(FPDev* dev, FileLog* log) : mDev(dev), mLog(log) {}

Mpx2CmdMgr::~Mpx2CmdMgr() {}

// Formats the text even without a log, since lastError() returns it, and hands the code back so
// that callers can log and return in one statement.
int Mpx2CmdMgr::logError(int code, LogLevel level, const char* format, ...)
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

void Mpx2CmdMgr::logDbg(const char* format, ...)
{
    if (!mLog)
        return;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    mLog->log(0, DBG, text);
}

int Mpx2CmdMgr::setFpTimeout(unsigned int ms) { return mDev ? mDev->setTimeout(ms) : int(FPDev::ERR_NOT_CONNECTED); }

int Mpx2CmdMgr::writeRegister(u8 perif, u32 reg, u32 value)
{
    logDbg("RGIN  [%02X | %02X | %08X]  (%s %s %u)", perif, reg, value, mpx2PerifName(perif), mpx2RegName(perif, reg),
           value);
    if (!mDev)
        return FPDev::ERR_NOT_CONNECTED;
    int rc = mDev->writeRegister(fpRegAddr(perif, reg), value);
    if (rc < 0)
        return logError(rc, ERR, "Cannot write register (rc = %d)", rc);
    return rc;
}

// The 64-bit result keeps large register values apart from failures: 0xFFFFFFFF comes back as
// 4294967295, not as -1. The transport's own code survives only in the error text.
long long Mpx2CmdMgr::readRegister(u8 perif, u32 reg)
{
    int64_t value = mDev ? mDev->readRegister(fpRegAddr(perif, reg)) : int64_t(FPDev::ERR_NOT_CONNECTED);
    if (value < 0)
        return logError(-1, ERR, "Could not receive register (rc = %d)", static_cast<int>(value));
    u32 v = static_cast<u32>(value);
    logDbg("RGOUT [%02X | %02X | %08X]  (%s %s %u)", perif, reg, v, mpx2PerifName(perif), mpx2RegName(perif, reg), v);
    return static_cast<long long>(v);
}

int Mpx2CmdMgr::switchDataPerif(u8 perif, bool outputEnable)
{
    logDbg("PERF  [                %02X]  (PERIF   %s OUTPUT %s)", outputEnable ? 1 : 0, mpx2PerifName(perif),
           outputEnable ? "ENABLED" : "DISABLED");
    if (!mDev)
        return FPDev::ERR_NOT_CONNECTED;
    // Bit 8 carries the output enable above the periphery number, so TPXPAR with output enabled is
    // sent as 0x105.
    return mDev->setWireIn(FPDev::WIRE_DATA_PERIF, perif | (outputEnable ? 0x100u : 0u), true);
}

// PIPEIN takes its size in bytes, unlike PIPEOUT, which counts 32-bit words. A zero length writes
// the size register only and returns 0.
int Mpx2CmdMgr::sendData(const u8* data, size_t length)
{
    int rc = writeRegister(MPX2_PERIF_PIPEIN, MPX2_PIPE_SIZE, static_cast<u32>(length));
    // A null device has already made writeRegister fail, so this check also guards the pointer
    // used in the next line.
    if (rc >= 0 && length > 0)
        rc = mDev->writePipe(FPDev::PIPE_IN, data, length, FPDev::BLOCK_SIZE);
    if (rc < 0)
        return logError(rc, ERR, "Cannot send data (rc = %d)", rc);
    if (mLog && length > 0)
        mLog->logBuffer(0, DBG, data, length, "Send data:", false, 0, false);
    return static_cast<int>(length);
}

int Mpx2CmdMgr::receiveData(u8* data, size_t length, size_t blockSize)
{
    length = static_cast<u32>(length);
    int64_t rc = mDev ? mDev->readPipe(FPDev::PIPE_OUT, data, length, blockSize) : int64_t(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0) {
        if (mDev) {
            // The two values are read only to get them into the log. logError must come
            // afterwards, so that lastError() ends with the receive failure and not with one from
            // these reads.
            readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_INFIFO);
            readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_SIZE);
        }
        return logError(static_cast<int>(rc), ERR, "Cannot receive data (rc = %d)", static_cast<int>(rc));
    }
    if (mLog && length > 0)
        mLog->logBuffer(0, DBG, data, length, "Received data:", false, 0, false);
    return 0;
}

// Converts bytes to 32-bit words and drops a remainder: 10 bytes become 2 words. Callers with odd
// lengths must round up first, as dacPass does.
int Mpx2CmdMgr::setOutputDataSize(size_t bytes)
{
    return writeRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_SIZE, static_cast<u32>(bytes >> 2));
}

size_t Mpx2CmdMgr::inOutputFifo()
{
    long long v = readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_INFIFO);
    // A failed read also gives 0, so callers cannot tell it from an empty FIFO.
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

size_t Mpx2CmdMgr::outputDataSent()
{
    long long v = readRegister(MPX2_PERIF_PIPEOUT, MPX2_PIPE_SIZE);
    return v < 0 ? 0 : static_cast<size_t>(v) * 4;
}

// Sends the complete cached word, so pins that the calling setter did not touch keep their state.
// The cache is changed before this call and is not rolled back when the write fails.
int Mpx2CmdMgr::writePins()
{
    if (!mDev)
        return FPDev::ERR_NOT_CONNECTED;
    return mDev->setWireIn(0x01, mPins.byteData(), true);
}

int Mpx2CmdMgr::setTpxPower(bool on)
{
    mPins.power = on;
    logDbg("PINS  [             %04X]  (TPX     POWER   %s)", mPins.byteData(), onOff(on));
    return writePins();
}

int Mpx2CmdMgr::setTpxReset(bool reset)
{
    // The reset and enableIn pins are stored inverted: asserting reset clears the bit, and
    // setTpxEnableIn(true) clears its bit too.
    mPins.reset = !reset;
    logDbg("PINS  [             %04X]  (TPX     RESET   %s)", mPins.byteData(), yesNo(reset));
    return writePins();
}

int Mpx2CmdMgr::setTpxEnableIn(bool enable)
{
    mPins.enableIn = !enable;
    logDbg("PINS  [             %04X]  (TPX     ENABLE  %s)", mPins.byteData(), onOff(enable));
    return writePins();
}

int Mpx2CmdMgr::setTpxPolarityPositive(bool positive)
{
    mPins.polarity = positive;
    logDbg("PINS  [             %04X]  (TPX     POLAR   %s)", mPins.byteData(), positive ? "POS" : "NEG");
    return writePins();
}

// The serial enable is kept as the opposite of the parallel enable, and the three pins change in
// one write, so the two are never sent both on or both off.
int Mpx2CmdMgr::setTpxParallelMode(bool parallel)
{
    mPins.parallelEnable = parallel;
    mPins.serialEnable = !parallel;
    mPins.parallelSelect = parallel;
    logDbg("PINS  [             %04X]  (TPX     PARMOD  %s)", mPins.byteData(), yesNo(parallel));
    return writePins();
}

int Mpx2CmdMgr::setTpxM0M1(u8 m0, u8 m1)
{
    mPins.m0 = m0 != 0;
    mPins.m1 = m1 != 0;
    return writePins();
}

int Mpx2CmdMgr::setMode(bool m0, bool m1, const char* text)
{
    logDbg("PINS  [             %04X]  (TPX     MODE    %s)", mPins.byteData(), text);
    return setTpxM0M1(m0, m1);
}

// The four modes use up the four combinations of m0 and m1, so each mode replaces the one before
// it and there is no neutral setting.
int Mpx2CmdMgr::setTpxModeSetDacs() { return setMode(true, false, "SET DACS"); }
int Mpx2CmdMgr::setTpxModeReadMatrix() { return setMode(false, false, "READ MATRIX"); }
int Mpx2CmdMgr::setTpxModeWriteMatrix() { return setMode(false, true, "WRITE MATRIX"); }
int Mpx2CmdMgr::setTpxModeMeasurement() { return setMode(true, true, "ACQUISITION"); }

std::string Mpx2CmdMgr::getFirmwareVersion()
{
    int64_t word = mDev ? mDev->getWireOut(FPDev::WIRE_FIRMWARE, true) : int64_t(FPDev::ERR_NOT_CONNECTED);
    if (word > 0) {
        u32 w = static_cast<u32>(word);
        // The fields are printed as hex digits without conversion, so a top byte of 0x12 reads as
        // "v 1.2". A word of 0 or a failure leaves the earlier text in place.
        mFirmware = str::format("Firmware v %01X.%01X (%02X.%02X.20%02X)", w >> 28, (w >> 24) & 0xF, (w >> 16) & 0xFF,
                                (w >> 8) & 0xFF, w & 0xFF);
    }
    return mFirmware;
}

int Mpx2CmdMgr::readRemainingData()
{
    // bounded: a FIFO count that never falls must not hold the caller forever
    for (int round = 0; round < 64; round++) {
        size_t n = inOutputFifo();
        if (n == 0)
            return 0;
        // Requests no further output before draining what is already queued.
        setOutputDataSize(0);
        // Reads whole 1024-byte units, so 1500 waiting bytes become a 2048-byte read; the buffer
        // must have the rounded size, not n.
        size_t len = std::max<size_t>(1024, (n + 1023) / 1024 * 1024);
        std::vector<u8> scratch(len);
        int rc = receiveData(scratch.data(), len, FPDev::BLOCK_SIZE);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// ---- Board sequences shared by the Timepix board devices ----------------------------

namespace {
// Words for the SPI STG register, written around each SEND. A select word is the release word plus
// one bit: 0x1000000 for the bias DAC, 0x2000000 for the ADC.
const u32 SPI_BIAS_SELECT = 0x1200014, SPI_ADC_SELECT = 0x2200014, SPI_RELEASE = 0x200014;
} // namespace

// The mode is set while reset is asserted. The output size is set between the two sends, so the
// answer is collected while the zeros follow the ones. Only the receive result is returned; back
// must hold length bytes.
int Mpx2CmdMgr::probeChain(u8* back, size_t length)
{
    setTpxReset(true);
    setTpxModeSetDacs();
    setTpxReset(false);
    switchDataPerif(MPX2_PERIF_TPXSER, true);
    writeRegister(MPX2_PERIF_TPXSER, MPX2_SER_STG, 0);
    std::vector<u8> ones(length, 0xFF), zeros(length, 0);
    sendData(ones.data(), length);
    setTpxEnableIn(false);
    writeRegister(MPX2_PERIF_TPXSER, MPX2_SER_STG, 1);
    setOutputDataSize(length);
    sendData(zeros.data(), length);
    return receiveData(back, length, FPDev::BLOCK_SIZE);
}

int Mpx2CmdMgr::dacPass(const u8* stream, u8* back, size_t length)
{
    setTpxEnableIn(true);
    writeRegister(MPX2_PERIF_TPXSER, MPX2_SER_STG, 1);
    // the output size counts 32-bit words: round up, or the last bytes stay behind
    setOutputDataSize((length + 3) / 4 * 4);
    int sent = sendData(stream, length);
    // The input is disabled before the send result is looked at, so a failed send does not leave
    // it enabled.
    setTpxEnableIn(false);
    return sent < 0 ? sent : receiveData(back, length, FPDev::BLOCK_SIZE);
}

// Runs with the periphery output disabled, as no answer is read. The chip goes back to read-matrix
// mode even when the send failed.
int Mpx2CmdMgr::sendMatrixStream(const u8* stream, size_t length)
{
    switchDataPerif(MPX2_PERIF_TPXSER, false);
    setTpxModeWriteMatrix();
    setTpxEnableIn(true);
    writeRegister(MPX2_PERIF_TPXSER, MPX2_SER_STG, 0);
    int sent = sendData(stream, length);
    setTpxEnableIn(false);
    setTpxModeReadMatrix();
    return sent;
}

void Mpx2CmdMgr::setupMatrixReadout(bool flag)
{
    switchDataPerif(MPX2_PERIF_TPXPAR, true);
    setTpxModeReadMatrix();
    setTpxParallelMode(true);
    setTpxEnableIn(true);
    writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, flag ? 3 : 1);
    // 131088 bytes are 32772 words, exactly one record. The READOUT write stays last, after the
    // mode, size and counter are set.
    setOutputDataSize(MPX2_RECORD_BYTES);
    writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_COUNTER, MPX2_PAR_COUNTER_VALUE);
    writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_READOUT, 0);
}

// Parallel mode must be left here, as that also restores the serial enable pin. The periphery
// select and read-matrix mode stay as they were.
void Mpx2CmdMgr::endMatrixReadout()
{
    setTpxEnableIn(false);
    setTpxParallelMode(false);
    writeRegister(MPX2_PERIF_TPXPAR, MPX2_PAR_STG, 0);
}

int Mpx2CmdMgr::writeBiasCode(u32 code)
{
    writeRegister(MPX2_PERIF_SPI, MPX2_SPI_STG, SPI_BIAS_SELECT);
    // The code goes into both upper bytes, so 0x80 is sent as 0x80800000. It must not exceed 0xFF,
    // or its upper bits spill into the top byte.
    writeRegister(MPX2_PERIF_SPI, MPX2_SPI_SEND, code << 24 | code << 16);
    return writeRegister(MPX2_PERIF_SPI, MPX2_SPI_STG, SPI_RELEASE);
}

long long Mpx2CmdMgr::readAdcReply(u8 channel)
{
    long long reply = 0;
    for (int round = 0; round < 5; round++) {
        // Channel bits 3 to 1 go into the first byte and bit 0 into the top of the second. Channel
        // 5 sends 0x1AC00000 in the first round and 0x12C00000 in the other four.
        u32 first = (round == 0 ? 0x18u : 0x10u) | ((channel >> 1) & 7u);
        u32 second = ((channel & 1u) << 7) | 0x40u;
        writeRegister(MPX2_PERIF_SPI, MPX2_SPI_STG, SPI_ADC_SELECT);
        writeRegister(MPX2_PERIF_SPI, MPX2_SPI_SEND, first << 24 | second << 16);
        writeRegister(MPX2_PERIF_SPI, MPX2_SPI_STG, SPI_RELEASE);
        // Each round overwrites the reply, so only the fifth is returned, and a failed read in an
        // earlier round shows only in the log.
        reply = readRegister(MPX2_PERIF_SPI, MPX2_SPI_STG);
    }
    return reply;
}

} // namespace HwKyz
