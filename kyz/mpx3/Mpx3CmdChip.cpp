// Mpx3CmdMgr: chip data transfers and chip operations (operation-mode
// register, chip ID, DACs, test-pulse register, counter matrices, shutter).
#include "mpx3/Mpx3CmdMgr.h"

#include "codecs/Mpx3Stream.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace HwKyz {

namespace {
// One matrix transfer carries half the rows: 0x00 0xA0 0x00, then 128 rows.
const size_t HALF_STREAM = MPX3_STREAM_BYTES / 2;
const size_t MATRIX_SEND = 49210;     // bytes handed to sendMpx3Data
const size_t MATRIX_SEND_PAD = 49212; // what goes out after rounding
const size_t CTPR_SEND = 50;
const size_t CTPR_SEND_PAD = 52;
const size_t DAC_SEND = 36;
const size_t FUSE_SEND = 40;
const u64 TIMER_MAX = (u64(1) << 40) - 1;

// Rounds to the nearest multiple of 4, with a remainder of 2 going up: 49210 becomes 49212 and 50
// becomes 52. A remainder of 1 goes down, so 13 becomes 12 and the last byte is not sent.
size_t roundedSend(size_t length) { return static_cast<size_t>(length / 4.0 + 0.5) * 4; }

} // namespace

// ---- Chip transfers ------------------------------------------------------------------

int Mpx3CmdMgr::sendMpx3Data(const u8* data, size_t length, bool enableInAfter)
{
    // Held from the peripheral switch to the last pin write, so that no other holder of the lock
    // gets in between. Callers such as sendOMR and setDacs already hold it, so the lock has to be
    // reentrant for one thread.
    ThreadLock lock(&mLock);
    if (length > 0 && !data)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot send chip data (no buffer)");
    switchDataPerif(MPX3_PERIF_MPX3, true);
    enableOutput(false);
    setEnableIn(0);
    size_t n = roundedSend(length);
    std::vector<u8> padded;
    const u8* out = data;
    if (n > length) { // the rounding never reads past the caller's buffer
        padded.assign(n, 0);
        std::memcpy(padded.data(), data, length);
        out = padded.data();
    }
    int rc = sendData(out, n, true);
    // Only a positive result counts as sent and becomes 0 below; on any other, ENIN stays low.
    if (rc <= 0)
        return rc;
    if (enableInAfter)
        setEnableIn(1);
    return 0;
}

int Mpx3CmdMgr::sendMpx3DataAndReceive(const u8* tx, u8* rx, size_t length, bool enableInAfter)
{
    ThreadLock lock(&mLock);
    if (length == 0 || !tx || !rx)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot exchange chip data (no buffer)");
    switchDataPerif(MPX3_PERIF_MPX3, true);
    enableOutput(true);
    setEnableIn(0);
    // The register takes the number of 32-bit words less one: 40 bytes give 39 >> 2 = 9, for ten
    // words.
    writeRegister(MPX3_PERIF_PIPEOUT, 0, static_cast<u32>((length - 1) >> 2), false);
    int rc = sendData(tx, length, true);
    if (rc <= 0)
        return rc;
    // The pins are put back before the result is looked at, so a failed receive leaves them as a
    // good one does. The byte count becomes 0 for the caller.
    int rrc = receiveData(rx, length, true);
    enableOutput(false);
    if (enableInAfter)
        setEnableIn(1);
    return rrc < 0 ? rrc : 0;
}

// Adds 10 bytes to the request and rounds to the nearest multiple of 4: 98317 gives 98327, then
// 98328. The buffer passed to readMpx3Data must hold this size, not just n bytes.
size_t Mpx3CmdMgr::readSize(u32 n) { return static_cast<size_t>((n + 10) / 4.0 + 0.5) * 4; }

int Mpx3CmdMgr::readMpx3Data(u8* rx, u32 n)
{
    ThreadLock lock(&mLock);
    if (!rx)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot read chip data (no buffer)");
    switchDataPerif(MPX3_PERIF_MPX3, true);
    enableOutput(true);
    setEnableIn(0);
    size_t size = readSize(n);
    setOutputDataSize(size);
    // without the read-out command the pipe would deliver no frame
    int rc = writeRegister(MPX3_PERIF_MPX3, MPX3_REG_READDATA, static_cast<u32>(size * 8 - 2) | 0xA0000000u, false);
    if (rc >= 0)
        rc = receiveData(rx, size, true);
    // No early return here: ENOUT has to go off and ENIN back on after a failure too, or the pins
    // would stay in the read-out state.
    if (rc < 0)
        log(rc, ERR, "Cannot receive data (rc=%d)", rc);
    enableOutput(false);
    setEnableIn(1);
    setSyncClocks();
    return rc <= 0 ? rc : 0;
}

// ---- Operation-mode register ----------------------------------------------------------

int Mpx3CmdMgr::sendOMR()
{
    ThreadLock lock(&mLock);
    logFunction("Send OMR");
    // Byte 0 stays zero and the register's own bytes start at byte 1.
    u8 buffer[13] = {0};
    mOmr.bytes(buffer + 1);
    return sendMpx3Data(buffer, sizeof buffer, true);
}

int Mpx3CmdMgr::setOMR(const OMR& omr)
{
    ThreadLock lock(&mLock);
    mOmr = omr;
    return sendOMR();
}

// The mode is stored in mOmr and the whole register is sent again, so the other fields reach the
// chip with it. The chip operations below call this before their data, because the mode decides
// what the chip does with the transfer that follows.
int Mpx3CmdMgr::setOMRMode(u8 mode)
{
    ThreadLock lock(&mLock);
    mOmr.setMode(mode);
    return sendOMR();
}

// ---- Chip ID ------------------------------------------------------------------------------

std::string Mpx3CmdMgr::getFuseText(const u8* f, int* wafer, int* position)
{
    // The wafer number has 12 bits: f[1] is the low byte and the low nibble of f[2] the top. For f
    // = 0x35, 0x2A, 0x01 the wafer is 0x12A = 298, the position 5 and the letter 0x43, which gives
    // "C05-W0298".
    int w = f[1] + ((f[2] << 8) & 0xF00);
    int p = f[0] & 15;
    char text[32];
    std::snprintf(text, sizeof text, "%c%02d-W%04d", static_cast<char>(0x40 + (f[0] >> 4)), p, w);
    if (wafer)
        *wafer = w;
    if (position)
        *position = p;
    return text;
}

std::string Mpx3CmdMgr::readChipID()
{
    ThreadLock lock(&mLock);
    logFunction("Read Chip ID");
    if (setOMRMode(7) != 0)
        return std::string();
    // The exchange clocks out as many bytes as it reads back; the fuses are the four reply bytes
    // from 24 on. A failed step gives an empty string.
    u8 tx[FUSE_SEND] = {0xA0};
    u8 rx[FUSE_SEND] = {0};
    if (sendMpx3DataAndReceive(tx, rx, FUSE_SEND, true) != 0)
        return std::string();
    u8 fuses[4];
    for (int i = 0; i < 4; i++)
        fuses[i] = reverseBits(rx[24 + i]);
    return getFuseText(fuses, nullptr, nullptr);
}

// ---- DACs and test-pulse register -----------------------------------------------------------

int Mpx3CmdMgr::setDacs(const u16* dacs, size_t count)
{
    ThreadLock lock(&mLock);
    if (!dacs || count < MPX3_DAC_COUNT)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot set DACs (%zu values, %zu needed)", dacs ? count : 0,
                   MPX3_DAC_COUNT);
    u8 buffer[DAC_SEND] = {0xA0};
    size_t pos = 16; // from bit 7 of byte 2
    // The last DAC goes first, each with its highest bit leading and only as many bits as its
    // depth. Bits of a value above that depth are dropped without an error, so callers have to
    // keep values in range.
    for (int d = static_cast<int>(MPX3_DAC_COUNT) - 1; d >= 0; d--)
        for (unsigned b = MPX3RX_DACS_DEPTH[d]; b-- > 0; pos++)
            if ((dacs[d] >> b) & 1)
                buffer[pos / 8] = static_cast<u8>(buffer[pos / 8] | (0x80u >> (pos % 8)));
    int rc = setOMRMode(1);
    if (rc != 0)
        return rc;
    return sendMpx3Data(buffer, sizeof buffer, true);
}

int Mpx3CmdMgr::setCTPR(const u8* ctpr)
{
    ThreadLock lock(&mLock);
    if (!ctpr)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot set CTPR (no register)");
    logFunction("Set CTPR");
    u8 buffer[CTPR_SEND_PAD] = {0};
    buffer[1] = 0xA0;
    // The register goes out back to front: ctpr[31] lands in byte 3 and ctpr[0] in byte 34, each
    // through reverseBits.
    for (int i = 0; i < 32; i++)
        buffer[3 + i] = reverseBits(ctpr[31 - i]);
    int rc = setOMRMode(5);
    if (rc != 0)
        return rc;
    return sendMpx3Data(buffer, CTPR_SEND, true);
}

// ---- Counter matrices --------------------------------------------------------------------------

int Mpx3CmdMgr::readMatrixStream(u8* buffer, u8 counter)
{
    ThreadLock lock(&mLock);
    if (!buffer)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot read matrix (no buffer)");
    int rc = setOMRMode(counter ? 4 : 0);
    if (rc != 0)
        return rc;
    // A 24-bit depth is sized as a 12-bit read, since one pass carries at most 12 bits per pixel.
    u32 bits = mOmr.bitsCount() > 12 ? 12 : mOmr.bitsCount();
    // Pixel bits plus the stream's extra bits, in bytes. With 12 bits, 256 rows and 256 columns:
    // 786466 >> 3 = 98308, plus 9 is 98317, which readSize turns into 98328 bytes.
    u32 n = ((bits * mOmr.rowNumber() * mOmr.colNumber() + 34) >> 3) + 9;
    return readMpx3Data(buffer, n);
}

int Mpx3CmdMgr::readMatrixSingleCounter(u32* out, u8 counter, bool lowHalf, bool convert)
{
    ThreadLock lock(&mLock);
    if (!out)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot read matrix (no buffer)");
    char title[64];
    std::snprintf(title, sizeof title, "Read Matrix Single Counter %d", int(counter));
    logFunction(title);
    std::vector<u8> buffer(MPX3_READ_BUFFER, 0);
    int rc = readMatrixStream(buffer.data(), counter);
    if (rc != 0)
        return rc;
    unsigned bits = mOmr.bitsCount();
    // The pixel data is decoded from byte 4 of the buffer on. The row block, column block and
    // shift must be those the read-out used, so the lock is kept from the read to this point.
    deserializeMpx3(buffer.data() + 4, out, bits, mOmr.rowBlockOn, mOmr.rowBlock, mOmr.columnBlockOn,
                    mOmr.columnBlock, mOmr.columnShift, lowHalf);
    if (convert)
        convertCounts(out, bits, lowHalf);
    return 0;
}

void Mpx3CmdMgr::convertCounts(u32* out, unsigned bits, bool lowHalf)
{
    // One-bit counts are left as they were decoded.
    if (bits == 1)
        return;
    // The whole value is converted in one go unless this is the high half of a 24-bit count.
    if (bits != 24 || lowHalf) {
        convertCountsMpx3(out, 65536, bits == 6 ? 6 : 12, lowHalf, true);
        return;
    }
    // In the high half's pass, out also carries the low 12 bits, which must stay as they are. Only
    // bits 12 to 23 are taken out, converted and put back: of 0xABC123, 0xABC is converted and
    // 0x123 is kept.
    std::vector<u32> high(65536);
    for (size_t i = 0; i < high.size(); i++)
        high[i] = out[i] >> 12 & 0xFFF;
    convertCountsMpx3(high.data(), high.size(), 12, true, true);
    for (size_t i = 0; i < high.size(); i++)
        out[i] = (out[i] & ~0xFFF000u) | high[i] << 12;
}

int Mpx3CmdMgr::writeMatrixStream(const u8* stream, u8 counter)
{
    ThreadLock lock(&mLock);
    if (!stream)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot write matrix (no stream)");
    // Writing needs its own block, shift and depth settings, which go to the chip but not into the
    // lasting state. The copy is restored before the result is checked, so a failure does not
    // leave them in mOmr. The chip itself keeps the write settings until the next OMR is sent.
    OMR saved = mOmr;
    mOmr.rowBlock = 7;
    mOmr.columnShift = 0;
    mOmr.counterDepth = 2;
    int rc = setOMRMode(counter ? 6 : 2);
    mOmr = saved;
    if (rc != 0)
        return rc;
    std::vector<u8> buffer(MATRIX_SEND_PAD, 0);
    buffer[1] = 0xA0;
    // The stream must hold both halves. Each goes out as its own transfer behind the same
    // three-byte header, and a failure in the first keeps the second from being sent.
    for (size_t half = 0; half < 2; half++) {
        std::memcpy(buffer.data() + 3, stream + half * HALF_STREAM, HALF_STREAM);
        rc = sendMpx3Data(buffer.data(), MATRIX_SEND, true);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int Mpx3CmdMgr::writeMatrixSingleCounter(const u32* values, u8 counter, bool lowHalf)
{
    ThreadLock lock(&mLock);
    if (!values)
        return log(MPX3_ERR_BUFFER, ERR, "Cannot write matrix (no values)");
    char title[64];
    std::snprintf(title, sizeof title, "Write Matrix Single Counter %d", int(counter));
    logFunction(title);
    std::vector<u8> buffer(MPX3_READ_BUFFER, 0);
    serializeMpx3(values, 65536, buffer.data(), buffer.size(), lowHalf, false);
    return writeMatrixStream(buffer.data(), counter);
}

// ---- Shutter and test pulses ---------------------------------------------------------------------

int Mpx3CmdMgr::setShutterTime(double seconds)
{
    ThreadLock lock(&mLock);
    double t = MPX3_TICKS_PER_SECOND * seconds;
    // The negated test also catches NaN, which gives 0 ticks like zero or a negative time. Longer
    // times are held at the 40-bit limit before the cast, which would be undefined for a value too
    // large for u64.
    u64 ticks = !(t > 0) ? 0 : t >= double(TIMER_MAX) ? TIMER_MAX : static_cast<u64>(t);
    int a = writeRegister(MPX3_PERIF_MPX3, MPX3_REG_TMRLOW, static_cast<u32>(ticks & 0xFFFFFFFFu), true);
    // The top 8 of the 40 bits: 2^32 + 5 ticks are written as 5 in the low register and 1 here.
    int b = writeRegister(MPX3_PERIF_MPX3, MPX3_REG_TMRHIGH, static_cast<u32>(ticks >> 32 & 0xFF), true);
    return a + b;
}

int Mpx3CmdMgr::readAcqRunning()
{
    // Reading the pin register gives status bits, bit 0 while the shutter timer runs and bit 1 for
    // test pulses. A negative result is a failed read and must not be taken as running.
    i64 v = readRegister(MPX3_PERIF_MPX3, MPX3_REG_PINS, true);
    return v < 0 ? static_cast<int>(v) : static_cast<int>(v & 1);
}

int Mpx3CmdMgr::readTpRunning()
{
    i64 v = readRegister(MPX3_PERIF_MPX3, MPX3_REG_PINS, true);
    return v < 0 ? static_cast<int>(v) : (v & 2) ? 1 : 0;
}

int Mpx3CmdMgr::openShutterForTime(double seconds, const std::atomic<bool>* abort)
{
    // The lock is not held over the whole wait, so other threads can still reach the board between
    // polls.
    logFunction("Open shutter for time");
    // The timer has to be loaded before the open command, which starts it.
    int rc = setShutterTime(seconds);
    if (rc < 0)
        return rc;
    rc = writeRegister(MPX3_PERIF_MPX3, MPX3_REG_SHTROPEN, 0, true);
    if (rc < 0)
        return rc;
    // The time limit is the exposure plus a margin, so a board that never clears the running bit
    // cannot hold the caller forever.
    const double deadline = steadyTime() + (seconds > 0 ? seconds : 0) + mStatusMargin.load();
    for (;;) {
        int running = readAcqRunning();
        if (running < 0) // a failed read never clears the bit: give up
            return log(running, ERR, "Cannot read the shutter state (%d)", running);
        if (running == 0)
            break;
        if (abort && abort->load()) {
            // stopped: the shutter closes now, not at its time after the run
            // has ended (the next frame would take its counts)
            writeRegister(MPX3_PERIF_MPX3, MPX3_REG_SHTRCLOSE, 0, true);
            break;
        }
        if (steadyTime() > deadline)
            return log(-1, ERR, "Shutter still open %g s after its time", mStatusMargin.load());
        // Short exposures are polled without a pause, so that their end is seen promptly; longer
        // ones can spare 10 ms per round.
        if (seconds > 0.5)
            sleepThread(0.01);
    }
    return 0;
}

} // namespace HwKyz
