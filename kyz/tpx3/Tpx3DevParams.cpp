// Tpx3Dev: chip configuration, board readings (bias, ADC channels,
// temperature) and the device's host parameters.
#include "tpx3/Tpx3Dev.h"
#include "BiasVoltage.h"
#include "tpx3/Tpx3Matrix.h"
#include "tpx3/Tpx3Packet.h"

#include "devices/ValueRange.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include "rv/Values.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace HwKyz {

namespace {

// Configures the chip and reads the board's sensors, and exposes both to the host as parameters.
// Calls that drive the chip take mDevLock, check that the board is still there, mostly ask
// refusedDuringStream, and then go through mCmdMgr. Parameters created with paramReadSetFunc come
// back into onReadParam and onWriteParam, which refresh or use the cached readings. Several
// readings call getADC with mDevLock already held, so the lock has to allow nesting on one thread.
// A null in this table marks a channel that gets no host parameter.
const char* const ADC_CHAN_NAMES[Tpx3Dev::ADC_CHANNELS] = {
    "TPX3 DAC_OUT", nullptr, nullptr, nullptr, nullptr, nullptr, "VDD", "IDDA",
    "VDDA", "IDDD", "VDD1.8", "IDD1.8", "5V", nullptr, nullptr, nullptr,
};
const char* const ADC_CHAN_DESC[Tpx3Dev::ADC_CHANNELS] = {
    "TPX3 DAC Out",
    "",
    "",
    "",
    "",
    "",
    "Digital Supply Voltage (1.5V approx) [V]",
    "Analog Supply Current [mA]",
    "Analog Supply Voltage [V]",
    "Digital Supply Current [mA]",
    "AnalogI+Digital Supply Voltage [V]",
    "AnalogI + Digital Supply Current [mA]",
    "+5V Voltage [V]",
    "",
    "",
    nullptr,
};
// Value of each channel at full scale, indexed like ADC_CHAN_NAMES; readADCs multiplies it by raw
// / 4096. A raw value of 2048 gives 2.5 on channel 6 and 5.0 on channel 12, whose factor is 10.
const double ADCS_CONV_CONST[Tpx3Dev::ADC_CHANNELS] = {5.0, 5.0,    5.0,    5.0,     5.0,  5.0, 5.0, 1515.0,
                                                        5.0, 1515.0, 5.0,    15150.0, 10.0, 5.0, 5.0, 5.0};

const u8 DAC_BANDGAP_OUT = 0x1C;      // band-gap output
const u8 DAC_BANDGAP_TEMP = 0x1D;     // band-gap temperature output
const u32 SPI_BIAS_START = 0x1200028; // bias DAC selected, 2 bytes
const u32 SPI_BIAS_END = 0x200028;
const double ADC_SWEEP_INTERVAL = 0.8;

// Stream bit of pixel (x, y): columns in order, rows from 255 down.
inline size_t pixCfgStreamPos(unsigned x, unsigned y) { return (static_cast<size_t>(x) * 256 + (255 - y)) * 6; }

// The chip's 6-bit word of a host byte: test, threshold bits 0..3, mask
// (first sent first, i.e. most significant first).
inline u8 hostToCfgWord(u8 b)
{
    u8 mask = b & 1;
    u8 thr = (b >> 1) & 0xF;
    u8 test = (b >> 5) & 1;
    // Mirrors the four threshold bits. Host byte 0x03 is mask 1, threshold 1 and test 0; the
    // threshold turns into 8 and the word into 0x11.
    u8 thrRev = static_cast<u8>(((thr & 1) << 3) | ((thr & 2) << 1) | ((thr & 4) >> 1) | ((thr & 8) >> 3));
    return static_cast<u8>(test << 5 | thrRev << 1 | mask);
}

// Inverse of hostToCfgWord: mirroring four bits twice restores them, so 0x11 comes back as 0x03.
// Bits 6 and 7 of a host byte have no place in the word and read back as 0.
inline u8 cfgWordToHost(u8 w)
{
    u8 mask = w & 1;
    u8 thrRev = (w >> 1) & 0xF;
    u8 test = (w >> 5) & 1;
    u8 thr = static_cast<u8>(((thrRev & 1) << 3) | ((thrRev & 2) << 1) | ((thrRev & 4) >> 1) | ((thrRev & 8) >> 3));
    return static_cast<u8>(mask | thr << 1 | test << 5);
}

} // namespace

// ---- Pixel configuration -------------------------------------------------------------

void Tpx3Dev::pixCfgToBuffer(const u8* host, u8* stream)
{
    // The loop below only sets bits, so anything left in the stream would end up in the
    // configuration.
    std::memset(stream, 0, PIXCFG_STREAM_BYTES);
    for (unsigned y = 0; y < 256; y++) {
        for (unsigned x = 0; x < 256; x++) {
            u8 w = hostToCfgWord(host[x + 256 * y]);
            size_t pos = pixCfgStreamPos(x, y);
            for (int j = 0; j < 6; j++) {
                // Takes the word from bit 5 down to bit 0 and fills each stream byte from its top
                // bit. Words are packed without gaps: pixel (0, 254) starts at stream bit 6, so
                // two of its bits end byte 0 and four open byte 1.
                if (w & (0x20 >> j)) {
                    size_t bit = pos + static_cast<size_t>(j);
                    stream[bit >> 3] |= static_cast<u8>(0x80 >> (bit & 7));
                }
            }
        }
    }
}

// Walks the reply in 8-byte packets, ignoring a partial one at the end and skipping acknowledges.
// Pixels without a packet keep what host held before, so the caller clears the array first.
void Tpx3Dev::convDataToPixCfg(const u8* data, size_t size, u8* host)
{
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const u8* p = data + i;
        if (p[0] == TPX3_PKT_ACK)
            continue;
        unsigned x = 0, y = 0;
        tpx3PacketPixel(p, &x, &y);
        // The six bits straddle two bytes: the low four of p[3] become bits 5 to 2, the top two of
        // p[4] bits 1 and 0. With 0x04 and 0x40 the word is 0x11.
        u8 w = static_cast<u8>(((p[3] << 2) & 0x3C) | (p[4] >> 6));
        host[x + 256 * y] = cfgWordToHost(w);
    }
}

int Tpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    // Checked before the lock too, so a device that is not ready is refused without waiting for
    // whoever holds the lock.
    if (!checkReady())
        return -1;
    ThreadLock lk(&mDevLock);
    if (!checkReady()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("set the pixel configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set Pixel Config");
    // one byte a pixel of the one chip: another size is no configuration of it
    const std::string fault = tpx3PixelCfgFault(cfg, size, 1);
    if (!fault.empty())
        return log(rv::ERR_BUFFER, ERR, "%s", fault.c_str());

    int rc = tpx3SendPixelConfig(mCmdMgr, cfg);
    if (rc != 0)
        return log(rc, ERR, "Cannot send data (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

// Sends the read-configuration command, then collects the pixel packets with the same sequential
// read-out that frames use. An overflow repeats both steps, up to six attempts in total. Once the
// read-out has been tried, cfg is overwritten even on failure: it holds what could be decoded and
// zeros elsewhere.
int Tpx3Dev::readPixelCfg(u8* cfg, size_t size)
{
    ThreadLock lk(&mDevLock);
    if (!mCmdMgr)
        return log(-1, ERR, "Device not connected");
    if (refusedDuringStream("read the pixel configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Read Pixel Config");
    if (!cfg || size < MATRIX_PIXELS)
        return log(rv::ERR_BUFFER, ERR, "Pixel configuration buffer too small (%lu bytes, %lu needed)",
                   static_cast<unsigned long>(cfg ? size : 0), static_cast<unsigned long>(MATRIX_PIXELS));

    const u8 zeros[32] = {0};
    u8 cmd[32] = {0};
    cmd[17] = 0x40;
    Buffer<u8> raw;
    raw.reinit(RAW_BUFFER_BYTES);
    size_t received = 0;
    int rc = 0;
    for (int attempt = 0; attempt < 6; attempt++) {
        int ack = mCmdMgr->sendTpx3PixCmdRecvAck(0, TPX3_MTX_READ_CFG, zeros, sizeof(zeros));
        // A failed acknowledge ends the call on the first attempt only; on a repeat the result of
        // the read-out below decides.
        if (ack != 0 && attempt == 0)
            return log(ack, ERR, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
        mCmdMgr->setEnableIn(1);
        sleepThread(0.1);
        // Goes in as the buffer's capacity and comes back as the byte count, so each attempt has
        // to set it again.
        received = RAW_BUFFER_BYTES;
        rc = mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_SEQ_READOUT, cmd, sizeof(cmd), raw.data(), &received, 5.0);
        if (rc != TPX3_ERR_OVERFLOW)
            break;
    }
    std::memset(cfg, 0, MATRIX_PIXELS);
    // The count is capped at the buffer's size so that decoding cannot run past its end.
    convDataToPixCfg(raw.data(), std::min(received, raw.size()), cfg);
    if (rc != 0)
        return log(rc, ERR, "Cannot read pixel configuration (%s)", mCmdMgr->lastError().c_str());
    return 0;
}

// ---- DACs, general configuration, test pulses ---------------------------------------------

int Tpx3Dev::setDacs(const u16* values, size_t count, int chip)
{
    const std::string fault = tpx3DacsFault(values, count, chip, 1);
    if (!fault.empty())
        return log(rv::ERR_INVALID_ARG, ERR, "%s", fault.c_str());
    return 0;
}

int Tpx3Dev::setDac(u32 chip, u32 index, u16 value)
{
    if (!checkReady())
        return -1;
    ThreadLock lk(&mDevLock);
    if (!checkReady()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("set a DAC"))
        return HwAcqRun::BUSY_CODE;
    std::string title = str::format("Set Dac %d=%d", static_cast<int>(index), static_cast<int>(value));
    logFunction(title.c_str());
    if (chip != 0)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid chip index %u (1 chip)", chip);
    // a wider index or value would reach the chip cut to another DAC or value
    if (index > TPX3_DAC_LAST_INDEX || value > TPX3_DAC_MAX_VALUE)
        return log(rv::ERR_INVALID_ARG, ERR, "Invalid DAC %u=%u (index 0 to %u, value 0 to %u)", index,
                   static_cast<unsigned>(value), TPX3_DAC_LAST_INDEX, static_cast<unsigned>(TPX3_DAC_MAX_VALUE));
    // Host indices start at 0 and the chip's DAC codes at 1, so index 0 is sent as code 1. The
    // range check above has to come first, because the cast would silently cut a larger index.
    int rc = mCmdMgr->setDac(static_cast<u8>(index + 1), value);
    if (rc < 0)
        log(rc, ERR, "Failed setting DAC (%s)", mCmdMgr->lastError().c_str());
    return rc;
}

int Tpx3Dev::senseDac(u32 chip, u32 index)
{
    if (!checkReady())
        return -1;
    const std::string fault = tpx3SenseFault(chip, index, 1);
    if (!fault.empty())
        return log(rv::ERR_INVALID_ARG, ERR, "%s", fault.c_str());
    ThreadLock lk(&mDevLock);
    if (!checkReady()) // a close on another thread released the board meanwhile
        return -1;
    if (refusedDuringStream("sense a DAC"))
        return HwAcqRun::BUSY_CODE;
    const u8 code = static_cast<u8>(index + 1);
    const int rc = mCmdMgr->senseDac(code);
    if (rc >= 0)
        mHostSense = code; // a temperature reading puts it back after its own
    return rc;
}

int Tpx3Dev::setGeneralConfig(rv::_Tpx3GeneralConfig config)
{
    ThreadLock lk(&mDevLock);
    if (!checkReady())
        return -1;
    if (refusedDuringStream("set the general configuration"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set General Cfg");
    // Starts from the configuration in use rather than a blank one, because setTestPulseCfg keeps
    // its own fields in the same structure.
    Tpx3GenCfg cfg = mCmdMgr->genCfg().withHostFields(config);
    // The chip's polarity bit is the reverse of the host's: a host value of 1 is sent as 0. Only
    // the lowest host bit counts.
    cfg.polarity = (config.polarity & 1) ? 0 : 1;
    // Decides which thread the next startAcquisition launches and whether lastData returns the hit
    // container or a frame.
    mDataDriven = config.dataDriven != 0;
    int rc = mCmdMgr->setGenCfg(cfg);
    if (rc < 0)
        log(rc, ERR, "Failed setting general config (%s)", mCmdMgr->lastError().c_str());
    return rc;
}

int Tpx3Dev::setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr)
{
    if (int rc = refuseTestPulsePeriod(*this, period))
        return rc;
    // nothing changes without the column register: the settings go together
    if (!ctpr)
        return log(rv::ERR_INVALID_ARG, ERR, "No test-pulse column register (CTPR) given");
    ThreadLock lk(&mDevLock);
    if (!mCmdMgr)
        return log(-1, ERR, "Device not connected");
    if (refusedDuringStream("set the test pulses"))
        return HwAcqRun::BUSY_CODE;
    Tpx3GenCfg cfg = mCmdMgr->genCfg();
    cfg.seltpdig = digital ? 1 : 0;
    cfg.seltpext = external ? 1 : 0;
    int rc = mCmdMgr->setGenCfg(cfg);

    // The period in steps of 1.625 microseconds, rounded to the nearest: 10 microseconds is 6.15
    // steps and gives 6. The limits below keep the code within 1 to 255, so it fits the u8 it is
    // cast to.
    double code = std::trunc(period / 1.625e-6 + 0.5);
    if (!(code <= 255.0)) // also a period that is no number
        code = 255.0;
    if (code < 1.0)
        code = 1.0;
    rc += mCmdMgr->setTpPhasePeriod(phase, static_cast<u8>(code));
    // Limited before the cast to 16 bits, where a count of 70000 would otherwise wrap to 4464; it
    // becomes 65535 instead. The writes here are all attempted whatever the earlier ones returned,
    // so the summed result names no single step.
    rc += mCmdMgr->setTpNumber(static_cast<u16>(std::min<u32>(count, 65535)));
    rc += mCmdMgr->setCTPR(ctpr);
    return rc;
}

int Tpx3Dev::eraseMatrix()
{
    logFunction("Erase Matrix");
    ThreadLock lk(&mDevLock);
    if (!mCmdMgr)
        return log(-1, ERR, "Device not connected");
    if (refusedDuringStream("erase the matrix"))
        return HwAcqRun::BUSY_CODE;
    return mCmdMgr->resetMatrix(true);
}

int Tpx3Dev::readCTPR()
{
    ThreadLock lk(&mDevLock);
    if (!mCmdMgr)
        return log(-1, ERR, "Device not connected");
    Buffer<u8> reply;
    reply.reinit(10000);
    size_t size = reply.size();
    return mCmdMgr->sendTpx3PixCmdRecvData(0, TPX3_MTX_READ_CTPR, nullptr, 0, reply.data(), &size, 2.0);
}

// ---- Bias ----------------------------------------------------------------------------------

int Tpx3Dev::setBias(double volts)
{
    if (!mConnected || !mCmdMgr)
        return log(-1, ERR, "Device not connected");
    logFunction("Set Bias");
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    ThreadLock lk(&mDevLock);
    if (!mConnected || !mCmdMgr) // a close on another thread released the board meanwhile
        return log(-1, ERR, "Device not connected");
    // Two zero limits mean that no bias range is known. Going on would clamp every request to 0 V.
    if (mMpxInfo.biasMin == 0.0 && mMpxInfo.biasMax == 0.0)
        return log(-1, ERR, "Bias parameters in flash not set.");
    // A request outside the range is moved to the nearer limit rather than refused: with limits of
    // 0 and 200, 250 becomes 200.
    volts = std::max(mMpxInfo.biasMin, std::min(mMpxInfo.biasMax, volts));
    u8 code = mBias.getBiasCode(volts, true);
    log(0, DBG, "Bias Code: %d", static_cast<int>(code));
    // The order matters: the first write selects the bias DAC, the second carries the data and the
    // last ends the transfer.
    mCmdMgr->writeRegister(TPX3_PERIF_SPI, 0, SPI_BIAS_START, true);
    // The two data bytes sit in the upper half of the word and both hold the code, so 0x80 is
    // written as 0x80800000.
    mCmdMgr->writeRegister(TPX3_PERIF_SPI, 1, static_cast<u32>(code) << 24 | static_cast<u32>(code) << 16, true);
    int rc = mCmdMgr->writeRegister(TPX3_PERIF_SPI, 0, SPI_BIAS_END, true);
    if (rc < 0)
        log(rc, ERR, "Failed setting bias (%s)", mCmdMgr->lastError().c_str());
    return rc;
}

// Refreshes the cached bias readings and tells whether there is anything to show. During an
// acquisition, or without a board, the ADC is left alone and the earlier values stand.
int Tpx3Dev::readBiasSense(bool voltage, bool current)
{
    if (!mRun.acquiring() && mConnected && mCmdMgr) {
        ThreadLock lk(&mDevLock);
        u32 raw = 0;
        // Each quantity is measured when it was asked for, and both are when neither was. A failed
        // ADC read keeps the previous cached value.
        if ((voltage || !current) && getADC(mBias.voltSenseChannel(), &raw, true) == 0)
            mBiasSenseVoltage = mBias.adcToSenseVoltage(static_cast<unsigned short>(raw));
        if ((current || !voltage) && getADC(mBias.currentSenseChannel(), &raw, true) == 0)
            mBiasSenseCurrent = mBias.adcToSenseCurrent(static_cast<unsigned short>(raw));
    }
    // One non-zero cached value is enough for success, so 0 does not mean that the values were
    // measured in this call.
    if (mBiasSenseVoltage != 0.0 || mBiasSenseCurrent != 0.0)
        return 0;
    return log(-1, ERR, "No bias voltage or current sensed");
}

int Tpx3Dev::biasVoltageCurrentSense(double* voltage, double* current) const
{
    if (!voltage && !current)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    // The pointers given select what is measured, so asking for the voltage alone costs one ADC
    // read. The outputs are filled from the cache whatever the result is.
    int rc = self->readBiasSense(voltage != nullptr, current != nullptr);
    if (voltage)
        *voltage = mBiasSenseVoltage;
    if (current)
        *current = mBiasSenseCurrent;
    return rc;
}

// ---- ADC channels -------------------------------------------------------------------------

int Tpx3Dev::getADC(u32 channel, u32* value, bool logIt)
{
    if (logIt) {
        std::string title = str::format("Read ADC (index=%d)", static_cast<int>(channel));
        logFunction(title.c_str());
    }
    ThreadLock lk(&mDevLock); // a close on another thread releases the board under it
    if (!mConnected || !mCmdMgr)
        return log(-1, ERR, "Device not connected");
    u32 v = 0;
    int rc = mCmdMgr->readBoardADC(channel, &v);
    if (rc < 0)
        return log(rc, ERR, "Cannot read ADC (%s)", mCmdMgr->lastError().c_str());
    log(0, DBG, "ADC: index=%d, value=%u", static_cast<int>(channel), v);
    if (value)
        *value = v;
    return 0;
}

int Tpx3Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "value");
    u32 raw = 0;
    getADC(mAdcChannel, &raw, true);
    *value = raw * 5.0 / 4096.0;
    return 0;
}

double Tpx3Dev::adcValue(u32 index) const
{
    u32 raw = 0;
    const_cast<Tpx3Dev*>(this)->getADC(index & 0xFF, &raw, true);
    // The scale is 5 V over 4096 steps, so a raw value of 1024 gives 1.25. A failed read leaves
    // raw at 0 and yields 0.0.
    return raw * 5.0 / 4096.0;
}

void Tpx3Dev::readADCs()
{
    double now = steadyTime();
    // Limits how often the channels are swept, however often the host reads the parameter that
    // triggers it. A last sweep time of 0.0 means none has been done yet.
    if (mLastAdcSweep != 0.0 && now - mLastAdcSweep < ADC_SWEEP_INTERVAL)
        return;
    for (u32 ch = 0; ch < ADC_CHANNELS; ch++) {
        if (!ADC_CHAN_NAMES[ch])
            continue;
        u32 raw = 0;
        getADC(ch, &raw, true);
        // The parameter can be absent: createParameters makes the channel parameters for the newer
        // models only.
        if (rv::IParam* p = param(ADC_CHAN_NAMES[ch]))
            p->setDouble(raw / 4096.0 * ADCS_CONV_CONST[ch]);
    }
    mLastAdcSweep = now;
}

// ---- Temperature -------------------------------------------------------------------------

double Tpx3Dev::temperature() const { return const_cast<Tpx3Dev*>(this)->readTemperature(); }

// Averages three readings of the chip's temperature output against its band gap, both sensed
// through the analog line on mAdcChannel. While an acquisition runs or the device is not ready,
// the last result is returned instead of disturbing the chip.
double Tpx3Dev::readTemperature()
{
    if (mRun.acquiring() || mTempFailed || !mConnected || mNotReady || !mCmdMgr)
        return mChipTemp;
    ThreadLock lk(&mDevLock);
    // The same test again under the lock, because a run may have started or the board been closed
    // while this thread waited for it.
    if (mRun.acquiring() || mTempFailed || !mConnected || mNotReady || !mCmdMgr)
        return mChipTemp;
    mCmdMgr->logFunction("Read Temperature");
    double sum = 0.0;
    for (int pass = 0; pass < 4; pass++) {
        if (mCmdMgr->senseDac(DAC_BANDGAP_OUT) < 0) {
            log(0, ERR, "Reading chip temperature failed.");
            // From here on the first test in this method returns early with the stored 0.0, so a
            // chip that failed once is not sensed again on each poll.
            mTempFailed = true;
            mChipTemp = 0.0;
            return 0.0;
        }
        u32 raw = 0;
        getADC(mAdcChannel, &raw, false);
        mBandGap = raw * 5.0 / 4096.0;
        mCmdMgr->senseDac(DAC_BANDGAP_TEMP);
        raw = 0;
        getADC(mAdcChannel, &raw, false);
        mTempDac = raw * 5.0 / 4096.0;
        // Pass 0 reads both outputs but is left out of the sum, hence the division by 3 below.
        // With the temperature output 0.06 V above the band gap, a pass adds 62 - 31.98 = 30.02
        // degrees.
        if (pass > 0)
            sum += 62.0 - 533.0 * (mTempDac - mBandGap);
    }
    // the host's analog readings show the line it chose, not the
    // temperature output the reading left there
    if (mHostSense >= 0)
        mCmdMgr->senseDac(static_cast<u8>(mHostSense.load()));
    mChipTemp = sum / 3.0;
    return mChipTemp;
}

// ---- Shutter times -----------------------------------------------------------------------

// The chip's timer answers: -1.0 when the read fails, the board is not open
// or a data-driven stream runs (the answer would be among its hits).
double Tpx3Dev::getShutterStartTime() const
{
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    ThreadLock lk(&self->mDevLock);
    Tpx3CmdMgr* cm = mCmdMgr;
    double t = 0.0;
    if (!cm || !mConnected || self->refusedDuringStream("read the shutter start time") ||
        cm->getShutterStartTime(&t) != 0)
        return -1.0;
    return t;
}

double Tpx3Dev::getShutterEndTime() const
{
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    ThreadLock lk(&self->mDevLock);
    Tpx3CmdMgr* cm = mCmdMgr;
    double t = 0.0;
    if (!cm || !mConnected || self->refusedDuringStream("read the shutter end time") ||
        cm->getShutterEndTime(&t) != 0)
        return -1.0;
    return t;
}

// ---- Flash parameters --------------------------------------------------------------------

void Tpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mCmdMgr)
        return;
    // One reader for the device's life: the parameters it made call back into it.
    if (!mFlash)
        mFlash = new Tpx3DevFlash(mCmdMgr);
    else
        mFlash->setCommandManager(mCmdMgr);
    if (mCfgParams) {
        mFlash->loadParameters(mCfgParams, false);
        std::vector<std::string> lines = flashParameterLines(mCfgParams);
        for (const std::string& line : lines)
            log(0, DBG, "%s", line.c_str());
        // Has to follow loadParameters, since it takes the bias settings from the values just
        // loaded.
        mBias.readFlashParameters(mCfgParams);
        if (lines.empty())
            log(0, DBG, "No parameters in IB Flash.");
    }
    // Reached with or without mCfgParams, so the data path ends up on the chip's peripheral either
    // way.
    mCmdMgr->switchDataPerif(TPX3_PERIF_TPX3, true);
}

// ---- Parameters --------------------------------------------------------------------------

rv::IParam* Tpx3Dev::param(const char* name) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    // An unknown name gives null instead of an error; callers then fall back to their own default
    // or skip the parameter.
    if (!params || !params->hasParam(name))
        return nullptr;
    return params->get(name);
}

// Static entry point for the host's parameter callbacks. The user value is the device pointer that
// createParameters registered, so the device must outlive the parameters bound to it. It returns 0
// even when there is nothing to do.
int Tpx3Dev::paramReadSetFunc(rv::IParam* p, bool read, long user)
{
    Tpx3Dev* self = reinterpret_cast<Tpx3Dev*>(user);
    if (!self || !p)
        return 0;
    if (read)
        self->onReadParam(p);
    else
        self->onWriteParam(p);
    return 0;
}

void Tpx3Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // Parameters are created only into an empty manager, so a repeated call neither duplicates
    // them nor resets values the host has set.
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO;
    const u32 SET = rv::PARAM_FLAG_SETTABLE;
    rv::ParamChangeFunc cb = &Tpx3Dev::paramReadSetFunc;
    long me = reinterpret_cast<long>(this);
    // The same two models for which the data-driven thread honours TrgTimestamp; keep both tests
    // in step.
    const bool newer = mModel == QUOR_CAMERA || mModel == QUOR_DAQ_NEW;

    pm->createString("HwLibVer", "Library Version", TPX3DEV_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmwareVersion.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDeviceID.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, cb, me, SET);
    pm->createU32("DDBlockSize", "Data Driven Read Block Size", 50, cb, me, SET);
    // Splits the block size further: 50 MiB with a divider of 50 makes blocks of 1 MiB. Like the
    // other settings without a callback, it is looked up when a run starts, so a change during a
    // run waits for the next one.
    pm->createU32("DDBlockDivider", "Data Driven Block Size Divider", 1, nullptr, 0, SET);
    // Total size of the ring in MiB; 600 with the default block of 50 makes 12 blocks.
    pm->createU32("DDBuffSize", "Data Driven Buffer Size", 600, nullptr, 0, SET);
    pm->createU16("DDDummyDataSpeed", "Data Driven Dummy data speed", 24831, nullptr, 0, SET);
    pm->createU32("BlockCount", "Measured block count", 0, nullptr, 0, SET);
    pm->createBOOL("ProcessData", "Process Data", 1, nullptr, 0, SET);
    pm->createBOOL("DummyAcqNegativePolarity", "Dummy Acquisition For negative polarity sensors", 1, nullptr, 0,
                   SET);
    pm->createDouble("BiasSenseVoltage", "Bias Sense Voltage", 0.0, cb, me, INFO);
    pm->createDouble("BiasSenseCurrent", "Bias Sense Current", 0.0, cb, me, INFO);
    pm->createByte("ChanMask", "Active channels mask", static_cast<u8>(mChanMask), nullptr, 0, INFO);
    // Speed codes 0, 1 and 2 map to 80, 160 and 320 MHz; any other code is shown as 0.
    u32 mhz = mSpeed == 0 ? 80 : mSpeed == 1 ? 160 : mSpeed == 2 ? 320 : 0;
    pm->createU32("ReadoutClock", "Readout clock in MHz", mhz, nullptr, 0, INFO);
    pm->createByte("TrgStg",
                   "Settings of trigger (0=logical 0, 1 = logical 1, 2 = rising edge, 3 = falling edge)", 3,
                   nullptr, 0, SET);
    if (newer) {
        pm->createBOOL("TrgMulti", "Multiple Pulse Trigger", 0, nullptr, 0, SET);
        pm->createBOOL("TrgT0SyncReset", "Reset TOA counter and shutter during measurement on trigger", 0, nullptr,
                       0, SET);
        pm->createBOOL("TrgTimestamp", "Sends TPX3 global TOA on trigger", 0, nullptr, 0, SET);
        pm->createBOOL("TrgReady", "Use trigger ready singnal for synchronization", 0, nullptr, 0, SET);
        pm->createBOOL("TrgCmos", "Use CMOS trigger input signal for synchronization instead of LVDS", 0, nullptr,
                       0, SET);
        pm->createDouble("Temperature", "Temperature (deg. C) close to TPX3 chip", 0.0, cb, me, INFO);
        pm->createDouble("TemperatureChip", "Temperature Chip (deg. C) from TPX3", 0.0, cb, me, INFO);
        pm->createDouble("DacBandGap", "Dac Band Gap", 0.0, cb, me, INFO);
        pm->createDouble("DacTemp", "Dac Temp", 0.0, cb, me, INFO);
        pm->createString("IsMaster", "Master Device", mMaster ? "Yes" : "No", nullptr, 0, INFO);
        // The names double as the keys under which readADCs stores its results, so both loops must
        // skip the same null entries.
        for (u32 ch = 0; ch < ADC_CHANNELS; ch++)
            if (ADC_CHAN_NAMES[ch])
                pm->createDouble(ADC_CHAN_NAMES[ch], ADC_CHAN_DESC[ch], 0.0, cb, me, INFO);
    } else {
        pm->createBOOL("QuorlenADC", "Quorlen ADC Channel", 0, cb, me, SET);
    }
}

// Refreshes a parameter just before the host sees its value. Names it does not handle return early
// and keep the value they have.
void Tpx3Dev::onReadParam(rv::IParam* p)
{
    std::string name = p->name() ? p->name() : "";
    double value = 0.0;
    if (name == "Temperature") {
        u32 raw = 0;
        getADC(1, &raw, true);
        // The channel spans 500 degrees from -50 upwards: a raw value of 614 gives about 24.95. A
        // failed read leaves raw at 0 and shows as -50.
        value = raw / 4096.0 * 500.0 - 50.0;
    } else if (name == "TemperatureChip") {
        temperature();
        value = mChipTemp;
    } else if (name == "DacBandGap") {
        // Band gap and temperature voltage are by-products of readTemperature, so these two
        // parameters are as old as the last chip temperature reading.
        value = mBandGap;
    } else if (name == "DacTemp") {
        value = mTempDac;
    } else if (name == "BiasSenseVoltage") {
        double v = 0.0;
        biasVoltageCurrentSense(&v, nullptr);
        value = v;
    } else if (name == "BiasSenseCurrent") {
        double c = 0.0;
        biasVoltageCurrentSense(nullptr, &c);
        value = c;
    } else if (name == ADC_CHAN_NAMES[0]) {
        // Reading the first channel's parameter refreshes all named channels in one sweep. The
        // others have no branch here and show the last sweep's values. readADCs sets the
        // parameters itself, so the common setDouble below must be skipped.
        readADCs();
        return;
    } else {
        return;
    }
    p->setDouble(value);
}

void Tpx3Dev::onWriteParam(rv::IParam* p)
{
    std::string name = p->name() ? p->name() : "";
    if (name == "QuorlenADC") {
        // Picks the ADC channel that analogValue and readTemperature use from now on: 0 when set,
        // 3 when cleared.
        mAdcChannel = p->getBOOL() ? 0u : 3u;
    } else if (name == "DebugLog") {
        // With mDebugLog set, clearing the parameter does not lower the log level.
        bool enabled = p->getBOOL() || mDebugLog;
        if (mLog) {
            mLog->setLogLevel(enabled ? DBG : MSG);
            mLog->log(0, MSG, str::format("Debug log enabled: %d\n", enabled ? 1 : 0));
        }
    }
}

} // namespace HwKyz
