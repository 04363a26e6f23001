// Tpx3CmdMgr: board registers, wires, pipes, chip packet exchanges and the
// command log.
#include "tpx3/Tpx3CmdMgr.h"

#include "FPCmdLog.h"

#include "runtime/TimeUtils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {

// Indexed by the Tpx3Perif number.
const char* const TPX3_LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "TPX3", "ACQ", "", "???"};

// In these register tables the unlisted slots are null pointers, which tpx3PerifRegAddr turns into
// an empty name. The size of 20 goes with its check for registers above 19.
const char* const TPX3_LPERF_PIPEIN[20] = {"DATASIZE"};
const char* const TPX3_LPERF_PIPEOUT[20] = {"DATASIZE", "INFIFO"};
const char* const TPX3_LPERF_SPI[20] = {"STG", "SEND"};
const char* const TPX3_LPERF_TPX3[20] = {"STATUS", "PINS", "CHANS", "KO", "OVRFLW", "CLRFIFO", "TOATMR"};
const char* const TPX3_LPERF_ACQ[20] = {"", "CNTLO", "CNTHI", "START", "STOP"};

const char* const* const TPX3_LPERIFS_ADDR[8] = {nullptr, TPX3_LPERF_PIPEIN, TPX3_LPERF_PIPEOUT, TPX3_LPERF_SPI,
                                            TPX3_LPERF_TPX3, TPX3_LPERF_ACQ, nullptr, nullptr};

// Indexed by the high nibble of the command byte. Only the first five have a command table below,
// so tpx3PacketName does not reach the later entries.
const char* const TPX3_PERIFS[8] = {"ANALOG", "OUTPUT", "PLL", "GENCFG", "TIMER", "", "", "CONTROL"};

const char* const PRF_ANALOG[16] = {"SENSE_DAC", "EXT_DAC", "SET_DAC", "RD_DAC", "", "", "", "",
                                    "EF_BURN", "EF_READ", "EF_BURNCFG", "", "TP_PERIOD", "TP_PLS_NUM",
                                    "TP_CFG_RD", "TP_INT_FIN"};
const char* const PRF_OUTPUT[16] = {"SET_CFG", "READ_CFG", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};
const char* const PRF_PLL[16] = {"SET_CFG", "READ_CFG", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};
const char* const PRF_GENCFG[16] = {"SET", "READ", "", "", "SLVCFG", "SLVCGF_RD", "", "", "", "", "", "",
                                    "PWR_PLS_PAT", "PWR_PLS_CFG_RD", "", "PWR_PLS_ON_FIN"};
// The last TIMER entry has no text at all.
const char* const PRF_TIMER[16] = {"RESET", "SET_15_0", "SET_31_16", "SET_47_32", "RQ_LOW", "RQ_HIGH",
                                   "RIS_SHUT_LOW", "RIS_SHUT_HIG", "FAL_SHUT_LOW", "FAL_SHUT_HIGH", "T0SYNC",
                                   "", "", "", "", nullptr};

// The number of tables must agree with the limit of 5 in tpx3PacketName, which indexes this array.
const char* const* const TPX3_PERIF_PARS[5] = {PRF_ANALOG, PRF_OUTPUT, PRF_PLL, PRF_GENCFG, PRF_TIMER};

const char* const TPX3_CMD_MGR_DASHES_117 =
    "---------------------------------------------------------------------------------------------------------------------";

} // namespace

const char* tpx3PerifStr(u8 periphery) { return periphery < 8 ? TPX3_LPERIFS[periphery] : TPX3_LPERIFS[0]; }

const char* tpx3PerifRegAddr(u8 periphery, u32 reg)
{
    if (periphery >= 8 || !TPX3_LPERIFS_ADDR[periphery] || reg > 19)
        return "???";
    const char* name = TPX3_LPERIFS_ADDR[periphery][reg];
    return name ? name : "";
}

std::string tpx3PacketName(u8 periphery, u8 command)
{
    const unsigned p = periphery >> 4;
    if (p >= 5)
        return "??? ???";
    std::string name = TPX3_PERIFS[p];
    name += ' ';
    const char* cmd = command < 16 ? TPX3_PERIF_PARS[p][command] : nullptr;
    name += cmd ? cmd : "???";
    return name;
}

// ---- Construction ------------------------------------------------------------------

Tpx3CmdMgr::Tpx3CmdMgr(FPDev* transport, FileLog* log)
    : FPCmdMgr(transport, log, tpx3PerifStr, tpx3PerifRegAddr)
{
}

Tpx3CmdMgr::~Tpx3CmdMgr() {}

// Returns a copy made under mTextLock, not under the manager's lock, so reading the text need not
// wait for a hardware operation in progress on another thread.
std::string Tpx3CmdMgr::lastFailure() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mLastFailure;
}

void Tpx3CmdMgr::clearFailure()
{
    std::lock_guard<std::mutex> g(mTextLock);
    mLastFailure.clear();
}

std::string Tpx3CmdMgr::transportError() const { return mTransport ? mTransport->lastError() : std::string(); }

// ---- Logging -----------------------------------------------------------------------------

int Tpx3CmdMgr::vlog(int code, LogLevel level, const char* format, va_list args)
{
    // Stays empty when there is no format or the formatting is given up; the message is then still
    // logged, with its code.
    std::string text;
    if (format) {
        std::vector<char> buf(512);
        for (;;) {
            va_list copy;
            // vsnprintf uses up the argument list it is given, so each try with a larger buffer
            // needs a fresh copy.
            va_copy(copy, args);
            int n = std::vsnprintf(buf.data(), buf.size(), format, copy);
            va_end(copy);
            // A negative result does not tell the size needed, so the buffer is doubled, from 512
            // bytes up to 16 MiB at most.
            if (n < 0) {
                if (buf.size() >= (size_t(1) << 24))
                    break; // give up on a formatter that keeps failing
                buf.resize(buf.size() * 2);
                continue;
            }
            // n does not count the terminating zero, so n equal to the buffer size is already a
            // cut text: 512 characters need 513 bytes.
            if (static_cast<size_t>(n) >= buf.size()) {
                buf.resize(static_cast<size_t>(n) + 1);
                continue;
            }
            text.assign(buf.data(), static_cast<size_t>(n));
            break;
        }
    }
    if (mLog)
        mLog->log(code, level, text);
    {
        std::lock_guard<std::mutex> g(mTextLock);
        // Lower levels are more severe. An ERR message sets both texts, a debug message only
        // mLastError, and a FATAL one only mLastFailure.
        if (level > FATAL)
            mLastError = text;
        if (level <= ERR)
            mLastFailure = text;
    }
    // Handing the code back lets callers report and leave in one statement, as in "return
    // log(...)".
    return code;
}

int Tpx3CmdMgr::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(code, level, format, args);
    va_end(args);
    return code;
}

void Tpx3CmdMgr::logWireIn(u32 wire, u32 value)
{
    if (mLog)
        mLog->log(DBG, "WRIN  [%04X => %04X] ", unsigned(wire), unsigned(value));
}

// Writes to mLog directly and not through vlog, so tracing a packet does not replace the last
// error text. The AA is a fixed part of the format and stands for the byte that sendTpx3Packet
// puts before the header.
void Tpx3CmdMgr::logTpx3Packet(u32 header, u8 periphery, u8 command, u8 data1, u8 data2)
{
    if (!mLog)
        return;
    mLog->log(DBG, "TPX3  [AA|%02X_%02X_%02x_%02X|%02X|%02X_%02X] (%s | %u_%u)", unsigned(header >> 24 & 0xFF),
              unsigned(header >> 16 & 0xFF), unsigned(header >> 8 & 0xFF), unsigned(header & 0xFF),
              unsigned((periphery | command) & 0xFF), unsigned(data1), unsigned(data2),
              tpx3PacketName(periphery, command).c_str(), unsigned(data1), unsigned(data2));
}

void Tpx3CmdMgr::logTpx3PacketData(u32 header, u8 periphery, u8 command, size_t /*length*/)
{
    if (!mLog)
        return;
    mLog->log(DBG, "TPX3  [AA|%02X_%02X_%02x_%02X|%02X] (%s)", unsigned(header >> 24 & 0xFF),
              unsigned(header >> 16 & 0xFF), unsigned(header >> 8 & 0xFF), unsigned(header & 0xFF),
              unsigned((periphery | command) & 0xFF), tpx3PacketName(periphery, command).c_str());
}

void Tpx3CmdMgr::logFunction(const char* title)
{
    if (!mLog)
        return;
    std::string text = "\n";
    text += title ? title : "";
    text += "\n";
    text += TPX3_CMD_MGR_DASHES_117;
    text += "\n";
    mLog->logNoTime(DBG, text.c_str());
}

// Takes the register word next to the decoded pins, so the log shows both what was asked for and
// what is written.
void Tpx3CmdMgr::logPins(Tpx3Pins pins, size_t raw)
{
    if (!mLog)
        return;
    mLog->log(DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, SHTR=%d, T0S=%d, PP=%d, TP=%d]", unsigned(raw),
              int(pins.power), int(pins.reset), int(pins.enableIn), int(pins.shutter), int(pins.t0Sync),
              int(pins.pwrPulse), int(pins.testPulse));
}

void Tpx3CmdMgr::logGenConfig(Tpx3GenCfg c)
{
    std::printf("-------------------------\n");
    std::printf("GenConfig Config:\n");
    std::printf("acqCmd: %d, fastIo: %d, grayCnt: %d, opMode: %d, polarity: %d, seltoaclk: %d, seltpdig: %d, "
                "seltpext: %d, timeroverflw:%d, tpend: %d\n",
                c.acqCmd, c.fastIo, c.grayCnt, c.opMode, c.polarity, c.seltoaclk, c.seltpdig, c.seltpext,
                c.timeroverflw, c.tpend);
    std::printf("-------------------------\n");
    // Output sent to a file or pipe is usually buffered, so the flush makes the dump appear at
    // once, in step with the program.
    std::fflush(stdout);
}

void Tpx3CmdMgr::logPllConfig(Tpx3PllCfg c)
{
    std::printf("-------------------------\n");
    std::printf("PLL Config:\n");
    std::printf("Bypass: %d, PhShiftDiv: %d, PhShiftNum: %d, DualEdge: %d, PllOut: %d, Reset: %d, SelVcntrl: %d\n",
                c.bypass, c.phShiftDiv, c.phShiftNum, c.dualEdge, c.pllOut, c.reset, c.selVcntrl);
    std::printf("-------------------------\n");
    std::fflush(stdout);
}

// ---- Registers and wires ---------------------------------------------------------------------

int Tpx3CmdMgr::writeRegister(u8 periphery, u32 reg, u32 value, bool logIt)
{
    // The lock is recursive, so operations that already hold it for a whole exchange can call this
    // for their single register writes.
    ThreadLock lock(&mLock);
    // Logged before the transport is checked, so the log also shows writes that were asked for
    // without a connection.
    if (logIt)
        logRegister(periphery, reg, value, true);
    if (!mTransport)
        return FPDev::ERR_NOT_CONNECTED;
    return mTransport->writeRegister(fpRegAddr(periphery, reg), value);
}

int Tpx3CmdMgr::setClockSettings(u8 value)
{
    ThreadLock lock(&mLock);
    if (mLog)
        mLog->log(DBG, "CLK   [%02X] (%s)", unsigned(value), value ? "INT CLK" : "EXT CLK");
    return mTransport ? mTransport->setWireIn(1, value, true) : int(FPDev::ERR_NOT_CONNECTED);
}

int Tpx3CmdMgr::setTriggerStg(u8 value)
{
    ThreadLock lock(&mLock);
    if (mLog)
        mLog->log(DBG, "TRG   [%02X] (%s)", unsigned(value), value ? "Master" : "Slave");
    return mTransport ? mTransport->setWireIn(2, value, true) : int(FPDev::ERR_NOT_CONNECTED);
}

int Tpx3CmdMgr::setTriggerSel(u8 value)
{
    ThreadLock lock(&mLock);
    if (mLog)
        mLog->log(DBG, "TRGSEL[%02X]", unsigned(value));
    return mTransport ? mTransport->setWireIn(3, value, true) : int(FPDev::ERR_NOT_CONNECTED);
}

// A failed wire-out read also gives false, so false alone does not prove that the board answered.
bool Tpx3CmdMgr::isExtClock()
{
    i64 w = readWireOut();
    return w >= 0 && (w & 1);
}

bool Tpx3CmdMgr::isMasterDev()
{
    i64 w = readWireOut();
    return w >= 0 && (w & 1);
}

// ---- Pipes -------------------------------------------------------------------------------------

int Tpx3CmdMgr::receiveData(u8* buffer, size_t length, bool logData)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !buffer)
        return log(TPX3_ERR_BUFFER, ERR, "Cannot receive data (no buffer)");
    if (length > static_cast<size_t>(INT_MAX) - FPDev::BLOCK_SIZE)
        return log(TPX3_ERR_ARG, ERR, "Cannot receive data (size %zu too large)", length);
    // The wait runs under the manager's lock, so other threads' operations on this board can be
    // held up for the full 2 seconds.
    const double deadline = steadyTime() + RECEIVE_TIMEOUT;
    // Polls the FIFO level without a pause. The level is compared before the time, so data that is
    // already there is accepted, and length 0 passes at once.
    while (inOutputFifo() < length) {
        if (steadyTime() > deadline)
            return log(-1, ERR, "Cannot receive data (timeout)");
    }
    if (!mTransport)
        return log(FPDev::ERR_NOT_CONNECTED, ERR, "Cannot receive data (rc = %lld)",
                   static_cast<long long>(FPDev::ERR_NOT_CONNECTED));
    i64 rc = mTransport->readPipe(FPDev::PIPE_OUT, buffer, length, FPDev::BLOCK_SIZE);
    if (rc > 0 && logData)
        logFpPipe(mLog, buffer, length, false);
    // After a failed read the announced size is set to 0 and the pipe is read once more, to take
    // out what was left before a later command could mistake it for its reply. That second read
    // also uses the caller's buffer, so its content is no reply after an error.
    if (rc < 0) {
        log(-1, ERR, "Cannot receive data (rc = %lld)", static_cast<long long>(rc));
        setOutputDataSize(0);
        size_t level = inOutputFifo();
        mTransport->readPipe(FPDev::PIPE_OUT, buffer, length, FPDev::BLOCK_SIZE);
        if (mLog) {
            mLog->log(DBG, "In Fifo: %llu", static_cast<unsigned long long>(level));
            mLog->logBuffer(0, DBG, buffer, length, "Remaining data:", false, 0, false);
        }
        // Returns the pipe's own code, although the message was logged with -1.
        return static_cast<int>(rc);
    }
    // Success is reported as the requested length, not as the pipe's own count.
    return static_cast<int>(length);
}

// Unlike receiveData it neither looks at the FIFO level nor drains the pipe after an error, so the
// caller must know that the data is there.
i64 Tpx3CmdMgr::receiveDataRaw(u8* buffer, size_t length, bool logData)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !buffer)
        return log(TPX3_ERR_BUFFER, ERR, "Cannot receive data (no buffer)");
    if (!mTransport)
        return log(FPDev::ERR_NOT_CONNECTED, ERR, "Cannot receive data (rc = %lld)",
                   static_cast<long long>(FPDev::ERR_NOT_CONNECTED));
    i64 rc = mTransport->readPipe(FPDev::PIPE_OUT, buffer, length, FPDev::BLOCK_SIZE);
    if (rc < 0) {
        log(-1, ERR, "Cannot receive data (rc = %lld)", static_cast<long long>(rc));
        return rc;
    }
    if (mLog && rc > 0 && logData)
        mLog->logBuffer(0, DBG, buffer, length, "Received data:", false, 0, false);
    return static_cast<i64>(length);
}

// ---- TPX3 peripheral ---------------------------------------------------------------------------

int Tpx3CmdMgr::enableOutputChannels(u32 mask) { return writeRegister(TPX3_PERIF_TPX3, TPX3_REG_CHANS, mask, true); }

int Tpx3CmdMgr::enableKO(u32 mask) { return writeRegister(TPX3_PERIF_TPX3, TPX3_REG_KO, mask, false); }

int Tpx3CmdMgr::resetOverflow() { return writeRegister(TPX3_PERIF_TPX3, TPX3_REG_OVRFLW, 0, true); }

bool Tpx3CmdMgr::isOverflow()
{
    // A failed read (-1) reports an overflow: better to repeat a frame than to trust it.
    return (readRegister(TPX3_PERIF_TPX3, TPX3_REG_STATUS, false) & 1) != 0;
}

// The code must be passed in its place in the status word, bits 8-15: status 0xA002 matches 0xA000
// but not 0xA0.
bool Tpx3CmdMgr::isCmdFinished(u32 code)
{
    i64 s = readRegister(TPX3_PERIF_TPX3, TPX3_REG_STATUS, false);
    // Must come first: -1 has all bits set and would pass as finished with code 0xFF00.
    if (s < 0)
        return false;
    return (s & 2) && static_cast<u32>(s & 0xFF00) == code;
}

// Works by reading STATUS, not by writing it; the value is dropped and any read failure becomes
// -1.
int Tpx3CmdMgr::resetStatus()
{
    i64 s = readRegister(TPX3_PERIF_TPX3, TPX3_REG_STATUS, true);
    return s < 0 ? -1 : 0;
}

i64 Tpx3CmdMgr::readTpx3Status(u32 reg) { return readRegister(TPX3_PERIF_TPX3, reg, true); }

// The given pins reach the register but not mPins, so the next setEnableIn writes the stored image
// over them. Pins that must last have to be changed through pins() first.
int Tpx3CmdMgr::setPins(Tpx3Pins pins)
{
    ThreadLock lock(&mLock);
    const u32 raw = pins.value();
    logPins(pins, raw);
    return writeRegister(TPX3_PERIF_TPX3, TPX3_REG_PINS, raw, false);
}

// Goes through the stored image so that the other pins keep their levels. The image is changed
// before the write and keeps the new value even if the write fails.
int Tpx3CmdMgr::setEnableIn(u8 value)
{
    ThreadLock lock(&mLock);
    mPins.enableIn = value;
    return setPins(mPins);
}

// ---- Chip packets ------------------------------------------------------------------------------

int Tpx3CmdMgr::sendTpx3Packet(u32 header, u8 periphery, u8 command, u8 data1, u8 data2)
{
    ThreadLock lock(&mLock);
    // EnableIn has to be high before the first byte goes out; without it nothing is sent.
    int rc = setEnableIn(1);
    if (rc != 0)
        return rc;
    logTpx3Packet(header, periphery, command, data1, data2);
    // Periphery and command share one byte, each masked to its nibble, and a zero byte stands at
    // both ends. Header 0, periphery 0x40, command 4 and no data give 00 AA 00 00 00 00 44 00 00
    // 00.
    const u8 packet[10] = {0x00,
                           0xAA,
                           static_cast<u8>(header >> 24),
                           static_cast<u8>(header >> 16),
                           static_cast<u8>(header >> 8),
                           static_cast<u8>(header),
                           static_cast<u8>((periphery & 0xF0) | (command & 0x0F)),
                           data1,
                           data2,
                           0x00};
    rc = sendData(packet, sizeof(packet), true);
    if (rc < 0)
        return log(rc, ERR, "Failed sending raw data (%s)", lastError().c_str());
    return setEnableIn(0);
}

// Runs a whole exchange under one lock: announce the answer size, send with EnableIn high and then
// low, collect the answers, raise EnableIn again. Another thread's command in between would mix
// the replies in the FIFO.
int Tpx3CmdMgr::sendTpx3CmdRecvPacket(u32 header, u8 periphery, u8 command, u8 data1, u8 data2, Tpx3Packet* reply,
                                      bool wait)
{
    ThreadLock lock(&mLock);
    // With a reply the chip sends 8 data bytes followed by the 8-byte acknowledge, without one
    // only the acknowledge.
    const size_t expected = reply ? 16 : 8;
    // At least one answer is expected even if a subclass reports no chips, so the buffer read
    // below is never empty.
    const size_t chips = std::max<size_t>(1, answeringChips());
    // Announced before the command goes out, because the answer may follow at once. Four chips
    // with a reply make 16 * 4 = 64 bytes.
    if (wait)
        setOutputDataSize(expected * chips);
    int rc = sendTpx3Packet(header, periphery, command, data1, data2);
    if (rc < 0)
        return log(rc, ERR, "Failed sending command (%s)", transportError().c_str());
    if (rc > 0)
        return rc; // EnableIn could not be written
    if (!wait) {
        // With no answer to wait for, a fixed pause separates the lowering of EnableIn in
        // sendTpx3Packet from raising it again.
        sleepThread(0.01);
        return setEnableIn(1);
    }
    // Every selected chip answers: all answers are taken, so that none is
    // left to pose as the reply of a later command.
    std::vector<u8> buffer(expected * chips, 0);
    rc = receiveData(buffer.data(), buffer.size(), true);
    if (rc < 0)
        return log(rc, ERR, "Failed receiving data (%s)", transportError().c_str());
    rc = setEnableIn(1);
    if (rc != 0)
        return rc;
    // The first 16 bytes belong to the first answer, so with several chips only that one's data is
    // handed out.
    if (reply)
        reply->assign(buffer.data());
    // The acknowledge is the last 8 bytes of the first answer: offset 8 with a reply, offset 0
    // without.
    Tpx3Packet ack(buffer.data() + expected - 8);
    return checkAckPacket(ack, periphery);
}

int Tpx3CmdMgr::sendTpx3RawData(const u8* bytes, size_t length)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !bytes)
        return log(TPX3_ERR_BUFFER, ERR, "Failed sending raw data (no data)");
    // Two bytes longer than the data and filled with zeros, which gives the zero byte at each end:
    // AA 70 goes out as 00 AA 70 00.
    std::vector<u8> buffer(length + 2, 0);
    if (length)
        std::memcpy(buffer.data() + 1, bytes, length);
    int rc = sendData(buffer.data(), buffer.size(), true);
    if (rc < 0)
        return log(rc, ERR, "Failed sending raw data (%s)", lastError().c_str());
    // The byte count from sendData is turned into 0, since callers such as sendTpx3DataEnabled
    // take any other value as a failure.
    return 0;
}

int Tpx3CmdMgr::sendTpx3Data(u32 header, u8 periphery, const u8* data, size_t length)
{
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(TPX3_ERR_BUFFER, ERR, "Failed sending command data (no data)");
    // Room for the leading zero, 0xAA, four header bytes, the command byte and the closing zero.
    // sendTpx3RawData adds one more zero at each end, so 32 data bytes travel as 42.
    std::vector<u8> buffer(length + 8, 0);
    buffer[0] = 0x00;
    buffer[1] = 0xAA;
    buffer[2] = static_cast<u8>(header >> 24);
    buffer[3] = static_cast<u8>(header >> 16);
    buffer[4] = static_cast<u8>(header >> 8);
    buffer[5] = static_cast<u8>(header);
    // Matrix commands are told apart by the high nibble alone, so the low one is cleared.
    buffer[6] = static_cast<u8>(periphery & 0xF0);
    if (length)
        std::memcpy(buffer.data() + 7, data, length);
    buffer[length + 7] = 0x00;
    logTpx3PacketData(header, periphery, 0, length);
    return sendTpx3RawData(buffer.data(), buffer.size());
}

// Sends a command with its data framed by EnableIn high and low again.
int Tpx3CmdMgr::sendTpx3DataEnabled(u32 header, u8 periphery, const u8* data, size_t length)
{
    // Takes no lock over the three steps, so the caller must hold the manager's lock to keep them
    // together, as sendTpx3PixCmdRecvAck does.
    int rc = setEnableIn(1);
    if (rc != 0)
        return log(rc, ERR, "Failed setting EnableIn (%d)", rc);
    rc = sendTpx3Data(header, periphery, data, length);
    if (rc != 0)
        return log(rc, ERR, "Failed sending command and data (%s)", transportError().c_str());
    rc = setEnableIn(0);
    if (rc != 0)
        return log(rc, ERR, "Failed setting EnableIn (%d)", rc);
    return 0;
}

// The matrix counterpart of sendTpx3CmdRecvPacket: the size is announced first, the frame is sent,
// one acknowledge per chip is collected, and EnableIn ends high.
int Tpx3CmdMgr::sendTpx3PixCmdRecvAck(u32 header, u8 periphery, const u8* data, size_t length)
{
    ThreadLock lock(&mLock);
    const size_t chips = std::max<size_t>(1, answeringChips());
    setOutputDataSize(8 * chips);
    int rc = sendTpx3DataEnabled(header, periphery, data, length);
    if (rc != 0)
        return rc;
    std::vector<u8> buffer(8 * chips, 0); // one acknowledge per answering chip
    rc = receiveData(buffer.data(), buffer.size(), true);
    if (rc < 0)
        return log(rc, ERR, "Failed to receive packet (%s)", transportError().c_str());
    rc = setEnableIn(1);
    if (rc != 0)
        return rc;
    // All acknowledges were read to empty the FIFO, but only the first one is passed on.
    Tpx3Packet ack(buffer.data());
    return checkAckPacket(ack, periphery);
}

int Tpx3CmdMgr::receiveTpx3Packet(Tpx3Packet* packet)
{
    ThreadLock lock(&mLock);
    u8 buffer[8] = {0};
    int rc = receiveData(buffer, sizeof(buffer), true);
    if (rc < 0)
        return rc;
    // The packet is taken from the FIFO even when the caller passes none, which is a way to skip
    // one reply.
    if (packet)
        packet->assign(buffer);
    return 0;
}

// As it returns 0 for any content, the result of an exchange depends on its transfers alone.
int Tpx3CmdMgr::checkAckPacket(Tpx3Packet& /*packet*/, u8 /*periphery*/) { return 0; }

// ---- Board ADC on the SPI bus ------------------------------------------------------------

int Tpx3CmdMgr::readBoardADC(u32 channel, u32* value)
{
    // Built like the flash settings: the length 2 at bit 20 and the select value 2 at bit 24.
    // ADC_END is the same word without the select, which ends the transaction.
    const u32 ADC_START = 0x2200019; // board ADC selected, 2 bytes
    const u32 ADC_END = 0x200019;
    ThreadLock lock(&mLock);
    i64 last = 0;
    // The converter answers the channel of the previous conversion: the
    // first conversions settle it.
    for (int i = 0; i < 5; i++) {
        // The channel is split over two bytes: its upper three bits go into b0, its lowest into
        // bit 7 of b1. Channel 5 gives b0 = 0x1A in the first round, 0x12 afterwards, and b1 =
        // 0xC0.
        u32 b0 = (i == 0 ? 0x18u : 0x10u) | ((channel >> 1) & 7);
        u32 b1 = (channel << 7 | 0x40) & 0xFF;
        writeRegister(TPX3_PERIF_SPI, 0, ADC_START, false);
        writeRegister(TPX3_PERIF_SPI, 1, b0 << 24 | b1 << 16, false);
        writeRegister(TPX3_PERIF_SPI, 0, ADC_END, false);
        // Each round overwrites the result, so only the fifth read decides between success and
        // failure.
        last = readRegister(TPX3_PERIF_SPI, 0, true);
    }
    if (last < 0)
        return static_cast<int>(last);
    if (value)
        *value = (static_cast<u32>(last) >> 16) & 0xFFF;
    return 0;
}

} // namespace HwKyz
