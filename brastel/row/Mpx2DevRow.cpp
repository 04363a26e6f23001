/*
 * Brings up a row of up to seven chips and carries out the host's chip, matrix, bias and ADC
 * operations on it. initBoard opens the transport, cycles the power and detects the chips, which
 * fills mChannelActive and mChipCount; the later loops use these to pair the k-th active channel
 * with the k-th slice of the host's arrays. DACs and matrix writes go out channel by channel,
 * while a read-out takes all active channels at once into mStream, and getConvertedMatrix
 * separates the chips again. During a run readMatrix works from a second copy of that stream, so
 * the acquisition can go on filling the first.
 */
#include "row/Mpx2DevRow.h"
#include "devices/ValueRange.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cstring>

namespace HwBrastel {

namespace {
const char* const ROW_LIB_VERSION = "Version 3.0 (Nov 28 2024)";
const char* const ROW_FIRMWARE_ADVISED = "Firmware 1.2 KPA (11.10.2016)";
const u8 DETECT_PATTERN[5] = {0xAA, 0xFF, 0x55, 0xAA, 0xFF};
// Least time between two refreshes of the CPU parameters, in seconds; reads in between get the
// stored values.
constexpr double CPU_REFRESH_S = 0.5;
// Longest wait for each lock in the status calls, so a host polling the status is not held up for
// a whole read-out.
constexpr unsigned STATUS_LOCK_MS = 100;
constexpr size_t MPX2_DEV_ROW_END_PACKET = 9;
} // namespace

Mpx2DevRow::Mpx2DevRow(std::string name, ITarvo* host, std::string logDir, std::string settingsPath,
                       std::string biasType)
    : TpxDev(std::move(name), host, std::move(logDir), std::move(settingsPath), std::move(biasType), TICKS_PER_S,
             {ROW_FIRMWARE_ADVISED, {"Firmware 1.1 KPA", "Firmware 1.2 KPA"}, 1})
{
    mMpxInfo.biasMin = 0;
    mMpxInfo.biasMax = 100;
    mMpxInfo.acqModes = 39;
    createParamMgrs();
}

// Closing here, and not in the base destructor, lets virtual calls still reach this class and its
// members.
Mpx2DevRow::~Mpx2DevRow() { closeDevice(); }

// Over-temperature is tested first so that the host gets the real reason, not the general one
// about a missing chip. setBias and getADC test only the connection, so they also work on a board
// without chips.
int Mpx2DevRow::refusal() const
{
    if (mOverTemperature)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!mConnected || mNoChip || !mCmdMgr)
        return logError(1, "Device not connected or no chip");
    return 0;
}

// ---- initialisation -------------------------------------------------------------------------

void Mpx2DevRow::loadSettings(const char* path)
{
    IniFile ini(path, "=");
    loadSettingsFile(ini, path, "Settings");
}

// Returns 0 even when no chip is found: mConnected is then true while mNoChip stays true, so
// refusal() blocks the chip operations but bias and ADC remain usable.
int Mpx2DevRow::initBoard()
{
    mChipCount = 0;
    mNoChip = true;
    mChipIDs.clear();
    if (!mParams || !mInDevParams)
        createParamMgrs();
    if (int rc = openTransport())
        return rc;
    mOverTemperature = false;

    getFirmwareVersion(mFirmware, nullptr);
    logMsg("%s", mFirmware.c_str());
    checkFirmwareVersion();

    // Has to follow the firmware query, whose text becomes a parameter, and precede initCpu:
    // initParameters adds nothing to a manager that already has entries, and initCpu creates its
    // own in the same one.
    initParameters();
    readFlashParameters(false);
    initCpu();

    // The power is cycled so that the chips start afresh, and they get time to settle before the
    // detection pattern is sent.
    setPower(false);
    setPower(true);
    sleepThread(sPowerSettle.load());

    getChipCount();
    logMsg("ChipCount is: %d", static_cast<int>(mChipCount));
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.pixelCount = mChipCount * PIXELS;
    mMpxInfo.chipType = 2;
    if (mChipCount == 0)
        logError(-1, "No chip connected");
    initBackupStreams();
    resetMedipix();
    // This goes through setDACs and not setMpx2Dacs, because mConnected is not yet set and
    // refusal() would turn the call down.
    if (mChipCount > 0)
        readChipInfo();
    // Each detected chip must have given an ID. On a mismatch the board is treated as having no
    // chips; with no chips at all both counts are 0 and the other branch logs nothing.
    if (mChipIDs.size() != mChipCount) {
        resetDevice();
        logError(-1, "Invalid Chip IDs count (%u = %u)", static_cast<unsigned>(mChipIDs.size()),
                 static_cast<unsigned>(mChipCount));
        mChipCount = 0;
        mChipIDs.clear();
        mMpxInfo.chipCount = 0;
        mMpxInfo.pixelCount = 0;
    } else {
        size_t id = 0;
        // IDs are stored for active channels only. The comma ties id++ to the if, so with channels
        // 0 and 3 active, channel 3 is logged with ID 1.
        for (int c = 0; c < CHANNELS && id < mChipIDs.size(); c++)
            if (mChannelActive[c])
                logMsg("Channel %u, ChipID %d is: %s", static_cast<unsigned>(c), static_cast<int>(id),
                       mChipIDs[id].c_str()),
                    id++;
    }

    mConnected = true;
    if (mChipCount > 0) {
        mNoChip = false;
        double mhz = 10.0;
        setTimepixClock(&mhz);
    }
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    finishInit();
    return 0;
}

void Mpx2DevRow::initBackupStreams()
{
    mPixelBackup.reinit(size_t(mChipCount) * PIXELS);
    mDacBackup.reinit(size_t(mChipCount) * 14);
}

int Mpx2DevRow::rowParamFunc(rv::IParam* param, bool isRead, long user)
{
    // user must be the Mpx2DevRow pointer that initParameters registered. The base's handler
    // expects a TpxDev pointer, so the value is converted before it is passed on.
    Mpx2DevRow* dev = reinterpret_cast<Mpx2DevRow*>(user);
    if (!dev || !param)
        return 0;
    if (std::strcmp(param->name(), "Temperature") == 0) {
        if (isRead) {
            u16 code = 0;
            if (dev->getADC(1, &code, true) == 0) {
                // The change function is off while the reading is stored, so that storing it does
                // not call back into this handler. If the ADC read fails, the previous temperature
                // stays.
                param->enableChangeFunction(false);
                // Linear scale of the 12-bit code: 0 gives -50 degrees, and 1024 gives 1024 / 4096
                // x 500 - 50 = 75 degrees.
                param->setDouble(code / 4096.0 * 500.0 - 50.0);
                param->enableChangeFunction(true);
            }
        }
        return 0;
    }
    return debugLogParamFunc(param, isRead, reinterpret_cast<long>(static_cast<TpxDev*>(dev))); // "DebugLog"
}

void Mpx2DevRow::initParameters()
{
    // Only an empty manager is filled, so a repeated initBoard does not create the entries twice.
    if (!mParams || mParams->count() > 0)
        return;
    const long self = reinterpret_cast<long>(this);
    mParams->createString("HwLibVer", "Library Version", ROW_LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx2DevRow::rowParamFunc, self,
                          rv::PARAM_FLAG_INFO);
    mParams->createBOOL("DebugLog", "Debug log file", false, &Mpx2DevRow::rowParamFunc, self,
                        rv::PARAM_FLAG_SETTABLE);
    createClockAndTriggerParams();
    mParams->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
}

// ---- board CPU and status ---------------------------------------------------------------------

void Mpx2DevRow::initCpu()
{
    logFunction("Initialize CPU");
    delete mCpu;
    mCpu = new IBCpuMgrTpxRow(mCmdMgr);
    ThreadLock lock(&mCmdLock);
    if (!mCpu->isSupported()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        // A null mCpu is the sign for "no CPU" that the status and parameter calls test.
        delete mCpu;
        mCpu = nullptr;
        return;
    }
    logDbg("CPU is present on IB and supported.");
    logDbg("CPU Firmware version: %s", mCpu->getVersion().c_str());
    // While the flag is set cpuParamFunc returns at once, so creating the parameters cannot start
    // a refresh from within.
    mCpuRefreshing = true;
    mCpu->dumpValuesAndCreateParams(mParams, &Mpx2DevRow::cpuParamFunc, reinterpret_cast<long>(this));
    mCpuRefreshing = false;
    logDbg("CPU Values:\n %s", mCpu->dumpValuesToString().c_str());
}

int Mpx2DevRow::cpuParamFunc(rv::IParam*, bool isRead, long user)
{
    Mpx2DevRow* dev = reinterpret_cast<Mpx2DevRow*>(user);
    // One refresh renews all CPU parameters, so the host reading them one after another causes one
    // transfer. A read 0.3 s after the last refresh returns the stored value, one after 0.6 s
    // refreshes.
    if (!dev || !isRead || !dev->mCpu || dev->mCpuRefreshing || steadyTime() - dev->mLastCpuRefresh <= CPU_REFRESH_S)
        return 0;
    // the refresh talks SPI: never amid a read-out
    ThreadLockTimeout devLock(&dev->mDevLock, STATUS_LOCK_MS);
    if (!devLock.locked())
        return 0;
    ThreadLockTimeout cmdLock(&dev->mCmdLock, STATUS_LOCK_MS);
    // mCpu is tested again because it may have been released while this thread waited for the
    // locks.
    if (!cmdLock.locked() || !dev->mCpu)
        return 0;
    dev->mCpuRefreshing = true;
    dev->mCpu->dumpValuesToParams(dev->mParams);
    dev->mLastCpuRefresh = steadyTime();
    dev->mCpuRefreshing = false;
    return 0;
}

int Mpx2DevRow::deviceStatus() const
{
    // the CPU is looked at under the locks its release takes
    Mpx2DevRow* self = const_cast<Mpx2DevRow*>(this);
    // If a lock is not free in time, or there is no CPU, the host gets the status kept from
    // before.
    ThreadLockTimeout devLock(&self->mDevLock, STATUS_LOCK_MS);
    if (!devLock.locked())
        return mDevStatusKept;
    ThreadLockTimeout cmdLock(&mCmdLock, STATUS_LOCK_MS);
    if (!cmdLock.locked() || !mCpu)
        return mDevStatusKept;
    readCpuStatus(*mCpu);
    return mDevStatusKept;
}

const char* Mpx2DevRow::deviceStatusText() const
{
    {
        // the CPU is looked at under the locks its release takes
        Mpx2DevRow* self = const_cast<Mpx2DevRow*>(this);
        ThreadLockTimeout devLock(&self->mDevLock, STATUS_LOCK_MS);
        if (devLock.locked()) {
            ThreadLockTimeout cmdLock(&mCmdLock, STATUS_LOCK_MS);
            if (cmdLock.locked() && mCpu)
                self->setStatusText(mCpu->getStatusText());
        }
    }
    return keptStatusText();
}

// ---- pins, channels, chips --------------------------------------------------------------------

int Mpx2DevRow::switchChannel(int channel)
{
    if (mLog)
        mLog->logNoTime(DBG, str::format("Switch channel (%d)\n", channel).c_str());
    // Bit c opens channel c: with channels 0, 2 and 5 active, MUX_ACTIVE gives 0x25. MUX_NONE and
    // numbers out of range leave the mask at 0, which selects no channel.
    u8 mask = 0;
    if (channel >= 0 && channel < CHANNELS)
        mask = static_cast<u8>(1u << channel);
    else if (channel == MUX_ACTIVE) {
        for (int c = 0; c < CHANNELS; c++)
            if (mChannelActive[c])
                mask = static_cast<u8>(mask | (1u << c));
    }
    int rc = mCmdMgr ? mCmdMgr->send(1, 2, 0, 0, 0, mask, 0) : -1;
    if (rc != 0)
        return logError(rc, "Cannot switch to channel #%d (%s)", channel, mCmdMgr ? mCmdMgr->getLastError() : "");
    return 0;
}

// Finds the chips by shifting a pattern through all channels and looking for it in the answer. It
// overwrites mChannelActive and mChipCount, on which the per-chip loops and buffer sizes rest.
int Mpx2DevRow::getChipCount()
{
    logFunction("Get Chip Count");
    ThreadLock lock(&mCmdLock);
    mChipCount = 0;
    for (int c = 0; c < CHANNELS; c++)
        mChannelActive[c] = 1;
    mPins[TpxRowPins::RST] = 1;
    mPins[TpxRowPins::OUTEN] = 1;
    mPins[TpxRowPins::ENIN] = 1;
    setPins(mPins);
    mCmdMgr->send(1, 2, 0, 0, 0, 0xFF, CmdMgr::FLAG_OUT);
    mCmdMgr->send(1, 0, DETECT_PATTERN, sizeof(DETECT_PATTERN), 7);
    // Zeroed because the pattern contains no zero byte: a channel for which nothing arrives can
    // never pass as active.
    u8 answer[5 * CHANNELS] = {};
    size_t n = sizeof(answer);
    receive(answer, &n, 1.0);
    std::string text = "Active channels: ";
    for (int c = 0; c < CHANNELS; c++) {
        // The echo comes one byte late, so group k is compared with pattern byte k - 1 and the
        // first group is passed over. Channel 2 must return 0xAA, 0xFF, 0x55 and 0xAA at positions
        // 9, 16, 23 and 30.
        for (int k = 1; k < 5; k++)
            if (answer[CHANNELS * k + c] != DETECT_PATTERN[k - 1])
                mChannelActive[c] = 0;
        if (mChannelActive[c]) {
            mChipCount++;
            text += std::to_string(c) + " ";
        }
    }
    logMsg("%s", text.c_str());
    return 0;
}

// The chips send their ID in the answer to a DAC write, so the default DACs are written just to
// get that answer. The timepix flag is handed in and taken back for each record, so what one chip
// sets is the input for the next.
int Mpx2DevRow::readChipInfo()
{
    mChipIDs.clear();
    std::vector<u16> dacs = defaultDacs();
    std::vector<char> answer(size_t(mChipCount) * DAC_RECORD, 0);
    int rc = setDACs(dacs.data(), dacs.size(), answer.data(), 0, 0, 0, 0, 0, 1.0, true);
    if (rc != 0)
        return rc;
    for (size_t k = 0; k < mChipCount; k++) {
        bool timepix = mTimepix;
        getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(answer.data()) + DAC_RECORD * k, 1, &timepix,
                                    mChipIDs);
        mTimepix = timepix;
    }
    return 0;
}

// dacs and answer are packed by active chip, not by channel: with channels 1 and 4 active, channel
// 4 uses the second block of both. answer must hold DAC_RECORD bytes for each active chip.
int Mpx2DevRow::setDACs(const u16* dacs, size_t count, char* answer, int, int senseChip, int senseDac, int extDac,
                        u32 word, double timeout, bool skipPreset)
{
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Set DACs");
    if (int rc = beginSetDacs(dacs, count, answer))
        return rc;
    const size_t n = dacCount();
    int k = 0;
    for (int c = 0; c < CHANNELS; c++) {
        if (!mChannelActive[c])
            continue;
        if (switchChannel(c) != 0)
            return -2;
        logDbg("DACs: %s", toString(dacs + n * k, n).c_str());
        std::vector<u8> stream(DAC_RECORD, 0xFF);
        // Shifts one record into the selected chip and reads back what it returns. The pins are
        // put back before the result is examined, so a failed send leaves them as a good one does.
        // A short answer becomes -100, as the record could not be parsed.
        auto shift = [&](u8* into) {
            mPins[TpxRowPins::ENIN] = 0;
            mPins[TpxRowPins::OUTEN] = 1;
            setPins(mPins);
            int rc = mCmdMgr->send(1, 0, stream.data(), stream.size(), 7);
            mPins[TpxRowPins::ENIN] = 1;
            mPins[TpxRowPins::OUTEN] = 0;
            setPins(mPins);
            size_t got = DAC_RECORD;
            if (rc == 0)
                rc = receive(into, &got, timeout);
            if (rc == 0 && got < DAC_RECORD)
                rc = -100;
            return rc;
        };
        int rc = 0;
        // A Timepix first gets a record of all ones, unless the caller skips it. Its answer goes
        // to a scratch buffer, so the caller sees only the reply to the real values.
        if (mTimepix && !skipPreset) {
            std::vector<u8> scratch(DAC_RECORD);
            rc = shift(scratch.data());
        }
        if (rc == 0) {
            std::fill(stream.begin(), stream.end(), 0);
            // The stream is built for one chip, so the sensed chip is given relative to it. With
            // senseChip 1, chip 0 gets index 1 and no sense settings, while chip 1 gets index 0
            // with senseDac and extDac.
            dacsToStreamMPX2(dacs + n * k, stream.data(), 1, mTimepix, senseChip - k, senseChip == k ? senseDac : 0,
                             senseChip == k ? extDac : 0, word);
            rc = shift(reinterpret_cast<u8*>(answer) + DAC_RECORD * k);
        }
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
        k++;
    }
    return 0;
}

int Mpx2DevRow::setMpx2Dacs(const u16* dacs, size_t count, int i1, int i2, int i3, int i4, u32 u5)
{
    if (int rc = refuseInRun("set the DACs"))
        return rc;
    if (int r = refusal())
        return r;
    if (int rc = refuseDacCount(*this, dacs, count, mChipCount, dacCount(), -1))
        return rc;
    if (int rc = refuseDacChip(*this, i1, mChipCount))
        return rc;
    if (int rc = refuseDacSense(*this, i2, i3, i4, mChipCount))
        return rc;
    // All checks come before the first send, so a bad value cannot leave some chips set and others
    // not.
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    std::vector<char> answer(size_t(mChipCount) * DAC_RECORD, 0);
    return setDACs(dacs, count, answer.data(), i1, i2, i3, i4, u5, 1.5, false);
}

// ---- pixel configuration and matrix -----------------------------------------------------------

int Mpx2DevRow::setPixelCfg(const u8* cfg, size_t n)
{
    if (int rc = refuseInRun("set the pixel configuration"))
        return rc;
    if (int r = refusal())
        return r;
    const size_t need = size_t(mChipCount) * PIXELS;
    // fewer bytes than the chips hold would be read past the end
    if (!cfg || n != need)
        return logError(-1005, "Invalid size of pixel configuration (%lu given, %lu needed)",
                        static_cast<unsigned long>(n), static_cast<unsigned long>(need));
    std::vector<u16> words(n);
    for (size_t i = 0; i < n; i++)
        words[i] = pixelCfgWord(cfg[i], mTimepix);
    {
        // the copy a recovery replays, between host threads setting it at once
        ThreadLock devLock(&mDevLock);
        // A replay passes the backup's own memory; reinitialising it then would destroy the
        // source. The bytes are kept before the write, so they remain available if the write
        // fails.
        if (cfg != mPixelBackup.data()) {
            mPixelBackup.reinit(need);
            std::memcpy(mPixelBackup.data(), cfg, need);
        }
    }
    return writeMatrix(words.data(), n, false);
}

int Mpx2DevRow::writeMatrix(const u16* values, size_t n, bool convert)
{
    if (int rc = refuseInRun("write the matrix"))
        return rc;
    if (int r = refusal())
        return r;
    const size_t need = size_t(mChipCount) * PIXELS;
    if (int rc = refuseMatrixSize(*this, values, n, need, rv::ERR_INVALID_ARG))
        return rc;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Write Matrix");
    size_t k = 0;
    std::vector<u8> stream(CHIP_STREAM, 0);
    for (int c = 0; c < CHANNELS; c++) {
        if (!mChannelActive[c])
            continue;
        int rc = switchChannel(c);
        if (rc != 0)
            return rc;
        // A copy per chip, so the conversion does not alter the caller's counts.
        std::vector<u16> chip(values + k * PIXELS, values + (k + 1) * PIXELS);
        if (convert)
            convertCountsMpx2(chip.data(), chip.size(), false);
        serializeMpx2(chip.data(), chip.size(), stream.data(), stream.size(), true);
        mPins[TpxRowPins::M0] = 0;
        mPins[TpxRowPins::M1] = 1;
        mPins[TpxRowPins::OUTEN] = 0;
        mPins[TpxRowPins::ENIN] = 0;
        setPins(mPins);
        rc = mCmdMgr->send(1, 0, stream.data(), stream.size(), 7);
        // The pins return to their resting state before the send's result is checked, so an error
        // does not leave the chip in write mode. Chips already handled keep their new contents.
        mPins[TpxRowPins::ENIN] = 1;
        mPins[TpxRowPins::OUTEN] = 0;
        setPins(mPins);
        mPins[TpxRowPins::M0] = 0;
        mPins[TpxRowPins::M1] = 0;
        setPins(mPins);
        if (rc != 0)
            return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
        k++;
    }
    return 0;
}

int Mpx2DevRow::readMatrixFromDevice(bool)
{
    if (int r = refusal())
        return r;
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Read Matrix");
    // Unlike writing, reading opens all active channels together, which is why the stream arrives
    // interleaved.
    int rc = switchChannel(MUX_ACTIVE);
    if (rc != 0)
        return rc;
    mPins[TpxRowPins::M0] = 0;
    mPins[TpxRowPins::M1] = 0;
    mPins[TpxRowPins::OUTEN] = 1;
    mPins[TpxRowPins::ENIN] = 0;
    setPins(mPins);
    mCmdMgr->send(1, 4, 0, 0x0E, 0x01, 0x07, CmdMgr::FLAG_OUT);
    {
        // Held for the whole transfer, so no one converts a half-filled stream. Clearing
        // mSecondCopied marks the content as a new frame that readMatrix may copy once.
        ThreadLock bufLock(&mBufLock);
        mSecondCopied = false;
        // The request covers the chips' data plus the end packet, but is capped at the buffer so
        // that receive cannot write past it.
        size_t r = std::min(size_t(mChipCount) * CHIP_STREAM + MPX2_DEV_ROW_END_PACKET, mStream.size());
        rc = receive(mStream.data(), &r, 0.5);
    }
    mPins[TpxRowPins::ENIN] = 1;
    mPins[TpxRowPins::OUTEN] = 0;
    setPins(mPins);
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->getLastError());
    return 0;
}

int Mpx2DevRow::getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond)
{
    if (!out)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    ThreadLock lock(&mBufLock);
    // Cleared first, so with no chips or too short a stream the caller gets zeros and a result of
    // 0.
    std::memset(out, 0, n * sizeof(u16));
    const Buffer<u8>& src = fromSecond ? mStream2 : mStream;
    const size_t chips = mChipCount;
    if (chips == 0 || src.size() < chips * CHIP_STREAM)
        return 0;
    std::vector<u8> buffer(CHIP_STREAM + 1);
    // Stops before a chip that would not fit completely into n values.
    for (size_t k = 0; k < chips && (k + 1) * PIXELS <= n; k++) {
        // With three chips, chip 1 is gathered from bytes 1, 4, 7 and so on of the stream.
        const u8* s = src.data() + k;
        for (size_t j = 0; j < CHIP_STREAM; j++)
            buffer[j] = s[chips * j];
        buffer[CHIP_STREAM] = 0;
        deserializeMpx2(buffer.data(), buffer.size(), out + PIXELS * k, PIXELS, true);
    }
    if (convert)
        convertCountsMpx2(out, n, true);
    return 0;
}

int Mpx2DevRow::readMatrix(u16* out, size_t n, bool convert)
{
    const size_t need = size_t(mChipCount) * PIXELS;
    // a short host buffer would be written past its end
    if (!out || n < need) {
        // Signalled on refusal too, so a thread waiting for the frame to be read is not held up by
        // a bad buffer.
        mFrameRead.set();
        return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(n),
                        static_cast<unsigned long>(need));
    }
    // Read once and used for both decisions: if the run ends meanwhile, the data is still
    // converted from the buffer chosen here.
    const bool running = mAcquiring.load();
    if (running) {
        // the frame's stream is copied once: a second read of the same frame
        // must not copy while the thread refills the stream buffer
        if (!mSecondCopied.load())
            copyMatrixStreamToSecondBuffer();
    } else {
        ThreadLock devLock(&mDevLock);
        ThreadLock cmdLock(&mCmdLock);
        int rc = readMatrixFromDevice(false);
        if (rc != 0)
            return rc;
    }
    // Comes after the copy is made: from here on the acquisition may refill mStream, while the
    // conversion below uses the second buffer.
    mFrameRead.set();
    return getConvertedMatrix(out, need, convert, running);
}

int Mpx2DevRow::eraseMatrix()
{
    if (int rc = refuseInRun("erase the matrix"))
        return rc;
    if (int r = refusal())
        return r;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    logFunction("Erase matrix");
    // Reading out empties the matrix, so the erase is a read-out whose data is thrown away.
    readMatrixFromDevice(false);
    ThreadLock bufLock(&mBufLock);
    // Overwritten so that the discarded frame cannot be converted later as if it were a new one.
    std::memset(mStream.data(), 0xFF, mStream.size());
    return 0;
}

// ---- bias, ADC, clock -------------------------------------------------------------------------

int Mpx2DevRow::setBias(double volts)
{
    if (int rc = refuseInRun("set the bias"))
        return rc;
    // Both limits at zero mean there is no bias range to set; this returns -1 without logging.
    if (mMpxInfo.biasMin == 0.0 && mMpxInfo.biasMax == 0.0)
        return -1;
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    // a close may have let the board go meanwhile (it takes these locks)
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    // Keeps the requested voltage, whether or not the sends below succeed.
    mBias = volts;
    logFunction("Set Bias");
    u8 code = mBiasParams.getBiasCode(volts, false);
    int rc = mCmdMgr->send(4, 1, 0x10, 0, 0, 5, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    mCmdMgr->send(4, 0, &code, 1, 0);
    // The select is set before command 3 and cleared after it, the same bracket getADC uses with
    // ADC_CS.
    mCmdMgr->send(4, 2, 0, 0, 0, BIAS_CS, 0);
    mCmdMgr->send(4, 3, 0, 0, 0, 0, 0);
    mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    rc = mCmdMgr->send(1, 0, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2DevRow::getADC(u8 channel, u16* code, bool flag)
{
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    // a close may have let the board go meanwhile (it takes these locks)
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    logFunction("Read ADC");
    int rc = mCmdMgr->send(4, 1, 0x20, 0, 0, 5, 0);
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    // The request goes out three times and each round returns two bytes; only the last pair is
    // used as the reading.
    for (int t = 0; t < 3; t++) {
        // The channel number is split over both bytes, its lowest bit at the top of the second.
        // Channel 1 with the flag set gives 0x18, 0xC0 in the first round and 0x10, 0xC0 in the
        // next two.
        u8 out[2] = {static_cast<u8>(((channel >> 1) & 7) | (t == 0 ? 0x18 : 0x10)),
                     static_cast<u8>((channel << 7) | (flag ? 0x40 : 0))};
        mCmdMgr->send(4, 2, 0, 0, 0, ADC_CS, CmdMgr::FLAG_OUT);
        mCmdMgr->send(4, 0, out, 2, 0);
        mCmdMgr->send(4, 3, 0, 0, 0, 0, 0);
        mCmdMgr->send(4, 2, 0, 0, 0, 0, 0);
    }
    mCmdMgr->send(1, 0, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
    u8 answer[6] = {};
    size_t n = sizeof(answer);
    rc = receive(answer, &n, 1.0);
    if (rc != 0)
        return rc;
    // without the whole answer there is no code: no reading of 0 V
    if (n < sizeof(answer))
        return logError(-100, "Reading ADC failed - not enough data received (%u < 6)", static_cast<unsigned>(n));
    // Twelve bits, high part first: 0x04 and 0x00 give 1024. The upper four bits of the first byte
    // are masked off.
    if (code)
        *code = static_cast<u16>(((answer[4] & 0x0F) << 8) | answer[5]);
    return 0;
}

int Mpx2DevRow::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    // Measured only when idle, since the ADC traffic needs the locks and the transport that frames
    // use. During a run the host gets the values kept from before. Either pointer may be null, but
    // not both.
    if (!mAcquiring) {
        ThreadLock devLock(&const_cast<Mpx2DevRow*>(this)->mDevLock);
        ThreadLock cmdLock(&mCmdLock);
        senseBiasByAdc(volts, amps);
    }
    return keptBiasSense(volts, amps);
}

int Mpx2DevRow::setInterfaceDac(char channel, double value)
{
    if (int r = refusal())
        return r;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    if (value < 0)
        return 0;
    if (channel > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", channel);
    return 0;
}

// ---- raw access -------------------------------------------------------------------------------

} // namespace HwBrastel
