// UMpx2Dev: matrix read, write and erase.
#include "oldfw/UMpx2Dev.h"
#include "InputRanges.h"

#include "codecs/Mpx2Stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace HwOvarin {

namespace {

// Takes the process-wide transfer lock only when asked to.
class OptionalLock {
public:
    // A null mSync records that nothing was taken, so the destructor releases exactly what was
    // locked here, even if the caller's flag changes in between.
    OptionalLock(ThreadSyncObject* sync, bool take) : mSync(take ? sync : nullptr)
    {
        if (mSync)
            mSync->lock();
    }
    ~OptionalLock()
    {
        if (mSync)
            mSync->unlock();
    }
    // A copy would unlock the same object a second time.
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    ThreadSyncObject* mSync;
};

} // namespace

void UMpx2Dev::setLastAcqTimeFromCounter(const u8* hi, const u8* lo)
{
    // The six bytes form a 48-bit count, most significant byte first. With hi all zero and lo = 0F
    // 42 40 the counter is 1000000, which at an mSysFreq of 40 gives 0.025 s.
    const u64 counter = (u64(hi[0]) << 40) | (u64(hi[1]) << 32) | (u64(hi[2]) << 24) | (u64(lo[0]) << 16) |
                        (u64(lo[1]) << 8) | lo[2];
    // A zero count or an unset frequency keeps the earlier mLastAcqTime, and the check also
    // prevents a division by zero.
    if (counter != 0 && mSysFreq > 0)
        mLastAcqTime = static_cast<double>(counter) / (mSysFreq * 1e6);
}

// Takes the counts from the frame buffer while mDoubleBuf is set, otherwise straight from the
// board. With null values the pixel data is dropped, but the acquisition time is still updated.
int UMpx2Dev::readMatrix(u16* values, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (values) {
        if (checkPixels(count) != 0)
            return rv::ERR_BUFFER;
        // Cleared before the read, so a failed read leaves zeros and not old counts.
        std::fill(values, values + count, 0);
    }
    OptionalLock inter(&mInterDevSyncObj, mInterDevSync);
    const size_t m = streamBytes();
    if (mDoubleBuf) {
        // an acquisition runs: the frame its thread read, behind the "Read Matrix" acknowledge
        const size_t lead = mBurst ? 12 : 6; // the acknowledge, and in a burst the status frame
        const bool read = mFrameReads.read([&](const u8* block, size_t size) {
            // The lead, the matrix and 18 trailing bytes add up to the m + 24 bytes (m + 30 in a
            // burst) that startAcquisition sizes the buffer to. A shorter block is refused before
            // anything is decoded.
            if (size < m + lead + 18)
                return false;
            if (values) {
                deserializeMpx2(block + lead, m, values, count, true);
                if (convert)
                    convertCountsMpx2(values, count, true);
            }
            // Counted from the end of the block, so the offsets hold for either lead.
            setLastAcqTimeFromCounter(block + size - 16, block + size - 10);
            return true;
        });
        if (!read)
            return logError(1, "Cannot read matrix (%s)", "no frame read");
        return 0;
    }
    return readBoardMatrix(values, count, convert);
}

// Fetches the matrix with command 0x20, which also clears the counters; eraseMatrix depends on
// that.
int UMpx2Dev::readBoardMatrix(u16* values, size_t count, bool convert)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected");
    if (refuseWhileBusy(mStreaming, "read the matrix"))
        return HwAcqRun::BUSY_CODE;
    const size_t m = streamBytes();
    std::vector<u8> buf(m + 12);
    if (mCmdMgr->sendCmd(0x20, ZEROPARS, nullptr, 0, nullptr, buf.data(), buf.size(), nullptr, 1.0) != 0)
        return logError(1, "Cannot read matrix (%s)", mCmdMgr->getLastError());
    if (values) {
        deserializeMpx2(buf.data(), m, values, count, true);
        if (convert)
            convertCountsMpx2(values, count, true);
    }
    // Twelve bytes follow the matrix here, so the two counter parts start at m + 2 and m + 8.
    setLastAcqTimeFromCounter(&buf[buf.size() - 10], &buf[buf.size() - 4]);
    return 0;
}

int UMpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    const size_t needed = size_t(mChipCount) * 65536;
    // One byte per pixel: two chips need 131072. A null cfg, or a device without connection or
    // chip, skips this check and goes on to the base class.
    if (cfg && mConnected && !mNoChip && size != needed)
        return logError(rv::ERR_INVALID_ARG, PIXEL_CFG_SIZE_REFUSED, size, needed);
    {
        ThreadLock lock(&mDevLock);
        // refused before the configuration is kept: it stays as it was
        if (refusedBesideRun("set the pixel configuration"))
            return HwAcqRun::BUSY_CODE;
    }
    return AMpx2Dev::setPixelCfg(cfg, size);
}

int UMpx2Dev::writeMatrix(const u16* values, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (int rc = refuseMatrixSize(*this, values, count, size_t(mChipCount) * 65536, rv::ERR_BUFFER))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    if (refusedBesideRun("write the matrix", mStreaming))
        return HwAcqRun::BUSY_CODE;
    const size_t m = streamBytes();
    std::vector<u8> stream(m, 0);
    if (convert) {
        // The caller's values are const, so the conversion works on a copy.
        std::vector<u16> copy(values, values + count);
        convertCountsMpx2(copy.data(), copy.size(), false);
        serializeMpx2(copy.data(), count, stream.data(), m, true);
    } else {
        serializeMpx2(values, count, stream.data(), m, true);
    }
    OptionalLock inter(&mInterDevSyncObj, mInterDevSync);
    if (mCmdMgr->sendCmd(0x21, ZEROPARS, stream.data(), m, nullptr, nullptr, 0, nullptr, 1.0) != 0)
        return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::eraseMatrix()
{
    if (!ready())
        return logError(1, "Device not connected or no chip");
    if (boolParam("EraseParallel")) {
        // startAcquisition calls in with this lock already held, so it has to stay recursive.
        ThreadLock lock(&mDevLock);
        if (!mCmdMgr) // closed meanwhile
            return logError(1, "Device not connected or no chip");
        if (refusedBesideRun("erase the matrix", mStreaming))
            return HwAcqRun::BUSY_CODE;
        if (mCmdMgr->sendCmd(0x27, ZEROPARS, nullptr, 1.0) != 0)
            return logError(1, "Cannot erase matrix (%s)", mCmdMgr->getLastError());
        return 0;
    }
    {
        ThreadLock lock(&mDevLock);
        // Streaming is not passed here because readBoardMatrix checks it itself.
        if (refusedBesideRun("erase the matrix"))
            return HwAcqRun::BUSY_CODE;
    }
    // a read-out that drops its counts clears them (from the board, also inside an acquisition)
    OptionalLock inter(&mInterDevSyncObj, mInterDevSync);
    // readMatrix would not do here: while mDoubleBuf is set it serves a buffered frame and leaves
    // the board's counts untouched.
    return readBoardMatrix(nullptr, 0, false);
}

} // namespace HwOvarin
