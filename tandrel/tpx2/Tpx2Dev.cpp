// Tpx2Dev: construction, start-up, settings, closing, board-CPU readings,
// host parameters and the configuration kept in the flash.
#include "tpx2/Tpx2Dev.h"

#include "BiasSupply.h"
#include "FirmwareVersion.h"
#include "FlashConfig.h"
#include "FtdiDev.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "rv/IParam.h"

#include <cmath>

namespace HwTandrel {

namespace {
// Opens the camera, serves its settings and readings to the host, and lets it go again. initDevice
// runs initBoard, which opens the FTDI transport, builds the command manager on it, checks FPGA
// and board CPU, powers the chip and creates the host parameters; closeDevice undoes this through
// releaseDevice once no series runs. The transport and manager pointers are shared with host calls
// from other threads, so a call that needs the manager past a close must take mDevLock first and
// test the pointer under it. The log has its own lock, mLogLock, because it is also written where
// mDevLock is not held.
const char* const LIB_VERSION = "Version 2.1 (Nov 28 2024)";
const char* const CPU_ERROR =
    "Cannot initialize device: CPU communication error. FPGA FW version: %s, CPU FW version: %s.";
const u32 INFO = 1, SET = 2;
const u8 DAC_VBIAS_SLVS = 17, DAC_VCM_SLVS = 18;
} // namespace

// Fills in the fixed device and chip data without touching the hardware. The name argument has
// been moved into the base by the time the body runs, so the serial number is taken from mName.
Tpx2Dev::Tpx2Dev(std::string name, std::string logDir, std::string iniPath, ITarvo* host)
    : ATpx2Dev(std::move(name), host, std::move(logDir), std::move(iniPath))
{
    mSerial = getDevSerNum();
    mDevInfo.ifaceName = "Tandrel";
    mDevInfo.devKind = 4;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = static_cast<u32>(str::toNumDef<int>(mSerial, 1));
    mMpxInfo.pixelCount = PIXELS;
    mMpxInfo.chipCount = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX2;
    // Both limits stay 0 until initBoard has read the real ones from the flash parameters.
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 0.0;
    mMpxInfo.acqTimeMin = 1e-7;
    mMpxInfo.acqTimeMax = 1e6;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = rv::ACQMODE_TRIGGER_START | rv::ACQMODE_TRIGGER_STOP | rv::ACQMODE_SOFTWARE_TRIGGER;
    mMpxInfo.hostValue2 = 0;
    mMpxInfo.dataFormats[0] = 1;
    mTpx2Info.value1 = 65536;
    mTpx2Info.value2 = 1.5;
    mTpx2Info.value3 = 0.001;
    setRunWritesRefused([this] { return writesRefused(); });
}

Tpx2Dev::~Tpx2Dev()
{
    // the run ends and the camera is released (once) before the members go
    closeDevice();
    releaseFtdiTransport(mDev, mCmdMgr);
    // The log goes last, since closing still writes to it; the lock keeps a writer in another
    // thread from using it while it is deleted.
    ThreadLock lock(&mLogLock);
    delete mLog;
    mLog = nullptr;
}

// False while there is no transport, so the run can ask at any stage of opening.
bool Tpx2Dev::writesRefused() const { return mDev && mDev->lastWriteTookNothing(); }

std::string Tpx2Dev::getDevSerNum() const
{
    // The serial number is what follows the first ": " in the name: "Tandrel: 0042" gives "0042",
    // which the constructor turns into 42. A name without the separator gives "001".
    size_t sep = mName.find(": ");
    return sep == std::string::npos ? std::string("001") : mName.substr(sep + 2);
}

double Tpx2Dev::getFirmwareVer(const std::string& text) { return FirmwareVersion::parse(text); }

void Tpx2Dev::logPlain(LogLevel level, const std::string& text) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(level, text.c_str());
}

void Tpx2Dev::logFunction(const char* title) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logSection(title);
}

void Tpx2Dev::loadSettings(const char* path) { ATpx2Dev::loadSettings(path); }

void Tpx2Dev::setDeviceStatus(int status, const char* text)
{
    // Status and text are stored before the event goes out, so a host that asks for them in its
    // handler gets the new ones.
    mDevStatus = status;
    setStatusText(text ? text : "");
    raiseUnlocked(8, status);
}

// Only logs and raises the status; it does not switch off the chip or the bias.
void Tpx2Dev::reportTemperatureError()
{
    logError(-1037,
             "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it in SW or restart SW.");
    setDeviceStatus(101, "Maximal allowed temperature exceeded !");
}

int Tpx2Dev::resetDevice()
{
    ThreadLock lock(&mDevLock); // a close releases the transport under it
    if (!mDev)
        return -1;
    // The short change to bit-bang mode and back restarts the FIFO link; the buffers are cleared
    // afterwards so that bytes from before the change are not taken for an answer.
    mDev->setBitMode(FTDI_BITBANG);
    sleepThread(0.01);
    mDev->setBitMode(FTDI_SYNC_FIFO);
    mDev->clearBuffers();
    return 0;
}

// Needs both the transport and the manager and tests neither, so initBoard calls it only after
// creating them.
int Tpx2Dev::clearBuffers()
{
    logDbg("Clearing buffers\n");
    mDev->clearBuffers();
    return mCmdMgr->readAllToClear(1000, 1000000, 0.1, 0.0);
}

int Tpx2Dev::initDevice()
{
    // an earlier initialisation leaves its manager and transport: both go
    return startUp(false, [this] { return mDev || mCmdMgr; }, [this] { return initBoard(); });
}

// Returns the open error, -2 when the FPGA or the board CPU's key check fails, or 0. After a
// failed open mDev is null again; after -2 the transport and manager stay in place with mConnected
// false, and the next initDevice or a close finds them. mDevLock is taken again by the steps
// called from here, so it has to be re-entrant.
int Tpx2Dev::initBoard()
{
    // the other host calls wait until the board is open
    ThreadLock lock(&mDevLock);
    mFileNamePrefix = "tandreltpx2";
    ATpx2Dev::initDevice();
    {
        // Start-up is logged in full whatever the debug setting; the last block of this method
        // sets the lasting level.
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    logFunction("Init Device");

    mDev = new FtdiDev(mName, false);
    int rc = mDev->openDevice(false, 0);
    resetDevice();
    if (rc != 0) {
        // The message has to be logged before the delete, because its error text comes from the
        // transport object.
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mDev->getLastError());
        delete mDev;
        mDev = nullptr;
        return rc;
    }

    // Set this early because readChipInfo and the bias reading in the log dump depend on it; the
    // failure paths below take it back.
    mConnected = true;
    mMpxInfo.chipCount = 1;
    mChipCount = 1;
    // Keeps ready() false until readChipInfo has run.
    mNoChip = true;
    {
        ThreadLock logLock(&mLogLock);
        mCmdMgr = new Tpx2CmdMgr(mDev, mLog);
    }
    clearBuffers();

    mFpgaFw = mCmdMgr->getFirmwareVersion();
    if (mFpgaFw.empty()) {
        // no FPGA answers its firmware registers: no board CPU to ask either
        logError(-5004, CPU_ERROR, mFpgaFw.c_str(), "");
        setDeviceStatus(2, "CPU communication error !");
        mConnected = false;
        return -2;
    }
    mCmdMgr->getCpuFirmwareVersion(); // the first answer after power-up is dropped
    // The version is asked again after this and a pause of 100 ms, so the stored text and number
    // are those of the firmware now running.
    mCmdMgr->startMainFirmware();
    sleepThread(0.1);
    mCpuFw = mCmdMgr->getCpuFirmwareVersion();
    mCpuFwVersion = getFirmwareVer(mCpuFw);
    mFpgaFwVersion = getFirmwareVer(mFpgaFw);

    // Compares with mCpuFwVersion, so the version must be parsed before this. An older board CPU
    // gets neither the command list request nor the key check.
    if (isCpuCallSupported(1.1)) {
        mCmdMgr->getSupportedCpuCmds();
        if (mCmdMgr->checkCpuFirmwareKey() != 0) {
            logError(-5004, CPU_ERROR, mFpgaFw.c_str(), mCpuFw.c_str());
            setDeviceStatus(2, "CPU communication error !");
            mConnected = false;
            return -2;
        }
    }
    const double cpuTemp = mCmdMgr->getCpuTemperature();
    const int hours = mCmdMgr->readMotorHours();
    // The CPU's count is doubled to get the minutes that the host parameter shows: 30 becomes 60.
    // A negative result, which is an error, counts as 0 here.
    const unsigned motorHours = hours > 0 ? static_cast<unsigned>(hours) * 2 : 0;
    mCpuTemperature = cpuTemp;
    mMotorHours = motorHours;
    // Has to come before biasMin and biasMax are read, since setBias checks against the limits
    // stored here.
    mCmdMgr->readFlashParameters();
    mMpxInfo.biasMin = mCmdMgr->biasMin();
    mMpxInfo.biasMax = mCmdMgr->biasMax();
    mIsMaster = mCmdMgr->readIsMaster() != 0;

    logPlain(DBG, "\n\n" + std::string(124, '=') + "\n");
    logDbg("Lib Version     : %s", LIB_VERSION);
    logDbg("FPGA Firmware   : %s", mFpgaFw.c_str());
    logDbg("CPU  Firmware   : %s", mCpuFw.c_str());
    logDbg("Device Name     : %s", mName.c_str());
    logDbg("Readout Freq    : 80 MHz");
    logDbg("CPU Temperature : %g", cpuTemp);
    logDbg("Motohours       : %u", motorHours);
    logDbg("FirmwareVer     : %f", mFpgaFwVersion);
    logDbg("CpuFirmwareVer  : %f", mCpuFwVersion);
    logDbg("Is Master       : %d", mIsMaster ? 1 : 0);
    logPlain(DBG, "\nFlash Parameters:\n");
    mCmdMgr->printFlashParameters();
    logPlain(DBG, std::string(124, '=') + "\n\n\n" + dumpCPUValuesToString() + "\n\n\n");

    // chip start-up: its failures show in the log only
    mCmdMgr->powerOff();
    mCmdMgr->powerOn();
    sleepThread(0.1);
    mCmdMgr->resetTpx2();
    mCmdMgr->setPins(mCmdMgr->pins());
    // setTotClock takes a pointer it can write through, so it gets a copy and not the member
    // itself.
    double clock = mTotClock;
    setTotClock(&clock);
    mCmdMgr->switchDataPerif(MUX_CHIP, true);
    mCmdMgr->setOutputCfg(0, 0, 1);
    {
        // the link probe: two bytes out, two back
        u8 probe[2] = {0, 0};
        mCmdMgr->sendData(probe, sizeof probe, true);
        mCmdMgr->receiveData(probe, sizeof probe, nullptr, true, 2.0);
    }
    // This is the last reset of the start-up; the DACs, the chip ID, the counters and the ToA
    // divider follow it.
    mCmdMgr->resetTpx2();
    mCmdMgr->setPins(mCmdMgr->pins());
    mCmdMgr->setDac(DAC_VBIAS_SLVS, 254);
    mCmdMgr->setDac(DAC_VCM_SLVS, 254);
    readChipInfo();
    logMsg("ChipID is: %s", mChipIDs.empty() ? "" : mChipIDs[0].c_str());
    mCmdMgr->resetCounters();
    mCmdMgr->setToaDivider(static_cast<u8>(mToaDivider));

    for (auto& c : mCounters)
        c.reinit(PIXELS, 0);

    mMpxInfo.pixelCount = mMpxInfo.chipCount * PIXELS;
    mConnected = true;
    // Comes late because the parameters take the firmware texts, the master flag and the ToA
    // version as their first values.
    createParameters();
    logPlain(MSG, "Initialization finished.\n\n\n\n");
    {
        ThreadLock logLock(&mLogLock);
        // Without the debug setting only errors are logged from here on, until the host writes the
        // DebugLog parameter.
        if (mLog)
            mLog->setLogLevel(mDebugLog ? DBG : ERR);
    }
    return 0;
}

int Tpx2Dev::readChipInfo()
{
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    mMpxInfo.chipCount = 1;
    mChipCount = 1;
    mChipIDs.clear();
    std::string id = mCmdMgr->readChipID();
    // A chip that gives no ID is no error: it gets a name made from the serial number, so serial
    // number 42 becomes "X00-W0042", and still counts as present.
    if (id.empty())
        id = str::format("X00-W%04d", static_cast<int>(mDevInfo.serialNumber));
    mChipIDs.push_back(id);
    mNoChip = false;
    return 0;
}

int Tpx2Dev::resetMedipix()
{
    // Refuses at once, without waiting for the lock, when the camera is plainly closed; the same
    // test under the lock is the one that decides.
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    ThreadLock lock(&mDevLock);
    if (!mConnected || !mCmdMgr) // a close may have let the board go meanwhile (under this lock)
        return logError(-1, "Device not connected");
    logFunction("Reset Medipix");
    return mCmdMgr->resetTpx2();
}

int Tpx2Dev::eraseMatrix()
{
    ThreadLock lock(&mDevLock); // a close releases the manager under it
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    logFunction("Erase Matrix");
    // Clears the counters in the chip; the host's own buffers in mCounters are left alone.
    return mCmdMgr->resetCounters();
}

int Tpx2Dev::closeDevice()
{
    // Any number of closers, from any thread or callback: a running series
    // ends first (closed from one of its events or its log messages it is
    // only asked, and ends by itself raising no event but its end), and the
    // camera, its transport and the managers are released once, after the
    // series no longer uses them.
    return closeRun([this] { releaseDevice(); });
}

void Tpx2Dev::releaseDevice()
{
    {
        ThreadLock lock(&mDevLock);
        // Switching off needs both objects and must come before the release: first the bias to 0,
        // then the chip's power, then the FTDI pins out of FIFO mode.
        if (mDev && mCmdMgr) {
            mCmdMgr->setBiasVoltage(0);
            mCmdMgr->powerOff();
            mDev->setBitMode(FTDI_BITBANG);
        }
        releaseFtdiTransport(mDev, mCmdMgr);
        // Cleared under the same lock as the release, so a call that was waiting for mDevLock sees
        // a closed camera and not a dead manager.
        mConnected = false;
    }
    // The base closes after mDevLock has been let go.
    ATpx2Dev::closeDevice();
}

// ---- board-CPU readings --------------------------------------------------------------------

int Tpx2Dev::getADC(u8 channel, u16* code, bool flag) const
{
    if (channel > 3)
        return logError(-1, "ADC index out of range");
    // The method is const but the lock is not, hence the cast; adcValue comes through here as
    // well.
    ThreadLock lock(&const_cast<Tpx2Dev*>(this)->mDevLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    return mCmdMgr->getADC(channel, code, flag, 3, true);
}

double Tpx2Dev::adcValue(u32 index) const
{
    u16 code = 0;
    if (index > 3) {
        logError(-1, "ADC index out of range");
        return 0.0;
    }
    getADC(static_cast<u8>(index), &code, true);
    // One code is 0.5 mV, so code 2000 gives 1.0 V. With no manager the code stays 0 and the
    // result is 0.0, which only the log tells from a real 0 V.
    return code * ADC_VOLTS_PER_CODE;
}

int Tpx2Dev::analogValue(u32, double* value)
{
    if (!value)
        return refuseNull("analogValue", "place for the value");
    ThreadLock lock(&mDevLock);
    u16 code = 0;
    // getADC takes mDevLock a second time. The value is written whatever it returns, so the caller
    // must look at the result code.
    int rc = getADC(0, &code, true);
    *value = code * ADC_VOLTS_PER_CODE;
    return rc;
}

int Tpx2Dev::setBias(double volts)
{
    logFunction("Set Bias");
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    const auto error = [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); };
    // The range is checked before the lock and before the connection, so a voltage out of range is
    // refused on a closed camera too.
    if (int rc = BiasSupply::refuse(mMpxInfo.biasMin, mMpxInfo.biasMax, volts, error))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mConnected || !mCmdMgr)
        return logError(-1, "Device not connected");
    return BiasSupply::set(*mCmdMgr, volts, &mBias, error);
}

int Tpx2Dev::biasVoltageCurrentSense(double* volts, double* amperes) const
{
    // One of the two pointers may be null, for a caller that wants a single value; only both null
    // is refused.
    if (!volts && !amperes)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    logFunction("Bias Voltage and Current Sense");
    ThreadLock lock(&const_cast<Tpx2Dev*>(this)->mDevLock); // a close releases the manager under it
    // while acquiring, the board CPU is not asked: the last values
    return BiasSupply::sense(mCmdMgr, mConnected, mRun.acquiring(), mBiasSenseVoltage, mBiasSenseCurrent, volts, amperes,
                             [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); });
}

CpuValues::List Tpx2Dev::getCPUValues() const
{
    logDbg("\nCPU Get Values\n");
    CpuValues::List out;
    // Without a manager the list is empty, not an error.
    if (!mCmdMgr)
        return out;
    out.emplace_back("TemperatureCpu", CpuValues::number(mCmdMgr->getCpuTemperature()));
    // Start at 0 so that the list holds defined numbers even when the bias reading is refused.
    double v = 0, a = 0;
    biasVoltageCurrentSense(&v, &a);
    out.emplace_back("BiasSenseVoltage", CpuValues::number(v));
    out.emplace_back("BiasSenseCurrent", CpuValues::number(a));
    CpuValues::appendSupplies(*mCmdMgr, out);
    CpuValues::appendCurrents(*mCmdMgr, out);
    return out;
}

// ---- host parameters -------------------------------------------------------------------------

int Tpx2Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    // The device travels through the host as the plain number that createParameters passed; 0
    // means no device and is ignored.
    Tpx2Dev* dev = reinterpret_cast<Tpx2Dev*>(user);
    if (!dev)
        return 0;
    if (read)
        dev->onReadParam(param);
    else
        dev->onWriteParam(param);
    return 0;
}

void Tpx2Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // Runs in full only once: a later initialisation finds the parameters there and keeps them.
    // Those with the callback are refreshed by onReadParam, while those with nullptr keep the
    // value given here.
    if (!pm || pm->count() != 0)
        return;
    const long me = reinterpret_cast<long>(this);
    auto cb = &Tpx2Dev::paramReadSetFunc;
    pm->createString("HwLibVer", "Library Version", LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "FPGA Fimware version", mFpgaFw.c_str(), nullptr, 0, INFO);
    pm->createString("FirmwareCpu", "CPU Fimware version", mCpuFw.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, cb, me, SET);
    pm->createDouble("BiasSenseVoltage", "Bias Sense Voltage", 0.0, cb, me, INFO);
    pm->createDouble("BiasSenseCurrent", "Bias Sense Current", 0.0, cb, me, INFO);
    pm->createDouble("TemperatureCpu", "Temperature CPU (deg. C) from CPU", 0.0, cb, me, INFO);
    CpuValues::createParams(pm, mCmdMgr, cb, me, "Chip LDO input voltage (1V4)");
    pm->createU32("ReadoutClock", "Readout clock in MHz", 50, nullptr, 0, INFO);
    pm->createByte("TrgStg", "Settings of trigger (0=logical 0, 1 = logical 1, 2 = rising edge, 3 = falling edge)",
                   3, nullptr, 0, SET);
    pm->createString("IsMaster", "Master Device", mIsMaster ? "Yes" : "No", nullptr, 0, INFO);
    pm->createDouble("MaxAllowedChipTemp", "Maxium allowed chip temperature check by CPU (deg. C)", mMaxChipTemp, cb,
                     me, SET);
    pm->createU32("Motohours", "Motohours in minutes", 0, cb, me, INFO);
    pm->createU16("ToAVersion", "ToA Version", mCmdMgr ? mCmdMgr->getToaVersion() : 0, cb, me, INFO);
}

void Tpx2Dev::onReadParam(rv::IParam* param)
{
    if (!param || !mCmdMgr)
        return;
    const std::string name = param->name();
    // Handled before the lock because biasVoltageCurrentSense does its own locking and returns the
    // stored values during a series.
    if (name == "BiasSenseVoltage" || name == "BiasSenseCurrent") {
        double v = 0, a = 0;
        biasVoltageCurrentSense(&v, &a);
        param->setDouble(name == "BiasSenseVoltage" ? v : a);
        return;
    }
    ThreadLock lock(&mDevLock); // a close releases the manager under it
    if (!mCmdMgr)
        return;
    // while a series runs, the board CPU is not asked: the stored values
    const bool live = !mRun.acquiring();
    if (name == "TemperatureCpu") {
        if (live)
            mCpuTemperature = mCmdMgr->getCpuTemperature();
        param->setDouble(mCpuTemperature);
    } else if (name == "Motohours") {
        if (live) {
            const int h = mCmdMgr->readMotorHours();
            // A failed reading keeps the last good value, unlike at start-up, where it counts as
            // 0.
            if (h >= 0)
                mMotorHours = static_cast<u32>(h) * 2;
        }
        param->setU32(mMotorHours);
    } else if (!live) {
        // The supply and current readings below have no stored copy here, so during a series the
        // parameter simply keeps what it last held. The same happens when the CPU does not know
        // the command.
        return;
    } else if (name == "PowerSupplyVoltage" && mCmdMgr->isCpuCallSupported("Vi")) {
        param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_I));
    } else if (name == "CPUSupplyVoltage" && mCmdMgr->isCpuCallSupported("VC")) {
        param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_CC));
    } else if (name == "ChipLDOVoltage" && mCmdMgr->isCpuCallSupported("Vc")) {
        param->setDouble(mCmdMgr->getPowerSupplyVoltage(VOLTAGE_C));
    } else if (name == "DeviceInputCurrent" && mCmdMgr->isCpuCallSupported("Ci")) {
        param->setDouble(mCmdMgr->getCurrent(CURRENT_I));
    } else if (name == "ChipCurrent" && mCmdMgr->isCpuCallSupported("Cc")) {
        param->setDouble(mCmdMgr->getCurrent(CURRENT_C));
    }
}

void Tpx2Dev::onWriteParam(rv::IParam* param)
{
    if (!param)
        return;
    // Only this parameter has an effect when written; the others that share the callback end here.
    if (std::string(param->name()) != "DebugLog")
        return;
    // A debug setting in mDebugLog wins: the host can then switch debug logging on but not off.
    const bool on = param->getBOOL() || mDebugLog;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(on ? DBG : MSG);
    }
    logMsg("Debug log enabled: %d\n", on ? 1 : 0);
}

// ---- configuration kept in the flash ---------------------------------------------------------

bool Tpx2Dev::hasConfigurationInDevice() const
{
    logFunction("Has Configuration in Device");
    // The manager is passed on as it is, null after a close, so FlashConfig decides that case.
    ThreadLock lock(&const_cast<Tpx2Dev*>(this)->mDevLock); // a close releases the manager under it
    return FlashConfig::has(mCmdMgr);
}

int Tpx2Dev::loadConfigurationFromDevice(rv::ISettingsBin* blob)
{
    ThreadLock lock(&mDevLock);
    logFunction("Load configuration from device");
    static const FlashConfig::LoadTexts TEXTS = {"Loading flash data failed (%s, rc=%d)",
                                                 "Loading flash data failed (%s, rc=%d)",
                                                 "Loading flash data failed"};
    return FlashConfig::load(mCmdMgr, blob, TEXTS,
                             [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); });
}

int Tpx2Dev::saveConfigurationToDevice(rv::ISettingsBin* blob)
{
    // A manual lock, because the progress callback below has to open it in the middle of the save.
    ThreadLockManual lock(&mDevLock);
    logFunction("Save configuration to device");
    return FlashConfig::save(
        mCmdMgr, blob, [this](int code, const std::string& text) { return logError(code, "%s", text.c_str()); },
        [this, &lock](int p) {
            // delivered during the write, without the device lock: the host
            // may call back, close included
            lock.unlock();
            mRun.raise(10, p);
            // Taken back before returning, since the save goes on using the manager. The host may
            // have closed the camera or started a series meanwhile, so both are tested again and
            // the answer is handed to the save.
            lock.lock();
            return mCmdMgr != nullptr && !mRun.acquiring();
        });
}

} // namespace HwTandrel
