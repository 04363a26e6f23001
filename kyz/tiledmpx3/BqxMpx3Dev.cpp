/*
 * Brings a tiled Medipix3 board from closed to ready and back, and serves its identity,
 * parameters, status and chip layout to the host. Start-up opens the transport, then builds the
 * command manager on it and the bias module on that, then probes row CPUs and chips, and only then
 * fills the parameters and buffers that depend on what was found. Parameter callbacks and the
 * status poll run beside this, so they take the device lock and check the board pointers again
 * before using them. Log access has its own lock, taken inside the device lock and never the other
 * way round.
 */
#include "tiledmpx3/BqxMpx3Dev.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/TimeUtils.h"

#include <cstdio>
#include <cstring>

namespace HwKyz {

const char* const BQXMPX3_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
const char* const LOG_PREFIX = "kyzbqxf";
const char* const FIRMWARE_IMAGE = "kyzbqxf.rbf";
const char* const SETTINGS_FILE = "kyz.ini";
// The trailing space is part of the prefix. Parameter names are built and looked up by plain
// concatenation, so changing it here changes the names the host sees.
const char* const ROW_PREFIX[2] = {"Row1 ", "Row2 "};
} // namespace

// The comparison covers the whole name, so a name carrying the other row's prefix is not found:
// "Row1 " plus a valid value name gives -1 when row is 1.
int getRowValParIndex(const std::string& name, int row)
{
    const char* prefix = ROW_PREFIX[row ? 1 : 0];
    for (size_t k = 0; k < ROW_CPU_VALUE_COUNT; k++)
        if (name == std::string(prefix) + ROW_CPU_VALUE_NAMES[k])
            return static_cast<int>(k);
    return -1;
}

// Only fills in fixed identity, limits and the default configuration; no hardware is touched until
// initDevice.
BqxMpx3Dev::BqxMpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
                       const std::string& iniPath, ITarvo* host)
    : AMpx3Dev(deviceID, host, logDir, iniPath), mUsbSerial(serial), mDeviceID(deviceID)
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFpDev && mFpDev->lastWriteTookNothing(); });
    mDevInfo.ifaceName = "Brastel";
    mDevInfo.devKind = 17;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    mDevInfo.hostValue2 = 1;
    mMpxInfo.acqModes = 99;
    mMpxInfo.acqTimeMax = BqxMpx3CmdMgr::TIMER_MAX_S; // a frame's time (TDI takes 256 times a row's)
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = 5;
    mMpx3Info = rv::_DevMpx3Info{};
    // These bytes are laid straight over the configuration struct, so their order must follow its
    // members and the array must hold at least sizeof mConfig bytes.
    const u8 defaults[11] = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0};
    std::memcpy(&mConfig, defaults, sizeof mConfig);
}

// The run is closed first because its thread uses both the board and the multi-frame; freeing
// either one earlier would leave that thread with dangling pointers.
BqxMpx3Dev::~BqxMpx3Dev()
{
    mRun.close();
    releaseBoard();
    releaseMultiFrame();
}

// Deletes in the reverse order of construction, since the bias module holds the command manager
// and the command manager holds the transport. Each pointer is cleared, so a second call, or one
// after a partly failed start-up, does nothing for what is already gone.
void BqxMpx3Dev::releaseBoard()
{
    delete mBiasMod;
    mBiasMod = nullptr;
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mFpDev)
        mFpDev->close(); // a device destroyed without closeDevice leaves no handle behind
    delete mFpDev;
    mFpDev = nullptr;
}

// Takes what follows the first ": " in the device ID, so "Det: 0042" gives "0042"; the +2 skips
// the colon and the space. An ID without that separator gives "001".
std::string BqxMpx3Dev::getDevSerNum() const
{
    size_t at = mDeviceID.find(": ");
    if (at == std::string::npos)
        return "001";
    return mDeviceID.substr(at + 2);
}

// The current values are passed as the defaults, so a missing key leaves its member unchanged. A
// null path or absent file still goes to the base class, but changes nothing here.
void BqxMpx3Dev::loadSettings(const char* path)
{
    AMpx3Dev::loadSettings(path);
    if (!path || !fileExists(path))
        return;
    IniFile ini(path, "=");
    ini.load();
    mFirmwareFile = ini.get("Settings", "FirmwareFileBqx", mFirmwareFile);
    mDebugLogSkipPeriodic = ini.getBool("Settings", "DebugLogSkipPeriodic", mDebugLogSkipPeriodic);
}

int BqxMpx3Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mFpDev || mCmdMgr || mBiasMod; },
                   [this] { return initBoard(); });
}

// Runs entirely under the device lock. The order matters: settings decide the firmware path, the
// log must exist before the command manager and bias module receive its pointer, and the chip
// count must be known before parameters and buffers are made. Returns 0 even when no chip or row
// CPU is found; a missing firmware file or a failed open ends it early.
int BqxMpx3Dev::initBoard()
{
    // the other host calls wait until the board is open
    ThreadLock lock(&mDevLock);
    // A new start-up is what clears the over-temperature latch; the status poll only ever sets it.
    mOverTemperature = false;
    mStatusCode = 0;
    mSerial = getDevSerNum();
    // Stays true unless the detection below finds at least one chip.
    mNoChip = true;

    const char* appData = mHost ? mHost->appDataDir() : nullptr;
    const char* appDir = mHost ? mHost->appDir() : nullptr;
    std::string settingsPath = std::string(appData && *appData ? appData : ".") + "/" + SETTINGS_FILE;
    // The default path has to be set before loadSettings, which keeps it unless the settings file
    // names another image.
    mFirmwareFile = std::string(appDir && *appDir ? appDir : ".") + "/" + FIRMWARE_IMAGE;
    loadSettings(settingsPath.c_str());
    openDeviceLog(LOG_PREFIX, true); // logDir/kyzbqxf_<serial>.log, serial made safe for a file name
    if (!mParams)
        createParamMgrs();

    if (!fileExists(mFirmwareFile))
        return logError(-1, "Cannot find firmware file %s", mFirmwareFile.c_str());

    mFpDev = new FPDev();
    int rc = mFpDev->open(mUsbSerial.c_str(), mFirmwareFile.c_str());
    if (rc != 0) {
        {
            // Other threads test and use mLog under this lock, so the log is deleted and cleared
            // under it too. The transport is deleted only afterwards, because its error text is
            // still needed for the message.
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->log(ERR, "Cannot open device %s, error=%d (%s)", mUsbSerial.c_str(), rc,
                          mFpDev->lastError().c_str());
            delete mLog;
            mLog = nullptr;
        }
        delete mFpDev;
        mFpDev = nullptr;
        return rc;
    }
    mCmdMgr = new BqxMpx3CmdMgr(mFpDev, mLog);
    mBiasMod = new BiasModMpx3(mCmdMgr, mLog);
    mFirmware = mCmdMgr->getFirmwareVersion();
    mTriggerMaster = mCmdMgr->isTriggerMaster();
    mConnected = true;

    // Must come before initParameters, which uses the presence flags to decide which row values
    // get a parameter.
    initRowCpus();

    mCmdMgr->logFunction("Init Detector");
    mCmdMgr->initMedipix();
    mCmdMgr->detectChannelsAndReadChipIDs(0x1F);
    mChipIDs = mCmdMgr->chipIDs();
    mChipCount = static_cast<u32>(mCmdMgr->chipCount());
    if (mChipCount > 0)
        mNoChip = false;

    initBiasModule();
    initParameters();

    mMpxInfo.chipCount = mChipCount;
    // Each chip has 65536 pixels, hence the shift by 16: 5 chips give 327680 and 10 chips give
    // 655360.
    mMpxInfo.pixelCount = mChipCount << 16;
    // the bias range is the bias module's: 0 to 0 V when none answered
    mMpxInfo.biasMin = mBiasMod->biasMin();
    mMpxInfo.biasMax = mBiasMod->biasMax();
    // Sized for the largest frame of the rows present plus 10000 bytes of slack: with two rows, 2
    // * 1310720 + 10000 = 2631440 bytes. The readout buffer and the frame copy get the same size.
    size_t streamBytes = mCmdMgr->rowCount() * ROW_STREAM_BYTES + 10000;
    mReadoutBuffer.reinit(streamBytes);
    mFrameCopy.reinit(streamBytes);

    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, ("\n\n\n\n" + std::string(124, '=') + "\n").c_str());
    }
    logDbg("Lib Version     : %s", BQXMPX3_LIB_VERSION);
    logDbg("FirmwareFile    : %s", mFirmwareFile.c_str());
    logDbg("KYZ Serial      : %s", mFpDev->serial().c_str());
    logDbg("KYZ ID          : %s", mFpDev->deviceID().c_str());
    logDbg("KYZ USB3 Speed  : %s", mFpDev->isUSB3Speed() ? "yes" : "no");
    logDbg("KYZ Firmware    : %s", mFpDev->fpFirmwareVersion().c_str());
    logDbg("Device Name     : %s", mName.c_str());
    logDbg("Device Serial   : %u", unsigned(mDevInfo.serialNumber));
    logDbg("Firmware        : %s", mFirmware.c_str());
    logDbg("Firmware CPU R1 : %s", mCpuFirmware1.c_str());
    logDbg("Firmware CPU R2 : %s", mCpuFirmware2.c_str());
    logDbg("Row1 CPU present: %d", int(mRowCpuPresent1));
    logDbg("Row2 CPU present: %d", int(mRowCpuPresent2));
    logDbg("Row1 Work Time  : %s", mWorkTime1.c_str());
    logDbg("Row2 Work Time  : %s", mWorkTime2.c_str());
    logDbg("IsTriggerMaster : %s", mTriggerMaster ? "yes" : "no");
    for (size_t i = 0; i < mChipIDs.size(); i++)
        logDbg("ChipID %d        : %s", int(i), mChipIDs[i].c_str());
    {
        ThreadLock logLock(&mLogLock);
        if (mLog) {
            mLog->logNoTime(DBG, (std::string(124, '=') + "\n").c_str());
            // The level is set from mDebugLog only here, after the start-up summary has been
            // written at debug level.
            mLog->setLogLevel(mDebugLog ? DBG : MSG);
            mLog->logNoTime(MSG, "\n\n\n");
        }
    }
    return 0;
}

// Reads firmware and work time for each row CPU that answers. An absent one leaves its flag false
// and its firmware text empty, and start-up goes on. Needs the command manager, which it uses
// without a check.
void BqxMpx3Dev::initRowCpus()
{
    mCmdMgr->logFunction("Init Row Cpus");
    mRowCpuPresent1 = mRowCpuPresent2 = false;
    std::string fw[2];
    for (u8 row = 0; row < 2; row++) {
        if (mCmdMgr->isRowCpuPresent(row)) {
            (row ? mRowCpuPresent2 : mRowCpuPresent1) = true;
            fw[row] = mCmdMgr->rowCpuFw(row);
            updateRowCpuWorkTime(row);
        } else {
            // Code 0 is passed because a missing row CPU is reported but does not fail the
            // start-up.
            logError(0, row ? "Row Cpu 2 not present." : "Row Cpu 1 not present.");
        }
    }
    mCmdMgr->rowCpuClearTempPowerDisable();
    mCpuFirmware1 = fw[0];
    mCpuFirmware2 = fw[1];
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, "\n");
    }
    logDbg("RowCpu1 Firmware: %s", mCpuFirmware1.c_str());
    logDbg("RowCpu1 WorkTime: %s", mWorkTime1.c_str());
    logDbg("RowCpu2 Firmware: %s", mCpuFirmware2.c_str());
    logDbg("RowCpu2 WorkTime: %s", mWorkTime2.c_str());
}

// Stores the text in the row's member and returns the read's own result. The text is rewritten
// even when the read reports an error, so a caller that needs to know must look at the return
// value.
int BqxMpx3Dev::updateRowCpuWorkTime(int row)
{
    if (!mCmdMgr)
        return -1;
    u16 days = 0, minutes = 0;
    int rc = mCmdMgr->rowCpuReadWorkTime(static_cast<u8>(row), &days, &minutes);
    char text[80];
    // The minutes part is split into hours and minutes: 3 days and 135 minutes become "3 days, 2
    // hours, 15 mins".
    std::snprintf(text, sizeof text, "%d days, %d hours, %d mins", int(days), minutes / 60, minutes % 60);
    (row ? mWorkTime2 : mWorkTime1) = text;
    return rc;
}

// Fills an empty parameter manager only, so a repeated call cannot create duplicates. Fixed texts
// are copied in from members set earlier in start-up; entries given the callback are refreshed
// through onReadParam instead.
void BqxMpx3Dev::initParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO;
    const u32 SET = rv::PARAM_FLAG_SETTABLE;
    rv::ParamChangeFunc cb = &BqxMpx3Dev::paramReadSetFunc;
    long me = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", BQXMPX3_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("FirmwareCpu1", "Firmware Row 1 CPU", mCpuFirmware1.c_str(), nullptr, 0, INFO);
    pm->createString("FirmwareCpu2", "Firmware Row 2 CPU", mCpuFirmware2.c_str(), nullptr, 0, INFO);
    pm->createString("BiasFirmware", "Bias Module Firmware", mBiasFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("BiasCalibDate", "Bias Module Calibration Date", mBiasCalibDate.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDeviceID.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceSerial", "Device Serial", mSerial.c_str(), nullptr, 0, INFO);
    pm->createDouble("TemperatureRow1", "Temperature (deg. C)", 0.0, cb, me, INFO);
    pm->createDouble("TemperatureRow2", "Temperature (deg. C)", 0.0, cb, me, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, cb, me, SET);
    pm->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0,
                   nullptr, 0, SET);
    pm->createBOOL("TriggerWaitForReady", "Wait for trigger ready", 0, nullptr, 0, SET);
    pm->createString("TriggerMaster", "Master device", mTriggerMaster ? "Yes" : "No", nullptr, 0, INFO);
    pm->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0, SET);
    pm->createBOOL("TriggerTdiSeries", "Single Trigger in TDI mode for whole acq. series", 0, nullptr, 0, SET);
    pm->createBOOL("BurstMeasEnabled", "Burst measurement enabled (frames measured in batches)", 1, nullptr, 0,
                   SET);
    pm->createDouble("BandGapTemp", "BandGapTemp", 0.0, cb, me, INFO);
    pm->createDouble("BandGapOut", "BandGapOut", 0.0, cb, me, INFO);
    // Chip names count from 1, so chip index 0 becomes "Temperature Chip 1". onReadParam
    // recognises them by the text before the number, so the two must stay alike.
    for (u32 i = 0; i < mChipCount; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "%s %d", "Temperature Chip ", int(i + 1));
        pm->createDouble(name, name, 0.0, cb, me, INFO);
    }
    const bool present[2] = {mRowCpuPresent1, mRowCpuPresent2};
    for (int row = 0; row < 2; row++) {
        // A row without a CPU gets none of these value parameters, while the temperature and work
        // time entries exist for both rows and simply keep their initial value.
        if (!present[row])
            continue;
        for (size_t k = 0; k < 11; k++) {
            std::string name = std::string(ROW_PREFIX[row]) + ROW_CPU_VALUE_NAMES[k];
            pm->createDouble(name.c_str(), ROW_CPU_VALUE_NAMES[k], 0.0, cb, me, INFO);
        }
    }
    pm->createString("Row1 WorkTime", "Row 1 Work time", "", cb, me, INFO);
    pm->createString("Row2 WorkTime", "Row 2 Work time", "", cb, me, INFO);
}

// Passes the manager's read and write callbacks on to the object given as the user value. It
// returns 0 in every case, so a failed refresh is not reported through it.
int BqxMpx3Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    BqxMpx3Dev* self = reinterpret_cast<BqxMpx3Dev*>(user);
    if (!self || !param)
        return 0;
    if (read)
        self->onReadParam(param);
    else
        self->onWriteParam(param);
    return 0;
}

// Refreshes a parameter by matching its name against each group in turn. When the board is closed,
// or the name matches nothing, the parameter keeps its previous value.
void BqxMpx3Dev::onReadParam(rv::IParam* param)
{
    // the board is looked at under the lock: a close on another thread releases it
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr || !mConnected)
        return;
    const std::string name = param->name();
    auto begins = [&name](const char* prefix) { return name.compare(0, std::strlen(prefix), prefix) == 0; };
    for (int row = 0; row < 2; row++) {
        if (!begins(ROW_PREFIX[row]))
            continue;
        // A name with the row prefix that is not in the value table gives -1 and falls through,
        // which lets the work time entries reach their own check below.
        int k = getRowValParIndex(name, row);
        if (k >= 0) {
            short v = 0;
            mCmdMgr->rowCpuReadValue(static_cast<u8>(row), static_cast<u8>(k), &v);
            // The raw reading is in ten-thousandths, so 12345 becomes 1.2345.
            param->setDouble(v / 10000.0);
        }
    }
    const bool present[2] = {mRowCpuPresent1, mRowCpuPresent2};
    for (int row = 0; row < 2; row++) {
        if (!present[row])
            continue;
        if (name == (row ? "TemperatureRow2" : "TemperatureRow1")) {
            double t = 0.0;
            mCmdMgr->rowCpuTemperature(static_cast<u8>(row), &t);
            param->setDouble(t);
        }
        if (name == (row ? "Row2 WorkTime" : "Row1 WorkTime")) {
            updateRowCpuWorkTime(row);
            param->setString((row ? mWorkTime2 : mWorkTime1).c_str());
        }
    }
    // The parameter itself is not passed on for the chip readings: updateChipTemperatures
    // refreshes them as a group, and it is called here with the device lock already held.
    if (name == "BandGapOut")
        updateChipTemperatures();
    if (name == "BandGapTemp")
        updateChipTemperatures();
    if (begins("Temperature Chip "))
        updateChipTemperatures();
}

void BqxMpx3Dev::onWriteParam(rv::IParam* param)
{
    if (std::strcmp(param->name(), "DebugLog") != 0)
        return;
    bool enabled = param->getBOOL() || mDebugLog;
    mDebugLog = enabled; // the parameter switches debug logging on, never off
    ThreadLock logLock(&mLogLock);
    if (mLog) {
        mLog->setLogLevel(enabled ? DBG : MSG);
        mLog->log(0, MSG, "Debug log enabled: %d\n", int(enabled));
    }
}

// A name the manager does not know is ignored, so callers need not check whether the parameter was
// created.
void BqxMpx3Dev::setParamDouble(const char* name, double value)
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->hasParam(name))
        params->get(name)->setDouble(value);
}

void BqxMpx3Dev::setParamString(const char* name, const std::string& value)
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->hasParam(name))
        params->get(name)->setString(value.c_str());
}

int BqxMpx3Dev::deviceStatus() const
{
    // the status poll may latch the over-temperature state
    return const_cast<BqxMpx3Dev*>(this)->deviceStatusLocked();
}

// Answers at once from the stored status code while a series runs, so the poll does not disturb
// the readout. Otherwise it asks each present row CPU for its temperature status and latches
// over-temperature if either reports non-zero.
int BqxMpx3Dev::deviceStatusLocked()
{
    if (mRun.acquiring())
        return static_cast<int>(mStatusCode.load());
    bool latched = false;
    {
        // The wait is bounded so that a long operation holding the device lock cannot hang the
        // host's poll; on a timeout the stored code is returned.
        ThreadLockTimeout lock(&mDevLock, 300);
        // checked under the lock: a close from a callback of the run may
        // have released the board meanwhile
        if (!lock.locked() || mRun.acquiring() || (!mRowCpuPresent1 && !mRowCpuPresent2) || !mCmdMgr)
            return static_cast<int>(mStatusCode.load());
        // Keeps the poll's own debug lines out of the log when the setting asks for it. The level
        // is put back before the device lock is released.
        if (mDebugLogSkipPeriodic) {
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->setLogLevel(MSG);
        }
        mCmdMgr->logFunction("Get Device Status");
        int status[2] = {0, 0};
        if (mRowCpuPresent1)
            status[0] = mCmdMgr->rowCpuGetTempStatus(0);
        if (mRowCpuPresent2)
            status[1] = mCmdMgr->rowCpuGetTempStatus(1);
        // exchange returns the earlier value, so latched is true only for the poll that first sees
        // the condition. Later polls find the latch already set and do not log the error again.
        if (status[0] != 0 || status[1] != 0)
            latched = !mOverTemperature.exchange(true);
        {
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->setLogLevel(mDebugLog ? DBG : MSG);
        }
    }
    // logged with no device lock held: the host's log callback may call back in
    if (latched)
        logError(-1037, "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it "
                        "in SW or restart SW.");
    return static_cast<int>(mStatusCode.load());
}

// Supports 0 to 5 chips as one row and exactly 10 as two rows of 5; other counts return an error
// with the outputs untouched. Null outputs are skipped, and order and angles need room for one
// entry per chip. With no chip the result is width 0 and height 1.
int BqxMpx3Dev::chipsLayout(u32* width, u32* height, u32* order, u32* angles) const
{
    u32 w, h;
    if (mChipCount <= 5) {
        w = mChipCount;
        h = 1;
    } else if (mChipCount == 10) {
        w = 5;
        h = 2;
    } else {
        return rv::ERR_NOT_SUPPORTED;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    for (u32 i = 0; i < mChipCount; i++) {
        if (order)
            order[i] = i;
        if (angles)
            angles[i] = 0;
    }
    return 0;
}

int BqxMpx3Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    // Checked after taking the lock, since a close on another thread could release the command
    // manager between an earlier check and its use.
    if (!mCmdMgr)
        return logError(-1, "Device not connected or no chip");
    return mCmdMgr->resetMedipix();
}

int BqxMpx3Dev::sendTestPulses(u32, double, const u8*)
{
    return logError(rv::ERR_NOT_SUPPORTED, "Test pulses are not supported.");
}

int BqxMpx3Dev::setExtDac(u32, int, double) { return logError(-1, "External DAC not supported."); }

int BqxMpx3Dev::closeDevice()
{
    // the board goes once, after the run no longer uses it: a second closer
    // waits for the first one's release, and a close from a callback of the
    // run leaves the release to the run's thread
    return closeRun([this] {
        {
            // The inner scope drops the device lock before the base class closes. Power is
            // switched off before releaseBoard because that needs the command manager, which is
            // null if start-up never got that far.
            ThreadLock lock(&mDevLock);
            mConnected = false;
            if (mCmdMgr)
                mCmdMgr->setPowerOn(false);
            releaseBoard();
        }
        AMpx3Dev::closeDevice();
    });
}

// Written through the device's own log (the command manager's is the same
// file): the host calls log their title before they take the device lock, and
// a close on another thread may release the command manager meanwhile.
void BqxMpx3Dev::logFunction(const char* title)
{
    ThreadLock logLock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(title) + "\n" + std::string(117, '-') + "\n").c_str());
}

// Like logFunction but without the dashed rule under the title; it too needs only the log lock, so
// it may be called with or without the device lock.
void BqxMpx3Dev::logFunctionNoLine(const char* title)
{
    ThreadLock logLock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(title) + "\n").c_str());
}

void BqxMpx3Dev::log(LogLevel level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logLineV(level, format, args);
    va_end(args);
}

} // namespace HwKyz
