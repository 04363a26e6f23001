// Bqx7Dev: chip configuration (DACs, pixel configuration, matrix, clock).
// The chips are reached one channel at a time: the channel is selected, the
// mode pins set, and a serial stream clocked into the chip through the pipe,
// while the outputs of all chips come back interleaved.
#include "strip/Bqx7Dev.h"
#include "Mpx2DacSelection.h"
#include "TimepixClock.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "devices/AMpx2Dev.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace HwKyz {

// Passes zeros for the sense, external DAC and word arguments; all checks and locking happen in
// setMpx2Dacs. A chip of -1 loads every present chip.
int Bqx7Dev::setDacs(const u16* values, size_t count, int chip)
{
    return setMpx2Dacs(values, count, chip, 0, 0, 0, 0);
}

// Shifts one serial stream into the selected chip and reads back what comes out. The caller must
// already hold both locks, have set the DAC mode and have switched to the channel. Returns 0 or
// the failing call's code.
int Bqx7Dev::sendDacStreamAndRead(int channel, const u8* stream, size_t size)
{
    mCmd->setTpxEnableIn(true);
    // The expected output is given in bits, eight per stream byte, and before the send, because
    // the old register leaves the chip while the new one enters.
    int rc = mCmd->setOutputDataSize(size * 8);
    if (rc != 0)
        return rc;
    int64_t sent = mCmd->sendData(stream, size, true);
    if (sent < 0)
        return int(sent);
    mCmd->setTpxEnableIn(false);
    // the chip's previous register comes back: not used
    std::vector<u8> echo(size);
    int64_t got = mCmd->receiveChannelData(channel, echo.data(), size);
    return got < 0 ? int(got) : 0;
}

// dacs holds TPX_DAC_COUNT values for every present chip, even when only one chip is loaded. The
// arguments are checked first, so a rejected call changes neither the stored values nor the
// hardware.
int Bqx7Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac, u32 word)
{
    logFunction("Set DACs");
    if (!mConnected || !mCmd || mChipCount == 0)
        return notReady();
    const size_t needed = size_t(mChipCount) * TPX_DAC_COUNT;
    if (!dacs || count < needed)
        return logError(-1, "Too few DAC values (%zu of %zu)", dacs ? count : size_t(0), needed);
    if (count > needed)
        return logError(rv::ERR_INVALID_ARG, "Too many DAC values (%zu of %zu)", count, needed);
    if (chip < -1 || chip >= int(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index %d", chip);
    if (int rc = refuseDacSelection(*this, senseChip, senseDac, extDac, mChipCount))
        return rc;
    if (int rc = refuseMpx2DacValues(*this, dacs, needed, TPX_DAC_COUNT, true))
        return rc;
    // refused on every thread while the run's thread runs (see setBias)
    if (mRun.refuseDuringRun())
        return refuseBusy("set the DACs");
    // Device lock first, control lock second, as in writeMatrix and setTimepixClock; a different
    // order in one of them could deadlock.
    ThreadLock hw(&mDevLock);
    ThreadLock ctl(&mCtrlLock);
    if (!mCmd) // closed meanwhile
        return notReady();
    mCmd->setTpxModeSetDacs();
    mCmd->enableSerialTpxOutput(true);
    // The caller may pass mDacs itself to load the stored values again, which needs no copy. The
    // set is stored before the transfer, so after a failed load mDacs holds the requested values.
    if (dacs != mDacs.data())
        mDacs.assignData(dacs, needed);

    const size_t n = mpx2DacStreamSize(1);
    std::vector<u8> stream(n);
    int rc = 0;
    int active = 0;
    for (int ch = 0; ch < CHANNELS && rc == 0; ch++) {
        if (!mChan[ch])
            continue;
        // Counts present channels only, and advances before the chip filter so that it stays the
        // chip index. With channels 0, 2 and 5 present, chip 1 is channel 2 and takes values 14 to
        // 27.
        int i = active++;
        if (chip != -1 && i != chip)
            continue;
        rc = switchChannel(ch);
        if (rc != 0)
            break;
        // an all-ones stream first pushes the previous register out
        std::fill(stream.begin(), stream.end(), 0xFF);
        rc = sendDacStreamAndRead(ch, stream.data(), n);
        if (rc == 0) {
            // each chip gets its own 14 values, also when loaded alone
            dacsToStreamMPX2(dacs + size_t(TPX_DAC_COUNT) * size_t(i), stream.data(), 1, true, senseChip, senseDac,
                             extDac, word);
            rc = sendDacStreamAndRead(ch, stream.data(), n);
        }
        if (rc != 0)
            logError(rc, "Cannot not set DACs (%s)", mCmd->lastError());
    }
    // Reached after a failed transfer too, because the loop ends through rc instead of returning.
    mCmd->enableSerialTpxOutput(false);
    return rc;
}

// Takes one byte per pixel, chip after chip, keeps a copy in mPixelCfg, widens each byte to a
// matrix word and sends the words through writeMatrix.
int Bqx7Dev::setPixelCfg(const u8* cfg, size_t count)
{
    if (!mConnected || !mCmd || mChipCount == 0)
        return notReady();
    const size_t needed = size_t(mChipCount) * CHIP_PIXELS;
    if (!cfg)
        return refuseNull("setPixelCfg", "pixel configuration");
    if (count != needed)
        return logError(rv::ERR_INVALID_ARG, "Wrong pixel configuration size (%zu values, %zu needed)", count,
                        needed);
    // Tested before the copy, so a call refused here leaves mPixelCfg as it was.
    if (mRun.refuseDuringRun())
        return refuseBusy("set the pixel configuration");
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        mPixelCfg.assignData(cfg, needed);
    }
    std::vector<u16> words(needed);
    for (size_t i = 0; i < needed; i++)
        words[i] = AMpx2Dev::pixelCfgWord(cfg[i], true);
    // No conversion: these words are configuration bits, and treating them as counts would change
    // them.
    return writeMatrix(words.data(), needed, false);
}

// Loads one block of CHIP_PIXELS words into each present chip, holding both locks for the whole
// loop. Unlike the DAC load, it reads no echo back.
int Bqx7Dev::writeMatrix(const u16* words, size_t count, bool convert)
{
    logFunction("Write Matrix");
    if (!mConnected || !mCmd || mChipCount == 0)
        return notReady();
    const size_t needed = size_t(mChipCount) * CHIP_PIXELS;
    if (int rc = refuseMatrixSize(*this, words, count, needed, rv::ERR_INVALID_ARG))
        return rc;
    if (mRun.refuseDuringRun())
        return refuseBusy("write the matrix");
    ThreadLock hw(&mDevLock);
    ThreadLock ctl(&mCtrlLock);
    if (!mCmd) // closed meanwhile
        return notReady();
    mCmd->setTpxModeWriteMatrix();
    std::vector<u8> stream(CHIP_STREAM);
    std::vector<u16> copy;
    size_t k = 0;
    for (int ch = 0; ch < CHANNELS; ch++) {
        if (!mChan[ch])
            continue;
        int rc = switchChannel(ch);
        if (rc != 0)
            return rc;
        // k counts present channels, so the blocks are packed without gaps: with channels 0 and 3
        // present, channel 3 takes the second block.
        const u16* chipWords = words + CHIP_PIXELS * k;
        if (convert) {
            // counts to counter states in a copy, which is what goes out
            copy.assign(chipWords, chipWords + CHIP_PIXELS);
            convertCountsMpx2(copy.data(), CHIP_PIXELS, false);
            chipWords = copy.data();
        }
        serializeMpx2(chipWords, CHIP_PIXELS, stream.data(), CHIP_STREAM, true);
        mCmd->setTpxEnableIn(true);
        int64_t sent = mCmd->sendData(stream.data(), CHIP_STREAM, true);
        if (sent < 0)
            return logError(int(sent), "Cannot write matrix (%s)", mCmd->lastError());
        mCmd->setTpxEnableIn(false);
        k++;
    }
    mCmd->setTpxModeReadMatrix();
    return 0;
}

int Bqx7Dev::setTimepixClock(double* mhz)
{
    logFunction("Set Timepix Clock");
    if (int rc = refuseTimepixClock(*this, mhz))
        return rc;
    if (mRun.refuseDuringRun())
        return refuseBusy("set the Timepix clock");
    const u32 n = timepixClockDivider(*mhz);
    *mhz = TIMEPIX_CLOCK_BASE_MHZ / n;
    ThreadLock hw(&mDevLock);
    ThreadLock ctl(&mCtrlLock);
    if (!mCmd) // closed meanwhile
        return notReady();
    mCmd->writeRegister(Bqx7CmdMgr::PERIF_ACQ, Bqx7CmdMgr::ACQ_TPXCLK, n);
    return 0;
}

} // namespace HwKyz
