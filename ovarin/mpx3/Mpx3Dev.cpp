// Mpx3Dev: identity, initialisation, closing, parameters and logging.
#include "mpx3/Mpx3Dev.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdlib>
#include <vector>

namespace HwOvarin {

const char* const MPX3DEV_LIB_VERSION = "Version 2.3 (Nov 28 2024)";

namespace {
const char* const DASHES_117 =
    "---------------------------------------------------------------------------------------------------------------------";

// The text after the first ": " of a description, without a trailing " A"
// style bias letter.
std::string serialOf(const std::string& name)
{
    size_t p = name.find(": ");
    if (p == std::string::npos)
        return std::string();
    std::string s = name.substr(p + 2);
    if (s.size() > 2 && s.find(" A") != std::string::npos)
        s.erase(s.size() - 2);
    return s;
}
} // namespace

Mpx3Dev::Mpx3Dev(std::string name, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType)
    : AMpx3Dev(std::move(name), host, std::move(logDir), std::move(iniPath)), mBiasType(biasType),
      mBiasParams(biasType, false)
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFtdi && mFtdi->lastWriteTookNothing(); });
    mBiasParams.setDeviceType(1);
    mSerial = serialOf(mName);
    mDevInfo.ifaceName = "Ovarin";
    mDevInfo.devKind = 5;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));
    mMpxInfo.chipType = rv::CHIPTYPE_MPX3;
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 3;
    mMpxInfo.hostValue2 = 0;
    mOmr.clear();
    mOmr.mode = 0;
}

Mpx3Dev::~Mpx3Dev()
{
    closeDevice(); // nothing more when the host closed it
    mDispatcher.stopThreadAndWait();
}

void Mpx3Dev::logFunction(const char* title) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, (std::string("\n") + title + "\n" + DASHES_117 + "\n").c_str());
}

std::vector<std::string> Mpx3Dev::listConnectedDevices()
{
    const char* all[] = {""};
    std::vector<FtdiDevInfo> list;
    FtdiDev::listDevicesByName(all, 1, list, false, false);
    std::vector<std::string> names;
    for (const FtdiDevInfo& d : list)
        names.push_back(d.description);
    return names;
}

// ---- Initialisation and closing ---------------------------------------------------------------

void Mpx3Dev::releaseBoard()
{
    if (mFtdi) {
        if (mCmdMgr)
            setPower(false);
        mFtdi->closeDevice();
        delete mFtdi;
        mFtdi = nullptr;
    }
    mConnected = false;
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    delete mCmdMgr;
    mCmdMgr = nullptr;
}

int Mpx3Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mFtdi || mCmdMgr; }, [this] { return initBoard(); });
}

int Mpx3Dev::initBoard()
{
    mChipIDs.clear(); // a second start-up lists the chip once
    mChipCount = 0;
    mNoChip = true;
    AMpx3Dev::initDevice();

    mFtdi = new FtdiDev(mName, false);
    mCmdMgr = new Mpx3CmdMgr(mFtdi, mLog);
    logError(2, "Lib Version : %s", MPX3DEV_LIB_VERSION);
    if (mRawLog && mLog)
        mFtdi->enableLogFile((mLog->getLogFileName() + ".raw").c_str());

    int rc = mFtdi->openDevice(true, 0);
    if (rc == 0) {
        mFtdi->clearBuffers();
        mFtdi->setBitMode(FTDI_SYNC_FIFO);
    }
    if (rc != 0) {
        std::string err = mFtdi->getLastError();
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, err.c_str());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        closeDeviceBase(false);
        return rc;
    }

    mConnected = true;
    logFunction("Init Device");
    resetDevice();
    sleepThread(0.01);
    mFirmware = readFirmware();
    logError(2, "Firmware is: %s", mFirmware.c_str());

    setPower(false);
    setPower(true);
    sleepThread(0.2);
    resetMedipix();

    readChipIDs();
    mNoChip = mChipCount == 0;

    initParameters();
    readFlashParameters();
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    return 0;
}

int Mpx3Dev::closeDevice()
{
    // the board, its link, the log and the managers go once, after the run
    // no longer uses them: a second closer waits for the first one's
    // release, and a close from the run's own callback leaves the release to
    // the run's thread
    return closeRun([this] {
        {
            ThreadLock lock(&mDevLock);
            releaseBoard();
        }
        // the log and the managers go; the host's log callback stays its own
        closeDeviceBase(true);
        delete mFlash; // its parameters went with the managers
        mFlash = nullptr;
    });
}

int Mpx3Dev::resetDevice()
{
    if (!mCmdMgr)
        return notConnected();
    return mCmdMgr->send(6, 1, 0, 0, 0, 0, 0); // RST RESET_ALL
}

std::string Mpx3Dev::readFirmware()
{
    logFunction("Read Firmware");
    u8 buf[30] = {};
    if (mCmdMgr)
        mCmdMgr->sendRecv(2, 1, 0, 0, 0, 0, buf, 29, 2, 2.0);
    return std::string(reinterpret_cast<const char*>(buf));
}

double Mpx3Dev::getMaxBias() const
{
    if (mBiasType == "C")
        return 0.0;
    return mBiasType == "B" ? 200.0 : 100.0;
}

// ---- Flash parameters ------------------------------------------------------------------------

void Mpx3Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mCmdMgr || !mInDevParams)
        return;
    // One reader for the device's life: the parameters it made call back into it.
    if (!mFlash)
        mFlash = new IBFlashOvq<Mpx3CmdMgr>(mCmdMgr);
    else
        mFlash->setCommandManager(mCmdMgr);
    mFlash->loadParameters(mInDevParams, false);
    logParamList(mInDevParams);
    mBiasParams.setVoltCurrentSenseChannels(15, 14);
    mBiasParams.readFlashParameters(mInDevParams);
    if (mInDevParams->count() == 0)
        logDbg("No parameters in IB Flash.");
}

// ---- Parameters -----------------------------------------------------------------------------

int Mpx3Dev::initParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return 1;
    const long self = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", MPX3DEV_LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    pm->createString("Firmware", "Firmware", mFirmware.c_str(), nullptr, 0, rv::PARAM_FLAG_INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Mpx3Dev::paramReadSetFunc, self, rv::PARAM_FLAG_SETTABLE);
    pm->createDouble("Temperature", "Temperature (deg. C)", 0.0, &Mpx3Dev::paramReadSetFunc, self,
                     rv::PARAM_FLAG_INFO);
    return 0;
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

void Mpx3Dev::onReadParam(rv::IParam* param)
{
    if (std::string(param->name()) != "Temperature")
        return;
    param->setDouble(readTemperature(0)); // its write call-back does nothing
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

} // namespace HwOvarin
