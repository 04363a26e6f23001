// Tpx2Dev: identity, start-up, settings, parameters, bias, board ADC and
// closing.
#include "tpx2/Tpx2Dev.h"
#include "BiasVoltage.h"

#include "devices/ValueRange.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/PathSafe.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace HwKyz {

const char* const TPX2DEV_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
// Each step of the speed code halves the rate, so 0 gives 100 MHz and 2 gives 25 MHz. A code
// outside 0 to 3 gives 0.0. The result goes into the start-up log alone; the board is set with the
// code itself.
double readoutMHz(int speed)
{
    switch (speed) {
    case 0: return 100.0;
    case 1: return 50.0;
    case 2: return 25.0;
    case 3: return 12.5;
    default: return 0.0;
    }
}
} // namespace

// Fills in descriptions and defaults without opening the board. Pixel count, chip count and bias
// limits are provisional here: initBoard writes them again once the flash and the chip have been
// read.
Tpx2Dev::Tpx2Dev(std::string serial, std::string deviceId, std::string logDir, std::string iniPath, ITarvo* host,
                 u32 variant)
    : ATpx2Dev(deviceId, host, std::move(logDir), std::move(iniPath)), mBiasParams(deviceId, true),
      mUsbSerial(std::move(serial)), mDeviceId(deviceId), mVariant(variant)
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mDev && mDev->lastWriteTookNothing(); });
    mBiasParams.setDeviceType(2);
    mFirmwarePath = "kyztpx2.rbf";
    mFileNamePrefix = "kyztpx2";

    mDevInfo.ifaceName = "QuorDAQ";
    mDevInfo.devKind = 16;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    mDevInfo.hostValue2 = 1;

    mMpxInfo.pixelCount = 65536;
    mMpxInfo.chipCount = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX2;
    // Both limits at zero mean that no bias calibration is known; setBias refuses to work in that
    // state.
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 0.0;
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 7;
    mMpxInfo.hostValue2 = 0;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;

    mTpx2Info.value1 = 65536;
    mTpx2Info.value2 = 1.5;
    mTpx2Info.value3 = 0.001;
}

Tpx2Dev::~Tpx2Dev()
{
    // the close's own sequence (a second close releases nothing)
    closeDevice();
    mDispatcher.stopThreadAndWait();
}

// Takes what follows the first ": " of the device ID, so an ID ending in ": 0042" gives "0042". An
// ID without that separator gives "001".
std::string Tpx2Dev::getDevSerNum() const
{
    size_t p = mDeviceId.find(": ");
    return p == std::string::npos ? std::string("001") : mDeviceId.substr(p + 2);
}

int Tpx2Dev::notConnected() const { return logError(1, "Device not connected"); }

// Can be called at any stage: mLog is null before the first start-up and after a failed open, and
// the name is then dropped. The lock keeps the log from being replaced during the write.
void Tpx2Dev::logFunction(const char* name)
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logSection(name);
}

// ---- Settings --------------------------------------------------------------------------------

void Tpx2Dev::loadSettings(const char* iniPath)
{
    // The base class reads its own settings first, even when the checks below end this method
    // early.
    ATpx2Dev::loadSettings(iniPath);
    if (!iniPath || !fileExists(iniPath))
        return;
    IniFile ini(iniPath, "=");
    if (ini.load() != 0)
        return;
    // Each lookup passes the current value as its default, so a key absent from the file changes
    // nothing.
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mFirmwarePath = ini.get("Settings", "FirmwareFileTpx2", mFirmwarePath);
    mSpeed = ini.getInt("Settings", "Tpx2Speed", mSpeed);
    mClockout = ini.getBool("Settings", "Tpx2Clockout", mClockout);
    mShowMessage = ini.getBool("Settings", "ShowMessage", mShowMessage);
}

// ---- Start-up ----------------------------------------------------------------------------------

int Tpx2Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mDev || mCmd; }, [this] { return initBoard(); });
}

// Runs the start-up in a fixed order, since later steps need what earlier ones leave: the managers
// before the flash parameters, the settings before the firmware path is used, the log before the
// open, the calibration before the bias. A failed open undoes the steps so far and returns the
// open's code.
int Tpx2Dev::initBoard()
{
    createParamMgrs();
    mSerial = getDevSerNum();
    // A serial that is not a number is reported to the host as 0.
    mDevInfo.serialNumber = static_cast<u32>(str::toNumDef<int>(mSerial, 0));

    // the serial text comes from the board: keep the file name tame
    mLogPath = mLogDir + "/" + "kyztpx2_" + safeFileNamePart(mSerial) + ".log";
    std::string appDir = mHost && mHost->appDir() ? mHost->appDir() : "";
    // Set before loadSettings, so that FirmwareFileTpx2 in the settings file can still replace it.
    mFirmwarePath = appDir + "/" + "kyztpx2.rbf";
    loadSettings(mIniPath.c_str());

    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, mLogRotate, true);
        // Start-up is logged in full whatever DebugLog says; the configured level takes over near
        // the end of this method.
        mLog->setLogLevel(DBG);
    }

    mDev = new FPDev();
    int rc = mDev->open(mUsbSerial.c_str(), mFirmwarePath.c_str());
    if (rc != 0) {
        {
            ThreadLock lock(&mLogLock);
            mLog->log(rc, ERR, str::format("Cannot open device %s, error=%d (%s)", mUsbSerial.c_str(), rc,
                                           mDev->lastError().c_str()));
            delete mLog;
            mLog = nullptr;
        }
        delete mDev;
        mDev = nullptr;
        releaseParamMgrs();
        return rc;
    }

    mCmd = new Tpx2CmdMgr(mDev, mLog);
    mFirmware = mCmd->getFirmwareVersion();
    mCmd->setQuorDAQVersion(mVariant);
    // Must come before the chip steps below: resetMedipix, readChipInfo and setBias all test this
    // flag through ready() and would otherwise report a missing board.
    mConnected = true;

    {
        ThreadLock lock(&mLogLock);
        mLog->logNoTime(DBG, "\n");
    }
    logDbg("Lib Version : %s", TPX2DEV_LIB_VERSION);
    logDbg("Serial      : %s", mDev->serial().c_str());
    logDbg("Device ID   : %s", mDev->deviceID().c_str());
    logDbg("USB3 Speed  : %s", mDev->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mDev->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmware.c_str());
    logDbg("Readout Freq: %f MHz", readoutMHz(mSpeed));
    logDbg("QuorDAQ Ver : %u", mVariant);

    // This is a warning only: start-up goes on over a slower link.
    if (!mDev->isUSB3Speed() && mHost && mHost->gui() && mShowMessage)
        mHost->gui()->messageBox("Device",
                                 "Device has to be connected to USB 3.0 port. Otherwise it will not work properly.", 3);

    // The bias limits used further down come from the flash, so it is read before them.
    readFlashParameters();
    resetPower();
    resetMedipix();
    mCmd->testChip();
    mCmd->setDac(17, 254);
    mCmd->setDac(18, 254);

    logFunction("Setup clocks");
    mCmd->setMeasClock(true, 1);
    // The output is off while the data clock is switched and comes back on with the new setting in
    // place.
    mCmd->enableOutput(false);
    mCmd->setDataClockout(mClockout, mSpeed);
    mCmd->enableOutput(true);

    // Sets the chip count used for the pixel count below and clears mNoChip, which would make the
    // acquisition and matrix calls refuse.
    readChipInfo();
    logMsg("ChipID is: %s", mChipIDs.empty() ? "" : mChipIDs.front().c_str());

    mCmd->resetCounters();
    mCmd->setToaDivider(static_cast<int>(mToaCode));

    mMpxInfo.pixelCount = mChipCount << 16;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    // Starts at the allowed voltage nearest to zero: limits of 5 and 100 give 5, limits of -200
    // and -10 give -10, and limits of -50 and 50 give 0. Without a calibration the call is left
    // out, as setBias would only report an error.
    if (mMpxInfo.biasMin != 0.0 || mMpxInfo.biasMax != 0.0)
        setBias(std::min(std::max(0.0, mMpxInfo.biasMin), mMpxInfo.biasMax));

    {
        ThreadLock lock(&mLogLock);
        mLog->setLogLevel(mDebugLog ? DBG : ERR);
        // Written as ERR so that the blank lines appear at either level.
        mLog->logNoTime(ERR, "\n\n\n\n");
    }
    // Comes late because the firmware text is copied into a parameter and has to be known by now.
    createParameters();
    for (Buffer<u16>& c : mCounters) {
        c.reinit(PIXELS);
        c.zero();
    }
    return 0;
}

void Tpx2Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mCmd)
        return;
    // The parameters the reader creates call back into it: it lives as long
    // as the parameter manager holding them.
    delete mFlash;
    mFlash = new IBFlashKyz<Tpx2CmdMgr>(mCmd);
    if (!mInDevParams)
        return;
    mFlash->loadParameters(mInDevParams, false);
    std::vector<std::string> lines = flashParameterLines(mInDevParams);
    for (const std::string& line : lines)
        logDbg("%s", line.c_str());
    // Works on the parameters loaded just above, so it cannot move ahead of loadParameters.
    mBiasParams.readFlashParameters(mInDevParams);
    if (lines.empty())
        logDbg("No parameters in IB Flash.");
}

// Switches the supply off and on with a pause after each step. The result is that of switching on.
// It uses mCmd unchecked, so the command manager must exist.
int Tpx2Dev::resetPower()
{
    logFunction("Reset Power");
    mCmd->setPower(false);
    sleepThread(0.1);
    int rc = mCmd->setPower(true);
    sleepThread(0.2);
    return rc;
}

int Tpx2Dev::resetMedipix()
{
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            logFunction("Reset Medipix");
            rc = cm.resetTpx2();
        }))
        return notConnected();
    return rc;
}

int Tpx2Dev::readChipInfo()
{
    std::string id;
    if (!withBoard([&](Tpx2CmdMgr& cm) { id = cm.readChipID(); }))
        return notConnected();
    mChipCount = 1;
    {
        // The ID was fetched under the device lock, which is released by now, so the two locks are
        // not nested here.
        std::lock_guard<std::mutex> lk(mChipIDsLock); // chipIDList may be reading them
        mChipIDs.assign(1, id);
    }
    mNoChip = false;
    return 0;
}

int Tpx2Dev::closeDevice()
{
    mConnected = false; // host calls from now on find no board
    // Any number of closers: the board goes once, after the run has let go
    // of it (from a callback on the acquisition thread, once that thread's
    // body has returned: it finds the run closed and touches the board no
    // more).
    return closeRun([this] {
        {
            // a host call still reading the board holds the device lock:
            // the board goes once that call is done with it
            ThreadLock lock(&mDevLock);
            if (mDev) {
                // The power goes off while the board is still open, since the command needs the
                // connection.
                if (mCmd)
                    mCmd->setPower(false);
                mDev->close();
                delete mDev;
                mDev = nullptr;
            }
            delete mCmd;
            mCmd = nullptr;
        }
        ATpx2Dev::closeDevice();
        // The reader goes after the base class has closed, because the parameters it created call
        // back into it.
        delete mFlash;
        mFlash = nullptr;
    });
}

// ---- Parameters ---------------------------------------------------------------------------------

void Tpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // A manager that already holds parameters is left as it is, so a repeated call adds no
    // duplicates.
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO, SET = rv::PARAM_FLAG_SETTABLE;
    pm->createString("HwLibVer", "Library Version", TPX2DEV_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDeviceId.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceSerial", "DeviceSerial", mSerial.c_str(), nullptr, 0, INFO);
    pm->createString("USB3Serial", "USB3 Serial", mUsbSerial.c_str(), nullptr, 0, INFO);
    // setupTriggerSettings looks the trigger parameters up by these names at each acquisition
    // start, so both places must change together. The default 2 becomes 2 << 2 = 8; with a start
    // trigger alone 1 is added, and the trigger word is 9 << 8 = 0x900.
    pm->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 2,
                   nullptr, 0, SET);
    pm->createBOOL("TriggerWaitForReady", "Wait for trigger ready", 0, nullptr, 0, SET);
    pm->createBOOL("TriggerMaster", "Master device", 0, nullptr, 0, SET);
    pm->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0, SET);
    // Has a callback, unlike the trigger parameters, so that a change reaches the log at once.
    pm->createBOOL("DebugLog", "Debug log file", 0, &Tpx2Dev::paramReadSetFunc, reinterpret_cast<long>(this), SET);
}

// Passes writes on to onWriteParam and ignores reads; the result is 0 in either case.
int Tpx2Dev::paramReadSetFunc(rv::IParam* param, bool read, long device)
{
    Tpx2Dev* self = reinterpret_cast<Tpx2Dev*>(device);
    if (self && param && !read)
        self->onWriteParam(param);
    return 0;
}

void Tpx2Dev::onWriteParam(rv::IParam* param)
{
    std::string name = param->name() ? param->name() : "";
    if (name != "DebugLog")
        return;
    // DebugLog in the settings file wins: when it is on there, writing false to the parameter
    // leaves debug logging on.
    bool enabled = param->getBOOL() || mDebugLog;
    ThreadLock lock(&mLogLock);
    if (mLog) {
        // Off means MSG here, not the ERR of start-up, so the line below is still written.
        mLog->setLogLevel(enabled ? DBG : MSG);
        mLog->log(0, MSG, str::format("Debug log enabled: %d\n", enabled ? 1 : 0));
    }
}

// ---- Board ADC, bias ----------------------------------------------------------------------------

void Tpx2Dev::spiTransfer(u32 select, u32 settings, u32 word, bool logIt)
{
    mCmd->writeRegister(Tpx2CmdMgr::PERIF_SPI, Tpx2CmdMgr::REG_STG, select | settings, logIt);
    mCmd->writeRegister(Tpx2CmdMgr::PERIF_SPI, Tpx2CmdMgr::REG_SEND, word, logIt);
    mCmd->writeRegister(Tpx2CmdMgr::PERIF_SPI, Tpx2CmdMgr::REG_STG, settings, logIt);
}

int Tpx2Dev::getADC(u8 channel, u16* code)
{
    char title[48];
    std::snprintf(title, sizeof(title), "Read ADC (index=%d)", int(channel));
    logFunction(title);
    i64 last = 0;
    std::string cause;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            ThreadLock cmdLock(cm.lock());
            // Each answer overwrites the one before, so the value and the error check rest on the
            // fifth transfer. The command lock spans the whole loop, which keeps other transfers
            // out of the sequence.
            for (int i = 0; i < 5; i++) {
                // The channel takes four bits, split over two bytes: bits 1 to 3 go into b0 and
                // bit 0 becomes the top bit of b1. Channel 3 gives 0x19 and 0xC0 in the first
                // round, a word of 0x19C00000, and 0x11C00000 in the later ones. Channel 16 would
                // select the same input as channel 0.
                const u32 b0 = (i == 0 ? 0x18u : 0x10u) | ((channel >> 1) & 7u);
                const u32 b1 = ((channel & 1u) << 7) | 0x40u;
                spiTransfer(0x2000000, 0x200019, b0 << 24 | b1 << 16, false);
                last = cm.readRegister(Tpx2CmdMgr::PERIF_SPI, Tpx2CmdMgr::REG_STG, false);
            }
            if (last < 0)
                cause = cm.lastError();
        }))
        return notConnected();
    if (last < 0)
        return logError(-1, "Cannot read ADC %d (%s)", int(channel), cause.c_str());
    if (code) {
        *code = static_cast<u16>((static_cast<u64>(last) >> 16) & 0xFFF);
        logDbg("ADC: index=%d, value=%u", int(channel), unsigned(*code));
    }
    return 0;
}

int Tpx2Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "value");
    u16 code = 0;
    int rc = getADC(3, &code);
    if (rc)
        return rc;
    if (volts)
        *volts = code * 5.0 / 4096;
    return 0;
}

int Tpx2Dev::setBias(double volts)
{
    if (!ready())
        return notConnected();
    logFunction("Set Bias");
    const double low = mMpxInfo.biasMin, high = mMpxInfo.biasMax;
    if (low == 0.0 && high == 0.0)
        return logError(-1, "No bias calibration in the board's flash");
    // a value outside the calibrated range is taken as its nearest end
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        // The base class gets the voltage as requested; the board gets the clamped one.
        ATpx2Dev::setBias(volts);
    }
    // With limits of 5 and 100, a request for 250 becomes 100.
    const double clamped = std::min(std::max(volts, low), high);
    const u32 code = mBiasParams.getBiasCode(clamped, true);
    logDbg("Bias: %f", clamped);
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            ThreadLock cmdLock(cm.lock());
            // The code goes into both upper bytes, so 0x80 is sent as 0x80800000. The command lock
            // keeps the three register writes together.
            spiTransfer(0x1000000, 0x200014, code << 24 | code << 16, true);
        }))
        return notConnected();
    return 0;
}

// Takes fresh readings only when a board is ready and no run is on; otherwise the last stored
// values are returned. A reading that fails also leaves its stored value as it was.
int Tpx2Dev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    // getADC is not const, while the interface declares this method const; the stored readings are
    // mutable for the same reason.
    Tpx2Dev* self = const_cast<Tpx2Dev*>(this);
    // each reading takes the device lock itself, and reports with none held
    if (!mRun.acquiring() && ready()) {
        u16 code = 0;
        if ((volts || !amps) && self->getADC(mBiasParams.voltSenseChannel(), &code) == 0)
            mSenseVolt = mBiasParams.adcToSenseVoltage(code);
        if ((amps || !volts) && self->getADC(mBiasParams.currentSenseChannel(), &code) == 0)
            mSenseCurrent = mBiasParams.adcToSenseCurrent(code);
    }
    if (volts)
        *volts = mSenseVolt;
    if (amps)
        *amps = mSenseCurrent;
    // Looks at both stored values, whichever was asked for: -1 means that both are zero, as they
    // are before the first reading.
    return (mSenseVolt.load() != 0.0 || mSenseCurrent.load() != 0.0) ? 0 : -1;
}

} // namespace HwKyz
