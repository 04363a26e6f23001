// Mpx3Dev: object, settings, initialisation and closing, parameters, the
// board CPU and the device status.
#include "mpx3/Mpx3Dev.h"
#include "tile/Mpx2Dev.h"
#include "CpuBiasValues.h"
#include "SerialNumber.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdarg>

namespace HwBrastel {

// Codes 2 and 3 are messages, not errors: their text is logged but the last error is put back
// afterwards. The firmware line of initBoard(), logged with code 2, therefore does not hide an
// earlier error. The log lock is held from the save to the restore, so an error another thread
// logs through here cannot be overwritten by the old text.
int Mpx3Dev::logError(int code, const char* format, ...) const
{
    ThreadLock lock(&mLogLock);
    const bool message = code == 2 || code == 3;
    const std::string kept = message ? mLastError : std::string();
    va_list args;
    va_start(args, format);
    const int rc = logErrorV(code, format, args);
    va_end(args);
    if (message)
        mLastError = kept;
    return rc;
}

// Factor on the waits around the power cycle in initBoard(): 1.0 gives 0.1 s each, 0.1 would give
// 10 ms.
std::atomic<double> Mpx3Dev::sSettleScale{1.0};
std::atomic<double> Mpx3Dev::sLateLimit{2.0};

Mpx3Dev::Mpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
                 bool ladderMember)
    : AMpx3Dev(std::move(name), host, std::move(logDir), std::string()), mSettingsPath(std::move(settingsPath)),
      mBiasType(biasType), mBiasParams(biasType, false), mLadderMember(ladderMember)
{
    // The run reaches the link's state through this hook, which captures this, so the device must
    // outlive the run.
    setRunWritesRefused([this] { return writesRefused(); });
    mBiasParams.setDeviceType(2);
    mSerial = getDevSerNum(mName);
    mDevInfo.ifaceName = "Brastel";
    mDevInfo.devKind = 8;
    mDevInfo.hostValue1 = 2;
    // Derived from mSerial, which has to be set first.
    mDevInfo.serialNumber = serialNumber(mSerial, 0);
    mMpxInfo.chipType = rv::CHIPTYPE_MPX3;
    mMpxInfo.acqTimeMin = 4e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 0;
    mMpxInfo.acqModes = 7;
    mMpxInfo.hostValue2 = 0;
    mConfig = rv::_Mpx3Config{};
    mConfig.counterDepth = 2;
    mConfig.gainMode = 1;
    mConfig.polarity = 1;
}

// releaseBoard() keeps the flash reader for the parameters that came from it, so it is deleted
// here and not on a close.
Mpx3Dev::~Mpx3Dev()
{
    closeDevice();
    releaseParamMgrs(); // the flash parameters go before the reader
    delete mFlash;
    mFlash = nullptr;
}

// The serial of a brastel description: the rule of every brastel board.
std::string Mpx3Dev::getDevSerNum(const std::string& name) { return Mpx2Dev::getDevSerNum(name); }

void Mpx3Dev::logFunction(const char* text, bool dashes) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(text) + (dashes ? "\n" + std::string(117, '-') + "\n" : "\n")).c_str());
}

void Mpx3Dev::restoreLogLevel() const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->setLogLevel(mDebugLog ? DBG : MSG);
}

void Mpx3Dev::setDebugLog(bool on)
{
    mDebugLog = on;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(on ? DBG : MSG);
    }
    logMsg("Debug log enabled: %d\n", on ? 1 : 0);
}

// 0 when a chip operation may go on. The over-temperature latch is tested first, so the host is
// told the real cause even when the device is also disconnected or has no chip.
int Mpx3Dev::refuse() const
{
    if (mOverTemperature)
        return logError(1, "Device allowed temperature exceeded, chips turned off.");
    if (!connected() || mNoChip)
        return logError(1, "Device not connected or no chip");
    return 0;
}

// ---- settings and initialisation ----------------------------------------------------------------

void Mpx3Dev::loadSettings(const char* path)
{
    // The path given to the constructor wins; the argument counts only when that one is empty.
    std::string file = !mSettingsPath.empty() ? mSettingsPath : std::string(path ? path : "");
    AMpx3Dev::loadSettings(file.c_str());
    // Keeps what the base class read from the file, because mDebugLog itself changes with every
    // write of the "DebugLog" parameter.
    mDebugLogSetting = mDebugLog;
    IniFile ini(file.c_str(), "=");
    // Without a readable file the method ends here and the values below keep what they held
    // before.
    if (file.empty() || !fileExists(file.c_str()) || ini.load() != 0) {
        logError(0, "The settings file %s does not exists !", file.c_str());
        return;
    }
    const char* section = "Settings";
    mReadParallel = ini.getBool(section, "ReadParallel", true);
    mSkipPeriodic = ini.getBool(section, "DebugLogSkipPeriodic", false);
    // One key per channel, "Module0", "Module1" and so on; -1 marks a channel without an entry.
    for (int c = 0; c < CHANNELS; c++)
        mChannelSettings[c] = ini.getInt(section, str::format("Module%d", c).c_str(), -1);
}

// Switches the chips off and drops the link, the CPU and the command manager. A repeated call
// finds null pointers and does no harm.
void Mpx3Dev::releaseBoard()
{
    // under the locks the calls of other threads hold while they use the
    // board: they find it gone
    mConnected = false;
    // Device lock first, then command lock, the same order as in readSenseValuesFromCpu(); the
    // reverse order could deadlock with it.
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    if (mFtdi) {
        // Must come before the link is closed, since the power command still has to reach the
        // board.
        if (mCmdMgr)
            setPower(false);
        mFtdi->closeDevice();
        delete mFtdi;
        mFtdi = nullptr;
    }
    mConnected = false;
    mHasCpu = false;
    delete mCpu;
    mCpu = nullptr;
    // The flash reader lives on after the command manager, so its pointer is taken away before the
    // manager is deleted.
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    delete mCmdMgr;
    mCmdMgr = nullptr;
}

int Mpx3Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first: the
    // interface is opened anew, not beside itself
    return startUp(mAcquiring, [this] { return mFtdi || mCmdMgr; }, [this] {
        // The thread of the last run has to be over before initBoard() resets the state it worked
        // with.
        joinAcqThread();
        return initBoard();
    });
}

// Opens the link, reads the firmware text, flash and CPU, then power-cycles the chips and looks
// for them. Only a failed open returns an error. When no chip is found the start-up still returns
// 0, with mNoChip set, so that refuse() turns chip operations away.
int Mpx3Dev::initBoard()
{
    {
        std::lock_guard<std::mutex> lk(mChipIDsLock);
        mChipIDs.clear();
    }
    mChannelMasks.clear();
    mChannelCount = 0;
    mChipCount = 0;
    mTwoChips = false;
    mNoChip = true;
    AMpx3Dev::initDevice();
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    mFtdi = new FtdiDev(mName, false);
    mCmdMgr = new CmdMgrMpx3(mFtdi, mLog);
    int rc = mFtdi->openDevice(true, 0);
    if (rc == 0) {
        mFtdi->clearBuffers();
        mFtdi->setBitMode(FTDI_SYNC_FIFO);
    } else {
        std::string err = mFtdi->getLastError();
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, err.c_str());
        // The command manager holds the link's pointer, so it goes first. Both are left null,
        // which lets a later start-up begin from nothing.
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        return rc;
    }
    // A new start-up is the one place here that lifts the over-temperature latch set by
    // deviceStatus().
    mOverTemperature = false;
    mConnected = true;
    logFunction("Init Device");
    resetDevice();
    sleepThread(0.01);
    {
        logFunction("Read Firmware");
        // One byte more than the 29 asked for and zeroed; strnlen also stops at the received
        // count, so a text without a terminator is not read past its end.
        u8 fw[30] = {};
        size_t n = 29;
        if (mCmdMgr->send(2, 1, 0, 0, 0, 0, 2) == 0 && mCmdMgr->receiveRaw(fw, &n, 1.0, true) == 0)
            mFirmware.assign(reinterpret_cast<const char*>(fw), strnlen(reinterpret_cast<const char*>(fw), n));
        logError(2, "Firmware is: %s", mFirmware.c_str());
    }
    // The order matters: the "Firmware" parameter takes the text just read, and initCpu() decides
    // who handles the bias from the flash parameters.
    initParameters();
    readFlashParameters();
    initCpu();

    switchChannel(-1, false, true, true);
    // A full power cycle, with a wait after each switch, so the chips start from a known state
    // before they are reset and identified.
    setPower(false);
    sleepThread(0.1 * sSettleScale);
    setPower(true);
    sleepThread(0.1 * sSettleScale);
    resetMedipix();
    // The IDs are read only when the count succeeded. A failure is logged and not returned; the
    // chip count below comes from the IDs collected.
    if ((rc = detectChipCount()) != 0 || (rc = readChipIDs()) != 0)
        logError(rc, "Cannot detect the chips (%s)", mCmdMgr->getLastError());
    mChipCount = static_cast<u32>(mChipIDs.size());
    mNoChip = mChipCount == 0;
    {
        // the board's read-out registers follow the chips' from the start
        ThreadLock lock(&mCmdLock);
        setReadoutOMRs();
    }

    // Room for 98308 bytes per channel plus 10000 spare, times 2, or times 4 with two chips. Two
    // channels give (196616 + 10000) * 2 = 413232 bytes, or 826464 with mTwoChips.
    size_t bytes = (size_t(mChannelCount) * 98308 + 10000) * (mTwoChips ? 4 : 2);
    mStream.reinit(bytes);
    mCopy.reinit(bytes);
    mMpxInfo.chipCount = mChipCount;
    // 65536 pixels per chip: 4 chips make 262144.
    mMpxInfo.pixelCount = mChipCount << 16;
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    // The conditional binds last, so 0x20 is added only without mTwoChips: 0x27 then, else 7.
    mMpxInfo.acqModes = mTwoChips ? 7 : 7 | 0x20;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->logNoTime(MSG, "\n\n\n\n");
    }
    return 0;
}

int Mpx3Dev::closeDevice()
{
    // the close stops the run as a stop does (its waits end on the stop and
    // the run sends the board's STOP itself), marked closed first: no busy
    // event follows. The board, its link and managers go once, after the
    // run no longer uses them: a second closer waits for the first one's
    // release, and a close from the run's callback leaves the release to
    // the run's thread
    // The host's log callback stays: the release may run on the run's thread.
    return closeRun([this] {
        // The dispatcher's thread ends before the board goes, and the base class is closed last.
        mDispatcher.stopThreadAndWait();
        releaseBoard();
        closeDeviceBase(true);
    });
}

// Leaves the synchronous FIFO mode through bit-bang and enters it again, then clears the buffers
// so that bytes from before the switch are not taken for replies. Without a link there is nothing
// to reset and the result is 0.
int Mpx3Dev::resetDevice()
{
    logFunction("Reset Device");
    if (!mFtdi)
        return 0;
    mFtdi->setBitMode(FTDI_BITBANG);
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    mFtdi->clearBuffers();
    return 0;
}

void Mpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mFlash)
        mFlash = new IBFlashOvq<CmdMgrMpx3>(mCmdMgr);
    // A reader kept from an earlier start-up had its manager taken away by releaseBoard() and
    // needs the new one.
    mFlash->setCommandManager(mCmdMgr);
    {
        ThreadLock lock(&mCmdLock);
        mFlash->loadParameters(mInDevParams, false);
    }
    logParamList(mInDevParams);
    mBiasParams.readFlashParameters(mInDevParams);
    if (!mInDevParams || mInDevParams->count() == 0)
        logDbg("No parameters in IB Flash.");
}

// ---- parameters ------------------------------------------------------------------------------

void Mpx3Dev::initParameters()
{
    // A list that already holds parameters is left alone, so a repeated start-up adds no
    // duplicates.
    if (!mParams || mParams->count() > 0)
        return;
    // The callbacks get the device as a long and cast it back, which needs a long as wide as a
    // pointer. The parameters must not be used once the device is gone.
    const long self = reinterpret_cast<long>(this);
    mParams->createString("HwLibVer", "Library Version", LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx3Dev::paramReadSetFunc, self,
                          rv::PARAM_FLAG_INFO);
    mParams->createBOOL("DebugLog", "Debug log file", false, &Mpx3Dev::paramReadSetFunc, self,
                        rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)",
                        0, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerWaitForReady", "Wait for trigger ready", false, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerMaster", "Master device", false, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerTdiSeries", "Single Trigger in TDI mode for whole acq. series", false, nullptr, 0,
                        rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0,
                        rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("BiasDischarge", "Discharge bias (on=1,off=0)", 0, &Mpx3Dev::paramReadSetFunc, self, 0);
}

// Serves the "Temperature" read and the writes of "DebugLog" and "BiasDischarge"; other
// combinations pass through and return 0.
int Mpx3Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    Mpx3Dev* dev = reinterpret_cast<Mpx3Dev*>(user);
    if (!dev || !param)
        return 0;
    std::string name = param->name();
    if (name == "Temperature" && read) {
        u16 v = 0;
        dev->getADC(1, &v, true);
        // The 12-bit ADC code maps linearly to degrees: 0 gives -50, 1024 gives 0.25 * 500 - 50 =
        // 75.
        param->setDouble(v / 4096.0 * 500 - 50);
    } else if (name == "DebugLog" && !read) {
        // the setting, not the flag the last write left: debug lines can be switched off again
        dev->setDebugLog(param->getBOOL() || dev->mDebugLogSetting);
    } else if (name == "BiasDischarge" && !read && dev->connected()) {
        // The value moves up two bits in the data byte: 1 is sent as 4, 0 stays 0.
        ThreadLock lock(&dev->mCmdLock);
        if (dev->mCmdMgr) // not closed meanwhile
            dev->mCmdMgr->send(4, 4, 0, 0, 0, static_cast<u8>(param->getByte() << 2), 0);
    }
    return 0;
}

// Runs when the host reads a CPU parameter. All of them are refreshed together, at most once in
// 0.5 s, so a host going through the list causes one exchange and not one per parameter. During an
// acquisition the last values stand and no command is sent.
int Mpx3Dev::paramReadSetFuncCpu(rv::IParam*, bool read, long user)
{
    Mpx3Dev* dev = reinterpret_cast<Mpx3Dev*>(user);
    if (!dev || !read || !dev->mHasCpu || dev->mAcquiring)
        return 0;
    double now = steadyTime();
    if (now - dev->mLastCpuRead > 0.5) {
        ThreadLock lock(&dev->mCmdLock);
        if (!dev->mCpu) // closed meanwhile
            return 0;
        dev->mCpu->dumpValuesToParams(dev->mParams);
        dev->mLastCpuRead = now;
    }
    return 0;
}

void Mpx3Dev::readSenseValuesFromCpu()
{
    if (!mHasCpu || mAcquiring)
        return;
    ThreadLock dev(&mDevLock);
    const double now = steadyTime();
    // Tested under the device lock: a second caller that waited for the first one's read sees its
    // fresh time and returns. A call 0.4 s after the last read does nothing, one after 1.2 s reads
    // again.
    if (now - mLastCpuSense <= 1.0)
        return;
    logFunction("Read cpu values");
    ThreadLock lock(&mCmdLock);
    if (!mCpu) // closed meanwhile
        return;
    mCpu->dumpValuesToParams(mParams);
    mLastCpuSense = now;
    mLastCpuRead = now; // the host's reads of these values need no refresh of their own
}

void Mpx3Dev::initCpu()
{
    logFunction("Initialize CPU");
    ThreadLock lock(&mCmdLock);
    mBiasInCpu = false;
    mCpu = new IBCpuMgrMpx3(mCmdMgr);
    if (!mCpu->isSupported()) {
        logDbg("CPU is not present on IB or invalid version of CPU !");
        // With no supported CPU the pointer goes back to null and mHasCpu is not set, so the
        // methods that need the CPU fall back to kept values or do nothing.
        delete mCpu;
        mCpu = nullptr;
        return;
    }
    logDbg("CPU is present on IB and supported.");
    const std::string version = mCpu->getVersion();
    logDbg("CPU Firmware version: %s", version.c_str());
    mCpu->temperatureReset();
    mCpu->dumpValuesAndCreateParams(mParams, &Mpx3Dev::paramReadSetFuncCpu, reinterpret_cast<long>(this));
    logDbg("CPU Values:\n %s", mCpu->dumpValuesToString().c_str());
    // Needs both the flash parameters and the CPU's version, hence its place after both reads.
    mBiasInCpu = cpuTakesBias(mInDevParams, version);
    // Set last, because other methods test this flag before they take the command lock.
    mHasCpu = true;
}

// ---- status ----------------------------------------------------------------------------------

int Mpx3Dev::deviceStatus() const
{
    Mpx3Dev* self = const_cast<Mpx3Dev*>(this);
    if (!mHasCpu || mAcquiring)
        return mDevStatus;
    {
        ThreadLock lock(&mLogLock);
        // Hosts may poll the status, so "DebugLogSkipPeriodic" silences the debug lines of this
        // call. From here on each way out has to restore the level.
        if (mSkipPeriodic && mLog)
            mLog->setLogLevel(MSG);
    }
    logFunction("Get Device Status");
    ThreadLock lock(&self->mCmdLock);
    if (!mCpu) { // closed meanwhile
        restoreLogLevel();
        return mDevStatus;
    }
    self->mDevStatus = mCpu->getStatus();
    if (mDevStatus == IBCpuMgrMpx3::STATUS_ERROR) {
        std::string text = mCpu->getStatusText();
        if (mCpu->getErrorType() == IBCpuMgrMpx3::ERROR_OVER_TEMPERATURE) {
            // Reported once: the latch keeps later polls quiet and makes refuse() block chip
            // operations until the next start-up. The value dump below is still logged on each
            // poll that finds an error.
            if (!mOverTemperature) {
                logError(-1037,
                         "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it in SW "
                         "or restart SW.\nDevice error: %s\n",
                         text.c_str());
                self->mOverTemperature = true;
            }
        } else {
            logError(0, "Device error: %s\n", text.c_str());
        }
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->log(0, ERR, str::format("Device error. Dumping values:\n%s\n", mCpu->dumpValuesToString().c_str()));
    }
    restoreLogLevel();
    return mDevStatus;
}

const char* Mpx3Dev::deviceStatusText() const
{
    Mpx3Dev* self = const_cast<Mpx3Dev*>(this);
    if (mHasCpu && !mAcquiring) {
        ThreadLock lock(&self->mCmdLock);
        if (mCpu)
            self->setStatusText(mCpu->getStatusText());
    }
    // During a run or without a CPU this is the text kept from the last read. The caller gets a
    // copy, since a later call may replace mStatusText.
    return statusTextCopy(mStatusText);
}

} // namespace HwBrastel
