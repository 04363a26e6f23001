// Mpx3Dev: chip lines, channel selection, the operation-mode register, chip
// detection and identity, DACs, configuration, the board ADC and the bias.
#include "mpx3/Mpx3Dev.h"
#include "devices/ValueRange.h"
#include "CpuBiasValues.h"

#include "ovarin/mpx3/Mpx3BoardSpi.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx3Stream.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cstring>

namespace HwBrastel {

namespace {
const u8 CHIP_TRANSFER = 0xFF;
const double CHIP_REPLY_TIMEOUT = 0.5;
// Pin words of MPX PINS: bit 0 power, 1 reset (low: reset), 2 fast clear, 3 a fourth line.
const u8 PINS_ALL_ON = 15, PINS_RESET = 13, PINS_POWER = 7, PINS_OFF = 6;
// Bytes clocked through one chip to read its fuses. detectChipCount() sends one such block per
// channel, readChipIDs() one per chip, so 38 or 76 bytes.
const size_t FUSE_IMAGE = 38;
// Bytes of one chip's DAC load as sent. setDacsSingleChannel() copies this many from the front of
// the stream it builds and places the second chip's block right behind the first.
const size_t DAC_BLOCK = 37;
} // namespace

// Sends bytes on to the chips of the channels chosen by the last switchChannel(). It takes no lock
// itself: the callers here hold mCmdLock, so that selection, register and data stay together.
int Mpx3Dev::chipTransfer(const u8* data, size_t len, u8 flags)
{
    return mCmdMgr ? mCmdMgr->send(1, CHIP_TRANSFER, data, len, flags) : -1;
}

// Waits for a reply of exactly len bytes. receiveRaw() gets the wanted length in n and leaves the
// received one there, so a short reply becomes ERR_SHORT_REPLY even though the receive itself
// returned 0. mCmdMgr must exist.
int Mpx3Dev::receiveReply(u8* buf, size_t len, double timeout, const char* what)
{
    size_t n = len;
    int rc = mCmdMgr->receiveRaw(buf, &n, timeout);
    if (rc != 0)
        return rc;
    if (n < len) // missing bytes would read as zeros
        return logError(ERR_SHORT_REPLY, "%s: reply too short (%u of %u bytes)", what, static_cast<unsigned>(n),
                        static_cast<unsigned>(len));
    return 0;
}

int Mpx3Dev::resetMedipix()
{
    if (!connected())
        return logError(1, "Device not connected");
    if (int rc = refuseDuringRun("reset the chips"))
        return rc;
    ThreadLock lock(&mCmdLock);
    // a close may have let the board go meanwhile (its release takes this lock)
    if (!connected())
        return logError(1, "Device not connected");
    logFunction("Reset Medipix");
    // The reset is a pulse: 13 is 1101 in binary, which pulls bit 1 low with the power bit still
    // set, and the next send, 15, lets it go high again. In the opposite order the chips would be
    // left in reset.
    int rc = mCmdMgr->send(1, 1, 0, 0, 0, PINS_RESET, 0);
    rc += mCmdMgr->send(1, 1, 0, 0, 0, PINS_ALL_ON, 0);
    // The command lock is still held during this wait, so callers that take it cannot reach the
    // chips before they have settled.
    sleepThread(1.0 * sSettleScale);
    return rc;
}

int Mpx3Dev::setPower(bool on)
{
    if (!mCmdMgr)
        return -1;
    ThreadLock lock(&mCmdLock);
    logFunction("Power");
    // 7 (0111) and 6 (0110) differ in bit 0 alone, so switching the power leaves the reset and
    // fast clear lines high. The fourth line is low in both words, unlike after resetMedipix().
    int rc = mCmdMgr->send(1, 1, 0, 0, 0, on ? PINS_POWER : PINS_OFF, 0);
    if (mCpu)
        mCpu->setPowerOn(on);
    return rc;
}

// Chooses the channels that following transfers go to and turns their outputs on or off. With
// useChannelNumber the channel is a physical number; without it, an index into the channels found
// by readChipIDs(). -1 means all of them in either case.
int Mpx3Dev::switchChannel(int channel, bool enable, bool useChannelNumber, bool log)
{
    if (log) {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, str::format("\nSwitch Channel %d (DEN=%d)\n", channel, enable ? 1 : 0).c_str());
    }
    int selected = 0;
    if (useChannelNumber) {
        // Physical numbers work before any channel has been detected, which the detection itself
        // relies on. Channel 2 gives mask 4, -1 gives 31 (the low five bits), and a number out of
        // range gives 0, which selects nothing.
        selected = channel == -1 ? 31 : (channel >= 0 && channel < CHANNELS ? 1 << channel : 0);
    } else if (channel == -1) {
        for (int m : mChannelMasks)
            selected |= m;
    } else if (channel >= 0 && static_cast<size_t>(channel) < mChannelMasks.size()) {
        // The index counts detected channels, not physical ones: with chips on channels 0 and 2
        // the masks are 1 and 4, so index 1 selects mask 4.
        selected = mChannelMasks[static_cast<size_t>(channel)];
    }
    // The board gets two masks: the channels meant and, among them, those whose output is on.
    // Turning channel 2 off therefore sends 0 and 4.
    int enabled = enable ? selected : 0;
    return mCmdMgr ? mCmdMgr->send(1, 3, 0, 0, static_cast<u8>(enabled), static_cast<u8>(selected), 0) : -1;
}

OMR Mpx3Dev::omr() const { return mOmr; }

int Mpx3Dev::sendOMR()
{
    logFunction("Send OMR", false);
    u8 buf[24] = {};
    mOmr.bytes(buf);
    // Two chips on a channel share one transfer, so the register image is repeated 12 bytes
    // further on and both get the same settings. With one chip only the first 12 bytes are sent.
    mOmr.bytes(buf + 12);
    int rc = chipTransfer(buf, mTwoChips ? 24 : 12, 5);
    if (rc != 0)
        logError(1, "Cannot send OMR (%s)", mCmdMgr ? mCmdMgr->getLastError() : "");
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, "\n");
    return rc;
}

// The mode stays in mOmr after the send, so a later plain sendOMR() repeats it unless something
// sets another one.
int Mpx3Dev::sendOMRMode(u8 mode)
{
    mOmr.mode = mode;
    return sendOMR();
}

// Gives the board the register images for modes 0 and 4. They are built from copies, so mOmr keeps
// its own mode, and they must be loaded again whenever mOmr's settings change, as setConfig()
// does.
int Mpx3Dev::setReadoutOMRs()
{
    logFunction("Set Readout OMRs");
    if (!mCmdMgr)
        return -1;
    const u8 modes[2] = {0, 4};
    const u8 high[2] = {6, 8}, low[2] = {5, 7};
    for (int i = 0; i < 2; i++) {
        OMR o = mOmr;
        o.mode = modes[i];
        u8 image[OMR::IMAGE_BYTES] = {};
        o.bytes(image);
        // The first eight image bytes go out in two halves: for mode 0 bytes 0 to 3 with command 6
        // and bytes 4 to 7 with command 5, for mode 4 with commands 8 and 7.
        mCmdMgr->send(1, high[i], image[0], image[1], image[2], image[3], 0);
        mCmdMgr->send(1, low[i], image[4], image[5], image[6], image[7], 0);
    }
    return 0;
}

int Mpx3Dev::setConfig(rv::_Mpx3Config cfg)
{
    // the run reads its frames with the configuration it started with
    if (int rc = refuseDuringRun("set the configuration"))
        return rc;
    {
        // between host threads setting it at once
        ThreadLock dev(&mDevLock);
        // The base class gets the configuration before refuse() is asked, so a call refused below
        // has still handed it over, though nothing was sent to the chips.
        AMpx3Dev::setConfig(cfg);
    }
    if (int rc = refuse())
        return rc;
    // The device lock comes before the command lock, as in setBias() and
    // biasVoltageCurrentSense(). Taking them the other way round in one place could deadlock two
    // threads.
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    logFunction("Set Mpx3 Config");
    configToOmr(cfg, mOmr);
    // CRW/SRW picks the continuous read-write acquisition here: the chips
    // are always set for sequential read-out, without test pulses
    mOmr.continuousReadWrite = 0;
    // Kept outside the register because setDacs() needs it: in this mode there is no gap between
    // frames in which a DAC load would fit.
    mCrw = cfg.crwSrw != 0;
    mOmr.testPulseEnable = 0;
    if (cfg.counterDepth == 3)
        mConfig.counter = 2;
    switchChannel(-1, false, false, false);
    // Must follow the changes to mOmr above, since the read-out images are copied from it.
    setReadoutOMRs();
    return sendOMR();
}

// ---- chips -----------------------------------------------------------------------------------

std::string Mpx3Dev::getFuseText(const u8* f) const { return HwOvarin::mpx3FuseText(f); }

// Finds out whether the channels carry one or two chips and leaves the answer in mTwoChips.
// sendOMR() and readChipIDs() size their transfers by it, so this has to run before the IDs are
// read.
int Mpx3Dev::detectChipCount()
{
    logFunction("Chip Count");
    ThreadLock lock(&mCmdLock);
    int rc = mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
    if (rc != 0)
        return rc;
    int count = 0, channels = 0;
    for (int ch = 0; ch < CHANNELS; ch++) {
        if (mChannelSettings[ch] == 0)
            continue;
        {
            ThreadLock l(&mLogLock);
            if (mLog)
                mLog->logNoTime(
                    DBG, str::format("\n================== CHIP Count CHANNEL (%d) =====================\n", ch).c_str());
        }
        u8 reply[FUSE_IMAGE] = {};
        // The exchange is done twice and the second reply overwrites the first, so only the second
        // one is judged.
        for (int pass = 0; pass < 2; pass++) {
            u8 out[FUSE_IMAGE] = {0xA0};
            // Within a pass the order matters: the output is off while the register is set to mode
            // 7, then turned on so that the transfer's answer can come back. The first failing
            // step ends the whole scan with its code.
            if ((rc = switchChannel(ch, false, true, false)) != 0 || (rc = sendOMRMode(7)) != 0 ||
                (rc = switchChannel(ch, true, true, false)) != 0 || (rc = chipTransfer(out, sizeof out, 7)) != 0 ||
                (rc = receiveReply(reply, sizeof reply, CHIP_REPLY_TIMEOUT, "Chip Count")) != 0)
                return rc;
        }
        // a channel that shifts out only zeros or ones carries no chip: it
        // does not vote on the chips per channel
        bool silent = std::all_of(reply, reply + sizeof reply, [](u8 b) { return b == 0; }) ||
                      std::all_of(reply, reply + sizeof reply, [](u8 b) { return b == 0xFF; });
        if (silent)
            continue;
        // A second byte of 0x50 counts as two chips on this channel, anything else as one.
        count += reply[1] == 0x50 ? 2 : 1;
        channels++;
    }
    // The integer division gives 2 only if each voting channel reported two chips. One channel
    // with two and one with a single chip make 3 / 2 = 1, hence one chip per channel. With no vote
    // at all the result is 0, which also ends as one.
    int perChannel = channels ? count / channels : 0;
    if (perChannel < 2) {
        logMsg("One chip per channel.");
        mTwoChips = false;
    } else {
        logMsg("Two chips per channel.");
        mTwoChips = true;
        mCmdMgr->send(1, 10, 0, 0, 0, 1, 0);
    }
    switchChannel(-1, false, true, false);
    return 0;
}

// Rebuilds the list of chip IDs and the table of channel masks that switchChannel() indexes. A
// channel setting of 0 skips the channel, -1 takes it only if it answers properly, and any other
// value keeps it even with a dead answer.
int Mpx3Dev::readChipIDs()
{
    logFunction("Read Chip IDs");
    ThreadLock lock(&mCmdLock);
    int rc = mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
    if (rc != 0)
        return rc;
    mChipIDs.clear();
    mChannelMasks.clear();
    mChannelCount = 0;
    const size_t len = mTwoChips ? 2 * FUSE_IMAGE : FUSE_IMAGE;
    for (int ch = 0; ch < CHANNELS; ch++) {
        if (mChannelSettings[ch] == 0)
            continue;
        {
            ThreadLock l(&mLogLock);
            if (mLog)
                mLog->logNoTime(
                    DBG,
                    str::format("\n================== READ CHIP ID CHANNEL (%d) =====================\n", ch).c_str());
        }
        // Sized for two chips and zeroed, so that with one chip per channel the second chip's
        // bytes read below are zeros and still inside the buffer.
        u8 reply[2 * FUSE_IMAGE + 2] = {};
        for (int pass = 0; pass < 2; pass++) {
            u8 out[2 * FUSE_IMAGE + 2] = {};
            out[0] = 0xA0;
            // Start byte of the second chip's block. With one chip per channel len is 38, so it is
            // not sent.
            out[FUSE_IMAGE] = 0xA0;
            if ((rc = switchChannel(ch, false, true, false)) != 0 || (rc = sendOMRMode(7)) != 0 ||
                (rc = switchChannel(ch, true, true, false)) != 0 || (rc = chipTransfer(out, len, 7)) != 0 ||
                (rc = receiveReply(reply, len, CHIP_REPLY_TIMEOUT, "Read Chip IDs")) != 0)
                return rc;
        }
        u8 a[5], b[5];
        for (int i = 0; i < 5; i++) {
            a[i] = reverseBitsInByte(reply[23 + i]);
            // 61 is 38 + 23: the same place in the second chip's block as 23 in the first. Each
            // byte's bits are turned round, so 0x01 becomes 0x80.
            b[i] = reverseBitsInByte(reply[61 + i]);
        }
        // A line stuck low or high gives the same bits throughout. The first four bytes of the
        // first chip decide for the whole channel.
        bool dead = (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
                    (a[0] == 0xFF && a[1] == 0xFF && a[2] == 0xFF && a[3] == 0xFF);
        if (dead) {
            logError(1, "Channel not working properly ! \n");
            if (mChannelSettings[ch] == -1)
                continue;
        }
        std::vector<std::string> ids;
        if (mTwoChips) {
            // With two chips the ID text starts one byte later than with a single one, at reply
            // bytes 24 and 62 instead of 23.
            ids.push_back(getFuseText(a + 1));
            ids.push_back(getFuseText(b + 1));
        } else {
            ids.push_back(getFuseText(a));
        }
        for (const std::string& id : ids) {
            logError(2, "ChipID is: %s\n\n", id.c_str());
            mChipIDs.push_back(id);
        }
        // Masks are appended in the order of the physical channels, and the chip IDs grow in step.
        // This order defines the channel indexes used by setDacs() and senseDac().
        mChannelMasks.push_back(1 << ch);
        mChannelCount++;
    }
    std::string masks;
    for (int m : mChannelMasks)
        masks += std::to_string(m) + " ";
    logMsg("Detected channels: %s", masks.c_str());
    logMsg("ChipIDs:");
    for (size_t i = 0; i < mChipIDs.size(); i++)
        logMsg("%d = %s", static_cast<int>(i), mChipIDs[i].c_str());
    switchChannel(-1, false, true, false);
    return 0;
}

// ---- DACs ------------------------------------------------------------------------------------

int Mpx3Dev::setDacs(const u16* dacs, size_t count, int chip)
{
    if (mOverTemperature)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!connected() || mNoChip)
        return logError(1, "Device not connected or no chip");
    // The array must hold the values of all chips even when only one chip is to be loaded, because
    // it is stored whole and each channel's part is found by its offset.
    if (!dacs || count != mChipCount * DAC_COUNT)
        return logError(rv::ERR_BUFFER, "Set DACs: %zu DAC values given, out of range (%u needed)", count,
                        static_cast<unsigned>(mChipCount * DAC_COUNT));
    if (int rc = refuseDacChip(*this, chip, mChipCount))
        return rc;
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    logFunction("Set DACs");
    if (mAcquiring && mBurst)
        return logError(1, "Cannot set DACs while acquisition is running in burst mode (AcqTime < %f)",
                        BURST_THRESHOLD);
    // the board sends each read-out by itself as the exposure ends, from
    // the channels whose output is on: a DAC load, which turns the outputs
    // off meanwhile, would cut a frame short. In a series of frames the run
    // holds the matrix lock from each frame's start to the end of its
    // read-out, so the load waits for the gap between two frames; in TDI
    // and continuous read-write the board exposes on without a gap.
    if (mTdi || mCrw) {
        if (int rc = refuseDuringRun("set DACs"))
            return rc;
    }
    // Counts the loads blocked on the matrix lock; it is lowered as soon as the lock is held.
    mDacLoadsWaiting++;
    ThreadLock matrix(&mMatrixLock);
    mDacLoadsWaiting--;
    if (mAcquiring && mBurst) // the run began meanwhile
        return logError(1, "Cannot set DACs while acquisition is running in burst mode (AcqTime < %f)",
                        BURST_THRESHOLD);
    mDacs.assignData(dacs, mChipCount * DAC_COUNT);
    ThreadLock lock(&mCmdLock);
    // a close may have let the board go meanwhile (its release takes this lock)
    if (!connected() || mNoChip)
        return logError(1, "Device not connected or no chip");
    // Drops a selection left by senseDac(), which would otherwise go out again with the register
    // sent before each load.
    mOmr.senseDac = 0;
    const int k = mChannelCount ? static_cast<int>(mChipCount) / mChannelCount : 0;
    for (int i = 0; i < mChannelCount; i++) {
        const int c = i * k;
        // A channel is loaded as a whole, so naming one chip also reloads its neighbour. With 4
        // chips on 2 channels k is 2: chip 3 skips channel 0 (chips 0 and 1) and loads channel 1
        // (chips 2 and 3). A negative chip loads them all.
        if (chip >= 0 && !(chip >= c && chip < c + k))
            continue;
        int rc = setDacsSingleChannel(dacs + DAC_COUNT * c, DAC_COUNT * k, i);
        if (rc != 0)
            return logError(rc, "Cannot set DACs (chan=%d, chip=%d): %s", i, c, mCmdMgr->getLastError());
    }
    // a run (or a ladder's run prepared and about to start) reads out
    // through the outputs the load turned off
    if (mAcquiring || mPrepared)
        switchChannel(-1, true, false, true);
    return 0;
}

// Loads the DACs of one channel's chips in a single transfer, 37 bytes for one chip or 74 for two.
// The outputs are off afterwards; setDacs() turns them on again if a run needs them.
int Mpx3Dev::setDacsSingleChannel(const u16* dacs, size_t count, int channel)
{
    switchChannel(channel, false, false, true);
    const size_t n = count / DAC_COUNT;
    u8 buf[2 * DAC_BLOCK] = {};
    for (size_t j = 0; j < n && j < 2; j++) {
        u8 stream[MPX3_DAC_STREAM_CHIP] = {};
        fillMpx3DacStream(dacs + DAC_COUNT * j, DAC_COUNT, stream); // 00 A0 00, then the DAC bits
        std::memcpy(buf + DAC_BLOCK * j, stream, DAC_BLOCK);
        std::string text;
        for (size_t d = 0; d < DAC_COUNT; d++)
            text += std::to_string(dacs[DAC_COUNT * j + d]) + " ";
        logDbg("DACs[%d]: %s", static_cast<int>(j), text.c_str());
    }
    // The chips must be in mode 1 before the data comes, so a failed register send stops the load
    // here.
    int rc = sendOMRMode(1);
    if (rc != 0)
        return rc;
    return chipTransfer(buf, DAC_BLOCK * n, 5);
}

int Mpx3Dev::senseDac(u32 chip, u32 dac)
{
    if (int rc = refuse())
        return rc;
    if (int rc = refuseSenseDac(chip, dac, mChipCount))
        return rc;
    if (int rc = refuseDuringRun("sense a DAC"))
        return rc;
    ThreadLock lock(&mCmdLock);
    logFunction("Sense DAC");
    int first = 0;
    for (int i = 0; i < mChannelCount; i++) {
        switchChannel(i, false, false, true);
        // The other channels are sent 0, which clears a selection made there earlier. The table is
        // read one entry past the DAC's index, so DAC 27 uses entry 28.
        mOmr.senseDac = static_cast<u32>(i) == chip ? MPX3RX_DACS_SENSE[dac + 1] : 0;
        int rc = sendOMRMode(1);
        // A failure does not stop the loop, so the remaining channels are still set; the first
        // error code is the one returned.
        if (rc != 0 && first == 0)
            first = rc;
    }
    return first;
}

// The board has no external DAC.
int Mpx3Dev::setExtDac(u32, int, double) { return logError(rv::ERR_NOT_SUPPORTED, "External DAC not supported."); }

// ---- ADC and bias ----------------------------------------------------------------------------

int Mpx3Dev::getADC(u8 channel, u16* value, bool flag)
{
    // Cleared before the checks, so a caller that gets an error finds 0 and not an old value.
    if (value)
        *value = 0;
    if (!connected())
        return logError(1, "Device not connected");
    if (int rc = refuseDuringRun("read the ADC"))
        return rc;
    ThreadLock lock(&mCmdLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // Periodic reads would flood the log, so the level is changed for the exchange and put back at
    // the end. There is no return in between, so a failed read restores it too.
    if (mSkipPeriodic) {
        ThreadLock l(&mLogLock);
        if (mLog)
            mLog->setLogLevel(MSG);
    } else {
        logFunction("Read ADC");
    }
    int rc = HwOvarin::mpx3SendAdcRead(*mCmdMgr, channel, flag);
    if (rc == 0) {
        u8 reply[6] = {};
        rc = receiveReply(reply, sizeof reply, 1.0, "Read ADC");
        if (rc == 0 && value)
            *value = HwOvarin::mpx3AdcCode(reply);
    } else {
        logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    }
    if (mSkipPeriodic)
        restoreLogLevel();
    return rc;
}

double Mpx3Dev::adcValue(u32 index) const
{
    u16 v = 0;
    if (index > 0xFF)
        return 0.0;
    int rc = const_cast<Mpx3Dev*>(this)->getADC(static_cast<u8>(index), &v, true);
    // A read refused because of a run comes back as the code itself, so the caller can tell it
    // from the 0.0 of other failures.
    if (rc == HwAcqRun::BUSY_CODE)
        return rc; // the refusal, as the code
    if (rc != 0)
        return 0.0;
    // The 12-bit code covers 0 to 5 V: 2048 gives 2.5 V.
    return v / 4096.0 * 5.0;
}

int Mpx3Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    u16 v = 0;
    // Sensed chip voltages arrive on ADC channel 0 whichever chip is asked for, so the chip has to
    // be chosen by senseDac() beforehand. On failure the voltage is 0.
    int rc = getADC(0, &v, true);
    if (volts)
        *volts = v * 5.0 / 4096;
    return rc == 0 ? 0 : rc;
}

int Mpx3Dev::getDacAnalogValue(u32 chip, u32 dac, double* volts)
{
    logFunction("Get DAC Analog Value");
    int rc = senseDac(chip, dac);
    if (rc != 0)
        return rc;
    return analogValue(chip, volts);
}

double Mpx3Dev::readTemperature(u32 chip)
{
    double v28 = 0, v27 = 0;
    // The two DAC voltages share one ADC input, so each is selected and read in turn.
    getDacAnalogValue(chip, 28, &v28);
    getDacAnalogValue(chip, 27, &v27);
    return HwOvarin::mpx3ChipTemperature(v28, v27);
}

int Mpx3Dev::setBias(double volts)
{
    if (!connected())
        return logError(1, "Device not connected");
    if (int rc = refuseBias(*this, volts))
        return rc;
    // the bias goes over SPI, whose bytes the board sends back into the run's stream
    if (int rc = refuseDuringRun("set the bias"))
        return rc;
    ThreadLock dev(&mDevLock);
    ThreadLock lock(&mCmdLock);
    // a close may have let the board go meanwhile (it takes these locks)
    if (!connected())
        return logError(1, "Device not connected");
    logFunction("Set Bias");
    // Limits that are both 0 mean the device has no bias range, so no code is worked out or sent.
    if (mMpxInfo.biasMin == 0.0 && mMpxInfo.biasMax == 0.0)
        return -1;
    u8 code = mBiasParams.getBiasCode(volts, false);
    int rc = HwOvarin::mpx3SendBiasCode(*mCmdMgr, code);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

// Gives the last sensed voltage and current, refreshing them first if the device is connected and
// no run is on. During a run the values from before it are returned. Either pointer may be null,
// but not both.
int Mpx3Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    if (!mSkipPeriodic)
        logFunction("Bias voltage sense");
    Mpx3Dev* self = const_cast<Mpx3Dev*>(this);
    if (!mAcquiring && connected()) {
        ThreadLock lock(&self->mDevLock);
        if (mBiasInCpu && mCpu) {
            ThreadLock cmdLock(&self->mCmdLock);
            self->readSenseValuesFromCpu();
            // The CPU's values are read from mParams, so they are current only after the refresh
            // just before.
            mSenseVoltage = cpuParamNumber(mParams, "BiasVolt");
            mSenseCurrent = cpuParamNumber(mParams, "BiasCurr");
            mTempDet = cpuParamNumber(mParams, "TempDet");
        } else {
            u16 v = 0;
            // If one ADC read fails, the earlier value of that quantity stays, while the other may
            // still be renewed.
            if (self->getADC(mBiasParams.voltSenseChannel(), &v, true) == 0)
                mSenseVoltage = mBiasParams.adcToSenseVoltage(v);
            if (self->getADC(mBiasParams.currentSenseChannel(), &v, true) == 0)
                mSenseCurrent = mBiasParams.adcToSenseCurrent(v);
        }
    }
    const double v = mSenseVoltage, a = mSenseCurrent;
    if (volts)
        *volts = v;
    if (amps)
        *amps = a;
    // One value other than zero is enough for success. The outputs have been written by now in any
    // case, so a caller that gets -1 finds zeros in them.
    if (v != 0.0 || a != 0.0)
        return 0;
    // nothing was read, or the reading was 0 V and 0 A: the failure says which
    const char* cause = !connected() ? "the device is not connected"
                        : mAcquiring ? "no reading was taken before the acquisition"
                                     : "the reading gave 0 V and 0 A";
    return logError(-1, "No bias voltage and current sensed: %s", cause);
}

} // namespace HwBrastel
