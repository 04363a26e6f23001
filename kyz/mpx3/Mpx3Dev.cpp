// Mpx3Dev: identity, initialisation, closing, settings, parameters and logging.
#include "mpx3/Mpx3Dev.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"

#include <cstdlib>
#include <vector>

namespace HwKyz {

const char* const MPX3DEV_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
const char* const DASHES_117 =
    "---------------------------------------------------------------------------------------------------------------------";
}

Mpx3Dev::Mpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
                 const std::string& iniPath, ITarvo* host)
    : AMpx3Dev(deviceID, host, logDir, iniPath), mBiasParams(deviceID, true), mDeviceID(deviceID),
      mUsbSerial(serial)
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFpDev && mFpDev->lastWriteTookNothing(); });
    mBiasParams.setDeviceType(3);
    mDevInfo.ifaceName = "QuorDAQ";
    mDevInfo.devKind = 16;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 0;
    mDevInfo.hostValue2 = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_MPX3;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 0.0;
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 3;
    mMpxInfo.dataFormats[0] = 1;
    mMpx3Info.value1 = 65535;
    mMpx3Info.value2 = 1.5;
    mMpx3Info.value3 = 1.5;
    mMpx3Info.value4 = 0.00065;
}

Mpx3Dev::~Mpx3Dev()
{
    mRun.close();
    mDispatcher.stopThreadAndWait();
    releaseBoard();
    releaseParamMgrs(); // the flash parameters call back into the reader: they go first
    delete mFlash;
    mFlash = nullptr;
}

std::string Mpx3Dev::getDevSerNum() const
{
    size_t p = mDeviceID.find(": ");
    return p == std::string::npos ? std::string("001") : mDeviceID.substr(p + 2);
}

void Mpx3Dev::logFunction(const char* title) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, (std::string("\n") + title + "\n" + DASHES_117 + "\n").c_str());
}

// ---- Settings ------------------------------------------------------------------------------

void Mpx3Dev::loadSettings(const char* iniPath)
{
    AMpx3Dev::loadSettings(iniPath);
    if (!iniPath || !*iniPath || !fileExists(iniPath))
        return;
    IniFile ini(iniPath, "=");
    if (ini.load() != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mFirmwareFile = ini.get("Settings", "FirmwareFileMpx3", mFirmwareFile);
}

// ---- Initialisation and closing ---------------------------------------------------------------

void Mpx3Dev::releaseBoard()
{
    if (mFpDev) {
        if (mCmdMgr)
            mCmdMgr->powerOff();
        mFpDev->close();
        delete mFpDev;
        mFpDev = nullptr;
    }
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    delete mCmdMgr;
    mCmdMgr = nullptr;
    mConnected = false;
}

int Mpx3Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mFpDev || mCmdMgr; }, [this] { return initBoard(); });
}

int Mpx3Dev::initBoard()
{
    // the other host calls wait until the board is open
    ThreadLock lock(&mDevLock);
    createParamMgrs();

    mSerial = getDevSerNum();
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));
    // The serial text comes from the board: it may not steer the log out of its directory.
    mLogPath = mLogDir + "/" + "kyzmpx3_" + devbase::fileNamePart(mSerial) + ".log";
    std::string appDir = mHost && mHost->appDir() ? mHost->appDir() : "";
    mFirmwareFile = appDir + "/" + "kyzmpx3.rbf";

    loadSettings(mIniPath.c_str());
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, mLogRotate, true);
        mLog->setLogLevel(DBG);
    }

    mFpDev = new FPDev();
    int rc = mFpDev->open(mUsbSerial.c_str(), mFirmwareFile.c_str());
    if (rc != 0) {
        std::string err = mFpDev->lastError();
        logError(rc, "Cannot open device %s, error=%d (%s)", mSerial.c_str(), rc, err.c_str());
        delete mFpDev;
        mFpDev = nullptr;
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = nullptr;
        return rc;
    }

    mCmdMgr = new Mpx3CmdMgr(mFpDev, mLog);
    if (mFlash)
        mFlash->setCommandManager(mCmdMgr);
    mFirmware = mCmdMgr->getFirmwareVersion();
    mConnected = true;

    if (mLog)
        mLog->logNoTime(DBG, "\n");
    logDbg("Lib Version : %s", MPX3DEV_LIB_VERSION);
    logDbg("Serial      : %s", mFpDev->serial().c_str());
    logDbg("Device ID   : %s", mDeviceID.c_str());
    logDbg("USB3 Speed  : %s", mFpDev->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mFpDev->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmware.c_str());

    readFlashParameters();
    resetPower();
    resetMedipix();
    readChipInfo();
    logMsg("ChipID is: %s", mChipIDs.empty() ? "" : mChipIDs.front().c_str());
    if (mNoChip)
        logError(1, "No chip connected");

    mMpxInfo.pixelCount = mChipCount << 16;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();

    setBias(0.0);

    if (mLog) {
        mLog->setLogLevel(mDebugLog ? DBG : ERR);
        mLog->logNoTime(ERR, "\n\n\n\n");
    }
    createParameters();
    return 0;
}

int Mpx3Dev::closeDevice()
{
    // the board goes once, after the run no longer uses it: a second closer
    // waits for the first one's release, and a close from the run's callback
    // leaves the release to the run's thread
    return closeRun([this] {
        mDispatcher.stopThreadAndWait();
        {
            ThreadLock lock(&mDevLock); // not while a host call uses the board
            releaseBoard();
        }
        // the log and the parameters go; the host's log callback stays its
        // own to change (this may run on the run's thread)
        closeDeviceBase(true);
    });
}

int Mpx3Dev::resetPower()
{
    ThreadLock lock(&mDevLock); // a close on another thread releases the board under it
    if (!connected())
        return notConnected();
    return mCmdMgr->resetPower();
}

int Mpx3Dev::resetMedipix()
{
    if (mRun.acquiring()) // a reset under the open shutter would end the frame
        return refuseBusy("reset the chip");
    ThreadLock lock(&mDevLock); // a close on another thread releases the board under it
    if (!connected())
        return notConnected();
    mHeld.held = false; // the reset clears the chip's counters
    return mCmdMgr->resetMedipix();
}

int Mpx3Dev::readChipInfo()
{
    ThreadLock lock(&mDevLock); // a close on another thread releases the board under it
    if (!connected())
        return notConnected();
    mChipCount = 1;
    mChipIDs.clear();
    std::string id;
    for (int i = 0; i < 3; i++)
        id = mCmdMgr->readChipID();
    // Only an exchange that failed (no text) leaves the board without a
    // chip: fuses that read zero are still a chip ID, as the chip answered.
    mNoChip = id.empty();
    if (!mNoChip)
        mChipIDs.push_back(id);
    return 0;
}

void Mpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mCmdMgr || !mInDevParams)
        return;
    // One reader for the device's life: the parameters it made call back into it.
    if (!mFlash)
        mFlash = new IBFlashKyz<Mpx3CmdMgr>(mCmdMgr);
    else
        mFlash->setCommandManager(mCmdMgr);
    mFlash->loadParameters(mInDevParams, false);
    std::vector<std::string> lines = flashParameterLines(mInDevParams);
    for (const std::string& line : lines)
        logDbg("%s", line.c_str());
    mBiasParams.readFlashParameters(mInDevParams);
    if (lines.empty())
        logDbg("No parameters in IB Flash.");
}

// ---- Parameters -----------------------------------------------------------------------------

void Mpx3Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO;
    pm->createString("HwLibVer", "Library Version", MPX3DEV_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDeviceID.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceSerial", "DeviceSerial", mSerial.c_str(), nullptr, 0, INFO);
    pm->createString("USB3Serial", "USB3 Serial", mUsbSerial.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Mpx3Dev::paramReadSetFunc, reinterpret_cast<long>(this),
                   rv::PARAM_FLAG_SETTABLE);
}

int Mpx3Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    Mpx3Dev* self = reinterpret_cast<Mpx3Dev*>(user);
    if (!self || !param)
        return 0;
    if (read)
        self->onReadParam(param);
    else
        self->onWriteParam(param);
    return 0;
}

void Mpx3Dev::onWriteParam(rv::IParam* param)
{
    if (std::string(param->name()) != "DebugLog")
        return;
    bool enabled = param->getBOOL() || mDebugLog;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(enabled ? DBG : MSG);
    }
    logMsg("Debug log enabled: %d\n", enabled ? 1 : 0);
}

} // namespace HwKyz
