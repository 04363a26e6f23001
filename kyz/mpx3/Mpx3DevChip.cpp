// Mpx3Dev: chip configuration, DACs, counter matrices, bias and ADCs.
#include "mpx3/Mpx3Dev.h"
#include "BiasVoltage.h"

#include "codecs/Mpx3Stream.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace HwKyz {

namespace {
// One word per pixel of the chip's 256 x 256 matrix; the pixel configuration is twice this many
// bytes.
const size_t CHIP_PIXELS = 65536;
// Exceeds MPX3_READ_BUFFER (99304 bytes), the room readMatrixStream needs at any setting.
const size_t ERASE_BUFFER = 787432;
const u32 COUNT_MAX = 4095; // a 12-bit counter

// SPI set-up words of the board ADC (chip select 2) and the bias DAC (chip select 1).
const u32 ADC_STG_SELECT = 0x02200019, ADC_STG_END = 0x00200019;
const u32 BIAS_STG_SELECT = 0x01200014, BIAS_STG_END = 0x00200014;
} // namespace

// Erases by reading: the read-out clears the chip's counters, so both are read at full size and
// the data dropped. The operation-mode register is changed for the reads and put back afterwards.
int Mpx3Dev::eraseMatrix()
{
    if (!connected())
        return notConnected();
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    mHeld.held = false;
    logFunction("Erase Matrix");
    // A copy, not a reference: setOMR(full) must leave these values untouched, since they are
    // written back at the end.
    OMR kept = mCmdMgr->omr();
    OMR full = kept;
    // With the blocks off the read covers the whole matrix, not just a configured region; pixels
    // outside the region would otherwise keep their counts. Depth 2 is the 12-bit counter.
    full.columnShift = 0;
    full.counterDepth = 2;
    full.columnBlock = 0;
    full.columnBlockOn = 0;
    full.rowBlock = 0;
    full.rowBlockOn = 0;
    mCmdMgr->setOMR(full);
    std::vector<u8> buffer(ERASE_BUFFER, 0);
    int rc = 0;
    for (u8 counter = 0; counter < 2; counter++) {
        rc = mCmdMgr->readMatrixStream(buffer.data(), counter);
        // A failed read is logged but does not leave the loop, so the other counter is still read
        // and the kept register is still written back.
        if (rc != 0)
            logError(rc, "Cannot erase matrix (rc=%d, %s)", rc, mCmdMgr->lastError().c_str());
    }
    mCmdMgr->setOMR(kept);
    return rc;
}

// Translates the host's configuration bytes into operation-mode register fields and sends the
// register. The block and depth codes are checked before anything is stored, so a refused
// configuration leaves the earlier one in force.
int Mpx3Dev::setConfig(rv::_Mpx3Config c)
{
    if (!connected())
        return notConnected();
    if (c.counterDepth > 3 || c.colBlock > 14 || c.rowBlock > 8)
        return logError(rv::ERR_INVALID_ARG, "Invalid configuration (depth %u, column block %u, row block %u)",
                        unsigned(c.counterDepth), unsigned(c.colBlock), unsigned(c.rowBlock));
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    // Updates mConfig under the device lock; readCounters, holdFrame and lastData take the counter
    // and depth from there under the same lock.
    AMpx3Dev::setConfig(c);
    // A reference into the command manager: the assignments below change its register copy
    // directly, and the chip gets them with the setOMR at the end.
    OMR& o = mCmdMgr->omr();
    o.counterDepth = c.counterDepth;
    o.columnBlock = c.colBlock;
    o.columnBlockOn = c.colBlock != 0;
    // columnShift gives the block width as 256 >> shift, and columnBlock the block's start in
    // units of 32 columns. Code 10, the second 64-column block, gives shift 2 and start (10 - 9) *
    // 2 = 2, that is columns 64 to 127; code 14 gives shift 1 and start 4, columns 128 to 255.
    if (o.columnBlockOn) {
        if (c.colBlock <= 8) { // 32 columns
            o.columnShift = 3;
            o.columnBlock = static_cast<u8>(c.colBlock - 1);
        } else if (c.colBlock <= 12) { // 64 columns
            o.columnShift = 2;
            o.columnBlock = static_cast<u8>((c.colBlock - 9) * 2);
        } else { // 128 columns
            o.columnShift = 1;
            o.columnBlock = static_cast<u8>((c.colBlock - 13) * 4);
        }
    } else {
        o.columnShift = 0;
    }
    // The register counts from zero and has a separate enable: code 8 (128 rows) is stored as 7
    // with the block on, while code 0 turns the block off and reads all rows.
    o.rowBlock = c.rowBlock ? static_cast<u8>(c.rowBlock - 1) : 0;
    o.rowBlockOn = c.rowBlock != 0;
    o.gain = c.gainMode;
    o.continuousReadWrite = c.crwSrw;
    o.chargeSumming = c.csmSpm;
    o.colourMode = c.colourMode;
    o.polarity = c.polarity;
    o.equalization = c.equalization;
    o.discCsmSpm = c.discCsmSpm;
    return mCmdMgr->setOMR(o);
}

// Checks the whole set before touching the copy or the chip, so one bad value refuses all of them.
int Mpx3Dev::setDacs(const u16* dacs, size_t count, int chip)
{
    if (!connected())
        return notConnected();
    if (!dacs || count != MPX3_DAC_COUNT)
        return logError(rv::ERR_BUFFER, "Set DACs: %zu values given, %zu needed", dacs ? count : 0,
                        MPX3_DAC_COUNT);
    // the board has one chip: 0, or -1 for all chips
    if (chip < -1 || chip >= static_cast<int>(mChipCount))
        return logError(rv::ERR_INVALID_ARG, "Set DACs: no chip %d (the device has %u)", chip, mChipCount);
    // a value past its DAC's bits would reach the chip cut short
    const size_t past = mpx3DacPastItsBits(dacs, MPX3_DAC_COUNT);
    // An index equal to MPX3_DAC_COUNT means that no value was found out of range.
    if (past < MPX3_DAC_COUNT)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: DAC %zu out of range (%u, at most %u)", past,
                        static_cast<unsigned>(dacs[past]), mpx3DacMaxValue(past));
    logFunction("Set DACs");
    std::string text;
    for (size_t i = 0; i < MPX3_DAC_COUNT; i++)
        text += std::to_string(dacs[i]) + " ";
    logDbg("DACs: %s", text.c_str());
    // the copy and the chip's DACs change together, one host call at a time
    ThreadLock lock(&mDevLock);
    mDacs.assignData(dacs, MPX3_DAC_COUNT);
    return mCmdMgr ? mCmdMgr->setDacs(dacs, MPX3_DAC_COUNT) : 1;
}

// Selects which DAC the chip puts on its sense output; the voltage itself is then read with
// analogValue.
int Mpx3Dev::senseDac(u32 chip, u32 dac)
{
    if (!connected())
        return notConnected();
    if (int rc = refuseDacOutput("Sense DAC", chip, dac))
        return rc;
    ThreadLock lock(&mDevLock); // the operation-mode register is shared with the other host calls
    if (!mCmdMgr)
        return 1;
    // The table is indexed by selection code, which is the DAC's index plus one: DAC 0 uses entry
    // 1 and DAC 30 entry 31.
    mCmdMgr->omr().senseDac = MPX3RX_DACS_SENSE[dac + 1];
    return mCmdMgr->setOMRMode(1);
}

int Mpx3Dev::refuseDacOutput(const char* operation, u32 chip, u32 dac)
{
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "%s: no chip %u (the device has %u)", operation, chip, mChipCount);
    // the output selection holds codes 1 to 31 (the DAC's index plus one)
    if (dac >= SENSE_DACS)
        return logError(rv::ERR_INVALID_ARG, "%s: no DAC %u (0 to %u)", operation, dac, SENSE_DACS - 1);
    return 0;
}

int Mpx3Dev::setExtDac(u32 chip, int dac, double volts)
{
    // A negative index turns into a huge unsigned one (-1 becomes 4294967295), so the upper limit
    // check refuses it too.
    if (int rc = refuseDacOutput("External DAC", chip, static_cast<u32>(dac)))
        return rc;
    if (!std::isfinite(volts))
        return logError(rv::ERR_INVALID_ARG, "External DAC: invalid voltage %g V (finite)", volts);
    return 0;
}

// ---- ADC and bias -----------------------------------------------------------------------------

int Mpx3Dev::getADC(u8 channel, u16* value) const
{
    if (!connected())
        return notConnected();
    // Wide and signed, so that a 32-bit register value with its top bit set is not mistaken for a
    // negative failure code.
    i64 read = 0;
    std::string failure;
    {
        // The lock needs a non-const object, but this method is const. It is held over all
        // exchanges so that no other SPI transfer under this lock falls between the select and end
        // words.
        ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock));
        if (!connected()) // a close on another thread released the board meanwhile
            return notConnected();
        logFunction(("Read ADC (index=" + std::to_string(channel) + ")").c_str());
        // Each pass overwrites the result, so the fifth exchange supplies the value. For channel 3
        // the first pass sends 0x19C00000 and the later ones 0x11C00000.
        for (int i = 0; i < 5; i++) {
            u32 first = (i == 0 ? 0x18u : 0x10u) | ((channel >> 1) & 7u);
            u32 second = ((channel & 1u) << 7) | 0x40u;
            mCmdMgr->writeRegister(MPX3_PERIF_SPI, 0, ADC_STG_SELECT, false);
            mCmdMgr->writeRegister(MPX3_PERIF_SPI, 1, first << 24 | second << 16, false);
            mCmdMgr->writeRegister(MPX3_PERIF_SPI, 0, ADC_STG_END, false);
            read = mCmdMgr->readRegister(MPX3_PERIF_SPI, 0, false);
            if (read < 0) {
                // Copied while the lock is held: afterwards a close may delete the manager, or
                // another call may replace its text.
                failure = mCmdMgr->lastError();
                break;
            }
        }
    }
    // logged with no lock held: the host's log callback may call back in
    if (read < 0)
        return logError(static_cast<int>(read), "Cannot read ADC %u (%s)", unsigned(channel), failure.c_str());
    // The sample sits in bits 16 to 27: a register value of 0x0ABC0000 gives 0xABC.
    u16 code = static_cast<u16>(read >> 16 & 0xFFF);
    if (value) {
        *value = code;
        logDbg("ADC: index=%d, value=%u", int(channel), unsigned(code));
    }
    return 0;
}

// Reads the output chosen by senseDac and scales the 12-bit code to a 5 V range: code 2048 gives
// 2.5 V. The chip number is ignored.
int Mpx3Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    // the ADC shares the board's SPI bus with the run, as the bias sense does
    if (mRun.acquiring())
        return refuseBusy("read the DAC sense");
    u16 code = 0;
    int rc = getADC(3, &code); // the chip's DAC sense output
    if (rc != 0)
        return rc;
    *volts = code * 5.0 / 4096;
    return 0;
}

int Mpx3Dev::setBias(double volts)
{
    if (!connected())
        return notConnected();
    logFunction("Set Bias");
    if (mRun.acquiring())
        return refuseBusy("set the bias");
    double lo = mBiasParams.minBias(), hi = mBiasParams.maxBias();
    // Both limits within 0.1 mV of zero count as no calibration. Start-up also calls this with 0 V
    // and goes on whatever the result.
    if (std::fabs(lo) < 1e-4 && std::fabs(hi) < 1e-4)
        return logError(-1, "Cannot set the bias: the board has no bias calibration");
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    AMpx3Dev::setBias(volts); // the requested value, kept under the lock as the chip's
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    double v = volts < lo ? lo : volts > hi ? hi : volts; // the calibrated range holds
    // The eight-bit code goes into both upper bytes of the SPI word: 0x80 is sent as 0x80800000.
    u32 code = mBiasParams.getBiasCode(v, true) & 0xFFu;
    logDbg("Bias: %f", v);
    int rc = mCmdMgr->writeRegister(MPX3_PERIF_SPI, 0, BIAS_STG_SELECT, true);
    if (rc >= 0)
        rc = mCmdMgr->writeRegister(MPX3_PERIF_SPI, 1, code << 24 | code << 16, true);
    if (rc >= 0)
        rc = mCmdMgr->writeRegister(MPX3_PERIF_SPI, 0, BIAS_STG_END, true);
    // Register writes may return positive values on success, so anything not negative becomes 0
    // for the host.
    return rc < 0 ? rc : 0;
}

// Samples the quantities asked for and keeps them in the sense members. During a run, without a
// connection or after a failed ADC read, the caller gets the values kept from before.
int Mpx3Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    if (!mRun.acquiring() && connected()) {
        u16 code = 0;
        if ((volts || !amps) && getADC(mBiasParams.voltSenseChannel(), &code) == 0)
            mSenseVoltage = mBiasParams.adcToSenseVoltage(code);
        if ((amps || !volts) && getADC(mBiasParams.currentSenseChannel(), &code) == 0)
            mSenseCurrent = mBiasParams.adcToSenseCurrent(code);
    }
    if (volts)
        *volts = mSenseVoltage;
    if (amps)
        *amps = mSenseCurrent;
    // Judged by the kept values, not by this call's reads: -1 means that both are zero, as they
    // are before the first successful sense.
    return mSenseVoltage == 0.0 && mSenseCurrent == 0.0 ? -1 : 0;
}

// ---- Counter matrices ------------------------------------------------------------------------

rv::IData* Mpx3Dev::lastData()
{
    // the counter is read under the lock setConfig changes it under; the
    // host makes the frame with no device lock held
    u8 counter;
    {
        ThreadLock lock(&mDevLock);
        counter = mConfig.counter;
    }
    return lastDataFrame<u32>(5, [this, counter](u32* data, size_t count) {
        // Goes through readMatrix, so a frame the run holds for this counter and depth is returned
        // without a board read.
        return readMatrix(data, count, counter, true);
    });
}

// Returns the run's held frame if it matches, otherwise reads the chip. The held frame stays, so
// repeated reads give the same data, whereas a read from the chip clears the counters.
int Mpx3Dev::readMatrix(u32* data, size_t count, u8 counter, bool convert)
{
    if (!connected() || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (!data || count < CHIP_PIXELS)
        return logError(rv::ERR_BUFFER, "Read matrix: %zu words given, %zu needed", data ? count : 0, CHIP_PIXELS);
    logFunction("Read Matrix");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    // Clears all words given, so those past the 65536 pixels are zero in a larger buffer.
    std::memset(data, 0, count * sizeof(u32));
    if (mHeld.held && mHeld.counter == counter && mHeld.depth == mConfig.counterDepth) {
        std::memcpy(data, mHeld.words.data(), CHIP_PIXELS * sizeof(u32));
        if (convert) {
            // as a read from the board converts them: the high half first when both are read
            if (counter > 1 || mHeld.depth == 3)
                Mpx3CmdMgr::convertCounts(data, mHeld.bits, false);
            // Uses the counter length stored with the frame, as the code table depends on the
            // length at read-out and not on the register's present setting.
            Mpx3CmdMgr::convertCounts(data, mHeld.bits, true);
        }
        return 0;
    }
    int rc = readCounters(data, counter, convert);
    if (rc != 0)
        return logError(rc, "Reading matrix failed (rc=%d, %s)", rc, mCmdMgr->lastError().c_str());
    return 0;
}

// The caller holds the device lock and has checked mCmdMgr. Each step runs only if the one before
// returned 0, so the first failure's code is returned.
int Mpx3Dev::readCounters(u32* data, u8 counter, bool convert)
{
    // Set afresh for each read, because writeMatrix leaves the register at depth 2.
    mCmdMgr->omr().counterDepth = mConfig.counterDepth;
    int rc;
    // At depth 3 both counters are read whichever one was asked for, as each holds half of the
    // 24-bit value. Mode 4 selects counter 1 and mode 0 counter 0, so the mode has to be set
    // before each read.
    if (counter > 1 || mConfig.counterDepth == 3) {
        // counter 1 into the high half (bits 12-23 at the 24-bit depth), counter 0 into the low
        rc = mCmdMgr->setOMRMode(4);
        if (rc == 0)
            rc = mCmdMgr->readMatrixSingleCounter(data, 1, false, convert);
        if (rc == 0)
            rc = mCmdMgr->setOMRMode(0);
        if (rc == 0)
            rc = mCmdMgr->readMatrixSingleCounter(data, 0, true, convert);
    } else {
        rc = mCmdMgr->setOMRMode(counter ? 4 : 0);
        if (rc == 0)
            rc = mCmdMgr->readMatrixSingleCounter(data, counter, true, convert);
    }
    return rc;
}

int Mpx3Dev::holdFrame(std::string& why)
{
    logFunction("Read Matrix");
    ThreadLock lock(&mDevLock);
    // Dropped first and set again only after a complete read, so a failed read-out cannot leave a
    // stale or partial frame marked as valid.
    mHeld.held = false;
    if (!mCmdMgr) {
        why = "no board";
        return -1;
    }
    mHeld.words.assign(CHIP_PIXELS, 0);
    // Kept as raw chip codes, so that readMatrix can still serve callers with and without
    // conversion.
    const int rc = readCounters(mHeld.words.data(), mConfig.counter, false);
    if (rc != 0) {
        why = mCmdMgr->lastError();
        return rc;
    }
    mHeld.held = true;
    mHeld.counter = mConfig.counter;
    mHeld.depth = mConfig.counterDepth;
    // Taken after readCounters, which has set the register to the configured depth.
    mHeld.bits = mCmdMgr->omr().bitsCount();
    return 0;
}

// Writes one counter from the low half of the words, or both from the two halves when counter is
// above 1. Without convert the words go out as chip codes with no range check.
int Mpx3Dev::writeMatrix(const u32* data, size_t count, u8 counter, bool convert)
{
    if (!connected())
        return notConnected();
    if (int rc = refuseMatrixSize(*this, data, count, CHIP_PIXELS, rv::ERR_BUFFER))
        return rc;
    logFunction("Write Matrix");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    mHeld.held = false; // the chip holds what is written now
    OMR& o = mCmdMgr->omr();
    o.columnBlockOn = 0;
    o.rowBlockOn = 0;
    o.columnBlock = 0;
    o.rowBlock = 7;
    o.columnShift = 0;
    o.counterDepth = 2;

    // The conversion works in place and the host's data are const; words past the 65536 pixels are
    // ignored.
    std::vector<u32> copy(data, data + CHIP_PIXELS);
    if (convert) {
        // Counts to chip codes, each counter on its own: counter 0 in bits
        // 0-15, counter 1 (both counters) in bits 16-31.
        int outOfRange = 0;
        // Checks the whole matrix before any of it is sent. With both counters 0x10000FFF is
        // refused, as its high half is 4096; with a single counter any nonzero high half is
        // refused.
        for (u32 v : copy)
            if ((v & 0xFFFF) > COUNT_MAX || (counter > 1 ? (v >> 16) > COUNT_MAX : (v >> 16) != 0))
                outOfRange++;
        if (outOfRange)
            return logError(outOfRange, "Write matrix: %d counts out of range", outOfRange);
        convertCountsMpx3(copy.data(), copy.size(), 12, true, false);
        if (counter > 1)
            convertCountsMpx3(copy.data(), copy.size(), 12, false, false);
    }
    int rc;
    if (counter > 1) {
        rc = mCmdMgr->writeMatrixSingleCounter(copy.data(), 0, true);
        if (rc == 0)
            rc = mCmdMgr->writeMatrixSingleCounter(copy.data(), 1, false);
    } else {
        // A single counter takes its values from the low half, also when it is counter 1.
        rc = mCmdMgr->writeMatrixSingleCounter(copy.data(), counter, true);
    }
    o.rowBlock = 0;
    return rc;
}

// Expands two bytes per pixel (131072 in all) to matrix words and writes them with writeMatrix.
// That call takes the device lock again while it is held here, so the lock must stay recursive.
int Mpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!connected())
        return notConnected();
    if (!cfg || size != 2 * CHIP_PIXELS)
        return logError(rv::ERR_BUFFER, "Set pixel configuration: %zu bytes given, %zu needed", cfg ? size : 0,
                        CHIP_PIXELS * 2);
    logFunction("Set Pixel Config");
    ThreadLock lock(&mDevLock); // the copy and the chip's configuration change together
    if (!mCmdMgr) // closed meanwhile
        return notConnected();
    mPixelCfg.assignData(cfg, size);
    std::vector<u32> words(CHIP_PIXELS);
    for (size_t i = 0; i < CHIP_PIXELS; i++) {
        u16 v;
        // Copied bytewise because cfg is a byte pointer with no guaranteed alignment for a u16.
        std::memcpy(&v, cfg + 2 * i, 2);
        // The result is a bit pattern, not a count, which is why it is written without conversion.
        words[i] = pixelCfgWord(v);
    }
    // The pixel configuration lives in counter 1.
    return writeMatrix(words.data(), words.size(), static_cast<u8>(1), false);
}

} // namespace HwKyz
