// Tpx3Dev: construction, start-up, settings, closing, temperature
// supervision and board-CPU readings.
#include "tpx3/Tpx3Dev.h"

#include "CpuValues.h"
#include "FirmwareVersion.h"

#include "FtdiDev.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdio>

namespace HwTandrel {

namespace {
const char* const DEV_LIB_VERSION = "Version 2.1 (Nov 28 2024)";
const char* const DEV_CPU_ERROR =
    "Cannot initialize device: CPU communication error. FPGA FW version: %s, CPU FW version: %s.";
// Sense-line codes for selectSense. The band gap is measured during start-up and kept in mBandGap,
// the reference that the temperature formula subtracts.
const u8 SENSE_BAND_GAP = 0x1C;
const u8 SENSE_TEMPERATURE = 0x1D;

// Firmware texts: 10 to 256 characters from 32 to 126. A silent board CPU
// answers zeros, which end its text after "Firmware "; a garbled answer
// brings characters outside that range.
bool plausibleText(const std::string& s)
{
    // "Firmware " alone is 9 characters, so the lower limit of 10 rejects the text of a silent
    // CPU, and an empty string too.
    if (s.size() < 10 || s.size() > 256)
        return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            return false;
    return true;
}
} // namespace

// Only describes the camera to the host; the board is not touched until initDevice. The name has
// been moved into the base by the time the body runs, so the body must use mName, as getDevSerNum
// does, and not the parameter.
Tpx3Dev::Tpx3Dev(std::string name, std::string logDir, std::string iniPath, ITarvo* host, u32 modelType)
    : ATpx3Dev(std::move(name), host, std::move(logDir), std::move(iniPath)), mModelType(modelType)
{
    mSerial = getDevSerNum();
    mDevInfo.ifaceName = isVesmar() ? "Vesmar" : "Tandrel";
    mDevInfo.devKind = isVesmar() ? 21 : 4;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = static_cast<u32>(str::toNumDef<int>(mSerial, 1));
    mMpxInfo.pixelCount = 65536;
    mMpxInfo.chipCount = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX3;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 0.0;
    mMpxInfo.acqTimeMin = 1e-7;
    mMpxInfo.acqTimeMax = 1e6;
    mMpxInfo.hostValue1 = 3;
    mMpxInfo.acqModes = rv::ACQMODE_TRIGGER_START | rv::ACQMODE_SOFTWARE_TRIGGER;
    mMpxInfo.hostValue2 = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = 3;
    mPixels = new Tpx3PixelsTdqx(host);
    // The lambda looks at mDev on each call, so it follows a transport that was released or opened
    // anew, and answers false while there is none.
    setRunWritesRefused([this] { return mDev && mDev->lastWriteTookNothing(); });
}

Tpx3Dev::~Tpx3Dev()
{
    // the run ends and the camera is released (once) before the members go
    closeDevice();
    // The command manager was given the mLog pointer when it was built, so the transport has to go
    // before the log is deleted below.
    dropTransport();
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = nullptr;
    }
    if (mPixels)
        mPixels->destroy();
    mPixels = nullptr;
}

std::string Tpx3Dev::getDevSerNum() const
{
    // Takes what follows the first colon and space: "Camera: 123" gives "123". A name without that
    // separator gives "001", which the constructor turns into serial number 1.
    size_t sep = mName.find(": ");
    return sep == std::string::npos ? std::string("001") : mName.substr(sep + 2);
}

double Tpx3Dev::getFirmwareVer(const std::string& text) { return FirmwareVersion::parse(text); }

u8 Tpx3Dev::testPulsePeriodCode(double seconds)
{
    // One code step is 1.625 us, rounded to the nearest: 10 us gives 6.15 + 0.5 = 6.65, so code 6.
    // Zero, negative and NaN periods end up at 1, and all above about 415 us at 255. The clamping
    // comes before the cast, so the value always fits the byte.
    double code = seconds > 0 ? seconds / 1.625e-6 + 0.5 : 0.0;
    if (code < 1)
        return 1;
    return code > 255 ? 255 : static_cast<u8>(code);
}

bool Tpx3Dev::validResolutionDecrease(long value)
{
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is 0, but
    // 96 & 95 is 64. The range test is needed as well, because 0 would pass the bit test.
    return value >= 1 && value <= 256 && (value & (value - 1)) == 0;
}

void Tpx3Dev::logPlain(LogLevel level, const std::string& text) const
{
    // The lock keeps the log from being deleted between the test and the write. Without a log the
    // text is dropped.
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(level, text.c_str());
}

void Tpx3Dev::logFunction(const char* title) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logSection(title);
}

void Tpx3Dev::loadSettings(const char* path)
{
    ATpx3Dev::loadSettings(path);
    IniFile ini(path ? path : "", "=");
    if (!path || ini.load(path) != 0)
        return;
    // A missing ChanMask key keeps the mask already set, whereas the keys below fall back to fixed
    // defaults. When the path is null or the file does not load, none of these members change.
    mChannelMask = static_cast<u32>(ini.getInt("Settings", "ChanMask", static_cast<int>(mChannelMask)));
    const int rd = ini.getInt("Settings", "ResolutionDecrease", 1);
    if (validResolutionDecrease(rd)) {
        mResolutionDecrease = static_cast<u32>(rd);
    } else {
        logMsg("ResolutionDecrease %d is not a power of two from 1 to 256: 1 is used", rd);
        mResolutionDecrease = 1;
    }
    mMaxTemperature = ini.getDouble("Settings", "MaxAllowedTemperature", 55.0);
    mNoChipSetting = ini.getBool("Settings", "NoChip", false);
}

int Tpx3Dev::resetDevice()
{
    // Leaves the FIFO mode through bit-bang and enters it again, then empties the buffers so that
    // bytes from before the switch are not taken for replies. Only the result of the clearing is
    // returned.
    mDev->setBitMode(FTDI_BITBANG);
    sleepThread(0.01);
    mDev->setBitMode(FTDI_SYNC_FIFO);
    return mDev->clearBuffers();
}

int Tpx3Dev::clearBuffers()
{
    logDbg("Clearing buffers\n");
    // First the driver's buffers are cleared, then the manager reads out whatever the board still
    // delivers. The result is that of the second step.
    mDev->clearBuffers();
    return mCmdMgr->readAllToClear(1000, 1000000, 0.1, 0.0);
}

int Tpx3Dev::initDevice()
{
    // an earlier initialisation leaves its manager (which writes to the
    // device log about to be opened anew) and its transport: both go
    return startUp(false, [this] { return mDev || mCmdMgr; }, [this] { return initBoard(); });
}

// Brings the board up in a fixed order: open the link, silence the chip outputs, check both
// firmware texts, start the main CPU firmware, read flash, then synchronise the chip. Only a
// failed open or a CPU communication error returns non-zero; an overheated, unsynchronised or
// absent chip still ends in 0 and shows in the log, mTempShutdown or mNoChip.
int Tpx3Dev::initBoard()
{
    // the other host calls wait until the board is open
    DevLock lock(*this);
    mBandGapInCpu = false;
    mFileNamePrefix = "tandreltpx3";
    ATpx3Dev::initDevice();
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    logFunction("Init Device");

    mDev = new FtdiDev(mName, false);
    int rc = mDev->openDevice(false, 0);
    resetDevice();
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mDev->getLastError());
        // Clearing mDev matters beyond this return: initDevice tests it to decide whether an
        // earlier transport has to be dropped.
        delete mDev;
        mDev = nullptr;
        return rc;
    }

    // Set this early because readChipInfo refuses to work without it. The two CPU error exits
    // below take it back but leave mDev and mCmdMgr in place; the next initDevice or the close
    // releases them.
    mConnected = true;
    mTempShutdown = false;
    mChipIDs.clear();
    mMpxInfo.chipCount = 1;
    mNoChip = mNoChipSetting;
    {
        ThreadLock logLock(&mLogLock);
        mCmdMgr = new Tpx3CmdMgr(mDev, mLog);
    }
    mCmdMgr->setNoChip(mNoChip);
    // Outputs go off before the buffers are drained, so that chip data does not keep arriving
    // while the link is emptied for the first board queries.
    mCmdMgr->enableChannels(0, false);
    clearBuffers();

    mFpgaFw = mCmdMgr->getFirmwareVersion();
    // a board whose FPGA does not answer has no CPU link to ask either
    std::string cpu = mFpgaFw.empty() ? std::string() : mCmdMgr->getCpuFirmwareVersion();
    if (!plausibleText(mFpgaFw) || !plausibleText(cpu)) {
        logError(-5004, DEV_CPU_ERROR, mFpgaFw.c_str(), cpu.c_str());
        setDeviceStatus(2, "CPU communication error !");
        mConnected = false;
        return -2;
    }
    mCmdMgr->startMainFirmware();
    sleepThread(0.5);
    // Asked a second time because the text checked above was read before the main firmware was
    // started. The version number kept for later comes from this second answer.
    mCpuFw = mCmdMgr->getCpuFirmwareVersion();
    mCpuFwVersion = getFirmwareVer(mCpuFw);
    mFpgaFwVersion = getFirmwareVer(mFpgaFw);

    if (isCpuCallSupported(1.8)) {
        mCmdMgr->getSupportedCpuCmds();
        if (mCmdMgr->checkCpuFirmwareKey() != 0) {
            logError(-5004, DEV_CPU_ERROR, mFpgaFw.c_str(), mCpuFw.c_str());
            setDeviceStatus(2, "CPU communication error !");
            mConnected = false;
            return -2;
        }
    }
    const double cpuTemp = isCpuCallSupported(1.2) ? mCmdMgr->getCpuTemperature() : 0.0;
    // The counter reading is doubled to get hours, so 10 is shown as 20; getCPUValues does the
    // same.
    const unsigned motorHours = isCpuCallSupported(1.2) ? static_cast<unsigned>(mCmdMgr->readMotorHours()) * 2 : 0;

    mCmdMgr->readFlashParameters();
    mMpxInfo.biasMin = mCmdMgr->biasMin();
    mMpxInfo.biasMax = mCmdMgr->biasMax();
    mIsMaster = mCmdMgr->readIsMaster() != 0;

    // A flash divider of 2 or more makes the camera a Vesmar whatever model it was constructed as.
    // The divider replaces the ini file's ResolutionDecrease: 4 is taken as it is, while 6, or
    // less than 2 on a Vesmar, gives VESMAR_RESOLUTION_DECREASE.
    if (isVesmar() || mCmdMgr->resDivider() >= 2) {
        const int div = mCmdMgr->resDivider();
        mResolutionDecrease = div >= 2 && validResolutionDecrease(div) ? static_cast<u32>(div)
                                                                       : VESMAR_RESOLUTION_DECREASE;
        if (div >= 2 && !validResolutionDecrease(div))
            logMsg("Resolution divider %d in flash is not a power of two up to 256: %u is used", div,
                   VESMAR_RESOLUTION_DECREASE);
        mModelType = MODEL_VESMAR;
        mDevInfo.ifaceName = "Vesmar";
        mDevInfo.devKind = 21;
    }

    logPlain(DBG, "\n\n" + ruleLine('=', 124) + "\n");
    logDbg("Lib Version     : %s", DEV_LIB_VERSION);
    logDbg("FPGA Firmware   : %s", mFpgaFw.c_str());
    logDbg("CPU  Firmware   : %s", mCpuFw.c_str());
    logDbg("Device Name     : %s", mName.c_str());
    logDbg("Readout Freq    : 80 MHz");
    logDbg("CPU Temperature : %g", cpuTemp);
    logDbg("ChanMask        : %02X", mChannelMask);
    logDbg("Motohours       : %u", motorHours);
    logDbg("FirmwareVer     : %f", mFpgaFwVersion);
    logDbg("CpuFirmwareVer  : %f", mCpuFwVersion);
    logDbg("Is Master       : %d", mIsMaster ? 1 : 0);
    logDbg("No Chip Init    : %s", mNoChipSetting ? "yes" : "no");
    logPlain(DBG, "\nFlash Parameters:\n");
    mCmdMgr->printFlashParameters();
    logPlain(DBG, ruleLine('=', 124) + "\n\n\n" + dumpCPUValuesToString() + "\n\n\n");

    // With the board over its limit the chip is left alone: no pins, resets or synchronisation.
    // isTemperatureError has already set mTempShutdown, which keeps temperature() from asking the
    // chip later.
    if (isTemperatureError()) {
        logError(-1037, "Cannot initialize device: temperature (%f deg C) above limit.", mCmdMgr->getCpuTemperature());
        reportTemperatureError();
    } else {
        mCmdMgr->setPins(mCmdMgr->pins());
        mCmdMgr->switchDataPerif(0, true);
        // NoChip in the ini file counts as synchronised, so the loop is skipped and the branch
        // below only switches the channels off.
        bool synced = mNoChipSetting;
        if (!mNoChipSetting) {
            // Up to four attempts, each starting from a silenced, power-cycled and reset chip so
            // that nothing of the failed one remains. Code -300, a time-out, ends the loop at
            // once; other failures are tried again.
            for (int attempt = 0; attempt < 4; attempt++) {
                mCmdMgr->enableChannels(0, false);
                mCmdMgr->enableTpx3Output(false);
                mCmdMgr->resetTpx3Power();
                mCmdMgr->resetTpx3();
                int s = mCmdMgr->setupTpx3OutputAndPll(mChannelMask);
                if (s == 0) {
                    synced = true;
                    break;
                }
                if (s == -300) {
                    logError(0, "Synchronization channels failed on timeout.");
                    break;
                }
                logError(0, "Synchronization channels failed, retrying...");
                if (attempt == 3)
                    logError(1, "Synchronization channels failed.");
            }
            if (synced) {
                mNoChip = true; // until the chip answers its ID
                mCmdMgr->resetTimer();
                mCmdMgr->setTimerT0Sync();
                mCmdMgr->resetMatrix();
                mCmdMgr->readSyncStatus();
                readChipInfo();
                // readChipInfo clears mNoChip only when an ID arrives, so the manager is told the
                // outcome after that call and not before.
                mCmdMgr->setNoChip(mNoChip);
            }
        }
        if (synced) {
            if (mNoChip) {
                if (mNoChipSetting)
                    logError(1, "NoChip set in ini file.");
                else
                    logError(1, "No chip detected.");
                mCmdMgr->enableChannels(0, false);
            } else {
                int sum = setDac(0, 0, 16) + setDac(0, 7, 16) + setDac(0, 9, 16) + setDac(0, 11, 40);
                if (sum != 0) {
                    logError(1, "DACs initialization failed.");
                } else {
                    logFunction("Read Band Gap");
                    // The band gap must be on the sense line before the ADC is read, since the ADC
                    // measures whatever line is selected. If the selection or the reading fails,
                    // mBandGap keeps its former value.
                    if (selectSense(SENSE_BAND_GAP) != 0) {
                        logError(0, "Reading chip band gap failed.");
                    } else {
                        u16 code = 0;
                        if (mCmdMgr->getADC(static_cast<u8>(mAdcChannel), &code, false, 4, false) >= 0)
                            mBandGap = code * ADC_VOLTS_PER_CODE;
                    }
                }
            }
        } else {
            mNoChip = true;
        }
    }

    mMpxInfo.pixelCount = mMpxInfo.chipCount * 65536;
    mConnected = true;
    createParameters();
    logPlain(MSG, "Initialization finished.\n\n\n\n");
    return 0;
}

int Tpx3Dev::readChipInfo()
{
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    mChipIDs.clear();
    std::string id = mCmdMgr->readChipID();
    // The placeholder ID leaves mNoChip untouched. During start-up it was set to true just before,
    // so a chip that gives no ID is treated as absent.
    if (id.empty()) {
        id = "X00-W0000";
    } else {
        mMpxInfo.chipCount = 1;
        mNoChip = false;
    }
    mChipIDs.push_back(id);
    mChipID = id;
    logPlain(DBG, "\n\n\n" + ruleLine('=', 124) + "\n");
    logMsg("ChipID : %s", id.c_str());
    logPlain(DBG, ruleLine('=', 124) + "\n");
    return 0;
}

int Tpx3Dev::closeDevice()
{
    // Any number of closers, from any thread or callback: the run ends
    // first (a close from one of its own threads, an event or log callback,
    // only asks it), and the camera is released once, after the run no
    // longer uses it.
    return closeRun([this] { releaseDevice(); });
}

void Tpx3Dev::dropTransport()
{
    // The log lock is held while the manager goes, because the manager works with the same log.
    ThreadLock logLock(&mLogLock);
    releaseFtdiTransport(mDev, mCmdMgr);
}

void Tpx3Dev::releaseDevice()
{
    {
        DevLock lock(*this);
        if (mDev && mCmdMgr) {
            // a camera that stopped taking commands costs the close one
            // send time-out
            mCmdMgr->beginRun();
            // Shut down from the data side inwards: outputs first, then bias to 0, and chip power
            // last, all while the transport still exists. The base class is closed only after the
            // device lock is free again.
            mCmdMgr->enableChannels(0, false);
            mCmdMgr->enableTpx3Output(false);
            mCmdMgr->setBiasVoltage(0);
            mCmdMgr->setPower(false);
            mDev->setBitMode(FTDI_BITBANG);
        }
        releaseFtdiTransport(mDev, mCmdMgr);
    }
    ATpx3Dev::closeDevice();
}

void Tpx3Dev::setDeviceStatus(int status, const char* text)
{
    // Status and text are stored before the event is raised, so a callback that asks for them gets
    // the new ones.
    mDevStatus = status;
    setStatusText(text ? text : "");
    raiseUnlocked(8, status);
}

// ---- device lock ----------------------------------------------------------------------------

Tpx3Dev::DevLock::DevLock(const Tpx3Dev& dev, bool lockNow) : mDev(const_cast<Tpx3Dev&>(dev))
{
    if (lockNow)
        lock();
}

void Tpx3Dev::DevLock::lock()
{
    // Locking twice through the same object does nothing the second time, so one unlock is enough
    // to match it.
    if (mHeld)
        return;
    if (mDev.mRun.isOwnThread()) {
        // The run's own threads announce that they are waiting. Host threads that poll the camera
        // see the counter and hold back, so the run gets its turn; the counter drops as soon as
        // the lock is obtained.
        mDev.mRunAtLock++;
        mDev.mDevLock.lock();
        mDev.mRunAtLock--;
    } else {
        // A thread that already holds the device lock must not wait here: the run would be waiting
        // for that very lock, and both would stand still until the deadline. Other threads wait at
        // most RUN_TURN_WAIT seconds and then queue for the lock anyway.
        if (!mDev.mRun.holdsDeviceLock()) {
            const double until = steadyTime() + RUN_TURN_WAIT;
            while (mDev.mRunAtLock.load() > 0 && steadyTime() < until)
                sleepThread(0.0002);
        }
        mDev.mDevLock.lock();
    }
    mHeld = true;
}

bool Tpx3Dev::DevLock::unlock()
{
    // Returns false when this object does not hold the lock, so an early unlock can be followed by
    // another without releasing someone else's hold.
    if (!mHeld)
        return false;
    mHeld = false;
    return mDev.mDevLock.unlock();
}

// ---- temperature ----------------------------------------------------------------------------

int Tpx3Dev::selectSense(u8 code)
{
    // the chip's sense-line selection, acknowledged
    return mCmdMgr->senseDac(code);
}

void Tpx3Dev::restoreHostSense()
{
    // the host's analog readings show the line it chose, not the
    // temperature output a reading of the temperature put there
    const int code = mHostSense;
    // A negative mHostSense means there is no host choice to put back.
    if (code >= 0 && mCmdMgr)
        selectSense(static_cast<u8>(code));
}

// Puts the temperature output on the sense line, lets it settle for 0.1 s, reads the ADC with 4
// samples and converts. Both ways out after the selection restore the host's line. The caller must
// hold the device lock, as readTemperature and temperature() do.
int Tpx3Dev::readTemperatureUnlocked()
{
    if (!mCmdMgr)
        return -1;
    logFunction("Read Temperature");
    selectSense(SENSE_TEMPERATURE);
    sleepThread(0.1);
    mDev->clearBuffers();
    u16 code = 0;
    int rc = mCmdMgr->isCpuCallSupported("y")
                 ? mCmdMgr->getTempADC(static_cast<u8>(mAdcChannel), &code, false, 4, false)
                 : mCmdMgr->getADC(static_cast<u8>(mAdcChannel), &code, false, 4, false);
    // On a failed reading mChipTemperature keeps its last value, so a following limit check judges
    // that older temperature.
    if (rc < 0) {
        logDbg("Temperature reading error!");
        restoreHostSense();
        return rc;
    }
    mTempSenseVoltage = code * ADC_VOLTS_PER_CODE;
    // The voltage falls as the chip warms. A sense voltage equal to the band gap means 62 degrees,
    // 10 mV above it 62 - 5.33 = 56.67, and 10 mV below it 67.33.
    mChipTemperature = 62.0 - (mTempSenseVoltage - mBandGap) * 533.0;
    logDbg("Temperature: %f", mChipTemperature.load());
    restoreHostSense();
    return rc;
}

int Tpx3Dev::readTemperature()
{
    DevLock lock(*this);
    return readTemperatureUnlocked();
}

double Tpx3Dev::temperature() const
{
    // During an acquisition, after a shutdown, or without a connected chip the last value is
    // returned and the board is not asked. Otherwise this getter does a real measurement, which
    // takes at least 0.1 s and can switch the chip off through the limit check.
    if (mRun.acquiring() || !mConnected || mTempShutdown || mNoChip || !mCmdMgr)
        return mChipTemperature;
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    DevLock lock(*self);
    self->readTemperatureUnlocked();
    self->checkChipTemperatureOK();
    return mChipTemperature;
}

bool Tpx3Dev::checkChipTemperatureOK()
{
    if (!mSwTempCheck || !(mChipTemperature > mMaxTemperature)) {
        mOverTempCount = 0;
        return true;
    }
    // Two readings in a row above the limit are tolerated and the third shuts the chip down. With
    // a limit of 55, the series 56, 57, 55, 58 does not trip, because 55 is not above the limit
    // and resets the count.
    if (++mOverTempCount <= 2)
        return true;
    mTempShutdown = true;
    if (mCmdMgr) {
        mCmdMgr->enableChannels(0, false);
        mCmdMgr->enableTpx3Output(false);
        mCmdMgr->setBiasVoltage(0);
        mCmdMgr->setPower(false);
    }
    reportTemperatureError();
    return false;
}

bool Tpx3Dev::isTemperatureError()
{
    logPlain(DBG, "\nRead device status\n");
    if (!mCmdMgr)
        return false;
    int word = mCmdMgr->readDevStatus();
    // The upper 12 bits of the 16-bit word must be ABC for the answer to count, and bit 0 is then
    // the error flag: ABC1 is an error, ABC0 and 1231 are not. A negative word is a failed read
    // and is not reported as overheating.
    bool error = word >= 0 && (word & 0xFFF0) == 0xABC0 && (word & 1);
    if (error)
        mTempShutdown = true;
    return error;
}

void Tpx3Dev::reportTemperatureError()
{
    logError(TEMPERATURE_CODE, "%s", TEMPERATURE_TEXT);
    setDeviceStatus(101, TEMPERATURE_STATUS);
}

void Tpx3Dev::checkTemperatureAfterFailure()
{
    if (isTemperatureError())
        reportTemperatureError();
}

// ---- board-CPU readings --------------------------------------------------------------------

int Tpx3Dev::getADC(u8 channel, u16* code, bool flag) const
{
    // The index is checked first because it also addresses mAdcVolts and mAdcRead below. The code
    // pointer must be valid, since a successful reading is converted through it.
    if (channel > 3)
        return logError(-1, "ADC index out of range");
    DevLock lock(*this);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    if (int refused = refuseDuringStream("read the ADC"))
        return refused;
    const int rc = mCmdMgr->getADC(channel, code, flag, 1, true);
    if (rc >= 0) {
        // Keeps the reading for readAdcVolts, which answers with it while a run has the sense line
        // or the link.
        mAdcVolts[channel] = *code * ADC_VOLTS_PER_CODE;
        mAdcRead[channel] = true;
    }
    return rc;
}

int Tpx3Dev::readAdcVolts(u8 channel, double* volts, bool flag) const
{
    // during a run the sense line is the series' (its temperature checks
    // put the chip's temperature output on it): the board is not asked, the
    // last reading stands, as for the temperature and the bias sense
    if (mRun.acquiring() && channel < 4 && mAdcRead[channel]) {
        *volts = mAdcVolts[channel];
        return 0;
    }
    u16 code = 0;
    int rc = getADC(channel, &code, flag);
    if (rc == rv::ERR_LOCK && mAdcRead[channel]) {
        // a data-driven run has the link: the board is not asked, the last
        // reading stands (as for the readings among the parameters)
        *volts = mAdcVolts[channel];
        return 0;
    }
    *volts = code * ADC_VOLTS_PER_CODE;
    return rc;
}

double Tpx3Dev::adcValue(u32 index) const
{
    // a refusal answers its code (negative; a reading never is)
    if (index > 3)
        return logError(rv::ERR_INVALID_ARG, "ADC index %u out of range (0 to 3)", index);
    double v = 0.0;
    const int rc = readAdcVolts(static_cast<u8>(index), &v, true);
    return rc < 0 ? rc : v;
}

int Tpx3Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "place for the value");
    double v = 0.0;
    // The index argument is ignored: the channel read is the configured mAdcChannel. The value is
    // written even when the reading fails, so callers have to look at the return code.
    int rc = readAdcVolts(static_cast<u8>(mAdcChannel), &v, false);
    *value = v;
    return rc;
}

std::vector<std::pair<std::string, std::string>> Tpx3Dev::getCPUValues() const
{
    logDbg("\nCPU Get Values\n");
    CpuValues::List out;
    // Without a manager the list is empty. The order of the appends below is the order in which
    // the values are listed for the start-up log.
    if (!mCmdMgr)
        return out;
    if (isCpuCallSupported(1.2))
        out.emplace_back("TemperatureCpu", CpuValues::number(mCmdMgr->getCpuTemperature()));
    // Start at 0 so that the two bias entries have a defined value even if the sense call does not
    // fill them.
    double v = 0, a = 0;
    biasVoltageCurrentSense(&v, &a);
    out.emplace_back("BiasSenseVoltage", CpuValues::number(v));
    out.emplace_back("BiasSenseCurrent", CpuValues::number(a));
    CpuValues::appendSupplies(*mCmdMgr, out);
    if (isCpuCallSupported(1.2))
        out.emplace_back("Motohours", std::to_string(mCmdMgr->readMotorHours() * 2));
    CpuValues::appendCurrents(*mCmdMgr, out);
    out.emplace_back("TemperatureChipCpu", std::to_string(static_cast<int>(mCmdMgr->readCpuChipTemperature())));
    return out;
}

std::string Tpx3Dev::dumpCPUValuesToString() const { return CpuValues::dump(getCPUValues()); }

} // namespace HwTandrel
