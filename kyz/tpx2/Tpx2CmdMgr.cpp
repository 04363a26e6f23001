// Tpx2CmdMgr: registers, wires, pipes, board control, chip packets and the
// register log.
#include "tpx2/Tpx2CmdMgr.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace HwKyz {

namespace {

const char* const LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "TPX2", "ACQ", "", "???"};
const char* const LPERF_PIPEIN[20] = {"DATASIZE"};
const char* const LPERF_PIPEOUT[20] = {"DATASIZE", "INFIFO"};
const char* const LPERF_SPI[20] = {"STG", "SEND"};
const char* const LPERF_TPX2[20] = {"", "PINS", "ENOUT", "MCLK", "READDATA"};
const char* const* const LPERIFS_ADDR[8] = {nullptr, LPERF_PIPEIN, LPERF_PIPEOUT, LPERF_SPI,
                                            LPERF_TPX2, nullptr, nullptr, nullptr};

const char* perifName(u8 perif) { return perif < 8 ? LPERIFS[perif] : "???"; }

const char* regName(u8 perif, u32 reg)
{
    if (perif >= 8 || !LPERIFS_ADDR[perif] || reg > 19)
        return "???";
    const char* name = LPERIFS_ADDR[perif][reg];
    return name ? name : "";
}

} // namespace

Tpx2CmdMgr::Tpx2CmdMgr(FPDev* dev, FileLog* log) : mDev(dev), mLog(log) {}

Tpx2CmdMgr::~Tpx2CmdMgr() {}

std::string Tpx2CmdMgr::lastError() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mLastError;
}

int Tpx2CmdMgr::dataPerif() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mDataPerif;
}

bool Tpx2CmdMgr::dataPerifOutputEnabled() const
{
    std::lock_guard<std::mutex> g(mTextLock);
    return mDataPerifOut;
}

Tpx2Pins Tpx2CmdMgr::pins() const
{
    ThreadLock lock(&mLock);
    return mPins;
}

// ---- Logging ----------------------------------------------------------------------

int Tpx2CmdMgr::log(int code, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, level, text);
    if (level >= ERR) {
        std::lock_guard<std::mutex> g(mTextLock);
        mLastError = text;
    }
    return code;
}

void Tpx2CmdMgr::logFunction(const char* name)
{
    if (mLog)
        mLog->logSection(name);
}

void Tpx2CmdMgr::logRegister(u8 perif, u32 reg, u32 value, bool write)
{
    if (!mLog || mLog->logLevel() < DBG)
        return;
    mLog->log(DBG, write ? "RGIN  [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)"
                         : "RGOUT [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)",
              unsigned(perif), unsigned(reg), unsigned(value), perifName(perif), regName(perif, reg),
              unsigned(value));
}

void Tpx2CmdMgr::logPipe(const u8* data, size_t size, bool sent)
{
    if (!mLog || size == 0 || mLog->logLevel() < DBG)
        return;
    if (size > 31)
        mLog->logBuffer(DBG, data, size, sent ? "Send data:" : "Received data:", sent);
    else
        mLog->logBuffer(0, DBG, data, size, sent ? "IN " : "OUT", false, 0, true);
}

// ---- FPGA access ----------------------------------------------------------------------

int Tpx2CmdMgr::writeRegister(u8 perif, u32 reg, u32 value, bool logIt)
{
    ThreadLock lock(&mLock);
    if (logIt)
        logRegister(perif, reg, value, true);
    int rc = mDev ? mDev->writeRegister(fpRegAddr(perif, reg), value) : int(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(-1, ERR, "Cannot write register (rc = %d)", rc);
    return rc;
}

i64 Tpx2CmdMgr::readRegister(u8 perif, u32 reg, bool logIt)
{
    ThreadLock lock(&mLock);
    i64 rc = mDev ? mDev->readRegister(fpRegAddr(perif, reg)) : i64(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(-1, ERR, "Could not receive register (rc = %d)", static_cast<int>(rc));
    if (logIt)
        logRegister(perif, reg, static_cast<u32>(rc), false);
    return rc;
}

int Tpx2CmdMgr::switchDataPerif(u8 perif, bool outputEnabled)
{
    ThreadLock lock(&mLock);
    const char* en = outputEnabled ? "OUT_EN" : "OUT_DIS";
    if (mLog && mLog->logLevel() >= DBG)
        mLog->log(DBG, "PERF  [%02X|%s]  (%s|%s)", unsigned(perif), en, perifName(perif), en);
    int rc = mDev ? mDev->setWireIn(FPDev::WIRE_DATA_PERIF, perif | (outputEnabled ? 0x100u : 0u), true)
                  : int(FPDev::ERR_NOT_CONNECTED);
    {
        std::lock_guard<std::mutex> g(mTextLock);
        mDataPerif = rc < 0 ? -1 : perif;
        mDataPerifOut = outputEnabled;
    }
    if (rc < 0)
        return log(-1, ERR, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

int Tpx2CmdMgr::sendData(const u8* data, size_t size, bool logIt)
{
    ThreadLock lock(&mLock);
    if (size > 0 && !data)
        return log(rv::ERR_INVALID_ARG, ERR, "Cannot send data (no buffer)");
    writeRegister(PERIF_PIPEIN, REG_DATASIZE, static_cast<u32>(size), false);
    int rc = mDev ? mDev->writePipe(FPDev::PIPE_IN, data, size, FPDev::BLOCK_SIZE) : int(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(rc, ERR, "Cannot send data (rc = %d)", rc);
    if (logIt)
        logPipe(data, size, true);
    return static_cast<int>(size);
}

int Tpx2CmdMgr::receiveData(u8* data, size_t size, bool logIt)
{
    ThreadLock lock(&mLock);
    if (size > 0 && !data)
        return log(rv::ERR_INVALID_ARG, ERR, "Cannot receive data (no buffer)");
    i64 rc = mDev ? mDev->readPipe(FPDev::PIPE_OUT, data, size, FPDev::BLOCK_SIZE) : i64(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(static_cast<int>(rc), ERR, "Cannot receive data (rc = %lld)", static_cast<long long>(rc));
    if (logIt)
        logPipe(data, size, false);
    return static_cast<int>(size);
}

int Tpx2CmdMgr::setOutputDataSize(size_t bytes)
{
    return writeRegister(PERIF_PIPEOUT, REG_DATASIZE, static_cast<u32>(bytes >> 2), false);
}

i64 Tpx2CmdMgr::inOutputFifo()
{
    i64 w = readRegister(PERIF_PIPEOUT, REG_INFIFO, true);
    return w < 0 ? 0 : w * 4;
}

i64 Tpx2CmdMgr::outputDataSent()
{
    i64 w = readRegister(PERIF_PIPEOUT, REG_DATASIZE, false);
    return w < 0 ? 0 : w * 4;
}

i64 Tpx2CmdMgr::readWireOut()
{
    ThreadLock lock(&mLock);
    return mDev ? mDev->getWireOut(FPDev::WIRE_STATUS, true) : i64(FPDev::ERR_NOT_CONNECTED);
}

std::string Tpx2CmdMgr::getFirmwareVersion()
{
    ThreadLock lock(&mLock);
    i64 w = mDev ? mDev->getWireOut(FPDev::WIRE_FIRMWARE, true) : i64(FPDev::ERR_NOT_CONNECTED);
    // the word is unsigned: a major version of 8 or more sets bit 31
    if (w > 0) {
        const u32 v = static_cast<u32>(w);
        char buf[64];
        std::snprintf(buf, sizeof(buf), "Firmware v %01X.%01X (%02X.%02X.20%02X)", unsigned(v >> 28 & 0xF),
                      unsigned(v >> 24 & 0xF), unsigned(v >> 16 & 0xFF), unsigned(v >> 8 & 0xFF), unsigned(v & 0xFF));
        mFirmware = buf;
    }
    log(0, DBG, "FIRM  [%s]", mFirmware.c_str());
    return mFirmware;
}

int Tpx2CmdMgr::setQuorDAQVersion(u32 variant)
{
    ThreadLock lock(&mLock);
    int rc = mDev ? mDev->setWireIn(1, variant, true) : int(FPDev::ERR_NOT_CONNECTED);
    return rc < 0 ? log(-1, ERR, "Cannot set board variant (rc = %d)", rc) : 0;
}

// ---- Board control ----------------------------------------------------------------------

int Tpx2CmdMgr::setPins(Tpx2Pins pins)
{
    ThreadLock lock(&mLock);
    mPins = pins;
    if (mLog && mLog->logLevel() >= DBG)
        mLog->log(DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, SHTR=%d]", unsigned(pins.getByte()), int(pins.PWR),
                  int(pins.RST), int(pins.ENIN), int(pins.SHTR));
    return writeRegister(PERIF_TPX2, TPX2_PINS, pins.getByte(), false);
}

int Tpx2CmdMgr::setPower(bool on)
{
    ThreadLock lock(&mLock);
    Tpx2Pins p = mPins;
    p.PWR = on ? 1 : 0;
    return setPins(p);
}

int Tpx2CmdMgr::setEnableIn(u8 value)
{
    ThreadLock lock(&mLock);
    Tpx2Pins p = mPins;
    p.ENIN = value ? 1 : 0;
    return setPins(p);
}

int Tpx2CmdMgr::resetTpx2()
{
    ThreadLock lock(&mLock);
    int rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, 0, true);
    if (rc)
        return rc;
    Tpx2Pins p = mPins;
    p.RST = 1;
    if ((rc = setPins(p)) != 0)
        return rc;
    p.RST = 0;
    if ((rc = setPins(p)) != 0)
        return rc;
    if ((rc = switchDataPerif(PERIF_TPX2, false)) != 0)
        return rc;
    static const u8 ZEROS[1024] = {};
    sendData(ZEROS, sizeof(ZEROS), false);
    sleepThread(0.01);
    p.RST = 1;
    return setPins(p);
}

int Tpx2CmdMgr::setMeasClock(bool on, int divider)
{
    return writeRegister(PERIF_TPX2, TPX2_MCLK, on ? ((static_cast<u32>(divider) & 0xFF) | 0x100) : 0, true);
}

int Tpx2CmdMgr::setDataClockout(bool on, int speed)
{
    return writeRegister(PERIF_TPX2, TPX2_CLOCKOUT, (on ? 1u : 0u) | ((static_cast<u32>(speed) << 8) & 0xF00), true);
}

int Tpx2CmdMgr::enableOutput(bool on) { return writeRegister(PERIF_TPX2, TPX2_ENOUT, on ? 1 : 0, true); }

int Tpx2CmdMgr::readMatrixCC()
{
    i64 v = readRegister(PERIF_TPX2, TPX2_PINS, false);
    return v < 0 ? static_cast<int>(v) : static_cast<int>(v & 1);
}

int Tpx2CmdMgr::readReadReady()
{
    i64 v = readRegister(PERIF_TPX2, TPX2_PINS, false);
    return v < 0 ? static_cast<int>(v) : static_cast<int>(v >> 1 & 1);
}

int Tpx2CmdMgr::readAcqRunning()
{
    i64 v = readRegister(PERIF_TPX2, TPX2_PINS, false);
    return v < 0 ? static_cast<int>(v) : static_cast<int>(v >> 3 & 1);
}

int Tpx2CmdMgr::setShutterTime(double seconds)
{
    ThreadLock lock(&mLock);
    double t = TIMER_HZ * seconds;
    // 40 bits of ticks; a negative or non-finite time gives none
    u64 ticks = (std::isfinite(t) && t > 0) ? (t >= 1099511627775.0 ? 0xFFFFFFFFFFull : static_cast<u64>(t)) : 0;
    int rc = writeRegister(PERIF_TPX2, TPX2_TICKS_LO, static_cast<u32>(ticks & 0xFFFFFFFF), false);
    return rc + writeRegister(PERIF_TPX2, TPX2_TICKS_HI, static_cast<u32>(ticks >> 32 & 0xFF), false);
}

int Tpx2CmdMgr::startAcquisition(double seconds, u32 triggerWord)
{
    ThreadLock lock(&mLock);
    int rc = setShutterTime(seconds);
    return rc + writeRegister(PERIF_TPX2, TPX2_START, triggerWord | 0x10000, true);
}

int Tpx2CmdMgr::abortAcquisition() { return writeRegister(PERIF_TPX2, TPX2_ABORT, 0, true); }

// ---- Chip packets -----------------------------------------------------------------------

std::vector<u8> Tpx2CmdMgr::buildRequest(u8 cmd, const u8* payload, size_t n)
{
    std::vector<u8> request(packetLength(n), 0);
    request[0] = request[1] = cmd;
    if (n && payload)
        std::memcpy(request.data() + 3, payload, n);
    return request;
}

int Tpx2CmdMgr::openChipInput(bool output, bool logEnout)
{
    int rc;
    if ((rc = switchDataPerif(PERIF_TPX2, output)) != 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, output ? 1 : 0, logEnout)) != 0)
        return rc;
    return setEnableIn(0);
}

int Tpx2CmdMgr::sendTpx2CommandAndReceive(u8 cmd, const u8* payload, u8* reply, size_t n)
{
    ThreadLock lock(&mLock);
    int rc;
    if ((rc = openChipInput(true, true)) != 0)
        return rc;
    std::vector<u8> request = buildRequest(cmd, payload, n);
    const size_t L = request.size();
    if ((rc = setOutputDataSize(L - 1)) != 0)
        return rc;
    if ((rc = sendData(request.data(), L, true)) < 0)
        return rc;
    if ((rc = setEnableIn(1)) != 0)
        return rc;
    std::vector<u8> answer(L, 0);
    if ((rc = receiveData(answer.data(), L, true)) < 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, 0, true)) != 0)
        return rc;
    if (reply && n)
        std::memcpy(reply, answer.data() + 8, n);
    return 0;
}

int Tpx2CmdMgr::sendTpx2Command(u8 cmd, const u8* payload, size_t n)
{
    ThreadLock lock(&mLock);
    int rc;
    if ((rc = openChipInput(false, false)) != 0)
        return rc;
    std::vector<u8> request = buildRequest(cmd, payload, n);
    if ((rc = sendData(request.data(), request.size(), true)) < 0)
        return rc;
    return setEnableIn(1);
}

int Tpx2CmdMgr::receiveTpx2Data(u8 cmd, u8* out, size_t bytes)
{
    ThreadLock lock(&mLock);
    int rc;
    if ((rc = openChipInput(true, false)) != 0)
        return rc;
    if ((rc = setOutputDataSize(bytes)) != 0)
        return rc;
    sendData(mZero, 1, false);
    if ((rc = writeRegister(PERIF_TPX2, TPX2_READDATA, static_cast<u32>(cmd) << 24 | static_cast<u32>(bytes * 8 - 2),
                            true)) != 0)
        return rc;
    if ((rc = receiveData(out, bytes, true)) < 0)
        return rc;
    if ((rc = setEnableIn(1)) != 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, 0, false)) != 0)
        return rc;
    sendData(mZero, 1, false);
    return 0;
}

int Tpx2CmdMgr::sendTpx2CommandDataAndReceive(u8 cmd, const u8* payload, size_t n, u8* out, size_t outSize)
{
    ThreadLock lock(&mLock);
    int rc;
    if ((rc = openChipInput(true, false)) != 0)
        return rc;
    const size_t L = packetLength(n);
    if (!out || outSize < L)
        return log(-1, ERR, "Sizeout buffer small (%lu < %lu)", static_cast<unsigned long>(outSize),
                   static_cast<unsigned long>(L));
    std::vector<u8> request = buildRequest(cmd, payload, n);
    for (size_t offset = 0; offset < L; offset += CHUNK) {
        const size_t c = std::min(CHUNK, L - offset);
        setOutputDataSize(c - 1);
        sendData(request.data() + offset, c, true);
        if ((rc = receiveData(out + offset, c, true)) < 0)
            return rc;
    }
    if ((rc = setEnableIn(1)) != 0)
        return rc;
    return writeRegister(PERIF_TPX2, TPX2_ENOUT, 0, false);
}

} // namespace HwKyz
