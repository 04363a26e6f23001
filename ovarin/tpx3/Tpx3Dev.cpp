/*
 * Presents one Timepix3 board to the host as a device and carries out its calls through a Tpx3Mgr.
 * initBoard loads the settings, opens the log, creates and starts the manager, checks the firmware
 * and then publishes the chip data and parameters; closeDevice releases it all again. The
 * operations on the board take mDevLock, make sure that a manager exists and no acquisition is
 * running, call the manager and copy its error text into the device's last error. Arguments are
 * mostly checked before the lock, so a bad call fails without waiting.
 */
#include "tpx3/Tpx3Dev.h"
#include "InputRanges.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"

#include <cmath>
#include <cstdlib>

namespace HwOvarin {

const char* const TPX3_LIB_VERSION = "Version 2.3 (Nov 28 2024)";

namespace {
const char* const TPX3_DEV_SETTINGS = "Settings";
// Searched for anywhere in the version text, so any 3.x version is accepted.
const char* const FIRMWARE_NEEDED = "Firmware 3.";
} // namespace

// Takes the text after the first ": " and drops a closing " A": "Board: 123 A" gives "123". A name
// without ": " gives an empty serial.
std::string Tpx3Dev::serialFromName(const std::string& name)
{
    size_t at = name.find(": ");
    if (at == std::string::npos)
        return "";
    std::string rest = name.substr(at + 2);
    if (rest.size() > 2 && rest.find(" A") != std::string::npos)
        rest.resize(rest.size() - 2);
    return rest;
}

Tpx3Dev::Tpx3Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath)
    : ATpx3Dev(std::move(description), host, std::move(logDir), std::move(iniPath))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mMgr && mMgr->device() && mMgr->device()->lastWriteTookNothing(); });
    mSerial = serialFromName(mName);
    mDevInfo.ifaceName = "Ovarin";
    mDevInfo.devKind = 5;
    mDevInfo.hostValue1 = 2;
    // A serial that is not a plain number is reported to the host as 0, while mSerial keeps the
    // text.
    mDevInfo.serialNumber = str::isNumber(mSerial) && !mSerial.empty()
                                ? static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10))
                                : 0;
    mDevInfo.hostValue2 = 1;
    mMpxInfo.acqTimeMin = 2e-8;
    mMpxInfo.hostValue1 = 3;
    mMpxInfo.acqModes = 3;
    mMpxInfo.hostValue2 = 0;
    mLogRotate = false;
}

Tpx3Dev::~Tpx3Dev()
{
    // Closing comes first, so that a run is over before the pixel buffer is let go.
    closeDevice();
    // The buffer is reference counted: the device gives up its own reference instead of deleting
    // it, as others may hold one.
    if (mPixels)
        mPixels->decRefCount();
    mPixels = nullptr;
}

void Tpx3Dev::loadSettings(const char* path)
{
    ATpx3Dev::loadSettings(path);
    IniFile ini(path ? path : "", "=");
    if (!path || !*path || ini.load() != 0)
        return;
    // Each key has the current value as its default, so a key missing from the file changes
    // nothing.
    mTpx3LogEnabled = ini.getBool(TPX3_DEV_SETTINGS, "Tpx3LogEnabled", mTpx3LogEnabled);
    mDdLogEnabled = ini.getBool(TPX3_DEV_SETTINGS, "Tpx3DDLogEnabled", mDdLogEnabled);
    mDataChannelCount = ini.getInt(TPX3_DEV_SETTINGS, "Tpx3DataChannelCount", mDataChannelCount);
    mPixelsBuffSize = ini.getInt(TPX3_DEV_SETTINGS, "Tpx3PixelsBuffSize", static_cast<int>(mPixelsBuffSize));
    mClkShiftNum = ini.getInt(TPX3_DEV_SETTINGS, "Tpx3ClkShiftNum", mClkShiftNum);
    mCorrectColShift = ini.getBool(TPX3_DEV_SETTINGS, "Tpx3CorrectColShift", mCorrectColShift);
}

int Tpx3Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mMgr != nullptr; }, [this] { return initBoard(); });
}

// The order matters: the settings decide how the manager is configured, the manager is given the
// log, and both must be in place before its initDevice talks to the board. Both failure exits
// after that go through closeDevice, which releases what was set up.
int Tpx3Dev::initBoard()
{
    const std::string base = deviceFileName(false);
    const char* dataDir = mHost ? mHost->appDataDir() : nullptr;
    // Without a host, or with an empty data directory, the settings file is looked for in the
    // current directory.
    loadSettings((std::string(dataDir && *dataDir ? dataDir : ".") + "/" + base + ".ini").c_str());
    openDeviceLog(base, true);
    logMsg("Lib Version : %s", TPX3_LIB_VERSION);
    createParamMgrs();

    delete mMgr;
    mMgr = new Tpx3Mgr(mLog, mName);
    mMgr->setLogTpx3Enabled(mTpx3LogEnabled);
    // a stop (the host's or a close's) ends the manager's waits and writes
    mMgr->setAbortFlag(mRun.stopFlag());
    // The manager takes a u8, and a plain cast would turn 300 into 44. A count outside 0 to 255
    // becomes 0 instead.
    const int links = mDataChannelCount < 0 || mDataChannelCount > 255 ? 0 : mDataChannelCount;
    mMgr->setDataChannelCount(static_cast<u8>(links));
    // The shift is limited to 0 to 4 before the cast, so -1 becomes 0 and 7 becomes 4.
    mMgr->setClkShiftNum(static_cast<u8>(mClkShiftNum < 0 ? 0 : mClkShiftNum > 4 ? 4 : mClkShiftNum), mCorrectColShift);
    int rc = mMgr->initDevice();
    if (rc != 0) {
        // the manager logged why; the host sees it in the last error
        const std::string text = mMgr->getLastError();
        setLastError(text);
        if (!text.empty())
            mHostLog.deliver(1, text, &mRun);
        // Deletes the manager, which is why its error text was copied first.
        closeDevice();
        return rc;
    }
    mFirmware = mMgr->firmwareVersion();
    if (mFirmware.find(FIRMWARE_NEEDED) == std::string::npos) {
        // The message box needs a host with a user interface; the error is logged in either case.
        rv::ITarvoGui* gui = mHost ? mHost->gui() : nullptr;
        std::string text = str::format("Cannot initialize the Ovarin for TPX3.\nIt has an incompatible firmware (%s). "
                                       "The correct version is Firmware 3.X.\nPlease flash new firmware.",
                                       mFirmware.c_str());
        if (gui)
            gui->messageBox("Firmware incompatibility", text.c_str(), 3);
        logError(-1, "%s", text.c_str());
        closeDevice();
        return -1;
    }
    mChipCount = mMgr->chipCount();
    mChipIDs = mMgr->chipIDs();
    logMsg("ChipID is: %s", mChipIDs.empty() ? "" : mChipIDs[0].c_str());
    // One chip has 256 x 256 = 65536 pixels, hence the shift by 16. The pixel configuration calls
    // check their buffer sizes against this number.
    mMpxInfo.pixelCount = mChipCount << 16;
    mMpxInfo.chipCount = mChipCount;
    mConnected = true;
    mNoChip = false;
    // setBias raises values below 1.0, so a 0.0 it accepts sets 1.0. Its result is not used, so a
    // failure here does not fail the start-up.
    setBias(0.0);
    // Reads the phase count from the manager and the firmware text stored above, so it must come
    // after both.
    fillIParameters();
    if (mLog)
        mLog->logNoTime(ERR, "\n\n\n\n");
    return 0;
}

int Tpx3Dev::closeDevice()
{
    // the manager (the board's link with it), the log and the parameter
    // managers go once, after the run no longer uses them: a second closer
    // waits for the first one's release, and a close from the run's own
    // callback leaves the release to the run's thread
    return closeRun([this] {
        {
            // Held while the manager is deleted, so an operation that waits for this lock
            // afterwards finds null in mMgr and not a deleted object.
            ThreadLock lock(&mDevLock);
            if (mMgr) {
                mMgr->closeDevice();
                delete mMgr;
                mMgr = nullptr;
            }
        }
        // Comes after the manager is gone, because the manager was given mLog and may write to it
        // until then.
        closeDeviceBase(true);
    });
}

// Passes the code through unchanged; on failure it also copies the manager's error text, so the
// host finds it in the device's last error.
int Tpx3Dev::mgrResult(int rc)
{
    if (rc != 0 && mMgr)
        setLastError(mMgr->getLastError());
    return rc;
}

// Call it with mDevLock held, as the answer about mMgr holds only that long. It reports the reason
// itself; the caller still has to choose the code to return, ERR_LOCK during an acquisition and
// ERR_NOT_CONNECTED otherwise.
bool Tpx3Dev::checkIdle(const char* what) const
{
    if (!mMgr) {
        logError(rv::ERR_NOT_CONNECTED, "Cannot %s: device not connected", what);
        return false;
    }
    if (mAcquiring.load()) {
        refuseBusy(what);
        return false;
    }
    return true;
}

// ---- chip operations ----------------------------------------------------------------

int Tpx3Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    return 0;
}

int Tpx3Dev::eraseMatrix()
{
    ThreadLock lock(&mDevLock);
    if (!checkIdle("erase the matrix"))
        return mAcquiring ? rv::ERR_LOCK : rv::ERR_NOT_CONNECTED;
    return mgrResult(mMgr->resetMatrix());
}

// The chip's DACs are set one by one (setDac): a table of them is no call
// of this device, refused whatever it holds, as not supported (a positive
// code would be neither a refusal nor a success to the host).
int Tpx3Dev::setDacs(const u16*, size_t, int)
{
    return logError(rv::ERR_NOT_SUPPORTED, "Unsupported function for Tpx3 chip");
}

// A macro because it declares the lock in the calling function, where it stays held until that
// function returns, and because it returns from that function on refusal. It therefore fits once
// per scope, in non-const methods returning a number.
#define RV_REQUIRE_IDLE(what)                                                                                          \
    ThreadLock lock(&mDevLock);                                                                                        \
    if (!checkIdle(what))                                                                                              \
        return mAcquiring ? rv::ERR_LOCK : rv::ERR_NOT_CONNECTED;

// Shared by setDac and senseDac and run before they take the lock. The message gives the last
// valid chip; with no chips it prints 0, since 0 - 1 would wrap to 4294967295.
int Tpx3Dev::refuseDac(const char* operation, u32 chip, u32 index, u16 value) const
{
    // a wider index or value would reach the chip cut to another DAC or value
    if (chip >= mChipCount || index > Tpx3Mgr::DAC_LAST_INDEX || value > Tpx3Mgr::DAC_MAX_VALUE)
        return logError(rv::ERR_INVALID_ARG, "%s: invalid DAC %u=%u of chip %u (chips 0 to %u, index 0 to %u, value 0 to %u)",
                        operation, index, static_cast<unsigned>(value), chip, mChipCount ? mChipCount - 1 : 0,
                        Tpx3Mgr::DAC_LAST_INDEX, static_cast<unsigned>(Tpx3Mgr::DAC_MAX_VALUE));
    return 0;
}

// The host counts DACs by index, the manager expects the chip's code, so the index is translated.
// The chip number is only checked, not passed on.
int Tpx3Dev::setDac(u32 chip, u32 index, u16 value)
{
    if (int rc = refuseDac("Set DAC", chip, index, value))
        return rc;
    RV_REQUIRE_IDLE("set a DAC")
    return mgrResult(mMgr->setDac(Tpx3Mgr::dacIndexToDacCode(index), value));
}

int Tpx3Dev::senseDac(u32 chip, u32 index)
{
    // Sensing has no value to set; the 0 simply passes the value check.
    if (int rc = refuseDac("Sense DAC", chip, index, 0))
        return rc;
    RV_REQUIRE_IDLE("sense a DAC")
    return mgrResult(mMgr->senseDac(Tpx3Mgr::dacIndexToDacCode(index)));
}

int Tpx3Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "place for the value");
    // The ADC is set up anew for each reading, so the result does not depend on what was set
    // before. This call has a fixed channel, while adcValue lets the caller choose one.
    RV_REQUIRE_IDLE("read an analog value")
    int rc = mMgr->setupADC(5, false, false);
    if (rc != 0)
        return logError(rc, "Cannot setup SPI to read ADC value.");
    rc = mMgr->readADC(1, 3, value);
    if (rc != 0)
        return logError(rc, "Cannot read analog value of DAC.");
    return 0;
}

// Returns the reading, or an error code in the same double.
double Tpx3Dev::adcValue(u32 channel) const
{
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    ThreadLock lock(&self->mDevLock);
    // Written out because RV_REQUIRE_IDLE locks mDevLock directly, which a const method cannot do;
    // the lock above goes through the non-const self.
    if (!checkIdle("read the ADC"))
        return mAcquiring ? rv::ERR_LOCK : rv::ERR_NOT_CONNECTED;
    int rc = mMgr->setupADC(5, false, false);
    if (rc != 0)
        return logError(rc, "Cannot setup SPI to read ADC value.");
    double volts = 0;
    rc = mMgr->readADC(1, static_cast<u8>(channel), &volts);
    if (rc != 0)
        return logError(rc, "Cannot read analog value of DAC.");
    return volts;
}

// Values that refuseBias lets through are brought into 1.0 to 100.0 before they reach the board:
// 0.5 becomes 1.0. The negated comparison also catches NaN, for which volts < 1.0 would be false.
int Tpx3Dev::setBias(double volts)
{
    if (int rc = refuseBias(*this, volts))
        return rc;
    RV_REQUIRE_IDLE("set the bias")
    if (!(volts >= 1.0))
        volts = 1.0;
    if (volts > 100.0)
        volts = 100.0;
    mBias = volts;
    return mgrResult(mMgr->setBias(volts));
}

int Tpx3Dev::readMatrix(u64* data, size_t)
{
    if (!data)
        return refuseNull("readMatrix", "matrix buffer");
    ThreadLock lock(&mDevLock);
    return 0;
}

int Tpx3Dev::setPixelCfg(const u8* cfg, size_t size)
{
    if (!cfg)
        return refuseNull("setPixelCfg", "pixel configuration");
    // The size must match exactly, one byte per pixel, so one chip needs 65536. Too few bytes and
    // too many get different error codes.
    if (size != mMpxInfo.pixelCount)
        return logError(size < mMpxInfo.pixelCount ? rv::ERR_BUFFER : rv::ERR_INVALID_ARG, "Set pixel configuration: %zu bytes given, %u needed", size,
                        mMpxInfo.pixelCount);
    RV_REQUIRE_IDLE("set the pixel configuration")
    return mgrResult(mMgr->setPixCfg(cfg, size));
}

int Tpx3Dev::readPixelCfg(u8* cfg, size_t size)
{
    if (!cfg)
        return refuseNull("readPixelCfg", "place for the pixel configuration");
    // Unlike setPixelCfg, a larger buffer is accepted here.
    if (size < mMpxInfo.pixelCount)
        return logError(rv::ERR_BUFFER, "Read pixel configuration: room for %zu bytes, %u needed", size,
                        mMpxInfo.pixelCount);
    RV_REQUIRE_IDLE("read the pixel configuration")
    return mgrResult(mMgr->readPixCfg(cfg, size));
}

int Tpx3Dev::setGeneralConfig(rv::_Tpx3GeneralConfig c)
{
    // The change starts from the manager's current configuration, so fields that the host's
    // structure does not set keep their values.
    RV_REQUIRE_IDLE("set the general configuration")
    Tpx3GenCfg g = mMgr->genCfg();
    // The sense is inverted: a host polarity of 1 is stored as 0, and 0 as 1. The masks below keep
    // only the bits a field has, so an opMode of 5 becomes 1.
    g.polarity = !(c.polarity & 1);
    g.opMode = c.opMode & 3;
    g.fastIo = c.fastIo & 1;
    g.seltpdig = c.seltpdig & 1;
    g.tpend = c.tpend & 1;
    g.seltpext = c.seltpext & 1;
    g.grayCnt = c.grayCnt & 1;
    g.seltoaclk = c.seltoaclk & 1;
    g.timeroverflw = c.timeroverflw & 1;
    // Kept in the device and not written into the configuration g sent to the manager.
    mDataDrivenMode = c.dataDriven != 0;
    return mgrResult(mMgr->setGenCfg(g));
}

int Tpx3Dev::setTestPulseCfg(u32 count, double period, u8 phase, bool digital, bool external, const u8* ctpr)
{
    if (!ctpr)
        return logError(rv::ERR_BUFFER, "Test-pulse column register missing");
    if (int rc = refuseTestPulsePeriod(*this, period))
        return rc;
    RV_REQUIRE_IDLE("set the test pulses")
    Tpx3GenCfg g = mMgr->genCfg();
    // Only the two test-pulse selections change; the rest of the general configuration is sent
    // back as it was.
    g.seltpdig = digital;
    g.seltpext = external;
    int rc = mMgr->setGenCfg(g);
    // The period is sent in steps of 1.625 microseconds, rounded to the nearest and limited to 1
    // to 255. 100 microseconds is 61.5 steps; adding 0.5 gives 62.04, which is cut to 62. Periods
    // above about 414 microseconds end up at 255.
    double p = period / 1.625e-6 + 0.5;
    unsigned code = p >= 255.0 ? 255u : p < 1.0 ? 1u : static_cast<unsigned>(p);
    // Each step runs even if an earlier one failed, and the codes are added, so a nonzero sum does
    // not tell which step it was.
    rc += mMgr->setTpPhasePeriod(phase, static_cast<u8>(code));
    // The count is sent in 16 bits; 65536 would be cut to 0, so larger counts become 65535.
    rc += mMgr->setTpNumber(static_cast<u16>(count >= 65536 ? 0xFFFF : count));
    rc += mMgr->setCTPR(ctpr);
    return mgrResult(rc);
}

// During an acquisition this neither takes the lock nor asks the board, but gives the last
// temperature read. A failed reading also leaves that value in place, and the method returns 0
// either way.
int Tpx3Dev::readTemperature(double* celsius) const
{
    if (!mAcquiring.load()) {
        Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
        ThreadLock lock(&self->mDevLock);
        double t = 0;
        // The acquisition flag is tested again because a run may have started while this call
        // waited for the lock.
        if (mMgr && !mAcquiring.load() && mMgr->readTemperature(&t) == 0)
            mTemperature = t;
    }
    if (celsius)
        *celsius = mTemperature;
    return 0;
}

double Tpx3Dev::temperature() const
{
    double t = 0;
    readTemperature(&t);
    return t;
}

// Returns -1 when the device is missing or busy or the reading fails.
double Tpx3Dev::getShutterStartTime() const
{
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    ThreadLock lock(&self->mDevLock);
    double t = 0;
    if (!checkIdle("read the shutter time") || mMgr->getShutterStartTime(&t) != 0)
        return -1;
    return t;
}

double Tpx3Dev::getShutterEndTime() const
{
    Tpx3Dev* self = const_cast<Tpx3Dev*>(this);
    ThreadLock lock(&self->mDevLock);
    double t = 0;
    if (!checkIdle("read the shutter time") || mMgr->getShutterEndTime(&t) != 0)
        return -1;
    return t;
}

// ---- parameters ------------------------------------------------------------------------

rv::IParam* Tpx3Dev::param(const char* name) const { return mParams ? mParams->get(name) : nullptr; }

// The default is returned when there is no such parameter or no parameter manager yet.
bool Tpx3Dev::paramBool(const char* name, bool def) const
{
    rv::IParam* p = param(name);
    return p ? p->getBOOL() : def;
}

void Tpx3Dev::fillIParameters()
{
    if (!mParams)
        return;
    // The callback belongs to ATpx3Dev and receives the object as a plain number, so the pointer
    // is converted to that base first; a base's address can differ from that of the whole object.
    const long user = reinterpret_cast<long>(static_cast<ATpx3Dev*>(this));
    mParams->createString("HwLibVer", "Library Version", TPX3_LIB_VERSION, nullptr, 0, 1);
    mParams->createString("Firmware Version", "Version of the Firmware", mFirmware.c_str(), nullptr, 0, 1);
    mParams->createBOOL("DebugLog", "Debug log file", false, &ATpx3Dev::paramReadSetFunc, user, 2);
    mParams->createDouble("Tpx3 Clock", "Timepix3 Clock", 40.0, nullptr, 0, 1);
    mParams->createByte("ClkPhaseShiftNum", "Number of clock phase shifts", static_cast<u8>(mMgr->phaseCount()),
                        nullptr, 0, 1);
    mParams->createByte("TriggerStg",
                        "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0, nullptr,
                        0, 2);
    mParams->createBOOL("TriggerT0SyncReset", "Reset T0Sync on trigger", true, nullptr, 0, 2);
    mParams->createDouble("Temperature", "Temperature of the chip", 0.0, &ATpx3Dev::paramReadSetFunc, user, 1);
    mParams->createBOOL("ReadTemperatureDuringAcq", "Read temperature during acquisition", true, nullptr, 0, 2);
    mParams->createBOOL("DummyAcqNegativePolarity", "Dummy Acquisition For negative polarity sensors", false,
                        nullptr, 0, 2);
}

void Tpx3Dev::onReadParam(rv::IParam* p)
{
    if (p && std::string(p->name()) == "Temperature") {
        double t = 0;
        readTemperature(&t);
        // The change function is off while the reading is stored, so this update is not handled
        // like a write by the host. It must be turned on again afterwards.
        p->enableChangeFunction(false);
        p->setDouble(t);
        p->enableChangeFunction(true);
    }
}

void Tpx3Dev::onWriteParam(rv::IParam* p)
{
    if (!p || std::string(p->name()) != "DebugLog")
        return;
    // mDebugLog overrides the parameter: while it is set, writing false leaves the level at DBG.
    const bool on = p->getBOOL() || mDebugLog;
    if (mLog)
        mLog->setLogLevel(on ? DBG : MSG);
    logMsg("Debug log enabled: %d\n", on ? 1 : 0);
}

} // namespace HwOvarin
