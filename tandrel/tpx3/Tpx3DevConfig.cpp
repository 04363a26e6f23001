// Tpx3Dev: chip configuration - pixel matrix, DACs, general configuration,
// test pulses and sensor bias.
#include "tpx3/Tpx3Dev.h"

#include "BiasSupply.h"

#include "FtdiDev.h"

#include "codecs/Tpx3PixCfgStream.h"
#include "devices/ValueRange.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <vector>

namespace HwTandrel {

namespace {
// Used for the matrix load and for the first command of a readback; the command that brings the
// matrix data back passes its own longer limit of 5.0.
const double MATRIX_CMD_TIMEOUT = 1.0;
// Capacity of the receive buffer in readPixelCfg, and so also the upper bound on the bytes handed
// to the decoder there.
const size_t READBACK_BYTES = 600000;
} // namespace

// Gives 0 when the chip can be used and a logged error code otherwise, so callers write "if (int g
// = chipGuard()) return g;". The setters that call it before taking DevLock get a quick refusal
// only; the call made under the lock is the one that protects the use of mCmdMgr.
int Tpx3Dev::chipGuard() const
{
    // Tested first so that a chip turned off for heat is reported as such, and not under the more
    // general message below.
    if (mTempShutdown)
        return logError(-1, "Device allowed temperature exceeded, chip turned off.");
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    return 0;
}

// The text in what is a verb phrase such as "set a DAC", naming the refused action. Callers ask
// this after taking DevLock, just before they touch the chip.
int Tpx3Dev::refuseDuringStream(const char* what) const
{
    return refuseWhileBusy(streamRunning(), what);
}

// Checks the input, hands the configuration to the base class, converts it to the chip's stream
// format and sends that stream in blocks of columns.
int Tpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (int g = chipGuard())
        return g;
    if (!cfg)
        return logError(rv::ERR_BUFFER, "setPixelCfg: no pixel configuration given");
    // one byte a pixel: another size is another chip's configuration
    if (size != TPX3_PIXCFG_BYTES)
        return logError(rv::ERR_BUFFER, "Pixel configuration of %lu bytes: the chip takes %lu",
                        static_cast<unsigned long>(size), static_cast<unsigned long>(TPX3_PIXCFG_BYTES));
    DevLock lock(*this);
    // a close may have let the board go since the look above (it releases
    // it under this lock)
    if (int g = chipGuard())
        return g;
    // the matrix is loaded column by column: not between a run's shutters
    if (mRun.acquiring())
        return refuseBusy("set the pixel configuration");
    ATpx3Dev::setPixelCfg(cfg, TPX3_PIXCFG_BYTES);
    logFunction("Set Pixel Config");
    std::vector<u8> stream(TPX3_PIXCFG_STREAM_BYTES);
    tpx3PixCfgToStream(cfg, stream.data());
    std::vector<u8> payload(TPX3_PIXCFG_LOAD_BYTES);
    // A failed block does not stop the loop: the remaining columns are still sent and the return
    // codes are added up. The result is therefore a total and not always a single error code; two
    // blocks failing with -3 each would give -6.
    int sum = 0;
    // c is the first column of each block. The payload buffer is refilled on each pass, while the
    // stream is converted once for the whole matrix.
    for (unsigned c = 0; c < 256; c += TPX3_PIXCFG_LOAD_COLUMNS) {
        tpx3PixCfgLoadPayload(stream.data(), c, payload.data());
        sum += mCmdMgr->sendTpx3PixCmdRecvData(0, 0x80, payload.data(), payload.size(), nullptr, nullptr, false,
                                               MATRIX_CMD_TIMEOUT);
    }
    if (sum == 0)
        return 0;
    logError(sum, "Cannot set pixel configuration (%s)", mCmdMgr->lastError().c_str());
    checkTemperatureAfterFailure();
    return sum;
}

// Works in two commands: 0x90 first, then 0xA0, which returns the data. The caller's buffer is
// written only by the final decoding step, so it stays as it was when either command fails. It may
// be larger than TPX3_PIXCFG_BYTES, but not smaller.
int Tpx3Dev::readPixelCfg(u8* cfg, size_t size)
{
    if (!cfg || size < TPX3_PIXCFG_BYTES)
        return logError(rv::ERR_BUFFER, "Pixel configuration buffer too small (%lu bytes, %lu needed)",
                        static_cast<unsigned long>(cfg ? size : 0), static_cast<unsigned long>(TPX3_PIXCFG_BYTES));
    DevLock lock(*this);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (mRun.acquiring())
        return refuseBusy("read the pixel configuration");
    logFunction("Read Pixel Config");
    u8 payload[32] = {0};
    int rc = mCmdMgr->sendTpx3PixCmdRecvData(0, 0x90, payload, sizeof payload, nullptr, nullptr, false,
                                             MATRIX_CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
    sleepThread(0.1);
    // The second command reuses the payload of the first, with only this byte changed.
    payload[17] = 0x40;
    std::vector<u8> buffer(READBACK_BYTES);
    // Passed by pointer: it goes in as the buffer's capacity and is read afterwards as the number
    // of bytes received.
    size_t length = buffer.size();
    rc = mCmdMgr->sendTpx3PixCmdRecvData(0, 0xA0, payload, sizeof payload, buffer.data(), &length, true, 5.0);
    if (rc != 0)
        return logError(rc, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
    // The smaller of the two lengths is used, so the decoder can't run past the buffer: a reported
    // length of 700000 would be cut to 600000.
    tpx3StreamToPixCfg(buffer.data(), length < buffer.size() ? length : buffer.size(), cfg);
    return 0;
}

// Sets a full list of DAC values on one chip, or on each chip when chip is -1. The whole list is
// checked before anything is sent, so one bad value changes no DAC. Once sending starts, the first
// failure ends the call and the DACs already written keep their new values. DevLock is taken by
// setDac for each value, not held here across the list.
int Tpx3Dev::setDacs(const u16* values, size_t count, int chip)
{
    if (!values)
        return refuseNull("setDacs", "DAC values");
    const u32 chips = mMpxInfo.chipCount;
    // The sign is tested before the cast, because a negative number would turn into a huge
    // unsigned one. With one chip, -1 and 0 pass while -2 and 1 are refused.
    if (chip < -1 || (chip >= 0 && static_cast<u32>(chip) >= chips))
        return logError(rv::ERR_INVALID_ARG, "Cannot set the DACs of chip %d: the camera has %u chip(s)", chip, chips);
    if (int rc = refuseDacValueCount(*this, values, count, DAC_COUNT))
        return rc;
    for (size_t i = 0; i < count; i++)
        if (values[i] > DAC_MAX_VALUE)
            return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %lu to %u: out of range (0 to %u)",
                            static_cast<unsigned long>(i), values[i], DAC_MAX_VALUE);
    for (u32 c = 0; c < chips; c++) {
        if (chip != -1 && c != static_cast<u32>(chip))
            continue;
        for (size_t i = 0; i < count; i++)
            if (int rc = setDac(c, static_cast<u32>(i), values[i]))
                return rc;
    }
    return 0;
}

// Writes the value, waits briefly, then reads it back and compares, so success means that the chip
// reported the requested value.
int Tpx3Dev::setDac(u32 chip, u32 index, u16 value)
{
    if (int g = chipGuard())
        return g;
    if (chip >= mMpxInfo.chipCount)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u of chip %u: the camera has %u chip(s)", index, chip,
                        mMpxInfo.chipCount);
    // the chip's DAC command carries a 5-bit code (the index + 1) and a
    // 9-bit value: others would reach another DAC or lose their high bits
    if (index >= DAC_COUNT)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u: no such DAC (0 to %u)", index, DAC_COUNT - 1);
    if (value > DAC_MAX_VALUE)
        return logError(rv::ERR_INVALID_ARG, "Cannot set DAC %u to %u: out of range (0 to %u)", index, value,
                        DAC_MAX_VALUE);
    DevLock lock(*this);
    if (int g = chipGuard()) // a close may have let the board go meanwhile (under this lock)
        return g;
    if (int refused = refuseDuringStream("set a DAC"))
        return refused;
    // Codes start at 1: index 0 is sent as code 1. The read-back below has to use the same code.
    const u8 code = static_cast<u8>(index + 1);
    int rc = mCmdMgr->setDac(code, value);
    if (rc < 0) {
        logError(rc, "Failed setting DAC (%s)", mCmdMgr->lastError().c_str());
        checkTemperatureAfterFailure();
        return rc;
    }
    sleepThread(0.02);
    u16 read = 0;
    // Each read overwrites the one before, so only the fourth is compared; an error in any of them
    // ends the call.
    for (int i = 0; i < 4; i++) {
        rc = mCmdMgr->readDac(code, &read);
        if (rc < 0)
            return logError(rc, "Failed checking DAC value (%s)", mCmdMgr->lastError().c_str());
    }
    // The commands themselves succeeded here, so rc holds no error; a mismatch gets its own code,
    // -500.
    if (read != value) {
        logError(rc, "DAC value not set properly: %d != %d (%s)", read, value, mCmdMgr->lastError().c_str());
        return -500;
    }
    return rc;
}

// Selects the analog line to sense; no measured value is handed back, only the command's result.
int Tpx3Dev::senseDac(u32 chip, u32 index)
{
    if (int g = chipGuard())
        return g;
    if (chip >= mMpxInfo.chipCount)
        return logError(rv::ERR_INVALID_ARG, "Cannot sense DAC %u of chip %u: the camera has %u chip(s)", index, chip,
                        mMpxInfo.chipCount);
    // the sense code is 5 bits (the index + 1): the DACs and the chip's
    // other analog lines (band gap, temperature) up to code 31
    if (index > 30)
        return logError(rv::ERR_INVALID_ARG, "Cannot sense DAC %u: no such analog line (out of range 0 to 30)", index);
    DevLock lock(*this);
    if (int g = chipGuard()) // a close may have let the board go meanwhile (under this lock)
        return g;
    if (int refused = refuseDuringStream("sense a DAC"))
        return refused;
    int rc = mCmdMgr->senseDac(static_cast<u8>(index + 1));
    if (rc < 0)
        return logError(rc, "Cannot sense DAC %u (%s)", index, mCmdMgr->lastError().c_str());
    // Stored only after the command succeeded, and as the code, not the index: sensing index 0
    // leaves 1 here.
    mHostSense = static_cast<int>(index + 1);
    return rc;
}

int Tpx3Dev::setGeneralConfig(rv::_Tpx3GeneralConfig config)
{
    DevLock lock(*this);
    if (int g = chipGuard())
        return g;
    if (int refused = refuseDuringStream("set the general configuration"))
        return refused;
    // the Vesmar board gives frames only: asking for hits is refused at once
    if (isVesmar() && config.dataDriven)
        return logError(rv::ERR_NOT_SUPPORTED, "Pixels acquisition not supported.");
    // Starts from the manager's current configuration, so that any field not assigned below keeps
    // its value.
    Tpx3GenCfg cfg = mCmdMgr->genCfg();
    // Only the lowest bit counts, and it is inverted: 1 is stored as 0, and 0 as 1.
    cfg.polarity = (config.polarity & 1) ? 0 : 1;
    cfg.opMode = config.opMode;
    cfg.fastIo = config.fastIo;
    cfg.seltpdig = config.seltpdig;
    cfg.tpend = config.tpend;
    cfg.seltpext = config.seltpext;
    cfg.grayCnt = config.grayCnt;
    cfg.seltoaclk = config.seltoaclk;
    cfg.timeroverflw = config.timeroverflw;
    // Kept in the device object and not part of cfg, so it is not sent with the command below.
    mDataDriven = config.dataDriven != 0;
    int rc = mCmdMgr->setGenCfg(cfg);
    if (rc < 0) {
        logError(rc, "Failed setting general config (%s)", mCmdMgr->lastError().c_str());
        checkTemperatureAfterFailure();
    }
    return rc;
}

// Sends four settings in turn: the pulse source bits, phase and period, pulse count and column
// register. Their return codes are summed, and a failure in one does not keep the later ones from
// being sent.
int Tpx3Dev::setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr)
{
    if (!ctpr)
        return logError(rv::ERR_INVALID_ARG, "No test-pulse column register (CTPR) given");
    if (int rc = refuseTestPulsePeriod(*this, period))
        return rc;
    DevLock lock(*this);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (int refused = refuseDuringStream("set the test pulses"))
        return refused;
    // The pulse source bits belong to the general configuration, so it is read, changed in two
    // fields and sent again. A later setGeneralConfig replaces both bits with its own values.
    Tpx3GenCfg cfg = mCmdMgr->genCfg();
    cfg.seltpdig = digital ? 1 : 0;
    cfg.seltpext = external ? 1 : 0;
    int sum = mCmdMgr->setGenCfg(cfg);
    sum += mCmdMgr->setTpPhasePeriod(phase, testPulsePeriodCode(period));
    // Limited before the cast to 16 bits, which would otherwise wrap: 70000 becomes 65535 and not
    // 4464.
    sum += mCmdMgr->setTpNumber(static_cast<u16>(count < 65536 ? count : 65535));
    sum += mCmdMgr->setCTPR(ctpr);
    return sum;
}

// Needs only a connected board: unlike the DAC setters, it does not ask chipGuard about the chip
// or the temperature shutdown.
int Tpx3Dev::setBias(double volts)
{
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    logFunction("Set Bias");
    // Lets BiasSupply report through this device's log. The text goes through "%s" so that a
    // percent sign in it is not taken for a format.
    const auto error = [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); };
    if (int rc = BiasSupply::refuse(mMpxInfo.biasMin, mMpxInfo.biasMax, volts, error))
        return rc;
    DevLock lock(*this);
    if (!mConnected || !mCmdMgr) // a close may have let the board go meanwhile (under this lock)
        return logError(-1, "Device not connected");
    if (int refused = refuseDuringStream("set the bias"))
        return refused;
    return BiasSupply::set(*mCmdMgr, volts, &mBias, error);
}

// Either pointer may be null when only one reading is wanted, but not both.
int Tpx3Dev::biasVoltageCurrentSense(double* volts, double* amperes) const
{
    if (!volts && !amperes)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    logFunction("Bias Voltage Sense");
    DevLock lock(*this); // the stored readings and the manager, which a close releases under it
    // while acquiring, the board CPU is not asked: the last values
    return BiasSupply::sense(mCmdMgr, mConnected, mRun.acquiring(), mBiasSenseVoltage, mBiasSenseCurrent, volts, amperes,
                             [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); });
}

} // namespace HwTandrel
