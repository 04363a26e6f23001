// Mpx3Dev: counter matrices, pixel configuration, test-pulse columns and
// the fast clear.
#include "mpx3/Mpx3Dev.h"

#include "codecs/Mpx3Stream.h"

#include <cstring>
#include <vector>

namespace HwOvarin {

namespace {
// Moves counter matrices between host arrays and the chip, and sends the pixel configuration, the
// test-pulse column bits and the fast clear. Matrix transfers are steered by the register image
// mOmr: window and depth are set there first, sendOMRMode follows with the mode, and then the data
// is written or read. Matrix reads, writes and the erase share mOmr and take the device lock
// before the matrix lock; another order could deadlock.
const size_t WRITE_TRANSFER = 0xC000 + 38; // header, rows of one half, 36 bytes the chip ignores
const size_t WRITE_BUFFER = 98406;
const double READ_TIMEOUT = 0.5;

// Bits of a counter read at a depth code (24 bits come 12 per read).
size_t depthOf(u8 code) { return code == 0 ? 1 : code == 1 ? 6 : 12; }
} // namespace

// Decodes with the window now in mOmr, so the image must still be the one the read was made with.
int Mpx3Dev::deserializeMpx3(const u8* stream, size_t streamSize, u32* out, size_t depth, bool lowHalf) const
{
    // the stream carries the read's 32 extra bits behind the counters
    return ::deserializeMpx3(stream, streamSize, out, depth, mOmr.rowBlockSelect, mOmr.rowBlock,
                             mOmr.columnBlockSelect, mOmr.columnBlock, mOmr.columnWidth, lowHalf);
}

// Runs before the caller has the device lock, so its ready() result can be out of date by then;
// readMatrix and writeMatrix ask again under the lock.
int Mpx3Dev::checkMatrixCall(const u32* buffer, size_t count, u8 counter, const char* what)
{
    if (!buffer || count < PIXELS)
        return logError(rv::ERR_BUFFER, "%s: buffer of %u values, %u needed", what,
                        static_cast<unsigned>(buffer ? count : 0), static_cast<unsigned>(PIXELS));
    // 0 and 1 name one counter, 2 means both in one array.
    if (counter > 2)
        return logError(rv::ERR_INVALID_ARG, "%s: invalid counter (%u)", what, counter);
    return ready() ? 0 : notReady();
}

// Changes the image only. It also sets the depth code to 2 (12 bits), so a read at another depth
// must set its own code afterwards, as readMatrix does.
void Mpx3Dev::setWholeMatrixWindow(u8 rowBlock)
{
    mOmr.columnBlockSelect = 0;
    mOmr.rowBlockSelect = 0;
    mOmr.columnBlock = 0;
    mOmr.rowBlock = rowBlock;
    mOmr.columnWidth = 0;
    mOmr.counterDepth = 2;
}

int Mpx3Dev::writeMatrixSingleCounter(const u32* in, size_t count, bool lowHalf)
{
    std::vector<u8> buf(WRITE_BUFFER, 0);
    for (int half = 0; half < 2; half++) {
        std::fill(buf.begin(), buf.end(), 0);
        buf[0] = 0xA0;
        serializeMpx3(in, count, buf.data() + 2, MPX3_MATRIX_BYTES, lowHalf, half == 1);
        // Half a matrix is 128 rows of 256 counters at 12 bits, 49152 bytes. With the 2 header
        // bytes and 36 trailing ones, 49190 bytes of the larger buffer go out.
        int rc = chipTransfer(buf.data(), WRITE_TRANSFER, 5);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (%d)", rc);
    }
    return 0;
}

int Mpx3Dev::writeMatrix(const u32* in, size_t count, u8 counter, bool convert)
{
    int rc = checkMatrixCall(in, count, counter, "Write Matrix");
    if (rc != 0)
        return rc;
    ThreadLock lock(&mDevLock);
    if (!ready()) // closed meanwhile
        return notReady();
    ThreadLock matrixLock(&mMatrixLock);
    logFunction("Write Matrix");
    setWholeMatrixWindow(7);
    std::vector<u32> copy(in, in + PIXELS);
    if (counter < 2) {
        // Conversion works in place on the copy and comes before the mode is sent, so a refused
        // value leaves the chip untouched.
        if (convert && (rc = convertCountsMpx3(copy.data(), PIXELS, 12, true, false)) != 0)
            return rc;
        // Writing uses mode 2 for counter 0 and mode 6 for counter 1; reading uses 0 and 4.
        if ((rc = sendOMRMode(counter == 0 ? 2 : 6)) == 0)
            rc = writeMatrixSingleCounter(copy.data(), PIXELS, true);
    } else {
        // both: bits 0-11 to counter 0, bits 16-27 to counter 1, as reads
        // place them; a 24-bit value has its high half in bits 12-23
        if ((mConfig.counterDepth & 3) == 3)
            for (u32& v : copy)
                v = (v & 0xFFF) | ((v >> 12) & 0xFFF) << 16;
        // After the split above, 0xABC123 stands as 0x0ABC0123. The first call converts the low 12
        // bits, the second the high ones, and both must pass before counter 0 is written.
        if (convert && ((rc = convertCountsMpx3(copy.data(), PIXELS, 12, true, false)) != 0 ||
                        (rc = convertCountsMpx3(copy.data(), PIXELS, 12, false, false)) != 0))
            return rc;
        if ((rc = sendOMRMode(2)) == 0 && (rc = writeMatrixSingleCounter(copy.data(), PIXELS, true)) == 0 &&
            (rc = sendOMRMode(6)) == 0)
            rc = writeMatrixSingleCounter(copy.data(), PIXELS, false);
    }
    // readMatrix sets only the depth and decodes with the row block it finds here, so the value
    // used for writing is taken back.
    mOmr.rowBlock = 0;
    return rc;
}

int Mpx3Dev::readMatrixSingleCounter(u32* out, size_t count, bool lowHalf, bool convert)
{
    size_t depth = depthOf(mOmr.counterDepth);
    // A full matrix at 12 bits gives 256 * 256 * 12 + 32 = 786464 bits, sent below as 0C 00 20.
    u32 bits = static_cast<u32>(mOmr.rowNumber() * mOmr.colNumber() * depth + 32);
    size_t bytes = bits / 8;
    mCmdMgr->send(1, 2, 1, static_cast<u8>(bits >> 16), static_cast<u8>(bits >> 8), static_cast<u8>(bits), 2);
    // The counter data starts 4 bytes into the reply, which leaves 5 bytes behind it.
    std::vector<u8> reply(bytes + 9, 0);
    int rc = receiveReply(reply.data(), reply.size(), READ_TIMEOUT, "Read Matrix");
    // Without out the reply is still received, so it cannot be taken for the answer to a later
    // command; eraseMatrix reads this way.
    if (rc != 0 || !out)
        return rc;
    // At depth code 3 a read brings 12 bits, but the codec is told 24 so that it places them as
    // one half of a 24-bit value.
    size_t codecDepth = mOmr.counterDepth == 3 ? 24 : depth;
    if (deserializeMpx3(reply.data() + 4, bytes, out, codecDepth, lowHalf) != 0)
        return logError(-1, "Can't deserialize the stream.");
    if (convert)
        return convertCountsMpx3(out, count, static_cast<u8>(codecDepth), lowHalf, true);
    return 0;
}

int Mpx3Dev::readMatrix(u32* out, size_t count, u8 counter, bool convert)
{
    int rc = checkMatrixCall(out, count, counter, "Read Matrix");
    if (rc != 0)
        return rc;
    ThreadLock lock(&mDevLock);
    if (!ready()) // closed meanwhile
        return notReady();
    ThreadLock matrixLock(&mMatrixLock);
    logFunction("Read Matrix");
    // Cleared once, ahead of both reads: they put their halves into the same words.
    std::memset(out, 0, PIXELS * sizeof(u32));
    const u8 depthCode = mConfig.counterDepth & 3;
    mOmr.counterDepth = depthCode; // a write leaves 12 bits in the register
    // the mode of each read goes out first; a refused one fails the read
    auto readCounter = [&](u8 mode, bool lowHalf, bool conv) {
        int r = sendOMRMode(mode);
        if (r != 0)
            return logError(r, "Read Matrix: cannot set the read mode (%s)", mCmdMgr->getLastError());
        r = readMatrixSingleCounter(out, PIXELS, lowHalf, conv);
        // A positive result is the conversion's count of values it could not map; it fails the
        // read.
        if (r > 0)
            return logError(r, "Read Matrix: %d counter values out of range", r);
        return r;
    };
    // A 24-bit value spans both counters, so at depth code 3 both are read whichever one was asked
    // for.
    if (counter < 2 && depthCode != 3)
        return readCounter(counter == 1 ? 4 : 0, true, convert);
    // The high half comes first. At 24 bits it stays unconverted until the second read has added
    // the low half, because the conversion needs the whole value; at lower depths each half is
    // converted alone.
    if ((rc = readCounter(4, false, convert && depthCode != 3)) != 0)
        return rc;
    return readCounter(0, true, convert);
}

// Clears both counters by reading them out and dropping the data.
int Mpx3Dev::eraseMatrix()
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    ThreadLock matrixLock(&mMatrixLock);
    setWholeMatrixWindow(0);
    if (sendOMRMode(4) == 0)
        readMatrixSingleCounter(nullptr, 0, false, false);
    if (sendOMRMode(0) == 0)
        readMatrixSingleCounter(nullptr, 0, true, false);
    // The window and depth in mOmr were overwritten above, so the stored configuration is applied
    // again.
    return setConfig(mConfig);
}

int Mpx3Dev::setCTPR(const u8* ctpr, size_t len)
{
    if (!ctpr || len < CTPR_BYTES)
        return logError(rv::ERR_BUFFER, "Set CTPR: %u bytes given, %u needed",
                        static_cast<unsigned>(ctpr ? len : 0), static_cast<unsigned>(CTPR_BYTES));
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    logFunction("Set CTPR");
    // Two header bytes leave 34 for the column bits; what they do not fill stays zero.
    u8 payload[36] = {0xA0, 0x00};
    std::memcpy(payload + 2, ctpr, CTPR_BYTES);
    int rc = sendOMRMode(5);
    if (rc != 0)
        return rc;
    return chipTransfer(payload, sizeof payload, 5);
}

int Mpx3Dev::fastClearMatrix()
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    logFunction("Fast Clear Matrix");
    Mpx3Pins p = mPins;
    p.fastClear = 0;
    setPins(p);
    const u8 zeros[80] = {};
    int rc = mCmdMgr->send(1, 0, zeros, sizeof zeros, 5);
    // The clear line is low only while the zeros are shifted. It is raised even if that send
    // failed, or the counters would stay held in clear.
    p.fastClear = 1;
    setPins(p);
    return rc;
}

rv::IData* Mpx3Dev::lastData()
{
    u8 counter; // the stored configuration's, taken under the lock its setters hold
    {
        ThreadLock lock(&mDevLock);
        counter = mConfig.counter;
    }
    // the frame is made with no lock held: the host's data manager makes it
    return lastDataFrame<u32>(5, [this, counter](u32* data, size_t count) {
        return readMatrix(data, count, counter, true);
    });
}

int Mpx3Dev::setPixelCfgs(const u8* cfg, size_t len)
{
    if (!cfg || len < 2 * PIXELS)
        return logError(rv::ERR_BUFFER, "Set Pixel Config: %u bytes given, %u needed",
                        static_cast<unsigned>(cfg ? len : 0), static_cast<unsigned>(2 * PIXELS));
    logFunction("Set Pixel Config");
    std::vector<u32> words(len / 2);
    for (size_t i = 0; i < words.size(); i++) {
        u16 v;
        // Copied bytewise because cfg may not be aligned for 16-bit access.
        std::memcpy(&v, cfg + 2 * i, 2);
        words[i] = pixelCfgWord(v);
    }
    // The words are bit patterns, not counts, so they go to counter 1 unconverted.
    return writeMatrix(words.data(), words.size(), 1, false);
}

} // namespace HwOvarin
