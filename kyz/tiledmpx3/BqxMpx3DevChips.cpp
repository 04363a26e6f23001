// Chip-level operations of the tiled Medipix3 detector: DAC loading, sense
// DACs and analog read-back, chip temperatures, the operation-mode
// configuration, pixel configuration, counter writes and reads, erase.
#include "tiledmpx3/BqxMpx3Dev.h"

#include "codecs/Mpx3Stream.h"
#include "codecs/TiledRowStream.h"
#include "devices/ValueRange.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace HwKyz {

namespace {
// One half-matrix command: 3 leading bytes, 49152 bytes of counter data and 157 trailing zeros.
const size_t COUNTER_COMMAND_BYTES = 49312;
const size_t COUNTER_HALF_BYTES = 49152; // 128 rows x 12 planes x 32 bytes
const char* const OVER_TEMPERATURE = "Device allowed temperature exceeded, chips turned off.";
const char* const NOT_CONNECTED = "Device not connected or no chip";
} // namespace

// The temperature latch is tested first, so its code 1 wins when the device is closed as well.
// Calls that pass false still work under the latch, which lets updateChipTemperatures go on
// measuring through senseDac and analogValue. No lock is taken here, so a caller must test mCmdMgr
// again once it holds mDevLock.
int BqxMpx3Dev::chipGuards(bool overTemperatureToo) const
{
    if (overTemperatureToo && mOverTemperature)
        return logError(1, "%s", OVER_TEMPERATURE);
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(-1, "%s", NOT_CONNECTED);
    return 0;
}

// ---- DACs and sense DACs ------------------------------------------------------------------

int BqxMpx3Dev::setDacs(const u16* dacs, size_t count, int chip)
{
    if (int rc = chipGuards(true))
        return rc;
    // refused before the lock: the host's log is not called under it
    if (chip < -1 || chip >= static_cast<int>(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Cannot set DACs: no chip %d (-1 to %d)", chip,
                        static_cast<int>(mChipCount) - 1);
    // The array is indexed by chip even when one chip is loaded: chip 2 needs three full sets, and
    // its values are the third one. With -1 a set for every chip is needed.
    const size_t needed = MPX3_DAC_COUNT * (chip < 0 ? mChipCount : static_cast<size_t>(chip) + 1);
    if (!dacs || count < needed || count > MPX3_DAC_COUNT * size_t(mChipCount))
        return logError(rv::ERR_BUFFER, "Cannot set DACs: %zu values given, %zu needed", dacs ? count : 0, needed);
    // a value past its DAC's bits would reach the chip cut short
    const size_t given = dacs ? std::min(count, MPX3_DAC_COUNT * size_t(mChipCount)) : 0;
    // The result is an index into the whole array, so dividing it by MPX3_DAC_COUNT gives the chip
    // and the remainder gives the DAC. A result equal to given means that no value is too large.
    const size_t past = mpx3DacPastItsBits(dacs, given);
    if (past < given)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DACs: DAC %zu of chip %zu out of range (%u, at most %u)",
                        past % MPX3_DAC_COUNT, past / MPX3_DAC_COUNT, static_cast<unsigned>(dacs[past]),
                        mpx3DacMaxValue(past));
    logFunction("Set DACs");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    // The board measures a burst on its own, so holding mAcqLock would keep off the transfers but
    // not the measurement. In a single-frame series the thread holds mAcqLock from the start of a
    // frame to the end of its readout, so the DACs can be loaded between two frames.
    if (mBurstMode && mRun.acquiring())
        return refuseBusy("set the DACs of a burst");
    // the frames must not interleave with a running frame transfer
    ThreadLock acqLock(&mAcqLock);
    // setDacsSingleChannel sends this OMR ahead of the values, so a selection left behind by
    // senseDac has to be taken out first.
    mCmdMgr->omr().senseDac = 0;
    for (u32 i = 0; i < mChipCount; i++) {
        if (chip >= 0 && static_cast<u32>(chip) != i)
            continue;
        int rc = setDacsSingleChannel(dacs + MPX3_DAC_COUNT * i, MPX3_DAC_COUNT, static_cast<int>(i));
        if (rc != 0)
            return logError(rc, "Cannot set DACs (chip=%d): %s", int(i), mCmdMgr->lastError().c_str());
    }
    // Reached only when every addressed chip took its values; a failure in the loop leaves the
    // stored copy as it was.
    mDacs.assignData(dacs, needed);
    // The loop left a single channel active. acqFuncFrames starts its next measurement without
    // selecting the channels again, so all of them and the output are put back here.
    if (mRun.acquiring()) {
        mCmdMgr->setActiveAllChans();
        mCmdMgr->enableOutput(true);
    }
    return 0;
}

// The caller holds mDevLock and mAcqLock, and finds only this chip's channel active afterwards.
// The log loop reads MPX3_DAC_COUNT entries whatever count says, so values must hold a full set.
int BqxMpx3Dev::setDacsSingleChannel(const u16* values, size_t count, int chip)
{
    mCmdMgr->setActiveSingleChannel(chip);
    u8 stream[MPX3_DAC_STREAM_1CHIP_SIZE];
    fillMpx3DacStream(values, std::min(count, MPX3_DAC_COUNT), stream);
    std::string text;
    for (size_t i = 0; i < MPX3_DAC_COUNT; i++)
        text += std::to_string(values[i]) + " ";
    logDbg("DACs[%d]: %s", chip, text.c_str());
    // The OMR has to precede the stream, as it puts the chip into the mode in which the data that
    // follows is taken. Here any nonzero result is a failure, while sendData fails only with a
    // negative one.
    int rc = mCmdMgr->sendOMRMode(1);
    if (rc != 0)
        return logError(rc, "Cannot set DACs (%s, rc=%d)", mCmdMgr->lastError().c_str(), rc);
    rc = mCmdMgr->sendData(stream, sizeof stream);
    if (rc < 0)
        return logError(rc, "Cannot set DACs (%s, rc=%d)", mCmdMgr->lastError().c_str(), rc);
    return 0;
}

// Prepares a read-back by analogValue: each active channel in turn gets an OMR, carrying the sense
// code for the chosen chip and 0 for the others, so that no second chip keeps an earlier
// selection. On return the output is off and the last channel alone is active.
int BqxMpx3Dev::senseDac(u32 chip, u32 dac)
{
    if (int rc = chipGuards(false))
        return rc;
    // The sense table is read at dac + 1, so 0 takes entry 1 and the limit of 30 takes entry 31.
    if (dac > 30)
        return logError(rv::ERR_INVALID_ARG, "Invalid sense DAC %u (0 to 30)", dac);
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip %u", chip);
    logFunction("Sense DAC");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    // it turns the chips' output off: the readout of a run would stop
    if (mRun.acquiring())
        return refuseBusy("sense a DAC");
    ThreadLock acqLock(&mAcqLock);
    size_t n = mCmdMgr->activeChannelCount();
    mCmdMgr->enableOutput(false);
    for (size_t i = 0; i < n; i++) {
        mCmdMgr->setActiveSingleChannel(static_cast<int>(i));
        mCmdMgr->omr().senseDac = i == chip ? MPX3RX_DACS_SENSE[dac + 1] : 0;
        int rc = mCmdMgr->sendOMRMode(1);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Reads whatever the last senseDac call selected, so the two belong together under one hold of
// mDevLock if another thread may select something else in between.
int BqxMpx3Dev::analogValue(u32 chip, double* volts)
{
    if (int rc = chipGuards(false))
        return rc;
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip %u", chip);
    if (!volts)
        return logError(rv::ERR_BUFFER, "No place for the analog value");
    ThreadLock lock(&mDevLock); // keeps the board while it is read
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    // the chip's own row and channel (a chip of the second row is not chip 5 of the first)
    u32 mask = mCmdMgr->channelMask(chip);
    // The position of the chip's mask bit gives its place on the board, eight bits to a row: mask
    // 0x0200 has bit 9 set, which is row 1, channel 1.
    u32 bit = 0;
    while (bit < 16 && !((mask >> bit) & 1u))
        bit++;
    u8 row = bit >= 8 ? 1 : 0;
    u8 chan = static_cast<u8>(bit % 8);
    u16 value = 0;
    // Three conversions are made and the last one counts. The word is then taken as a signed
    // 16-bit number in steps of 0.1 mV: 6500 becomes 0.65 V and 0xFFFF becomes -0.0001 V.
    for (int i = 0; i < 3; i++)
        mCmdMgr->rowCpuDacOut(row, chan, &value);
    *volts = static_cast<short>(value) / 10000.0;
    return 0;
}

// Both locks stay held over all chips so that nothing changes the sense selection between a
// senseDac and its analogValue. Those methods take the same locks again, so this depends on the
// locks being recursive. A call within TEMP_REFRESH_INTERVAL of the last refresh returns 0 without
// measuring.
int BqxMpx3Dev::updateChipTemperatures()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr || mNoChip)
        return 0;
    double now = steadyTime();
    if (now - mLastTempRefresh < TEMP_REFRESH_INTERVAL)
        return 0;
    ThreadLock acqLock(&mAcqLock);
    for (u32 i = 0; i < mChipCount; i++) {
        double v27 = 0.0, v28 = 0.0;
        senseDac(i, 27);
        analogValue(i, &v27);
        senseDac(i, 28);
        analogValue(i, &v28);
        // A larger difference between the two voltages means a colder chip: 0.05 V gives 88.75 -
        // 30.365 - 23 = 35.385 degrees.
        double t = 88.75 - (v28 - v27) * 607.3 - 23.0;
        if (i == 0) {
            setParamDouble("BandGapTemp", v27);
            setParamDouble("BandGapOut", v28);
        }
        // The text ends in a space and the format adds another, so the first chip's parameter is
        // "Temperature Chip  1" with two spaces. A lookup needs exactly the same name.
        char name[64];
        std::snprintf(name, sizeof name, "%s %d", "Temperature Chip ", int(i + 1));
        setParamDouble(name, t);
    }
    // Taken anew after the loop, so the interval runs from the end of the measurement and not from
    // its beginning.
    mLastTempRefresh = steadyTime();
    return 0;
}

// ---- configuration ----------------------------------------------------------------------------

int BqxMpx3Dev::setConfig(rv::_Mpx3Config c)
{
    logFunctionNoLine("Set MPX3 Config");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    AMpx3Dev::setConfig(c);
    // Depth 3 is the 24-bit count, which is spread over both 12-bit counters, so both are selected
    // whatever counter the caller asked for.
    mConfig.counter = c.counterDepth == 3 ? 2 : c.counter;
    mCrwMode = c.crwSrw != 0;
    if (!mCmdMgr || !mConnected)
        return logError(-1, "%s", NOT_CONNECTED);
    OMR& o = mCmdMgr->omr();
    o.counterDepth = c.counterDepth;
    o.columnBlock = c.colBlock;
    o.columnBlockOn = c.colBlock != 0;
    // The configuration counts blocks from 1 and uses 0 for none, while the register counts from 0
    // beside a separate switch: block 3 is stored as 2 with rowBlockOn set.
    o.rowBlock = c.rowBlock ? static_cast<u8>(c.rowBlock - 1) : 0;
    o.rowBlockOn = c.rowBlock != 0;
    o.gain = c.gainMode;
    o.chargeSumming = c.csmSpm;
    o.colourMode = c.colourMode;
    o.polarity = c.polarity;
    o.equalization = c.equalization;
    o.discCsmSpm = c.discCsmSpm;
    // Continuous read-write is not switched on here even if the configuration asks for it.
    // mCrwMode makes prepareAcquisition choose the burst path, where acqFuncFast sets the bit for
    // the series and restores the OMR at its end.
    o.continuousReadWrite = 0;
    // One block number covers three block sizes, and columnShift tells them apart. Numbers 1 to 8
    // give blocks 0 to 7, 9 to 12 give 0, 2, 4 and 6, and 13 and 14 give 0 and 4. So 10 becomes
    // shift 2, block 2, and 14 becomes shift 1, block 4. The mask keeps the last case within three
    // bits.
    if (o.columnBlockOn) {
        if (c.colBlock <= 8) {
            o.columnShift = 3;
            o.columnBlock = static_cast<u8>(c.colBlock - 1);
        } else if (c.colBlock <= 12) {
            o.columnShift = 2;
            o.columnBlock = static_cast<u8>((c.colBlock - 9) * 2);
        } else {
            o.columnShift = 1;
            o.columnBlock = static_cast<u8>(((c.colBlock - 13) * 4) & 7);
        }
    } else {
        o.columnShift = 0;
    }
    mCmdMgr->setActiveAllChans();
    mCmdMgr->setReadoutOMRs();
    return mCmdMgr->sendOMR();
}

int BqxMpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    logFunction("Set Pixel Config");
    if (!cfg)
        return refuseNull("setPixelCfg", "pixel configuration");
    // two bytes a pixel, for every chip
    if (size != 2 * CHIP_PIXELS * size_t(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Wrong pixel configuration size (%zu bytes, %zu needed)", size,
                        2 * CHIP_PIXELS * size_t(mChipCount));
    ThreadLock lock(&mDevLock);
    // Under the temperature latch the words are stored but not sent to the chips, and the caller
    // still gets code 1.
    if (mOverTemperature) {
        if (cfg)
            mPixelCfg.assignData(cfg, size);
        return chipGuards(true);
    }
    // stores the words, checks the device, writes them into counter 1
    return AMpx3Dev::setPixelCfg(cfg, size);
}

// ---- matrix writes -------------------------------------------------------------------------------

int BqxMpx3Dev::writeMatrix(const u32* data, size_t count, bool convert)
{
    if (int rc = chipGuards(true))
        return rc;
    return writeMatrix(data, count, mConfig.counter, convert);
}

int BqxMpx3Dev::writeMatrix(const u32* data, size_t count, u8 counters, bool convert)
{
    if (int rc = chipGuards(true))
        return rc;
    if (int rc = refuseMatrixSize(*this, data, count, size_t(mChipCount) * CHIP_PIXELS, rv::ERR_BUFFER))
        return rc;
    // Held over the whole loop, so no other call that takes this lock can change the OMR or the
    // active channel between two chips.
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    size_t n = mCmdMgr->activeChannelCount();
    if (!data || count < n * CHIP_PIXELS)
        return logError(rv::ERR_BUFFER, "Cannot write matrix: %zu pixels given, %zu needed", data ? count : 0,
                        n * CHIP_PIXELS);
    for (size_t i = 0; i < n; i++) {
        int rc = writeMatrixChannel(data + i * CHIP_PIXELS, CHIP_PIXELS, counters, static_cast<int>(i), convert);
        if (rc != 0)
            return logError(rc, "Cannot write matrix (chan=%d, counter=%d, %s).", int(i), int(counters),
                            mLastError.c_str());
    }
    return 0;
}

// Writes one chip with a temporary OMR for the full matrix without row or column blocks. The OMR
// copy is restored on both ways out, but it is not sent again here, and the channel stays the only
// active one with the output off.
int BqxMpx3Dev::writeMatrixChannel(const u32* data, size_t count, u8 counters, int channel, bool convert)
{
    logFunction("Write Matrix");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    ThreadLock acqLock(&mAcqLock);
    mCmdMgr->setActiveSingleChannel(channel);
    mCmdMgr->enableOutput(false);
    OMR& o = mCmdMgr->omr();
    const OMR kept = o;
    o.columnBlockOn = 0;
    o.rowBlockOn = 0;
    o.columnBlock = 0;
    o.rowBlock = 7;
    o.columnShift = 0;
    o.counterDepth = 2;
    // The conversion works in place, and the caller's data must stay as it is.
    std::vector<u32> copy(data, data + count);
    int rc = 0;
    if (convert) {
        if (counters > 1 && mConfig.counterDepth == 3) {
            // one 24-bit count per pixel: its low 12 bits go to counter 0, the high 12 bits to counter 1
            rc = convertCountsMpx3(copy.data(), count, 24, true, false);
            // Puts the two halves where a pair of separate 12-bit counts would sit, in bits 0 to
            // 11 and 16 to 27: 0xABC123 becomes 0x0ABC0123.
            for (u32& w : copy)
                w = (w & 0xFFF) | ((w >> 12) & 0xFFF) << 16;
        } else {
            rc = convertCountsMpx3(copy.data(), count, 12, true, false);
            if (rc == 0 && counters > 1)
                rc = convertCountsMpx3(copy.data(), count, 12, false, false);
        }
        if (rc != 0) {
            o = kept;
            return logError(rc, "Cannot convert counts.");
        }
    }
    if (counters > 1) {
        rc = mCmdMgr->sendOMRMode(2);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, 0);
        if (rc == 0)
            rc = mCmdMgr->sendOMRMode(6);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, 1);
    } else {
        // The OMR mode chooses the counter in the chip, and the last argument chooses the part of
        // each word to send. A single count sits in the low bits for either counter, so the
        // argument stays 0 even with mode 6.
        rc = mCmdMgr->sendOMRMode(counters != 0 ? 6 : 2);
        if (rc == 0)
            rc = writeMatrixSingleCounter(copy.data(), count, 0);
    }
    o = kept;
    return rc;
}

// Sends the matrix as two commands of 128 rows each; the serializer's last argument selects the
// half. The caller must already have sent the OMR mode for the counter, and only its channel may
// be active.
int BqxMpx3Dev::writeMatrixSingleCounter(const u32* values, size_t count, int counter)
{
    std::vector<u8> buffer((COUNTER_COMMAND_BYTES + 500) * 2, 0);
    for (int half = 0; half < 2; half++) {
        std::fill(buffer.begin(), buffer.end(), 0);
        buffer[1] = 0xA0;
        if (half == 0)
            serializeMpx3(values, count, buffer.data() + 3, 98304, counter == 0, false);
        else
            serializeMpx3(values, count, buffer.data() + 3, 2 * COUNTER_COMMAND_BYTES, counter == 0, true);
        // Clears what lies behind the first half's worth of data, so the bytes that fill up the
        // command go out as zeros.
        std::fill(buffer.begin() + 3 + COUNTER_HALF_BYTES, buffer.begin() + 3 + 2 * COUNTER_HALF_BYTES, 0);
        int rc = mCmdMgr->sendData(buffer.data(), COUNTER_COMMAND_BYTES);
        if (rc < 0)
            return logError(rc, "Cannot write matrix: %s (rc=%d)", mCmdMgr->lastError().c_str(), rc);
    }
    return 0;
}

// ---- matrix reads ----------------------------------------------------------------------------------

size_t BqxMpx3Dev::frameStreamSize(bool tdi) const
{
    // the frame model of the stream decoder: a header, then per chip row and
    // counter the rows read of five chip places, another header before each
    // row's second counter
    const size_t counters = mConfig.counter == 2 ? 2 : 1;
    if (tdi)
        return matrixStreamSize(mCmdMgr->rowCount(), counters == 1, true);
    const size_t pixelRows = static_cast<size_t>(mCmdMgr->omr().rowNumber());
    // A row of five chip places takes 5 x 256 pixels x 2 bytes = 2560 bytes. One chip row with one
    // counter and 256 pixel rows gives 8 + 655360 = 655368 bytes; two chip rows with both counters
    // give 8 + 2 x (1310720 + 8) = 2621464.
    return 8 + mCmdMgr->rowCount() * (counters * pixelRows * 2560 + (counters - 1) * 8);
}

int BqxMpx3Dev::readMatrix(u32* data, size_t count, bool derandomize)
{
    if (int rc = chipGuards(false))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    return readMatrixInternal(data, count, derandomize, nullptr);
}

// The counter argument is ignored: the configured counter decides what is read.
int BqxMpx3Dev::readMatrix(u32* data, size_t count, u8, bool convert) { return readMatrix(data, count, convert); }

// The caller holds mDevLock, which guards mFrameCopy and mDecodeBuffer, and has checked mCmdMgr.
// During a series this decodes the frame the thread read last, already derandomized, so the
// argument has no effect then; otherwise it starts a readout of its own.
int BqxMpx3Dev::readMatrixInternal(u32* data, size_t count, bool derandomize, double* rowTimes)
{
    size_t n = mCmdMgr->activeChannelCount();
    if (!data || count < n * CHIP_PIXELS)
        return logError(rv::ERR_BUFFER, "Cannot read matrix: room for %zu pixels, %zu needed", data ? count : 0,
                        n * CHIP_PIXELS);
    u32 mask = mCmdMgr->activeChannelMask();
    size_t bits = mCmdMgr->omr().bitsCount();
    bool single = mConfig.counter < 2;
    size_t rows = mCmdMgr->rowCount();
    const u8* stream;
    bool tdi = false;
    if (mRun.acquiring()) {
        // Waits for a frame in progress, as the thread keeps this lock until its readout ends.
        // Copying the stream lets the thread carry on while the frame is decoded.
        ThreadLock acqLock(&mAcqLock); // not while the thread reads a frame into it
        mFrameCopy.assignData(mReadoutBuffer.data(), mReadoutBuffer.size());
        stream = mFrameCopy.data();
        tdi = mTdiMode;
    } else {
        logFunction("Read Matrix");
        int rc = readMatrixStream(true, mReadoutBuffer.data(), derandomize, false);
        if (rc != 0)
            return logError(rc, "Cannot read matrix (%s, rc=%d).", mCmdMgr->lastError().c_str(), rc);
        stream = mReadoutBuffer.data();
    }
    // The decoder places the second row of chips at chip 5; the host gets the
    // chips packed in channel order (chip i at i x 65536).
    size_t places = rows == 2 ? 2 * MAX_ROW_CHANS : n;
    mDecodeBuffer.assign(places * CHIP_PIXELS, 0);
    int rc = convertMatrixStream(stream, mDecodeBuffer.data(), mDecodeBuffer.size(), mask, bits, rows, single, tdi,
                                 rowTimes);
    // Done before the result is checked, so a failed decode leaves zeros and no stale pixels, also
    // in any room beyond the last chip.
    std::fill(data, data + count, 0);
    if (rc != 0)
        return logError(rc, "Cannot decode matrix stream (chips=%04X, rows=%zu, rc=%d).", mask, rows, rc);
    // Counts the chips of the first row, which is where the second row begins in the host's array.
    // With mask 0x0303 row0 is 2 and n is 4, so decoder places 5 and 6 land at chips 2 and 3.
    size_t row0 = 0;
    for (u32 c = 0; c < MAX_ROW_CHANS; c++)
        row0 += (mask >> c) & 1u;
    if (rows == 2) {
        std::copy_n(mDecodeBuffer.data(), row0 * CHIP_PIXELS, data);
        std::copy_n(mDecodeBuffer.data() + MAX_ROW_CHANS * CHIP_PIXELS, (n - row0) * CHIP_PIXELS,
                    data + row0 * CHIP_PIXELS);
    } else {
        std::copy_n(mDecodeBuffer.data(), n * CHIP_PIXELS, data);
    }
    return 0;
}

// With start set it also requests the readout; without it, it only receives. A null destination
// means mReadoutBuffer. Any other destination must itself have room for frameStreamSize bytes, as
// only the own buffer's size is checked.
int BqxMpx3Dev::readMatrixStream(bool start, u8* destination, bool derandomize, bool tdi)
{
    if (start)
        mCmdMgr->setActiveAllChans();
    size_t size = frameStreamSize(tdi);
    u8* dest = destination ? destination : mReadoutBuffer.data();
    if (dest == mReadoutBuffer.data() && size > mReadoutBuffer.size())
        return logError(rv::ERR_BUFFER, "Readout buffer too small (%zu < %zu)", mReadoutBuffer.size(), size);
    if (start) {
        mCmdMgr->enableOutput(true);
        // The board is told the size before the readout starts, and it has to match what
        // receiveData then waits for.
        mCmdMgr->setOutputDataSize(size);
        mCmdMgr->startReadout(mConfig.counter, mCmdMgr->readoutRowSel(), derandomize);
    }
    int rc = mCmdMgr->receiveData(dest, size);
    if (rc < 0)
        return rc;
    if (dest == mReadoutBuffer.data()) // rows not read decode as zeros, not as an older frame's
        std::fill(dest + size, dest + mReadoutBuffer.size(), 0);
    // The stream header carries the measured shutter time in bytes 2 to 6, highest byte first: 00
    // 00 01 00 00 is 65536 ticks. It replaces the requested time that prepareAcquisition put into
    // mFrameTime.
    u64 ticks = 0;
    for (int i = 2; i <= 6; i++)
        ticks = ticks << 8 | dest[i];
    mFrameTime = static_cast<double>(ticks) / BqxMpx3CmdMgr::TIMER_TICKS_PER_S;
    return 0;
}

// Clears the counters by reading both of them out and throwing the few received bytes away.
// prepareAcquisition calls it with mDevLock held, before it sets up the readout of the series.
int BqxMpx3Dev::eraseMatrix()
{
    if (int rc = chipGuards(false))
        return rc;
    logFunction("Erase Matrix");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(-1, "Device not connected or no chip");
    // a burst's thread drives the chips without these locks
    if (mBurstMode && mRun.acquiring())
        return refuseBusy("erase the matrix of a burst");
    ThreadLock acqLock(&mAcqLock);
    OMR& o = mCmdMgr->omr();
    const OMR kept = o;
    o.columnBlockOn = 0;
    o.rowBlockOn = 0;
    o.columnBlock = 0;
    o.rowBlock = 0;
    o.columnShift = 2;
    o.counterDepth = 2;
    // Hands the erase settings to the board, after which the OMR copy goes back at once.
    // prepareAcquisition calls setReadoutOMRs again after the erase for this reason; keep that
    // order.
    mCmdMgr->setReadoutOMRs();
    o = kept;
    // 16 bytes per chip row; the local buffer is sized for two rows.
    size_t size = mCmdMgr->rowCount() == 2 ? 32 : 16;
    mCmdMgr->setActiveAllChans();
    mCmdMgr->enableOutput(false);
    mCmdMgr->setOutputDataSize(size);
    mCmdMgr->startReadout(READOUT_CNT_BOTH, mCmdMgr->readoutRowSel(), false);
    u8 local[32] = {};
    int rc = mCmdMgr->receiveData(local, size, 1);
    // Gives the readout up to one second to finish before the locks are released. The return value
    // reflects the transfer alone.
    double start = steadyTime();
    while (!mCmdMgr->isReadoutFinished() && steadyTime() - start < 1.0) {
    }
    return rc < 0 ? rc : 0;
}

} // namespace HwKyz
