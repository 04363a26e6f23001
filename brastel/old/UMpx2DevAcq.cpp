// UMpx2Dev: timer, matrix erase, read and write module by module, pixel
// configuration, and the steps of one acquisition (prepare, start, wait for
// the shutter's end, stop).
#include "old/UMpx2Dev.h"

#include "codecs/Mpx2Stream.h"
#include "devices/AHwDevBase.h"
#include "devices/AMpx2Dev.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>

namespace HwBrastel {

namespace {
// Codes passed to the command manager as the first argument. CMD_MEAS_STATUS is the one code here
// that is awaited and not sent; CMD_MEAS_BREAK is both sent and awaited.
enum : u8 {
    CMD_TIMERH = 3,
    CMD_TIMERL = 4,
    CMD_MEAS_STATUS = 6,
    CMD_MEAS_STG = 20,
    CMD_READ_MATRIX = 32,
    CMD_WRITE_MATRIX = 33,
    CMD_MEAS_START = 34,
    CMD_MEAS_BREAK = 35,
    CMD_ERASE = 39,
};
const u8 ACQ_ZEROPARS[3] = {0, 0, 0};

// A status frame counts only when all three of its bytes carry the same value, so a partly filled
// or mixed frame is rejected.
bool statusIs(const u8 p[3], u8 v) { return p[0] == v && p[1] == v && p[2] == v; }
} // namespace

int UMpx2Dev::setTimer(double seconds)
{
    if (!ready())
        return notReady();
    // prepareAcquisition calls this and eraseMatrix with mDevLock already held, so the lock must
    // stay re-entrant.
    ThreadLock lock(&mDevLock);
    // without the system clock there is no tick count for the time
    if (mSysFreq == 0)
        return logError(-1, "Device frequencies unknown");
    u8 t[6];
    // mSysFreq is in MHz: 50 MHz and 0.1 s give 50 x 0.1 x 1e6 = 5,000,000 ticks. The 48-bit count
    // is then sent as two three-byte halves, t[0..2] first and t[3..5] second, each with the
    // highest index leading.
    doubleToInt48(double(mSysFreq) * seconds * 1e6, t);
    if (mCmdMgr->sendCmd(CMD_TIMERL, t[2], t[1], t[0], 1.0) != 0 ||
        mCmdMgr->sendCmd(CMD_TIMERH, t[5], t[4], t[3], 1.0) != 0)
        return logError(1, "Cannot set time (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::eraseMatrix()
{
    banner(DBG, "ERASE MATRIX");
    if (!ready())
        return notReady();
    ThreadLock lock(&mDevLock);
    for (int i = 0; i < mModuleCount; i++) {
        int rc = switchModule(i, true);
        if (rc != 0)
            return rc;
        if (mCmdMgr->sendCmd(CMD_ERASE, 0, 0, 0, 1.0) != 0)
            return logError(1, "Cannot erase matrix (%s)", mCmdMgr->getLastError());
    }
    // Set only once all modules have been erased; a failure part way leaves the flag as it was.
    mMatrixClean = true;
    return 0;
}

// A null out is allowed: the modules are still read out, which renews the measured time and leaves
// the matrix clean, but no pixels are delivered.
int UMpx2Dev::readMatrix(u16* out, size_t count, bool convert)
{
    banner(MSG, "READ MATRIX");
    if (!ready())
        return notReady();
    // The size check counts chips while the loop steps by module, so mChipCount has to equal
    // mModuleCount x mChipsPerModule for the offsets to fit.
    const size_t perModule = size_t(mChipsPerModule) * PIXELS;
    if (out) {
        if (count < size_t(mChipCount) * PIXELS)
            return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(count),
                            static_cast<unsigned long>(size_t(mChipCount) * PIXELS));
        std::fill(out, out + count, 0);
    }
    ThreadLock lock(&mDevLock);
    const size_t block = size_t(mChipsPerModule) * CHIP_STREAM + COUNTER_BYTES;
    std::vector<u8> data(block);
    double sum = 0;
    for (int i = 0; i < mModuleCount; i++) {
        int rc = switchModule(i, true);
        if (rc != 0)
            return rc;
        if (mCmdMgr->sendCmd(CMD_READ_MATRIX, ACQ_ZEROPARS, nullptr, 0, nullptr, data.data(), block, nullptr, 1.0) != 0)
            return logError(1, "Cannot read matrix (%s)", mCmdMgr->getLastError());
        if (out) {
            u16* values = out + size_t(i) * perModule;
            deserializeMpx2(data.data(), block - COUNTER_BYTES, values, perModule, true);
            if (convert)
                convertCountsMpx2(values, perModule, true);
        }
        const u8* t = data.data() + block - COUNTER_BYTES;
        // The trailer behind the pixel data holds the exposure in ticks, most significant byte
        // first, split over bytes 2-4 and 8-10. With only t[10] = 100 set and a 50 MHz clock this
        // is 100 / 50e6 = 2 microseconds.
        const u64 ticks = u64(t[2]) << 40 | u64(t[3]) << 32 | u64(t[4]) << 24 | u64(t[8]) << 16 | u64(t[9]) << 8 |
                          u64(t[10]);
        if (mSysFreq > 0)
            sum += double(ticks) / (double(mSysFreq) * 1e6);
    }
    // The modules' times are averaged. With an unknown clock nothing is added and the result is 0.
    if (mModuleCount > 0)
        mMeasuredAcqTime = sum / mModuleCount;
    // Reading out also empties the matrix, so the next prepareAcquisition can skip its erase.
    mMatrixClean = true;
    return 0;
}

int UMpx2Dev::writeMatrix(const u16* in, size_t count, bool convert)
{
    banner(DBG, "WRITE MATRIX");
    if (!ready())
        return notReady();
    const size_t perModule = size_t(mChipsPerModule) * PIXELS;
    if (!in || count < size_t(mChipCount) * PIXELS)
        return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(size_t(mChipCount) * PIXELS));
    ThreadLock lock(&mDevLock);
    // Cleared before anything is sent, so even a write that fails half way makes the next
    // prepareAcquisition erase.
    mMatrixClean = false;
    std::vector<u16> copy;
    // The conversion works in place, so it runs on a copy and the caller's array stays unchanged.
    if (convert) {
        copy.assign(in, in + size_t(mChipCount) * PIXELS);
        convertCountsMpx2(copy.data(), copy.size(), false);
        in = copy.data();
    }
    const size_t block = size_t(mChipsPerModule) * CHIP_STREAM;
    std::vector<u8> data(block);
    for (int i = 0; i < mModuleCount; i++) {
        int rc = switchModule(i, true);
        if (rc != 0)
            return rc;
        std::fill(data.begin(), data.end(), 0);
        serializeMpx2(in + size_t(i) * perModule, perModule, data.data(), block, true);
        if (mCmdMgr->sendCmd(CMD_WRITE_MATRIX, ACQ_ZEROPARS, data.data(), block, nullptr, nullptr, 0, nullptr, 1.0) != 0)
            return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
    }
    return 0;
}

int UMpx2Dev::setPixelCfg(const u8* cfg, size_t count)
{
    if (!ready())
        return notReady();
    if (!cfg)
        return logError(1, "Invalid pixel configuration (null)");
    std::vector<u16> words(count);
    for (size_t i = 0; i < count; i++)
        words[i] = AMpx2Dev::pixelCfgWord(cfg[i], true);
    // The words are already in the chip's form and are not counts, hence no conversion. A count
    // too small for the chips is turned down there, before any module is touched.
    return writeMatrix(words.data(), count, false);
}

int UMpx2Dev::prepareAcquisition(double seconds)
{
    if (!ready())
        return notReady();
    ThreadLock lock(&mDevLock);
    mAcqTime = seconds;
    // Holds the requested time until readMatrix replaces it with the time counted by the modules.
    mMeasuredAcqTime = seconds;
    if (setTimer(seconds) != 0)
        return -1;
    if (!mMatrixClean) {
        const int rc = eraseMatrix();
        if (rc != 0)
            return rc;
    }
    // The exposure will fill the matrix. The flag falls before the command, so a refused setting
    // costs at most one extra erase.
    mMatrixClean = false;
    if (mCmdMgr->sendCmd(CMD_MEAS_STG, 0x00, 0x00, 0x80, 1.0) != 0)
        return logError(1, "Cannot set measurement settings (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::startAcquisition()
{
    banner(DBG, "START ACQUISITION");
    CmdMgrOld* mgr = mCmdMgr;
    if (!mgr)
        return notReady();
    // the ladder's stop is set before the stop takes this lock for its
    // break: one that came before found the chain idle, and a measurement
    // begun now would run on after the acquisition ended
    ThreadLock cmdLock(mgr->sync());
    if (mLadderStop && mLadderStop->load())
        return 0;
    // before the command: a break that comes after this hold finds the
    // measurement, whatever the answer
    mMeasuring = true;
    if (mgr->sendCmd(CMD_MEAS_START, 0x40, 0x00, 0x00, 1.0) != 0)
        return logError(-2, "Starting acq. failed (%s)", mgr->getLastError());
    return 0;
}

// Waits for two status frames, 0x22 and then 0x44. It does not take mDevLock, which
// breakMeasurement needs while this wait is running.
int UMpx2Dev::waitForAcqFinish()
{
    CmdMgrOld* mgr = mCmdMgr;
    if (!mgr)
        return notReady();
    u8 p[3] = {0, 0, 0};
    int rc = mgr->waitForFrame(CMD_MEAS_STATUS, p, 1.0, mLadderStop, true, false);
    // The stop is tested before the result, so a wait cut short is not reported as a timeout.
    // mMeasuring stays set, and breakRunningMeasurement therefore still sends its break.
    if (mLadderStop && mLadderStop->load())
        return 0;
    if (rc != 0 || !statusIs(p, 0x22))
        return logError(-3, "Acquisition timeout (%s)", mgr->getLastError());
    std::memset(p, 0, sizeof(p));
    // The limit follows the exposure with 2 s to spare: a 5 s exposure is given 7 s.
    rc = mgr->waitForFrame(CMD_MEAS_STATUS, p, mAcqTime + 2.0, mLadderStop, true, mAcqTime > 1.0);
    if (mLadderStop && mLadderStop->load())
        return 0;
    if (rc != 0 || !statusIs(p, 0x44))
        return logError(-4, "Acquisition timeout (%s)", mgr->getLastError());
    mMeasuring = false;
    return 0;
}

int UMpx2Dev::stopAcquisition() { return breakMeasurement(false); }

int UMpx2Dev::breakRunningMeasurement() { return breakMeasurement(true); }

int UMpx2Dev::breakMeasurement(bool onlyRunning)
{
    if (!ready())
        return notReady();
    // the ladder sets its stop before it comes here: the waiting thread
    // leaves its wait and frees the transport
    ThreadLock lock(&mDevLock);
    // the break and its answer under one hold: no other reader takes the answer
    ThreadLock cmdLock(mCmdMgr->sync());
    // startAcquisition sets the flag under this same command lock, so the test sees a start either
    // not begun or already sent. stopAcquisition passes false and sends the break even when
    // nothing runs.
    if (onlyRunning && !mMeasuring)
        return 0;
    mMeasuring = false;
    mCmdMgr->sendFrame(CMD_MEAS_BREAK, 0, 0, 0);
    mCmdMgr->skipAllDataUntilFrame(CMD_MEAS_BREAK, ACQ_ZEROPARS, 0.5);
    return 0;
}

} // namespace HwBrastel
