/*
 * Drives a Timepix readout board over a command link: it sets pins, reads and erases the pixel
 * matrix, and runs acquisitions on a worker thread. startAcquisition latches the requested modes,
 * erases the matrix and starts the worker, where acqFunc picks the compressed stream, the burst or
 * the frame loop. In the compressed stream raw bytes gather in mStream, findFrames cuts them into
 * frames, mPixels stores those and mFrameEvents tells the host. mPins is shared: methods change
 * entries and then call sendPins, so a readout sets the pins up and puts them back afterwards.
 * Locks nest in the order start, acquisition, device, inter-device.
 */
#include "newfw/Mpx2DevPar.h"
#include "InputRanges.h"

#include "data/TpxPixels.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace HwOvarin {

namespace {
// checkFirmwareVersion passes the length of this list as a literal 2, so a new entry needs that
// number changed too.
const char* const PAR_FIRMWARE_OK[] = {"Firmware 1.4 KLA", "Firmware 1.5 KLA"};
const char* const PAR_FIRMWARE_ADVISED = "Firmware 1.5 KLA (01.06.2016)";

// Bytes 2 to 6 are left unchecked because they carry the time stamp that findCompressedFrames
// reads.
inline bool isStart(const u8* p) { return p[0] == 0x55 && p[1] == 0x05 && p[7] == 0xAA; }
inline bool isEnd(const u8* p) { return p[0] == 0x55 && p[1] == 0x01 && p[2] == 0 && p[3] == 0 && p[7] == 0xAA; }

// First position from `from` where a packet (8 bytes) matching `test` starts,
// or len when none does.
template <typename Test>
size_t findPacket(const u8* data, size_t from, size_t len, Test test)
{
    // The length is unsigned, so without this check len - 8 would wrap to a huge value and the
    // search would run past the data.
    if (len < 8)
        return len;
    const size_t last = len - 8;
    size_t p = from;
    while (p <= last) {
        // Only positions where a whole packet still fits are searched. With len 20 and p 5, last
        // is 12 and memchr looks at the 8 positions 5 to 12, so test may read 8 bytes from any
        // hit.
        const void* hit = std::memchr(data + p, 0x55, last + 1 - p);
        if (!hit)
            return len;
        p = static_cast<size_t>(static_cast<const u8*>(hit) - data);
        if (test(data + p))
            return p;
        // A 0x55 that starts no packet is passed by one byte, not eight, since packets are not
        // assumed to be aligned.
        p++;
    }
    return len;
}
} // namespace

// Cuts a raw stream into frames, each running from a start packet to the next end packet. On entry
// len and count hold the data size and the room in infos; on return they hold the bytes used up
// and the frames found. An unfinished frame at the end is not counted in len, so the caller can
// keep those bytes and call again with more data behind them. Returns -1 only when infos is full
// and at least 9 bytes remain.
int findCompressedFrames(const u8* data, size_t* len, TpxPixelFrameInfo* infos, size_t* count, double now)
{
    const size_t size = *len, capacity = *count;
    size_t p = 0, consumed = 0, found = 0;
    *len = 0;
    *count = 0;
    while (found < capacity) {
        // Fewer than 9 bytes cannot hold a packet and anything after it; this also keeps the
        // 8-byte look at data + p inside the buffer.
        if (size - p < 9)
            return 0;
        size_t s = p;
        if (!isStart(data + p)) {
            // Bytes ahead of the next start packet are skipped; when there is no start packet, the
            // frame is taken to begin at p.
            size_t at = findPacket(data, p, size, isStart);
            s = at < size ? at : p;
        }
        size_t e = findPacket(data, s + 8, size, isEnd);
        // The end packet has not arrived yet. The totals were stored after the last whole frame,
        // so they already stand right for this return.
        if (e >= size)
            return 0;
        u64 ticks = 0;
        // The time stamp is 5 bytes, high byte first: 00 00 00 01 02 gives 258 ticks.
        for (int i = 2; i <= 6; i++)
            ticks = (ticks << 8) | data[s + i];
        double time = double(ticks) / Mpx2Dev::TICKS_PER_S;
        // The pixel bytes lie between the two packets, with the end offset exclusive. A start at 0
        // and an end at 24 give the range 8 to 24, and the search goes on at 32. The last value is
        // the host time at which the board's tick count would have been zero.
        infos[found] = TpxPixelFrameInfo(s + 8, e, time, now - time);
        p = e + 8;
        consumed = p;
        found++;
        *len = consumed;
        *count = found;
    }
    return size - p >= 9 ? -1 : 0;
}

Mpx2DevPar::Mpx2DevPar(std::string description, ITarvo* host, std::string logDir, std::string iniPath,
                       std::string biasType)
    : Mpx2Dev(std::move(description), host, std::move(logDir), std::move(iniPath), std::move(biasType))
{
    mDevInfo.devKind = 14;
    // The value includes bit 0x10, which setAcqMode reads as the compressed mode.
    mMpxInfo.acqModes = 0x13;
    mMpxInfo.hostValue1 = 0;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = 4;
    mBiasParams.setDeviceType(2);
}

// The run is ended and pending events are dropped before the pixel store is released, because the
// compressed worker uses both.
Mpx2DevPar::~Mpx2DevPar()
{
    mRun.end();
    mFrameEvents.drop();
    if (mPixels)
        mPixels->destroy();
}

void Mpx2DevPar::setEventFunc(rv::HwEventFunc func, void* user) { Mpx2Dev::setEventFunc(func, user); }

// Reads bytes 2 to 6 with the high byte first, the same layout findCompressedFrames uses for start
// packets. The caller must supply at least 7 readable bytes.
u64 Mpx2DevPar::endPacketTicks(const u8* p) const
{
    u64 t = 0;
    for (int i = 2; i <= 6; i++)
        t = (t << 8) | p[i];
    return t;
}

int Mpx2DevPar::getChipCount()
{
    int rc = Mpx2Dev::getChipCount();
    // The count is fixed at one chip whatever the base class found, while its result code is still
    // passed on. The block size in readMatrixFromDevice depends on this value.
    mChipCount = 1;
    return rc;
}

int Mpx2DevPar::checkFirmwareVersion() { return checkFirmwareAgainst(PAR_FIRMWARE_OK, 2, PAR_FIRMWARE_ADVISED); }

int Mpx2DevPar::setupStreamSizes()
{
    logFunction("Setup Streams Params");
    if (!mCmdMgr)
        return -1;
    mCmdMgr->send(1, 3, 0, 0, 0x70, 0x1C, 0);
    sendPins();
    return 0;
}

int Mpx2DevPar::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    if (int rc = Mpx2Dev::setAcqMode(mode))
        return rc;
    // The requested mode and the mode in force are kept apart: this one is copied to mCompressMode
    // at the next start, or at once when nothing is running.
    mCompressModeSet = (mode & 0x10) != 0;
    if (!mRun.acquiring()) // a running acquisition keeps the mode it started with
        mCompressMode = mCompressModeSet.load();
    return 0;
}

// The index argument is ignored and ADC input 0 is read. The code is scaled as 12 bits over 2.5 V,
// so 2048 gives 1.25.
int Mpx2DevPar::analogValue(u32, double* out)
{
    if (!out)
        return refuseNull("analogValue", "value");
    u16 code = 0;
    getADC(0, &code, false, false);
    if (out)
        *out = code * 2.5 / 4096;
    return 0;
}

int Mpx2DevPar::setBias(double volts)
{
    // Refused before the base class is reached, so no bias command goes out on the link while it
    // carries the stream. The clock and DAC setters below follow the same rule.
    if (compressRunning())
        return logError(-1, "Cannot change bias during compressed data measurement.");
    return Mpx2Dev::setBias(volts);
}

int Mpx2DevPar::setTimepixClock(double* mhz)
{
    if (compressRunning())
        return logError(-1, "Cannot change Timepix clock during compressed data measurement.");
    return Mpx2Dev::setTimepixClock(mhz);
}

int Mpx2DevPar::setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d)
{
    if (compressRunning())
        return logError(-1, "Cannot change DACs during compressed data measurement.");
    return Mpx2Dev::setMpx2Dacs(dacs, count, chip, a, b, c, d);
}

int Mpx2DevPar::setExtDacValue(double volts) { return setInterfaceDac(0, volts); }

rv::IData* Mpx2DevPar::lastData()
{
    // startAcquisition clears mCompressedResult and compressedAcqFunc sets it, so after a run in
    // another mode the base class supplies the data, even though mPixels still exists.
    if (mCompressedResult && mPixels) {
        // the host gets one reference per measurement, with the first hand-out;
        // later hand-outs of the same measurement share it
        if (mHandOut.exchange(false))
            mPixels->incRefCount();
        return mPixels;
    }
    return Mpx2Dev::lastData();
}

// ---- Matrix -----------------------------------------------------------------------------------

int Mpx2DevPar::readMatrixFromDevice(u16* out, size_t count, bool convert, bool prepare)
{
    if (!mConnected || mNoChip) // the transport is looked at under the device lock
        return logError(1, "Device not connected or no chip");
    if (!out)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    logFunction("Read Matrix");
    std::memset(out, 0, count * sizeof(u16));
    // the device lock before the inter-device one, as the acquisition takes them
    ThreadLock dev(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    // The lock is taken only when devices are synchronised, and it is held until the function
    // returns.
    std::unique_ptr<ThreadLock> inter(mInterDevSync ? new ThreadLock(&mInterDevSyncObj) : nullptr);
    const size_t size = size_t(mChipCount) * MATRIX_BLOCK + 8;
    std::vector<u8> block(size, 0);
    int rc;
    if (prepare) {
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 0;
        mPins[TpxPins::OUTEN] = 1;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::ACQOVER] = 0;
        mPins[TpxPins::DESER] = 1;
        // The convert argument acts through this pin; the host code below only joins bytes and
        // does no conversion of its own.
        mPins[TpxPins::DERAN] = convert;
        mPins[TpxPins::PS] = 1;
        mPins[TpxPins::ENIN] = 0;
        sendPins();
        mCmdMgr->send(1, 2, 0, 0, 0, 0, 2);
        rc = receiveExact(block.data(), size, 0.5);
        // The pins go back before rc is looked at, so a failed transfer does not leave the board
        // set up for readout.
        mPins[TpxPins::ENIN] = 1;
        mPins[TpxPins::OUTEN] = 0;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::DESER] = 1;
        mPins[TpxPins::DERAN] = 0;
        mPins[TpxPins::PS] = 0;
        sendPins();
    } else {
        rc = receiveExact(block.data(), size, 0.5);
    }
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->getLastError());
    const size_t n = std::min(count, minPixels());
    // Values arrive low byte first: 34 12 becomes 0x1234. Entries of out beyond minPixels keep the
    // zeros from above.
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<u16>(block[2 * i] | (block[2 * i + 1] << 8));
    return 0;
}

// Gets the matrix from one of two sources: the frames of a running burst, or the device itself. A
// failed device read is followed by a recovery, one normal acquisition and a single second try.
int Mpx2DevPar::readMatrix(u16* out, size_t count, bool convert)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (compressRunning())
        return logError(-1, "Cannot read matrix during acquisition");
    if (!out || count < minPixels())
        return logError(rv::ERR_BUFFER, "Read matrix: buffer too small (%zu < %zu)", out ? count : size_t(0),
                        minPixels());
    if (mRun.acquiring() && mBurstRunning) {
        // at most one chip's values: the buffer holds no more
        const size_t n = std::min(count, minPixels());
        // The frame is copied inside the callback, and the pixel values start 8 bytes into it.
        const bool read = mFrameReads.read([&](const u8* frame, size_t) {
            const u8* p = frame + 8;
            for (size_t i = 0; i < n; i++)
                out[i] = static_cast<u16>(p[2 * i] | (p[2 * i + 1] << 8));
            return true;
        });
        if (!read)
            return logError(1, "Cannot read matrix (%s)", "no frame read");
        return 0;
    }
    const int rc = readMatrixFromDevice(out, count, convert, true);
    if (rc == 0)
        return 0;
    if (mRun.stopRequested()) // after a stop the board is not recovered: the run ends within the link's time-out
        return rc;
    // The steps run in this order and the first failure skips the rest, so the matrix is read
    // again only after both the recovery and the fresh acquisition succeeded.
    if (recoverDevice() != 0 || doSingleNormalAcq() != 0 || readMatrixFromDevice(out, count, convert, true) != 0)
        return logError(1, "Reading matrix failed. Could not recover the device either.");
    return 0;
}

// Erases by reading the matrix out and throwing the bytes away. startAcquisition calls this with
// the device lock already held, so that lock must let the same thread enter twice.
int Mpx2DevPar::eraseMatrix()
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refusedBesideRun("erase the matrix", streaming()))
        return HwAcqRun::BUSY_CODE;
    logFunction("Erase matrix");
    mPins[TpxPins::M0] = 0;
    mPins[TpxPins::M1] = 0;
    mPins[TpxPins::OUTEN] = 1;
    mPins[TpxPins::COMPRS] = 0;
    mPins[TpxPins::DESER] = 0;
    mPins[TpxPins::DERAN] = 0;
    mPins[TpxPins::PS] = 1;
    mPins[TpxPins::ENIN] = 0;
    sendPins();
    int rc;
    {
        std::unique_ptr<ThreadLock> inter(mInterDevSync ? new ThreadLock(&mInterDevSyncObj) : nullptr);
        mCmdMgr->send(1, 2, 0, 0, 0, 0, 2);
        std::vector<u8> scratch(RAW_BLOCK);
        // The whole raw block has to be taken off the link, or its bytes would be met by the next
        // read.
        rc = receiveExact(scratch.data(), scratch.size(), 0.5);
    }
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 0;
    mPins[TpxPins::COMPRS] = 0;
    mPins[TpxPins::DESER] = 0;
    mPins[TpxPins::DERAN] = 0;
    mPins[TpxPins::PS] = 0;
    sendPins();
    return rc;
}

// ---- Acquisition ------------------------------------------------------------------------------

int Mpx2DevPar::startAcquisition(u32 count, double seconds)
{
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    if (int refused = refuseStart(seconds))
        return refused;
    // The previous worker is waited for before the start lock is taken. Its event callbacks may
    // call stop, which needs that lock, so joining while holding it could deadlock.
    mRun.join();
    ThreadLock ss(&mStartStopLock);
    if (mRun.acquiring()) // another thread's start came first
        return refuseBusy("start an acquisition");
    // the acquisition lock before the device lock, in the order the worker takes them
    ThreadLock acq(&mAcqLock);
    ThreadLock dev(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    // The settings are copied here once, so changes made by the host during the run wait for the
    // next start.
    mTrgMode = mTrgModeSet.load();
    mCompressMode = mCompressModeSet.load();
    mBurstRunning = false;
    mCompressedResult = false;
    mAcqTime = seconds;
    mLastAcqTime = seconds;
    mFrameCount = count;
    mPins[TpxPins::DESER] = 1;
    mPins[TpxPins::DERAN] = 0;
    mPins[TpxPins::COMPRS] = 0;
    sendPins();
    if (setTimer(seconds) != 0)
        return -1;
    // The stream buffer and the pixel store are made at the first compressed start and kept for
    // later ones; compressedAcqFunc empties the store at the start of a run.
    if (mCompressMode && !mPixels) {
        mStream.reinit(STREAM_BUFFER);
        mPixels = new TpxPixels(0, mHost);
        mPixels->init(0); // made with the one reference the device holds and its destructor releases
    }
    mFrameBuf.reinit(burstFrameBytes(), false);
    mFrameBuf.reset();
    eraseMatrix();
    // The new worker may run at once, but in compressed mode it waits at the acquisition lock
    // until this function returns.
    if (!startAcqThread())
        return logError(-1, "%s", mRun.startFailure());
    return 0;
}

void Mpx2DevPar::acqFunc()
{
    FtdiStopScope stopScope(mFtdi, mRun.stopFlag());
    setAcqTriggerStg();
    // The compressed mode is tested first, so it wins whatever the exposure time is. Otherwise
    // 0.05 s goes to the burst, while exactly 0.1 s goes to the frame loop.
    if (mCompressMode) {
        compressedAcqFunc();
        return;
    }
    if (mAcqTime < 0.1) {
        burstAcqFunc();
        return;
    }
    frameLoop();
}

// Opening changes only ACQOVER and OUTEN and leaves the other pins as the caller set them; closing
// also clears the readout pins.
void Mpx2DevPar::shutterPins(bool open)
{
    mPins[TpxPins::ACQOVER] = open;
    mPins[TpxPins::OUTEN] = 0;
    if (!open) {
        mPins[TpxPins::PS] = 0;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::DESER] = 0;
        mPins[TpxPins::DERAN] = 0;
    }
    sendPins();
}

int Mpx2DevPar::prepareBurstAcq()
{
    mPins[TpxPins::OUTEN] = 1;
    mPins[TpxPins::COMPRS] = 0;
    mPins[TpxPins::DESER] = 1;
    mPins[TpxPins::DERAN] = 1;
    mPins[TpxPins::PS] = 1;
    mPins[TpxPins::ACQOVER] = 1;
    return sendPins();
}

// Sends the same command that closes the compressed stream at the end of compressedAcqFunc.
void Mpx2DevPar::afterBurst()
{
    if (mCmdMgr)
        mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
}

int Mpx2DevPar::startCompressAcq(size_t frameCount)
{
    if (!mCmdMgr)
        return -1;
    mPins[TpxPins::M0] = 0;
    mPins[TpxPins::M1] = 0;
    mPins[TpxPins::OUTEN] = 1;
    mPins[TpxPins::COMPRS] = 1;
    mPins[TpxPins::DESER] = 1;
    mPins[TpxPins::DERAN] = 1;
    mPins[TpxPins::PS] = 1;
    mPins[TpxPins::ACQOVER] = 1;
    sendPins();
    // Bit 0 is fixed at 1, and the two low bits of the trigger mode move up to bits 1 and 2: mode
    // 2 gives 5, mode 3 gives 7.
    const u8 d0 = static_cast<u8>(1 | ((mTrgMode & 1) << 1) | ((mTrgMode & 2) << 1));
    // The count travels in three bytes, high byte first, so it is capped at 0xFFFFFF. 1000 frames
    // go out as 00 03 E8.
    const u32 n = static_cast<u32>(std::min<size_t>(frameCount, 0xFFFFFF));
    // a failure ends the series that called with event 4 and its text, once
    return mCmdMgr->send(5, 1, d0, u8(n >> 16), u8(n >> 8), u8(n), 2);
}

int Mpx2DevPar::findFrames(const u8* data, size_t* len, TpxPixelFrameInfo* infos, size_t* count)
{
    int rc = findCompressedFrames(data, len, infos, count, getPrecTime());
    if (rc != 0)
        return logError(-1, "Buffer for indexes too small !");
    return 0;
}

int Mpx2DevPar::deserialize(const u8* in, u8* out, size_t size)
{
    if (!in || !out)
        return rv::ERR_INVALID_ARG;
    // Only whole rows are converted; a shorter rest at the end is ignored.
    const size_t rows = std::min(RAW_ROWS, size / RAW_ROW_BYTES);
    for (size_t r = 0; r < rows; r++) {
        const u8* src = in + r * RAW_ROW_BYTES;
        u8* dst = out + r * RAW_ROW_BYTES;
        // Turns bit columns into bytes. Output byte j takes one bit from each of 8 source bytes
        // that lie 4 apart, the first giving the highest bit. For j = 9 that is bit 6 of source
        // bytes 1, 5, 9 and so on up to 29. The source row is read again for each output byte, so
        // in and out must not overlap.
        for (size_t j = 0; j < RAW_ROW_BYTES; j++) {
            const unsigned bit = 7 - (j % 8);
            u8 v = 0;
            for (unsigned k = 0; k < 8; k++)
                v = static_cast<u8>(v | ((src[j / 8 + 4 * k] >> bit) & 1) << (7 - k));
            dst[j] = v;
        }
    }
    return 0;
}

// Unpacks 4-byte records of value and pixel index, both low byte first: 05 00 02 01 stores 5 at
// index 258. The index can reach 65535, so dst needs 65536 entries. Pixels without a record keep
// their old value, a repeated index keeps the last one, and up to 3 leftover bytes are ignored.
int Mpx2DevPar::decompress(const u8* src, size_t size, u16* dst)
{
    if ((!src && size >= 4) || !dst)
        return rv::ERR_INVALID_ARG;
    for (size_t p = 0; p + 4 <= size; p += 4) {
        const u16 value = static_cast<u16>(src[p] | src[p + 1] << 8);
        const u16 index = static_cast<u16>(src[p + 2] | src[p + 3] << 8);
        dst[index] = value;
    }
    return 0;
}

// Recovers the board and asks it for the frames still owed. The running flag is down during the
// recovery and comes back only when the new start succeeded. The caller holds the device lock.
int Mpx2DevPar::restartCompressed(u32 remaining)
{
    mCompressRunning = false;
    int rc = recoverDevice();
    if (rc == 0)
        rc = startCompressAcq(remaining);
    if (rc == 0)
        mCompressRunning = true;
    return rc;
}

void Mpx2DevPar::compressedAcqFunc()
{
    // busy goes to the host before the acquisition lock is taken: its
    // callback may stop, which takes the start lock, and a start holds that
    // one while it takes this one
    setBusy(true);
    // held for the stream, released before its end event: a start from that
    // event's callback takes the start lock, then this one
    ThreadLockManual acq(&mAcqLock);
    logFunction("Compressed Acquisition");
    mPixels->clear();
    mCompressRunning = true;
    mCompressedResult = true;
    mLastAcqTime = mAcqTime;
    mHandOut = true;
    // A failure ends the series with event 4 and a text naming it, then 2: it
    // is no stop. Events go out with no device lock held.
    std::string failure;
    bool started;
    {
        // set under the device lock: a host call that holds it ends before
        // the stream starts, and none after it writes the link
        ThreadLock lock(&mDevLock);
        mStreaming = true;
        // a stop sends its ACQ STOP under this lock: one that came first found
        // the board idle, and a START after it would stream the series on
        // after the run has ended
        started = !mRun.stopRequested() && startCompressAcq(mFrameCount) == 0;
        if (!started && !mRun.stopRequested())
            failure = str::format("Cannot start the compressed acquisition (%s)",
                                  mCmdMgr ? mCmdMgr->getLastError() : "device closed");
    }
    if (started) {
        mFrameEvents.start();
        std::vector<TpxPixelFrameInfo> infos(mStream.size() / 48);
        u8* buf = mStream.data();
        size_t filled = 0;
        // The deadline moves on only when a whole frame is found, so a stream that delivers bytes
        // but no end packet still times out.
        double deadline = steadyTime() + STREAM_TIMEOUT;
        u32 i = 0;
        while (i < mFrameCount && !mRun.stopRequested()) {
            // The lock is taken anew for each pass, which gives other threads a chance at the
            // device between reads.
            ThreadLockManual lock(&mDevLock);
            if (!mCmdMgr) // closed from a callback
                break;
            std::string cause; // the read that failed: the stream is restarted
            size_t found = 0;
            if (steadyTime() > deadline) {
                cause = "Reading matrix failed, timeout.";
                logError(1, "%s", cause.c_str());
            } else {
                // A read is limited by the room left behind the unfinished frame; n then comes
                // back as the number of bytes received.
                size_t n = std::min(mStream.size() - filled, READ_CHUNK);
                int rc = mCmdMgr ? mCmdMgr->receiveRawAll(reinterpret_cast<char*>(buf + filled), &n) : -1;
                if (rc != 0) {
                    if (mRun.stopRequested())
                        break;
                    cause = str::format("Reading matrix failed (%s)", mCmdMgr ? mCmdMgr->getLastError() : "");
                    logError(1, "%s", cause.c_str());
                } else if (n > 0) {
                    size_t len = filled + n;
                    found = infos.size();
                    // The result can be ignored: when infos is full, len covers only the frames
                    // listed and the rest stays in the buffer for the next pass.
                    findFrames(buf, &len, infos.data(), &found);
                    // Frames are stored before their events are queued below, so a host that
                    // reacts to an event finds its frame in mPixels.
                    const int stored = len > 0 ? mPixels->addPixels(buf, len, infos.data(), found) : 0;
                    if (stored != 0) {
                        failure = str::format("Acquisition failed: the frames cannot be stored (%d)", stored);
                        break;
                    }
                    // Keeps the unfinished frame by moving it to the front. With 100 bytes held,
                    // 50 new and 120 used, 30 remain; the areas may overlap, hence memmove.
                    filled = filled + n - len;
                    if (len > 0 && filled > 0)
                        std::memmove(buf, buf + len, filled);
                    if (found > 0)
                        deadline = steadyTime() + STREAM_TIMEOUT;
                }
            }
            if (!cause.empty()) {
                // a frame cut off by the failure never gets its end: its start
                // must not be paired with the end of the new stream's first frame
                filled = 0;
                if (mRun.stopRequested())
                    break;
                // i counts the frames already announced, so a series of 100 that fails after 40
                // asks for 60 more.
                if (restartCompressed(mFrameCount - i) != 0) {
                    if (!mRun.stopRequested())
                        failure = "Acquisition failed, device not recovered (" + cause + ")";
                    break;
                }
                deadline = steadyTime() + STREAM_TIMEOUT;
            }
            lock.unlock();
            // Frames beyond the requested count get no event, and i goes on across restarts so the
            // numbering has no gap.
            for (size_t f = 0; f < found && i < mFrameCount; f++, i++)
                mFrameEvents.queue(1, static_cast<long>(i));
        }
    }
    {
        ThreadLock lock(&mDevLock);
        // Only a stopped or failed run can leave the board in mid-series, so the rest of its data
        // is read off before the closing command.
        if ((mRun.stopRequested() || !failure.empty()) && mCmdMgr)
            mCmdMgr->getAllRemainingData(true);
        mPins[TpxPins::OUTEN] = 0;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::PS] = 0;
        mPins[TpxPins::ACQOVER] = 0;
        sendPins();
        if (mCmdMgr)
            mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
    }
    // Both flags fall before the host hears that the device is idle, so a callback from there on
    // is not refused because of this stream.
    mCompressRunning = false;
    mStreaming = false;
    acq.unlock();
    setBusy(false);
    endAcquisition(failure, -1); // the failure after the frames already queued
}

} // namespace HwOvarin
