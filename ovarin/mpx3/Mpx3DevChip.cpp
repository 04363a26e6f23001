// Mpx3Dev: chip lines, operation-mode register, chip identity, DACs, board
// ADC, interface DACs and bias.
#include "mpx3/Mpx3Dev.h"
#include "InputRanges.h"
#include "mpx3/Mpx3BoardSpi.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx3Stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace HwOvarin {

namespace {
// The 12-bit interface DACs: codes per volt and the top voltage.
constexpr double IF_DAC_CODES_PER_V = 1638.4;
// 4095 / 1638.4 is about 2.4994 V. A request of 2.5 V would already be code 4096, one more than 12
// bits can hold.
constexpr double IF_DAC_MAX_V = 4095 / IF_DAC_CODES_PER_V;
} // namespace

namespace {
const u8 CHIP_TRANSFER = 0xFF;
const double REPLY_TIMEOUT = 0.5;
} // namespace

// Takes no lock; callers hold mDevLock where the link is shared. Writes pass flags 5, while the
// reads in readChipIDs and readDacs pass 7 and then collect the answer with receiveReply.
int Mpx3Dev::chipTransfer(const u8* data, size_t len, u8 flags)
{
    if (!mCmdMgr)
        return notConnected();
    return mCmdMgr->send(1, CHIP_TRANSFER, data, len, flags);
}

// Uses mCmdMgr unchecked, so callers must have passed connected() or ready() under mDevLock first.
// A transport error comes back with its own code, a short answer as ERR_SHORT_REPLY.
int Mpx3Dev::receiveReply(u8* buf, size_t len, double timeout, const char* what)
{
    // Goes in as the room in buf and comes back as the number of bytes received, hence the
    // comparison with len below.
    size_t n = len;
    int rc = mCmdMgr->receiveRaw(buf, &n, timeout);
    if (rc != 0)
        return logError(rc, "%s: no reply (%s)", what, mCmdMgr->getLastError());
    if (n < len) // missing bytes would read as zeros
        return logError(ERR_SHORT_REPLY, "%s: reply too short (%u of %u bytes)", what, static_cast<unsigned>(n),
                        static_cast<unsigned>(len));
    return 0;
}

// ---- Control lines -------------------------------------------------------------------------

int Mpx3Dev::setPins(const Mpx3Pins& pins)
{
    // Stored before the connection check, so mPins holds the last requested lines even if nothing
    // was sent. The other methods copy mPins and change single lines, which keeps the rest as they
    // were.
    mPins = pins;
    if (!mCmdMgr)
        return notConnected();
    // Only the low 16 bits travel, high byte first: a word of 0x1234 goes out as 0x12, 0x34.
    u32 w = pins.word();
    return mCmdMgr->send(1, 1, 0, 0, static_cast<u8>(w >> 8), static_cast<u8>(w), 0);
}

int Mpx3Dev::setPower(bool on)
{
    Mpx3Pins p = mPins;
    p.power = on ? 1 : 0;
    // Reset goes to 0 whether power is switched on or off, and stays there until a later setPins
    // raises it, as resetMedipix does.
    p.reset = 0;
    setPins(p);
    return 0;
}

// Asks for connected() rather than ready(), so the reset also works while no chip has been
// recognised.
int Mpx3Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    if (!connected())
        return notConnected();
    logFunction("Reset Medipix");
    Mpx3Pins p = mPins;
    // Three line states follow in a fixed order: reset low with ninth high, then reset and
    // outputEnable high, then outputEnable and ninth back to low. Reset ends at 1, and since
    // setPins stores each state, later copies of mPins start from that.
    p.reset = 0;
    p.outputEnable = 0;
    p.ninth = 1;
    setPins(p);
    p.reset = 1;
    p.outputEnable = 1;
    setPins(p);
    p.outputEnable = 0;
    p.ninth = 0;
    setPins(p);
    return 0;
}

int Mpx3Dev::setEnableIn(u8 value, bool outputEnable)
{
    Mpx3Pins p = mPins;
    p.enableIn = value;
    p.outputEnable = outputEnable ? 1 : 0;
    int rc = setPins(p);
    // A zero result from setPins also proves that mCmdMgr exists, so it can be used here. The
    // extra zero byte follows only the value 1, once the lines are set.
    if (rc == 0 && value == 1) {
        const u8 zero = 0;
        rc = mCmdMgr->send(1, 0, &zero, 1, 5);
    }
    return rc;
}

// ---- Operation-mode register -------------------------------------------------------------------

OMR Mpx3Dev::omr() const { return mOmr; }

// Sends the whole register image, not a single field, so what callers left in mOmr (sense DAC,
// external DAC, test pulse bit) goes out again with each mode change.
int Mpx3Dev::sendOMR()
{
    {
        // The inner block lets go of mLogLock before the transfer, so a slow link does not hold up
        // other threads that want to log.
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, "Send OMR\n");
    }
    u8 image[OMR::IMAGE_BYTES];
    mOmr.bytes(image);
    int rc = chipTransfer(image, sizeof image, 5);
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, "\n");
    return rc;
}

// The mode stays in mOmr afterwards: setDacs leaves 1, readDacs 3. Counter operation therefore has
// to set its own, as startAcquisition does with 0 or 4 before it calls setConfig.
int Mpx3Dev::sendOMRMode(u8 mode)
{
    mOmr.mode = mode;
    return sendOMR();
}

int Mpx3Dev::sendOpPresync()
{
    if (!mCmdMgr)
        return notConnected();
    const u8 presync[2] = {0xA0, 0x00};
    return mCmdMgr->send(1, 0, presync, sizeof presync, 5);
}

// startAcquisition and sendTestPulses call this with mDevLock already held, so the lock must allow
// the same thread to enter again.
int Mpx3Dev::setConfig(rv::_Mpx3Config cfg)
{
    ThreadLock lock(&mDevLock); // the stored copy too: lastData reads it
    // The base gets the configuration before the device check, so the call still reaches it when
    // this returns 1 for a missing chip.
    AMpx3Dev::setConfig(cfg);
    if (!ready())
        return notReady();
    configToOmr(cfg, mOmr);
    return sendOMR();
}

// ---- Chip identity -----------------------------------------------------------------------------

std::string Mpx3Dev::getFuseText(const u8* f, int* wafer, int* row) { return mpx3FuseText(f, wafer, row); }

int Mpx3Dev::readChipIDs()
{
    ThreadLock lock(&mDevLock);
    if (!connected())
        return notConnected();
    logFunction("Read Chip IDs (OMR and E-Fuses)");
    u8 reply[39];
    // Each pass clears and refills reply, so the ID is decoded from the fourth one alone. An error
    // in any pass ends the call and leaves mChipIDs as it was.
    for (int pass = 0; pass < 4; pass++) {
        int rc = sendOMRMode(7);
        if (rc != 0)
            return rc;
        Mpx3Pins p = mPins;
        p.outputEnable = 1;
        if ((rc = setPins(p)) != 0)
            return rc;
        u8 out[38] = {0xA0};
        if ((rc = chipTransfer(out, sizeof out, 7)) != 0)
            return rc;
        // outputEnable is high only around the transfer and is lowered again before the reply is
        // fetched.
        p.outputEnable = 0;
        if ((rc = setPins(p)) != 0)
            return rc;
        std::memset(reply, 0, sizeof reply);
        if ((rc = receiveReply(reply, sizeof reply, REPLY_TIMEOUT, "Read Chip IDs")) != 0)
            return rc;
    }
    u8 fuses[4];
    // The fuse bytes sit at reply[24] to reply[27] with their bits in the opposite order to what
    // getFuseText takes: 0x01 becomes 0x80.
    for (int i = 0; i < 4; i++)
        fuses[i] = reverseBitsInByte(reply[24 + i]);
    std::string id = getFuseText(fuses, nullptr, nullptr);
    mChipIDs.assign(1, id); // one chip, read again at each start-up
    mChipCount = 1;
    logMsg("ChipID is: %s", id.c_str());
    return 0;
}

// ---- DACs --------------------------------------------------------------------------------------

int Mpx3Dev::setDacs(const u16* dacs, size_t count, int chip)
{
    if (!dacs)
        return logError(rv::ERR_BUFFER, "Set DACs: no DAC values given");
    // one chip: 0, or -1 for every chip of the device
    if (chip < -1 || (chip >= 0 && static_cast<u32>(chip) >= std::max<u32>(mChipCount, 1)))
        return logError(rv::ERR_INVALID_ARG, "Set DACs: no chip %d (the device has %u)", chip,
                        std::max<u32>(mChipCount, 1));
    if (count != DAC_COUNT)
        return logError(count < DAC_COUNT ? rv::ERR_BUFFER : rv::ERR_INVALID_ARG,
                        "Set DACs: %zu DAC values given, out of range (%u needed)", count,
                        static_cast<unsigned>(DAC_COUNT));
    // a value past its DAC's bits would reach the chip cut short
    const size_t past = mpx3DacPastItsBits(dacs, DAC_COUNT);
    // A result equal to DAC_COUNT means that every value fits; a smaller one is the index of the
    // offending DAC.
    if (past < DAC_COUNT)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: DAC %zu out of range (%u, at most %u)", past,
                        static_cast<unsigned>(dacs[past]), mpx3DacMaxValue(past));
    // Kept before the device check, so the values are in mDacs even when the call returns 1.
    mDacs.assignData(dacs, DAC_COUNT);
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    logFunction("Set DACs");
    u8 stream[MPX3_DAC_STREAM_CHIP] = {};
    fillMpx3DacStream(dacs, DAC_COUNT, stream); // 0x00, 0xA0, 0x00, the DAC bits
    // The register must be in mode 1 before the DAC stream follows, so a failed register write
    // stops here and no DAC bits are sent.
    int rc = sendOMRMode(1);
    if (rc != 0)
        return rc;
    // Skips the leading 0x00: the transfer starts at 0xA0, and 34 of its 36 bytes follow the two
    // header bytes.
    return chipTransfer(stream + 1, 36, 5);
}

int Mpx3Dev::readDacs(u16* dacs, size_t count)
{
    if (!dacs || count < DAC_COUNT)
        return logError(rv::ERR_BUFFER, "Read DACs: room for %u values, %u needed", static_cast<unsigned>(count),
                        static_cast<unsigned>(DAC_COUNT));
    // Cleared before anything can fail, so after an error the caller finds zeros. Room beyond
    // DAC_COUNT is left untouched.
    std::fill(dacs, dacs + DAC_COUNT, 0);
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    logFunction("Read DACs");
    int rc = sendOMRMode(3);
    if (rc != 0)
        return rc;
    u8 out[38] = {0xA0};
    if ((rc = chipTransfer(out, sizeof out, 7)) != 0)
        return rc;
    u8 reply[39] = {};
    if ((rc = receiveReply(reply, sizeof reply, REPLY_TIMEOUT, "Read DACs")) != 0)
        return rc;
    size_t bit = 0;
    // DAC bits start at reply[4], highest DAC first and most significant bit first, with no
    // padding between values. For a first DAC 9 bits deep, bytes 0x81 0x80 give binary 100000011,
    // or 259, and the next DAC begins at bit 6 of reply[5].
    for (int d = DAC_COUNT - 1; d >= 0; d--) {
        unsigned v = 0;
        for (unsigned b = 0; b < MPX3RX_DACS_DEPTH[d]; b++, bit++)
            v = v << 1 | ((reply[4 + bit / 8] >> (7 - bit % 8)) & 1u);
        dacs[d] = static_cast<u16>(v);
    }
    return 0;
}

int Mpx3Dev::senseDac(u32 chip, u32 dac)
{
    // With no chips, every index is refused; the cast in the message then shows -1 as the upper
    // end instead of a wrapped unsigned number.
    if (chip >= mMpxInfo.chipCount)
        return logError(rv::ERR_INVALID_ARG, "Sense DAC: chip %u out of range (0 to %d)", chip,
                        int(mMpxInfo.chipCount) - 1);
    if (dac >= 31)
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC number (%u, out of range 0 to 30)", dac);
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    // Callers count from 0 while the table is used from entry 1, so numbers 0 to 30 take entries 1
    // to 31.
    mOmr.senseDac = MPX3RX_DACS_SENSE[dac + 1];
    return sendOMRMode(1);
}

int Mpx3Dev::setExtDac(u32 chip, int dac, double volts)
{
    if (chip >= mMpxInfo.chipCount)
        return logError(rv::ERR_INVALID_ARG, "External DAC: chip %u out of range (0 to %d)", chip,
                        int(mMpxInfo.chipCount) - 1);
    if (dac < 0 || dac >= 31)
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC number (%d, out of range 0 to 30)", dac);
    // a negative voltage leaves the interface DAC as it is; NaN and
    // infinities are none
    if (!std::isfinite(volts))
        return logError(rv::ERR_INVALID_ARG, EXT_DAC_REFUSED, volts, IF_DAC_MAX_V);
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    // The selection goes out before the voltage. If the register write fails, interface DAC 2
    // keeps its old value.
    mOmr.extDacSelect = MPX3RX_DACS_SENSE[dac + 1];
    int rc = sendOMRMode(1);
    if (rc != 0)
        return rc;
    return setInterfaceDac(2, volts);
}

// ---- Board ADC, interface DACs, bias -------------------------------------------------------------

int Mpx3Dev::setInterfaceDac(char channel, double volts)
{
    ThreadLock lock(&mDevLock);
    if (!ready())
        return notReady();
    // Written as a negation so that NaN is caught together with negative values; both return 0
    // with nothing sent.
    if (!(volts >= 0))
        return 0;
    if (channel < 0 || channel > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", channel);
    logFunction("Set Interface Dac");
    int rc = mCmdMgr->send(4, 1, 0x31, 0, 0, 0x0F, 0); // SPI SET
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    // the DAC has 12 bits: higher voltages give its top code, not a wrapped one
    double c = std::min(volts * IF_DAC_CODES_PER_V, 4095.0);
    // The fraction is cut off, not rounded: 1 V gives 1638.4 and so code 1638 (0x666).
    u16 code = static_cast<u16>(c);
    // The channel sits from bit 1 of the first byte, and the 12-bit code is left-aligned in the
    // other two. Channel 2 with code 0x666 gives 0x14, 0x66, 0x60.
    const u8 bytes[3] = {static_cast<u8>(0x10 | channel << 1), static_cast<u8>(code >> 4),
                         static_cast<u8>((code << 4) & 0xFF)};
    mCmdMgr->send(4, 2, 0, 0, 0, 2, 0);
    mCmdMgr->send(4, 0, bytes, sizeof bytes, 1);
    mCmdMgr->send(4, 3, 0, 0, 0, 0, 0);
    rc = mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// Needs only the board, not a chip. The value is zeroed first, so it reads 0 after a failure, and
// a null pointer merely drops the result.
int Mpx3Dev::getADC(u8 channel, u16* value, bool flag)
{
    if (value)
        *value = 0;
    ThreadLock lock(&mDevLock);
    if (!connected())
        return notConnected();
    logFunction("Read ADC");
    int rc = mpx3SendAdcRead(*mCmdMgr, channel, flag);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    u8 reply[6] = {};
    rc = receiveReply(reply, sizeof reply, 1.0, "Read ADC");
    if (rc != 0)
        return rc;
    if (value)
        *value = mpx3AdcCode(reply);
    return 0;
}

double Mpx3Dev::adcValue(u32 index) const
{
    u16 v = 0;
    // The range check comes before the cast, which would otherwise turn index 256 into channel 0.
    // Failures return 0.0, the same as a true zero reading.
    if (index > 0xFF || const_cast<Mpx3Dev*>(this)->getADC(static_cast<u8>(index), &v, true) != 0)
        return 0.0;
    // A 12-bit code on a 5 V scale: 2048 gives 2.5 V.
    return v / 4096.0 * 5.0;
}

// The chip number is ignored: ADC channel 0 is read on a 3 V scale, so code 2048 gives 1.5 V.
int Mpx3Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    u16 v = 0;
    int rc = getADC(0, &v, false);
    if (volts)
        *volts = rc == 0 ? v * 3.0 / 4096 : 0.0;
    return rc;
}

int Mpx3Dev::getDacAnalogValue(u32 chip, u32 dac, double* volts)
{
    // The DAC has to be selected first, because analogValue reads whatever is present on its one
    // channel.
    int rc = senseDac(chip, dac);
    if (rc != 0)
        return rc;
    return analogValue(chip, volts);
}

double Mpx3Dev::readTemperature(u32 chip)
{
    double v28 = 0, v27 = 0;
    // Numbers 27 and 28 lie past the settable DACs (0 to 26) but within the range senseDac
    // accepts. The second read leaves 27 selected in mOmr.
    getDacAnalogValue(chip, 28, &v28);
    getDacAnalogValue(chip, 27, &v27);
    return mpx3ChipTemperature(v28, v27);
}

int Mpx3Dev::setBias(double volts)
{
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    // Runs ahead of the connection check, so the base learns of the voltage even when the board is
    // absent.
    AMpx3Dev::setBias(volts);
    if (!connected())
        return notConnected();
    logFunction("Set Bias");
    u8 code = mBiasParams.getBiasCode(volts, true);
    int rc = mpx3SendBiasCode(*mCmdMgr, code);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx3Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    Mpx3Dev* self = const_cast<Mpx3Dev*>(this);
    ThreadLock lock(&self->mDevLock);
    // While a run is on, the ADC is left alone and the last sensed values are returned. A failed
    // read likewise keeps the previous value.
    if (!mAcquiring && connected()) {
        u16 v = 0;
        if (volts && self->getADC(mBiasParams.voltSenseChannel(), &v, true) == 0)
            mSenseVoltage = mBiasParams.adcToSenseVoltage(v);
        if (amps && self->getADC(mBiasParams.currentSenseChannel(), &v, true) == 0)
            mSenseCurrent = mBiasParams.adcToSenseCurrent(v);
    }
    if (volts)
        *volts = mSenseVoltage;
    if (amps)
        *amps = mSenseCurrent;
    // The result is judged from both stored values, including one that was not asked for: -1 as
    // long as both are zero.
    return mSenseVoltage != 0.0 || mSenseCurrent != 0.0 ? 0 : -1;
}

int Mpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg)
        return refuseNull("setPixelCfg", "pixel configuration");
    // Two bytes per pixel: 2 * 65536 = 131072 bytes, no more and no less.
    if (size != 2 * PIXELS)
        return logError(size < 2 * PIXELS ? rv::ERR_BUFFER : rv::ERR_INVALID_ARG,
                        "Pixel configuration: %u bytes given, %u needed", static_cast<unsigned>(size),
                        static_cast<unsigned>(2 * PIXELS));
    // the stored copy and the board's change together, one caller at a time
    ThreadLock lock(&mDevLock);
    // Without a usable chip the configuration is still stored, though the call returns 1.
    if (!ready()) {
        mPixelCfg.assignData(cfg, size);
        return notReady();
    }
    return AMpx3Dev::setPixelCfg(cfg, size);
}

} // namespace HwOvarin
