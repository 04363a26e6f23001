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

// Moves registers, pipe data and chip packets between the host and the FPGA, and keeps the pin
// levels in mPins so that a single pin can be changed. A chip command selects the data periphery,
// sets the output enable, pulls enable-in to 0, passes its bytes through the pipes and raises
// enable-in again. The multi-step sequences run under the recursive lock, since an interleaved pin
// or size write would spoil them. The name tables here serve the base class's register log.
const char* const TPX2_LPERIFS[8] = {"???", "PIPEIN", "PIPEOUT", "SPI", "TPX2", "ACQ", "", "???"};
const char* const TPX2_LPERF_PIPEIN[20] = {"DATASIZE"};
const char* const TPX2_LPERF_PIPEOUT[20] = {"DATASIZE", "INFIFO"};
const char* const TPX2_LPERF_SPI[20] = {"STG", "SEND"};
const char* const TPX2_LPERF_TPX2[20] = {"", "PINS", "ENOUT", "MCLK", "READDATA"};
const char* const* const TPX2_LPERIFS_ADDR[8] = {nullptr, TPX2_LPERF_PIPEIN, TPX2_LPERF_PIPEOUT, TPX2_LPERF_SPI,
                                            TPX2_LPERF_TPX2, nullptr, nullptr, nullptr};

const char* perifName(u8 perif) { return perif < 8 ? TPX2_LPERIFS[perif] : "???"; }

const char* regName(u8 perif, u32 reg)
{
    if (perif >= 8 || !TPX2_LPERIFS_ADDR[perif] || reg > 19)
        return "???";
    const char* name = TPX2_LPERIFS_ADDR[perif][reg];
    return name ? name : "";
}

} // namespace

Tpx2CmdMgr::Tpx2CmdMgr(FPDev* dev, FileLog* log) : FPCmdMgr(dev, log, perifName, regName) {}

Tpx2CmdMgr::~Tpx2CmdMgr() {}

Tpx2Pins Tpx2CmdMgr::pins() const
{
    ThreadLock lock(&mLock);
    return mPins;
}

// ---- Logging ----------------------------------------------------------------------

void Tpx2CmdMgr::logFunction(const char* name)
{
    if (mLog)
        mLog->logSection(name);
}

// Up to 31 bytes go on one log line, longer data into a buffer dump. IN and OUT are seen from the
// board, so sent data are marked IN.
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

int Tpx2CmdMgr::switchDataPerif(u8 perif, bool outputEnabled)
{
    ThreadLock lock(&mLock);
    int rc = FPCmdMgr::switchDataPerif(perif, outputEnabled);
    // Turns any negative code into -1 and the rest into 0, which lets callers test for nonzero.
    if (rc < 0)
        return log(-1, ERR, "Cannot switch data perifery (rc = %d)", rc);
    return 0;
}

int Tpx2CmdMgr::sendData(const u8* data, size_t size, bool logIt)
{
    ThreadLock lock(&mLock);
    if (size > 0 && !data)
        return log(rv::ERR_INVALID_ARG, ERR, "Cannot send data (no buffer)");
    // The FPGA must know the byte count before the pipe transfer begins.
    writeRegister(PERIF_PIPEIN, REG_DATASIZE, static_cast<u32>(size), false);
    int rc = mTransport ? mTransport->writePipe(FPDev::PIPE_IN, data, size, FPDev::BLOCK_SIZE) : int(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(rc, ERR, "Cannot send data (rc = %d)", rc);
    if (logIt)
        logPipe(data, size, true);
    // Success returns the size, so callers have to test for < 0, not for nonzero.
    return static_cast<int>(size);
}

// Expects the output size to have been set beforehand with setOutputDataSize. Success returns the
// requested size.
int Tpx2CmdMgr::receiveData(u8* data, size_t size, bool logIt)
{
    ThreadLock lock(&mLock);
    if (size > 0 && !data)
        return log(rv::ERR_INVALID_ARG, ERR, "Cannot receive data (no buffer)");
    i64 rc = mTransport ? mTransport->readPipe(FPDev::PIPE_OUT, data, size, FPDev::BLOCK_SIZE) : i64(FPDev::ERR_NOT_CONNECTED);
    if (rc < 0)
        return log(static_cast<int>(rc), ERR, "Cannot receive data (rc = %lld)", static_cast<long long>(rc));
    if (logIt)
        logPipe(data, size, false);
    return static_cast<int>(size);
}

size_t Tpx2CmdMgr::inOutputFifo()
{
    i64 w = readRegister(PERIF_PIPEOUT, REG_INFIFO, true);
    // The register counts 4-byte words: 3 waiting words give 12. A failed read also gives 0 and
    // looks like an empty FIFO.
    return w < 0 ? 0 : static_cast<size_t>(w) * 4;
}

int Tpx2CmdMgr::setQuorDAQVersion(u32 variant)
{
    ThreadLock lock(&mLock);
    int rc = mTransport ? mTransport->setWireIn(1, variant, true) : int(FPDev::ERR_NOT_CONNECTED);
    return rc < 0 ? log(-1, ERR, "Cannot set board variant (rc = %d)", rc) : 0;
}

// ---- Board control ----------------------------------------------------------------------

int Tpx2CmdMgr::setPins(Tpx2Pins pins)
{
    ThreadLock lock(&mLock);
    // Stored before the write, so after a failed write the next setPower or setEnableIn still
    // sends these levels.
    mPins = pins;
    if (mLog && mLog->logLevel() >= DBG)
        mLog->log(DBG, "PINS  [RAW=%04X, PWR=%d, RST=%d, ENIN=%d, SHTR=%d]", unsigned(pins.getByte()), int(pins.PWR),
                  int(pins.RST), int(pins.ENIN), int(pins.SHTR));
    return writeRegister(PERIF_TPX2, TPX2_PINS, pins.getByte(), false);
}

int Tpx2CmdMgr::setPower(bool on)
{
    ThreadLock lock(&mLock);
    // Copy, change and write must share one lock; otherwise a pin changed by another thread in
    // between would be set back.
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

// Turns the output off, takes RST from 1 to 0, feeds zeros while it is low and releases it to 1.
// An error return part way can leave RST at 0.
int Tpx2CmdMgr::resetTpx2()
{
    ThreadLock lock(&mLock);
    int rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, 0, true);
    if (rc)
        return rc;
    Tpx2Pins p = mPins;
    // Going to 1 first makes sure the next write produces a falling edge, whatever level was held
    // before.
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
    // Bit 8 switches the clock on: divider 5 is written as 0x105. Switching off clears the divider
    // too.
    return writeRegister(PERIF_TPX2, TPX2_MCLK, on ? ((static_cast<u32>(divider) & 0xFF) | 0x100) : 0, true);
}

int Tpx2CmdMgr::setDataClockout(bool on, int speed)
{
    // Speed 3 switched on gives 0x301. Switching off keeps the speed bits, unlike setMeasClock.
    return writeRegister(PERIF_TPX2, TPX2_CLOCKOUT, (on ? 1u : 0u) | ((static_cast<u32>(speed) << 8) & 0xF00), true);
}

int Tpx2CmdMgr::enableOutput(bool on) { return writeRegister(PERIF_TPX2, TPX2_ENOUT, on ? 1 : 0, true); }

// Returns 0 or 1, or a negative code if the register read fails, so a plain truth test would take
// an error for 1. The same holds for the two status reads below.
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
    // The ticks are split over two registers: 100 s is 10081000000 ticks, high part 2 and low part
    // 1491065408. The 40-bit limit is reached at about 10907 s.
    int rc = writeRegister(PERIF_TPX2, TPX2_TICKS_LO, static_cast<u32>(ticks & 0xFFFFFFFF), false);
    return rc + writeRegister(PERIF_TPX2, TPX2_TICKS_HI, static_cast<u32>(ticks >> 32 & 0xFF), false);
}

int Tpx2CmdMgr::startAcquisition(double seconds, u32 triggerWord)
{
    ThreadLock lock(&mLock);
    int rc = setShutterTime(seconds);
    // Start is written after the shutter ticks it depends on, even if setting those failed; the
    // results are added. Trigger word 3 goes out as 0x10003.
    return rc + writeRegister(PERIF_TPX2, TPX2_START, triggerWord | 0x10000, true);
}

int Tpx2CmdMgr::abortAcquisition() { return writeRegister(PERIF_TPX2, TPX2_ABORT, 0, true); }

// ---- Chip packets -----------------------------------------------------------------------

std::vector<u8> Tpx2CmdMgr::buildRequest(u8 cmd, const u8* payload, size_t n)
{
    std::vector<u8> request(packetLength(n), 0);
    request[0] = request[1] = cmd;
    // A null payload leaves zeros in its place. For 2 bytes the packet is 12 long, with the
    // payload at 3 and 4 and zeros after it.
    if (n && payload)
        std::memcpy(request.data() + 3, payload, n);
    return request;
}

// Enable-in drops last, when the data path already stands. This method takes no lock of its own
// over its steps, so callers must hold it.
int Tpx2CmdMgr::openChipInput(bool output, bool logEnout)
{
    int rc;
    if ((rc = switchDataPerif(PERIF_TPX2, output)) != 0)
        return rc;
    if ((rc = writeRegister(PERIF_TPX2, TPX2_ENOUT, output ? 1 : 0, logEnout)) != 0)
        return rc;
    return setEnableIn(0);
}

// Sends a packet and reads an answer of equal length; a null reply discards it. An early error
// return leaves the pins and output as they were at that step, and reply untouched.
int Tpx2CmdMgr::sendTpx2CommandAndReceive(u8 cmd, const u8* payload, u8* reply, size_t n)
{
    ThreadLock lock(&mLock);
    int rc;
    if ((rc = openChipInput(true, true)) != 0)
        return rc;
    std::vector<u8> request = buildRequest(cmd, payload, n);
    const size_t L = request.size();
    // Set before the request goes out, and one less than the L bytes read back; the chunked
    // variant does the same.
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
    // L is at least n + 9, so 8 + n stays inside the answer: for n = 5, L is 16 and bytes 8 to 12
    // are copied.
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
    // The command sits in the top byte and the bit count less 2 below it: 0xD8 with 32780 bytes
    // gives 0xD804005E. bytes must be 1 to 2097152, or the count would run into the command byte.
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
    // out receives the whole raw answer, not just the payload, so it needs L bytes and the caller
    // skips the first 8.
    if (!out || outSize < L)
        return log(-1, ERR, "Sizeout buffer small (%lu < %lu)", static_cast<unsigned long>(outSize),
                   static_cast<unsigned long>(L));
    std::vector<u8> request = buildRequest(cmd, payload, n);
    // Each chunk is sent and its answer read before the next, while enable-in stays at 0 so that
    // the chunks form one packet. A payload of 100000 bytes makes L = 100012, sent as 65536 and
    // 34476.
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
