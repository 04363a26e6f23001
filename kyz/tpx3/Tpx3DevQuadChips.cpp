// Tpx3DevQuad: chip selection, chip configuration, bias and readings.
#include "tpx3/Tpx3DevQuad.h"
#include "BiasVoltage.h"
#include "tpx3/Tpx3Dev.h"
#include "tpx3/Tpx3Matrix.h"

#include "devices/ValueRange.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace HwKyz {

namespace {
// Counts repeats after the first try, so a chip's configuration is read at most six times.
const int READ_CFG_RETRIES = 5;
} // namespace

// Asks for mStreamRun, the mode copied when the run started, and not mDataDriven. A frame run
// therefore passes, even if setGeneralConfig has switched the mode for later starts meanwhile.
bool Tpx3DevQuad::refusedDuringStream(const char* what) const
{
    return refuseWhileBusy(mRun.acquiring() && mStreamRun, what) != 0;
}

// Turns a logical index into the board position the multiplexer takes; a negative index selects
// all chips. With chips in positions 0 and 2, logical index 1 selects position 2. The selection
// stays until the next call, so code that has gone through the chips one by one must pass -1
// before it addresses all of them again.
int Tpx3DevQuad::switchActiveChip(int index)
{
    if (!mCmdMgr)
        return -1;
    if (index < 0)
        return mCmdMgr->switchChip(-1);
    // An index of 4 or more is handed on as 4 and not looked up, which would read past the end of
    // the table.
    return mCmdMgr->switchChip(static_cast<int>(index < static_cast<int>(MAX_CHIPS) ? mIndexToChip[index] : 4));
}

int Tpx3DevQuad::eraseMatrix()
{
    logFunction("Erase Matrix");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (refusedDuringStream("erase the matrix"))
        return HwAcqRun::BUSY_CODE;
    for (u32 i = 0; i < mChipCount; i++) {
        switchActiveChip(static_cast<int>(i));
        // The first chip that fails ends the loop: the chips before it are already reset, those
        // after it are untouched.
        int rc = mCmdMgr->resetMatrix(true);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int Tpx3DevQuad::setPixelCfg(const u8* bytes, size_t size)
{
    if (!ready())
        return -1;
    ThreadLock lock(&mDevLock);
    if (!ready()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("set the pixel configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set Pixel Config");
    // one byte a pixel of each chip: another size is no configuration of them
    const std::string fault = tpx3PixelCfgFault(bytes, size, mChipCount);
    if (!fault.empty())
        return logError(rv::ERR_BUFFER, "%s", fault.c_str());
    for (u32 i = 0; i < mChipCount; i++) {
        switchActiveChip(static_cast<int>(i));
        // The host's array holds one block of 65536 bytes per chip in logical order, so chip 2
        // starts at byte 131072. The size check above is what keeps this offset inside the array.
        int rc = tpx3SendPixelConfig(mCmdMgr, bytes + i * MATRIX_PIXELS);
        if (rc != 0)
            return logError(rc, "Cannot send data (%s)", mCmdMgr->lastError().c_str());
    }
    return 0;
}

int Tpx3DevQuad::readPixelCfg(u8* bytes, size_t size)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (refusedDuringStream("read the pixel configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Read Pixel Config");
    // Two chips need 131072 bytes. With no chips there is nothing to fill, and the call succeeds
    // even without a buffer.
    const size_t needed = mChipCount * MATRIX_PIXELS;
    if (needed == 0)
        return 0;
    if (!bytes || size < needed)
        return logError(rv::ERR_BUFFER, "Pixel configuration buffer too small (%lu bytes, %lu needed)",
                        static_cast<unsigned long>(bytes ? size : 0), static_cast<unsigned long>(needed));
    // Cleared for all chips up front: when a chip fails and the method returns early, the blocks
    // of the chips after it hold zeros and not the caller's old bytes.
    std::memset(bytes, 0, needed);
    const u8 zeros[32] = {0};
    u8 cmd[32] = {0};
    cmd[17] = 0x40;
    Buffer<u8> raw;
    raw.reinit(RAW_BYTES_PER_CHIP);
    for (u32 i = 0; i < mChipCount; i++) {
        if (mLog)
            mLog->logNoTime(DBG, "\n\n");
        switchActiveChip(static_cast<int>(i));
        size_t received = 0;
        int rc = 0;
        // Only an overflow leads to another round; success and any other error leave the loop at
        // once. Each round sends the configuration read command again before the sequential
        // read-out that fetches the packets.
        for (int attempt = 0; attempt <= READ_CFG_RETRIES; attempt++) {
            // A bad acknowledge ends the call only in the first round. In a repeat it is passed
            // over, and the read-out that follows decides the result.
            int ack = mCmdMgr->sendTpx3PixCmdRecvAck(0, TPX3_MTX_READ_CFG, zeros, sizeof(zeros));
            if (ack != 0 && attempt == 0)
                return logError(ack, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
            mCmdMgr->setEnableIn(1);
            // Goes in as the room in the buffer and comes back as the number of bytes received, so
            // it must be set again for each round.
            received = RAW_BYTES_PER_CHIP;
            rc = mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd, sizeof(cmd), raw.data(), &received,
                                                 5.0);
            if (rc != TPX3_ERR_OVERFLOW)
                break;
        }
        // Converted before the result is checked, so a failed read still leaves the caller what
        // did arrive for this chip. The smaller of the two sizes keeps the conversion inside the
        // raw buffer.
        Tpx3Dev::convDataToPixCfg(raw.data(), std::min(received, raw.size()), bytes + i * MATRIX_PIXELS);
        if (rc == TPX3_ERR_OVERFLOW)
            return logError(rc, "Cannot read pixel configuration (data overflow)");
        if (rc < 0)
            return logError(rc, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
    }
    return 0;
}

int Tpx3DevQuad::setDacs(const u16* values, size_t count, int chip)
{
    const std::string fault = tpx3DacsFault(values, count, chip, mChipCount);
    if (!fault.empty())
        return logError(rv::ERR_INVALID_ARG, "%s", fault.c_str());
    return 0;
}

int Tpx3DevQuad::setDac(u32 chip, u32 index, u16 value)
{
    if (!ready())
        return -1;
    ThreadLock lock(&mDevLock);
    if (!ready()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("set a DAC"))
        return HwAcqRun::BUSY_CODE;
    logFunction(str::format("Set Dac %d=%d", static_cast<int>(index), static_cast<int>(value)).c_str());
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index %u (%u chips)", chip, mChipCount);
    // a wider index or value would reach the chip cut to another DAC or value
    if (index > TPX3_DAC_LAST_INDEX || value > TPX3_DAC_MAX_VALUE)
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC %u=%u (index 0 to %u, value 0 to %u)", index,
                        static_cast<unsigned>(value), TPX3_DAC_LAST_INDEX, static_cast<unsigned>(TPX3_DAC_MAX_VALUE));
    switchActiveChip(static_cast<int>(chip));
    // The host counts DACs from 0, the command manager from 1: host index 0 goes out as 1.
    // senseDac shifts its index the same way.
    int rc = mCmdMgr->setDac(static_cast<u8>(index + 1), value);
    if (rc < 0)
        logError(rc, "Failed setting DAC (%s)", mCmdMgr->lastError().c_str());
    return rc;
}

int Tpx3DevQuad::senseDac(u32 chip, u32 index)
{
    if (!ready())
        return -1;
    const std::string fault = tpx3SenseFault(chip, index, mChipCount);
    if (!fault.empty())
        return logError(rv::ERR_INVALID_ARG, "%s", fault.c_str());
    ThreadLock lock(&mDevLock);
    if (!ready()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("sense a DAC"))
        return HwAcqRun::BUSY_CODE;
    switchActiveChip(static_cast<int>(chip));
    return mCmdMgr->senseDac(static_cast<u8>(index + 1));
}

// Goes on past a chip that fails and returns the code of the last failure, or 0. The polarity in
// cfg is ignored in favour of the one stored for each chip. The last chip stays selected
// afterwards, so callers that go on to address all chips select -1 themselves.
int Tpx3DevQuad::sendGenCfgPerChip(const Tpx3GenCfg& cfg)
{
    int result = 0;
    for (u32 i = 0; i < mChipCount && i < MAX_CHIPS; i++) {
        switchActiveChip(static_cast<int>(i));
        Tpx3GenCfg chipCfg = cfg;
        chipCfg.polarity = mChipPolarity[i];
        int rc = mCmdMgr->setGenCfg(chipCfg);
        if (rc < 0) {
            logError(rc, "Failed setting general config (%s)", mCmdMgr->lastError().c_str());
            result = rc;
        }
    }
    return result;
}

int Tpx3DevQuad::setGeneralConfig(rv::_Tpx3GeneralConfig config)
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return -1;
    if (refusedDuringStream("set the general configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set General Cfg");
    const Tpx3GenCfg cfg = mCmdMgr->genCfg().withHostFields(config);
    mDataDriven = config.dataDriven != 0;
    // One bit per logical chip, inverted: a set bit stores 0, a clear one 1. A host polarity of 2
    // (binary 0010) gives chip 1 the value 0 and the others 1. This must come before the sending
    // below, which reads these values.
    for (u32 i = 0; i < MAX_CHIPS; i++)
        mChipPolarity[i] = ((config.polarity >> i) & 1) ? 0 : 1;
    sendGenCfgPerChip(cfg); // a chip that refuses is reported, the others are still configured
    return 0;
}

int Tpx3DevQuad::setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr)
{
    if (int rc = refuseTestPulsePeriod(*this, period))
        return rc;
    // nothing changes without the column register: the settings go together
    if (!ctpr)
        return logError(rv::ERR_INVALID_ARG, "No test-pulse column register (CTPR) given");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (refusedDuringStream("set the test pulses"))
        return HwAcqRun::BUSY_CODE;
    // Starts from the stored configuration, so that only the two test-pulse fields change.
    Tpx3GenCfg cfg = mCmdMgr->genCfg();
    cfg.seltpdig = digital ? 1 : 0;
    cfg.seltpext = external ? 1 : 0;
    int rc = sendGenCfgPerChip(cfg);
    // The sending above left the last chip selected; without this, the period, count and column
    // register below would reach that chip alone.
    switchActiveChip(-1);
    // The period in units of 1.625 microseconds, rounded to the nearest: 100 microseconds is 61.5
    // units and gives 62. The result is held to 1 to 255, so 1 ms (615 units) becomes 255, about
    // 414 microseconds.
    double code = std::trunc(period / 1.625e-6 + 0.5);
    // Written as a negation so that a NaN, which fails every comparison, also ends up as 255
    // before the cast to a byte.
    if (!(code <= 255.0))
        code = 255.0;
    if (code < 1.0)
        code = 1.0;
    // The codes are added, so a failure does not keep the later settings from being sent. After
    // several failures the result is their sum and not one particular code.
    rc += mCmdMgr->setTpPhasePeriod(phase, static_cast<u8>(code));
    // Held at the 16-bit limit: 70000 pulses become 65535, where a plain cast would wrap to 4464.
    rc += mCmdMgr->setTpNumber(static_cast<u16>(std::min<u32>(count, 65535)));
    rc += mCmdMgr->setCTPR(ctpr);
    return rc;
}

// ---- Bias ----------------------------------------------------------------------------------

int Tpx3DevQuad::setBias(double volts)
{
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    logFunction("Set Bias");
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mConnected || !mCmdMgr) // a close on another thread released the board meanwhile
        return logError(-1, "Device not connected");
    // Limits that are both zero mean there is no bias range to set, and are answered like a
    // missing module.
    if ((mMpxInfo.biasMin == 0.0 && mMpxInfo.biasMax == 0.0) || !mBiasMod)
        return logError(-1, "Bias module not present.");
    volts = std::max(mMpxInfo.biasMin, std::min(mMpxInfo.biasMax, volts));
    return mBiasMod->setVolts(volts);
}

int Tpx3DevQuad::biasVoltageCurrentSense(double* voltage, double* current) const
{
    Tpx3DevQuad* self = const_cast<Tpx3DevQuad*>(this);
    double v = 0.0, c = 0.0;
    bool present = false;
    {
        // the bias module goes with the board: a close on another thread
        // deletes it under the same lock
        ThreadLock lock(&self->mDevLock);
        present = mBiasMod != nullptr;
        if (present) {
            // During an acquisition the module is not asked again; the values it sensed last are
            // returned.
            if (mConnected && !mRun.acquiring() && mCmdMgr)
                mBiasMod->updateSense();
            v = mBiasMod->senseVolt();
            c = mBiasMod->senseCurrent();
        }
    }
    // Written on failure too: without a module both outputs become 0.
    if (voltage)
        *voltage = v;
    if (current)
        *current = c;
    if (!present)
        return logError(-1, "Bias module not present.");
    // Zero for both values counts as no reading and returns -1; one value other than zero is
    // enough for success.
    return (v != 0.0 || c != 0.0) ? 0 : logError(-1, "No bias voltage or current sensed");
}

// ---- Readings -----------------------------------------------------------------------------

int Tpx3DevQuad::getADC(u8 channel, u16* value, bool logIt) const
{
    Tpx3DevQuad* self = const_cast<Tpx3DevQuad*>(this);
    if (logIt)
        logFunction(str::format("Read ADC (index=%d)", static_cast<int>(channel)).c_str());
    // under the device lock: a close on another thread releases the board
    ThreadLock lock(&self->mDevLock);
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    u32 v = 0;
    int rc = mCmdMgr->readBoardADC(channel, &v);
    if (rc < 0)
        return logError(rc, "Cannot read ADC (%s)", mCmdMgr->lastError().c_str());
    logDbg("ADC: index=%d, value=%u", static_cast<int>(channel), v);
    if (value)
        *value = static_cast<u16>(v);
    return 0;
}

double Tpx3DevQuad::adcValue(u32 index) const
{
    u16 raw = 0;
    // The result is not checked: on failure getADC leaves raw at 0, so the caller gets 0.0 and the
    // error is in the log.
    getADC(static_cast<u8>(index), &raw, true);
    // Full scale is 5 over 4096 steps, so a raw value of 2048 gives 2.5.
    return raw * 5.0 / 4096.0;
}

int Tpx3DevQuad::analogValue(u32 chip, double* value)
{
    if (!value)
        return refuseNull("analogValue", "value");
    // under the device lock: a close on another thread releases the board
    ThreadLock lock(&mDevLock);
    Tpx3CmdMgrQuad* cm = mCmdMgr;
    if (!cm)
        return logError(-1, "Device not connected");
    // The chip ADC is addressed by board position, without switchActiveChip, so the logical index
    // is translated here. A number beyond the chips present is passed on as it is.
    const u32 physical = chip < mChipCount ? mIndexToChip[chip] : chip;
    u16 raw = 0;
    int rc = cm->getChipADC(static_cast<u8>(physical), &raw);
    // On failure the caller's value stays untouched. On success it is the raw reading divided by
    // 1000: 1500 gives 1.5.
    if (rc != 0)
        return logError(rc, "Cannot read chip ADC (chip %u)", chip);
    logDbg("ChipADC: chip=%d, value=%u", static_cast<int>(chip), static_cast<unsigned>(raw));
    *value = raw * 4.096 / 4096.0;
    return 0;
}

// Returns the highest temperature of the chips. During an acquisition, or without a usable board,
// the registers are left alone and the highest of the last stored values is returned.
double Tpx3DevQuad::temperature() const
{
    Tpx3DevQuad* self = const_cast<Tpx3DevQuad*>(this);
    ThreadLock lock(&self->mDevLock);
    double result = 0.0;
    if (!mRun.acquiring() && mConnected && !mNoChip && mCmdMgr) {
        mCmdMgr->logFunction("Read Temperature");
        for (u32 p = 0; p < MAX_CHIPS; p++) {
            // Each position owns eight bits of the channel mask: 0x1F covers position 0 only,
            // 0xFF00 position 1. Positions without channels are not read.
            if (!((mChanMask >> (8 * p)) & 0xFF))
                continue;
            const i64 r = mCmdMgr->readRegister(TPX3_PERIF_I2C, TPX3Q_I2C_TEMP0 + p, true);
            // The 64-bit result keeps a failed read (negative) apart from a register word with its
            // top bit set; both are logged and skipped, and the chip's stored temperature stays as
            // it was.
            if (r < 0 || (r & 0x80000000)) {
                logError(1, "Acquisition failed - Temperature too High. Please switch off the device.");
                continue;
            }
            // Bit 30 marks a word that holds a reading, in thousandths in the low 24 bits:
            // 0x40009C40 gives 40000, thus 40.0. Without the bit the chip adds nothing to this
            // result, which is 0.0 if no chip has a reading.
            if (r & 0x40000000) {
                mChipTemps[p] = static_cast<double>(r & 0xFFFFFF) / 1000.0;
                result = std::max(result, mChipTemps[p]);
            }
        }
    } else {
        for (double t : mChipTemps)
            result = std::max(result, t);
    }
    return result;
}

// Returns -1.0 without a board, during a data-driven stream or when the read fails, so callers
// must test for it before using the time.
double Tpx3DevQuad::getShutterStartTime() const
{
    Tpx3DevQuad* self = const_cast<Tpx3DevQuad*>(this);
    ThreadLock lock(&self->mDevLock);
    if (!mCmdMgr || refusedDuringStream("read the shutter start time"))
        return -1.0;
    // One chip answers, so that one reply is read for one request.
    self->switchActiveChip(0);
    double t = 0.0;
    return mCmdMgr->getShutterStartTime(&t) == 0 ? t : -1.0;
}

double Tpx3DevQuad::getShutterEndTime() const
{
    Tpx3DevQuad* self = const_cast<Tpx3DevQuad*>(this);
    ThreadLock lock(&self->mDevLock);
    if (!mCmdMgr || refusedDuringStream("read the shutter end time"))
        return -1.0;
    // As for the start time, a single chip is selected so that one request brings one reply;
    // logical chip 0 stays selected afterwards.
    self->switchActiveChip(0);
    double t = 0.0;
    return mCmdMgr->getShutterEndTime(&t) == 0 ? t : -1.0;
}

} // namespace HwKyz
