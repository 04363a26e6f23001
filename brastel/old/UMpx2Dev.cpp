// UMpx2Dev: start-up, settings, firmware, frequencies, chips, module
// switching, DACs, bias, power, interface DACs, ADCs and the Timepix clock.
#include "old/UMpx2Dev.h"
#include "devices/ValueRange.h"
#include "SerialNumber.h"

#include "codecs/Mpx2DacStream.h"
#include "devices/AHwDevBase.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

namespace HwBrastel {

namespace {
// Fills the gaps of the table below, which is indexed directly by command code: dropping an entry
// would shift the name of every later command.
constexpr const char* U = "Unknown";

// Command names of the older Brastel interfaces by code, 0 to 104.
// clang-format off
const char* const MPX2CMDTABLE[CmdMgrOld::CMD_NAMES] = {
    /*   0 */ "Test", "Init", "Mpx Status", "TimerH", "TimerL", "ExtDac", "Meas Status", "Bias",
    /*   8 */ "TpxClock ", "Signal Delay", U, U, U, U, U, U,
    /*  16 */ "BSP Threshold", "BSP Period", "BSP Read", "Chip Count", "Meas Stg", U, "CounterH", "CounterL",
    /*  24 */ U, U, "Trigger Delay", U, U, U, U, U,
    /*  32 */ "Read Matrix", "Write Matrix", "MEAS START", "MEAS BREAK", "Write FSR", U, "Reset Medipix", "Erase Matrix",
    /*  40 */ "TP Start", "TP Break", U, U, U, U, U, U,
    /*  48 */ "Dummy Mode", "TP Period", "TP Status", U, U, "Sys Freq", "Meas Freq", U,
    /*  56 */ U, U, U, U, U, U, U, U,
    /*  64 */ "Read AD", "Mpx Power", U, "SwitchModule", "GetSwitchModule", U, U, U,
    /*  72 */ U, U, U, U, U, U, U, U,
    /*  80 */ U, "TP Count", U, U, U, U, U, U,
    /*  88 */ U, U, U, U, U, U, U, U,
    /*  96 */ U, U, U, U, U, U, U, U,
    /* 104 */ "SwitchModule",
};
// clang-format on

// Default DACs of the chip-identification pass: 15 values per chip.
const u16 DEF_DACS[MPX2_DAC_COUNT] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};
const u8 ZEROPARS[3] = {0, 0, 0};

// Each code is also an index into the name table above. The two switch codes, 0x43 = 67 and 0x68 =
// 104, both land on "SwitchModule"; switchModule picks one by the kind of interface.
enum : u8 {
    CMD_TEST = 0,
    CMD_EXTDAC = 5,
    CMD_BIAS = 7,
    CMD_TPXCLOCK = 8,
    CMD_CHIPCOUNT = 19,
    CMD_WRITEFSR = 36,
    CMD_RESET = 38,
    CMD_SYSFREQ = 53,
    CMD_MEASFREQ = 54,
    CMD_READAD = 64,
    CMD_POWER = 65,
    CMD_SWITCH_OVARIN = 0x43,
    CMD_SWITCH = 0x68,
};

const char* const SETTINGS_FILE = "brastel.ini";

// Static, so one pair of times serves every interface in the process, not just the one being
// tested.
double sProbeWait = 0.1;
double sProbeTimeout = 1.0;
} // namespace

void UMpx2Dev::setProbeTimes(double wait, double timeout)
{
    sProbeWait = wait;
    sProbeTimeout = timeout;
}

// The name decides two things for the object's lifetime: the serial, which selects the settings
// section and the log file name, and mOvarin, which selects the switch command, the ADC index
// range and the analog scale.
UMpx2Dev::UMpx2Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath)
    : mHost(host), mName(std::move(name)), mLogDir(std::move(logDir)), mSettingsPath(std::move(settingsPath))
{
    mSerial = getDevSerNum();
    mOvarin = mName.find("OVARIN 3.0") != std::string::npos || mName.find("Brastel Ovarin") != std::string::npos;
}

UMpx2Dev::~UMpx2Dev()
{
    // The command manager was given the log pointer when it was created, so it goes before the
    // log.
    deleteTransport();
    delete mLog;
    mLog = nullptr;
}

std::string UMpx2Dev::serialOf(const std::string& name) { return serialText(name); }

std::string UMpx2Dev::getDevSerNum() const { return serialOf(mName); }

std::string UMpx2Dev::lastError() const
{
    // The error text has its own lock rather than the device lock, so it can be read while a long
    // chip operation is still running. The caller gets a copy.
    ThreadLock lock(&mErrorLock);
    return mLastError;
}

// Hands its code back, so that a caller can log and return in one statement. The text is kept for
// lastError even when no log is open. Code 0 serves for notes on settings that do not stop the
// work.
int UMpx2Dev::logError(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    if (mLog)
        mLog->log(code, ERR, text);
    ThreadLock lock(&mErrorLock);
    mLastError = text;
    return code;
}

// Unlike logError it leaves the last error alone, and without an open log the line is dropped.
void UMpx2Dev::logLine(LogLevel level, const char* format, ...)
{
    if (!mLog)
        return;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    mLog->log(0, level, text);
}

void UMpx2Dev::banner(LogLevel level, const char* title)
{
    if (mLog)
        mLog->logNoTime(level, ("\n" + std::string(40, '#') + "  " + title + " " + std::string(54, '#') + "\n").c_str());
}

// A null array logs an empty list instead of being read.
void UMpx2Dev::logDacs(const u16* values, size_t count)
{
    std::string text;
    for (size_t i = 0; values && i < count; i++)
        text += std::to_string(values[i]) + " ";
    logLine(DBG, "Dacs: %s", text.c_str());
}

// The present value of a member is the default for its key, so a key left out keeps what was set
// before. A file that is missing or does not load changes nothing. On a new object the module
// count then stays 0, which ends in a chip count of 0.
void UMpx2Dev::loadSettings(const std::string& path)
{
    if (!fileExists(path)) {
        logError(0, "The settings file %s does not exists !", path.c_str());
        return;
    }
    IniFile ini(path.c_str(), "=");
    if (ini.load() != 0)
        return;
    const char* s = mSerial.c_str();
    mDebugLog = ini.getBool(s, "DebugLog", mDebugLog);
    mModuleCount = ini.getInt(s, "ModuleCount", mModuleCount);
    // a module number is one byte on the wire
    if (mModuleCount < 0 || mModuleCount > MAX_MODULES) {
        logError(0, "Invalid module count %d (0 to %d)", mModuleCount, MAX_MODULES);
        // The count is clamped, not refused: 300 becomes 256 and -2 becomes 0. Module numbers 0 to
        // 255 fit the one byte.
        mModuleCount = std::min(std::max(mModuleCount, 0), MAX_MODULES);
    }
    mChipCountSetting = ini.getInt(s, "ChipCount", mChipCountSetting);
    mFirstSwitchDelay = boundedDelay("FirstSwitchDelay", ini.getDouble(s, "FirstSwitchDelay", mFirstSwitchDelay), 0.1);
    mSwitchDelay = boundedDelay("SwitchDelay", ini.getDouble(s, "SwitchDelay", mSwitchDelay), 0.001);
    mOverrideChipIDs = ini.getBool(s, "OverrideChipIDs", mOverrideChipIDs);
    mStartModule = ini.getInt(s, "StartModule", mStartModule);
    mLogBuffers = ini.getBool(s, "LogBuffers", mLogBuffers);
    // The map is rebuilt to exactly mModuleCount entries, which switchModule relies on when it
    // indexes it after checking only against the count. A ModuleN key left out maps to module 0.
    mModules.clear();
    for (int i = 0; i < mModuleCount; i++)
        mModules.push_back(ini.getInt(s, str::format("Module%d", i).c_str(), 0));
}

double UMpx2Dev::boundedDelay(const char* key, double seconds, double fallback)
{
    // a module switch waits this long every time: a wait beyond any board's
    // need would hold every operation
    if (seconds >= 0 && seconds <= MAX_SWITCH_DELAY)
        return seconds;
    // NaN fails both comparisons above and has no nearer bound, hence the fallback. With a maximum
    // of 1 s, a setting of 5 gives 1, -0.5 gives 0 and NaN gives the caller's fallback.
    const double used = std::isnan(seconds) ? fallback : seconds < 0 ? 0.0 : MAX_SWITCH_DELAY;
    logError(0, "Invalid %s %g s (0 to %g s): %g s used", key, seconds, MAX_SWITCH_DELAY, used);
    return used;
}

// The command manager works on the FTDI device, so it is deleted first. The pointer is cleared at
// once because other methods test it to tell whether the board is still there.
void UMpx2Dev::deleteTransport()
{
    delete mCmdMgr;
    mCmdMgr = nullptr;
    releaseFtdiDev(mFtdi);
}

// Brings the board up in a fixed order: log, settings, link, presence test, frequencies, chips,
// then clock, bias and power. A failure up to the frequencies closes everything again and is
// returned. The results of the later steps are not returned, so 0 can also mean a board that
// answers but has no chip.
int UMpx2Dev::initDevice()
{
    // A second start begins from a closed device, so the old transport is not leaked.
    if (mFtdi || mConnected)
        closeDevice();
    const std::string logPath = mLogDir + "/" + "brastel_" + devbase::fileNamePart(mSerial) + ".log";
    // A host that gives a data directory overrides the settings path passed to the constructor.
    const char* appData = mHost ? mHost->appDataDir() : nullptr;
    if (appData)
        mSettingsPath = std::string(appData) + "/" + SETTINGS_FILE;
    delete mLog;
    mLog = new FileLog(logPath, true, false, false, true);
    // The whole start-up is logged in detail; the DebugLog setting takes effect only at the end of
    // this method.
    mLog->setLogLevel(DBG);
    // after the log is open: a setting out of its range is noted there
    loadSettings(mSettingsPath);
    mFtdi = new FtdiDev(mName, false);
    mCmdMgr = new CmdMgrOld(mFtdi, mLog, MPX2CMDTABLE);
    mCmdMgr->setLogBuffers(mLogBuffers);
    int rc = mFtdi->openDevice(true, 0);
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mFtdi->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        delete mLog;
        mLog = nullptr;
        return rc;
    }
    // The command frames go through the synchronous FIFO, so the mode is set before the first test
    // frame.
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    rc = testDevice();
    if (rc != 0) {
        closeDevice();
        return rc;
    }
    std::string firmware;
    getFirmwareVersion(firmware, nullptr);
    logLine(MSG, "%s", firmware.c_str());
    rc = getFrequencies();
    if (rc != 0) {
        closeDevice();
        return rc;
    }
    // Runs before mConnected is set, which is why resetMedipix checks only the command manager and
    // not ready().
    resetMedipix();
    readChipInfo();
    // setBias and setPower below refuse unless the device is connected and has a chip, so both
    // flags must be settled first. With a chip count of 0 mNoChip stays true and these calls only
    // log an error.
    mConnected = true;
    if (mChipCount > 0)
        mNoChip = false;
    // The clock needs the measurement frequency read above. The call writes the frequency it
    // worked out back into this variable, which is not used afterwards.
    double clock = 10.0;
    setTimepixClock(&clock);
    setBias(0.0);
    setPower(false);
    setPower(true);
    mLog->setLogLevel(mDebugLog ? DBG : ERR);
    return 0;
}

int UMpx2Dev::closeDevice()
{
    {
        // Taken so that the transport is not released in the middle of a chip operation that holds
        // the same lock. getADC tests the pointer again after locking for this reason.
        ThreadLock lock(&mDevLock);
        deleteTransport();
        mNoChip = true;
        mConnected = false;
    }
    delete mLog;
    mLog = nullptr;
    return 0;
}

int UMpx2Dev::resetDevice()
{
    if (!mFtdi)
        return logError(1, "Device not connected");
    // The link leaves FIFO mode for 0.1 s and returns to it; the test then shows whether the board
    // answers again.
    mFtdi->setBitMode(FTDI_BITBANG);
    sleepThread(0.1);
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    return testDevice();
}

int UMpx2Dev::testDevice()
{
    if (!mFtdi || !mCmdMgr)
        return logError(1, "Device not responding");
    // Bytes left from earlier traffic could be taken for the answer to the test frame. The buffers
    // are cleared after each try as well, so that a late answer does not reach the next command.
    mFtdi->clearBuffers();
    // One good answer is enough. With the default times a silent board costs up to 10 x (0.1 +
    // 1.0) = 11 s before the error.
    for (int i = 0; i < 10; i++) {
        mCmdMgr->sendFrame(CMD_TEST, 0, 0, 0);
        sleepThread(sProbeWait);
        u8 frame[HwOvarin::UCmdMgr::FRAME_SIZE];
        const int rc = mCmdMgr->receiveFrame(frame, sProbeTimeout);
        mFtdi->clearBuffers();
        if (rc == 0)
            return 0;
    }
    return logError(1, "Device not responding");
}

int UMpx2Dev::getFirmwareVersion(std::string& text, int* version)
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    u8 a[3] = {0, 0, 0};
    const int rc = mCmdMgr->sendCmd(CMD_TEST, ZEROPARS, a, 1.0);
    if (rc != 0)
        return rc;
    // The date is packed in two bytes: the day in the low five bits of a[1], the month in the low
    // nibble of a[0] and the year, counted from 10, in its high nibble. For a[0] = 0x35 the month
    // is 5 and the year prints as 2013.
    text = str::format("Firmware %d (date: %d. %d. 20%02d)", a[2], a[1] & 0x1F, a[0] & 0x0F, (a[0] >> 4) + 10);
    if (version)
        *version = a[2];
    return 0;
}

int UMpx2Dev::getFrequencies()
{
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    u8 a[3] = {0, 0, 0};
    int rc = mCmdMgr->sendCmd(CMD_SYSFREQ, ZEROPARS, a, 1.0);
    if (rc != 0)
        return rc;
    // Each frequency is a single byte, so 0 to 255. If the second query fails, the system
    // frequency has already been replaced while the measurement frequency keeps its old value.
    mSysFreq = a[0];
    rc = mCmdMgr->sendCmd(CMD_MEASFREQ, ZEROPARS, a, 1.0);
    if (rc != 0)
        return rc;
    mMeasFreq = a[0];
    return 0;
}

// Takes no device lock itself; setDACs calls it with the lock held, so that no other operation can
// change the module between the switch and the transfer.
int UMpx2Dev::switchModule(int n, bool mapped)
{
    if (n < 0 || n >= mModuleCount)
        return -1;
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // With Module1=5 in the settings, index 1 sends 5 when mapped and 1 when not. The range check
    // above applies to the index, not to the mapped number.
    const int module = mapped ? mModules[size_t(n)] : n;
    const u8 m = static_cast<u8>(module & 0xFF);
    const int rc = mOvarin ? mCmdMgr->sendCmd(CMD_SWITCH_OVARIN, 0, 0, m, 2.0) : mCmdMgr->sendCmd(CMD_SWITCH, m, m, m, 2.0);
    if (rc != 0)
        return logError(rc, "Cannot switch to module %d (%s)", module, mCmdMgr->getLastError());
    logLine(MSG, "Switched Module: %d (delay=%f) #################", module, mSwitchDelay);
    // The wait comes after the board accepted the switch and before the caller's first transfer to
    // the new module.
    sleepThread(mSwitchDelay);
    return 0;
}

int UMpx2Dev::readChipInfo()
{
    // Cleared first, so that a failure anywhere below leaves a device with no chips instead of the
    // counts of an earlier read.
    mChipCount = 0;
    mChipIDs.clear();
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    // a start module beyond the chain is not switched to; the board stays where it is
    const int first = switchModule(mStartModule, false);
    if (first != 0 && first != -1)
        return first;
    sleepThread(mFirstSwitchDelay);
    u8 a[3] = {0, 0, 0};
    // A ChipCount of 0 or less in the settings is sent as 0.
    const u8 pars[3] = {0, 0, static_cast<u8>(mChipCountSetting > 0 ? mChipCountSetting : 0)};
    int rc = mCmdMgr->sendCmd(CMD_CHIPCOUNT, pars, a, 1.0);
    if (rc != 0)
        return logError(rc, "Cannot read chip count (%s)", mCmdMgr->getLastError());
    // Only the low five bits count, so a module has at most 31 chips. The same number is then
    // taken for every module.
    mChipsPerModule = a[2] & 0x1F;
    std::vector<std::string> ids;
    if (mChipsPerModule > 0) {
        const size_t n = size_t(mChipsPerModule) * DAC_BYTES;
        std::vector<u16> values(size_t(mChipsPerModule) * MPX2_DAC_COUNT);
        for (u32 c = 0; c < mChipsPerModule; c++)
            std::copy(DEF_DACS, DEF_DACS + MPX2_DAC_COUNT, values.begin() + long(c) * MPX2_DAC_COUNT);
        for (int i = 0; i < mModuleCount; i++) {
            rc = switchModule(i, true);
            if (rc != 0)
                return rc;
            std::vector<u8> out(n, 0), back(n, 0);
            dacsToStreamMPX2(values.data(), out.data(), int(mChipsPerModule), true, 0, 0, 0, 0);
            // The chip IDs come back in the stream shifted out while the default DACs are shifted
            // in, so reading them overwrites the DACs of every module.
            rc = mCmdMgr->sendCmd(CMD_WRITEFSR, ZEROPARS, out.data(), n, nullptr, back.data(), n, nullptr, 1.0);
            if (rc != 0)
                return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
            getChipIDsFromDACStreamMpx2(back.data(), mChipsPerModule, nullptr, ids);
        }
    }
    // Published only after all modules have answered: an error in the loop leaves the ID list
    // empty and the count at 0.
    mChipIDs = ids;
    mChipCount = mChipsPerModule * u32(mModuleCount);
    for (int j = 0; j < mModuleCount; j++) {
        for (u32 k = 0; k < mChipsPerModule; k++) {
            // IDs lie module after module: with 4 chips per module, chip 2 of module 1 is at 1 x 4
            // + 2 = 6. An override names it "A06-W0" followed by the serial. The stream may have
            // yielded fewer IDs than chips, hence the bound check.
            const size_t at = size_t(j) * mChipsPerModule + k;
            if (at >= mChipIDs.size())
                break;
            if (mOverrideChipIDs)
                mChipIDs[at] = str::format("A%02d-W0%s", int(at), mSerial.c_str());
            logLine(MSG, "ChipID[module=%d, chip=%d]: %s", mModules[size_t(j)], int(k), mChipIDs[at].c_str());
        }
    }
    return 0;
}

int UMpx2Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (mCmdMgr->sendCmd(CMD_RESET, 0, 0, 0, 1.0) != 0)
        return logError(1, "Cannot reset chip (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::setPower(bool on)
{
    if (!ready())
        return notReady();
    ThreadLock lock(&mDevLock);
    const int rc = mCmdMgr->sendCmd(CMD_POWER, 0, 0, on ? 1 : 0, 1.0);
    if (rc != 0)
        return logError(rc, "Cannot set power (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::setBias(double volts)
{
    if (!ready())
        return notReady();
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    volts = std::min(std::max(volts, 3.0), 114.5);
    // The scale runs backwards, a higher voltage giving a smaller code: 10 V gives 258 - 24.93 =
    // 233.07, sent as 233. A request of 0 V that was not refused is raised to 3 V and sent as 250.
    const int code = std::min(std::max(static_cast<int>(258.0 - volts * 2.244 / 0.9), 1), 255);
    // the command's result: a refused bias is no bias set
    const int rc = mCmdMgr->sendCmd(CMD_BIAS, 24, static_cast<u8>(code), static_cast<u8>(code), 1.0);
    if (rc != 0)
        return logError(rc, "Cannot set bias (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::setInterfaceDac(int channel, double volts)
{
    if (!ready())
        return notReady();
    ThreadLock lock(&mDevLock);
    // A negative voltage means leave the DAC as it is: success without a command, even for a
    // channel out of range.
    if (volts < 0)
        return 0;
    if (channel < 0 || channel > 3)
        return logError(1, "Invalid interface DAC (%d). Range is only 0-3.", channel);
    // 2000 steps per volt in 14 bits: 1.5 V gives 3000 = 0x0BB8, sent as 0x0B and 0xB8. From about
    // 8.19 V upwards the code stays at 16383. The channel goes as a single bit in the high nibble,
    // so channel 2 is 0x40.
    const int code = static_cast<int>(std::min(volts * 2000.0, 16383.0));
    if (mCmdMgr->sendCmd(CMD_EXTDAC, static_cast<u8>(1 << (channel + 4)), static_cast<u8>((code >> 8) & 0x3F),
                         static_cast<u8>(code & 0xFF), 1.0) != 0)
        return logError(-2, "Cannot set interface dac %d (%s)", channel, mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::getADC(u32 index, u16* out)
{
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    ThreadLock lock(&mDevLock);
    // a close may have let the board go meanwhile (under the same lock)
    if (!mConnected || !mCmdMgr)
        return logError(1, "Device not connected");
    const u32 last = mOvarin ? 16 : 7;
    if (index > last)
        return logError(1, "Invalid adc index (%u > %u)", index, last);
    u8 a[3] = {0, 0, 0};
    const u8 pars[3] = {0, 0, static_cast<u8>(index)};
    const int rc = mCmdMgr->sendCmd(CMD_READAD, pars, a, 1.0);
    // Twelve bits, the high four from the low nibble of a[0]: 0x12 and 0x34 give 0x234 = 564. The
    // output is written whatever the command returned, so the code must be checked before the
    // value is used.
    if (out)
        *out = static_cast<u16>(((a[0] << 8) & 0xF00) | a[1]);
    return rc;
}

double UMpx2Dev::adcValue(u32 index)
{
    u16 value = 0;
    const int rc = getADC(index, &value);
    // a failed read gives its code, not a voltage of 0
    if (rc != 0)
        return rc;
    // A full scale of 4096 steps is 5 V, so 564 gives about 0.69 V.
    return value / 4096.0 * 5.0;
}

int UMpx2Dev::analogValue(u32, double* out)
{
    u16 value = 0;
    // The index argument is ignored: the channel and its full scale depend on the interface alone.
    // A reading of 2048 is 2.5 V on channel 0 of an Ovarin interface and 1.5 V on channel 2 of the
    // others.
    getADC(mOvarin ? 0 : 2, &value);
    if (out)
        *out = mOvarin ? value * 5.0 / 4096.0 : value * 3.0 / 4096.0;
    return 0;
}

int UMpx2Dev::setTimepixClock(double* mhz)
{
    // the board halves its measurement clock (or passes it on whole) and
    // divides it by a 16-bit count; known once the board has answered
    const double measured = mMeasFreq;
    // 131072 is 2 x 65536, the halving times the largest division, so the quotient is the slowest
    // clock the divider can make.
    if (measured > 0)
        if (int rc = refuseTimepixClock(*this, mhz, measured / 131072.0, measured))
            return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "Device not connected");
    if (mMeasFreq == 0)
        return logError(-1, "Device frequencies unknown");
    if (!mhz)
        return logError(1, "Invalid clock (null)");
    const double freq = mMeasFreq;
    // The +0.5 before the cut rounds to the nearest divider, which the board counts from 0. At 80
    // MHz a request of 10 gives 3.5, cut to 3, and 80 / 4 / 2 is 10 again; a request of 12 gives
    // divider 2 and so 13.3 MHz.
    double div = *mhz > 0 ? std::trunc(freq / *mhz / 2.0 - 1.0 + 0.5) : 0.0;
    const int divider = static_cast<int>(std::min(std::max(div, 0.0), 65535.0));
    // Compared before the next line overwrites the requested value.
    const u8 bypass = *mhz == freq ? 1 : 0;
    *mhz = freq / ((divider & 0xFFFF) + 1) / 2.0;
    const int rc =
        mCmdMgr->sendCmd(CMD_TPXCLOCK, static_cast<u8>(divider >> 8), static_cast<u8>(divider & 0xFF), bypass, 1.0);
    if (rc != 0)
        return logError(rc, "Cannot set Timepix clock (%s)", mCmdMgr->getLastError());
    return 0;
}

int UMpx2Dev::setMpx2Dacs(const u16* values, size_t count, int chip, int senseChip, int senseDac, int extDac,
                          u32 word)
{
    if (!ready())
        return notReady();
    if (int rc = refuseDacSense(*this, senseChip, senseDac, extDac, mChipCount))
        return rc;
    // Room for the answer of all chips. setDACs fills it and it is dropped here.
    std::vector<u8> answer(size_t(mChipCount) * DAC_BYTES);
    return setDACs(values, count, answer.data(), chip, senseChip, senseDac, extDac, word, false);
}

// Writes the DACs module by module, for all modules or, with a chip given, only for the one that
// holds it. Even then the whole module is rewritten, because its chips share one stream, so the
// values must be right for the neighbours too. The first failure ends the loop, leaving earlier
// modules with the new values.
int UMpx2Dev::setDACs(const u16* values, size_t count, u8* answer, int chip, int senseChip, int senseDac,
                      int extDac, u32 word, bool skipIntermediate)
{
    banner(DBG, "SET DACS");
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr || mChipsPerModule == 0)
        return notReady();
    // the values of every module are read: the array must hold all chips
    const size_t need = size_t(mChipCount) * DACS;
    if (!values || count < need)
        return logError(-1, "Invalid DAC count (%lu < %lu)", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(need));
    const size_t n = size_t(mChipsPerModule) * DAC_BYTES;
    std::vector<u8> scratch(n);
    u8* back = answer ? answer : scratch.data();
    for (int m = 0; m < mModuleCount; m++) {
        // With 4 chips per module, chip 5 is in module 5 / 4 = 1. The check for zero chips per
        // module above keeps this division valid.
        if (chip != -1 && m != chip / int(mChipsPerModule))
            continue;
        int rc = switchModule(m, true);
        if (rc != 0)
            return rc;
        std::vector<u8> stream(n, 0xFF);
        // Unless skipped, a stream of all ones goes to the module before the real values.
        if (!skipIntermediate) {
            rc = mCmdMgr->sendCmd(CMD_WRITEFSR, ZEROPARS, stream.data(), n, nullptr, back, n, nullptr, 1.0);
            if (rc != 0)
                return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
        }
        // The buffer still holds the 0xFF fill, so it is zeroed before the DAC values are encoded
        // into it.
        std::fill(stream.begin(), stream.end(), 0);
        dacsToStreamMPX2(values + size_t(m) * mChipsPerModule * DACS, stream.data(), int(mChipsPerModule), true,
                         senseChip, senseDac, extDac, word);
        rc = mCmdMgr->sendCmd(CMD_WRITEFSR, ZEROPARS, stream.data(), n, nullptr, back, n, nullptr, 1.0);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
    }
    sleepThread(0.05);
    return 0;
}

} // namespace HwBrastel
