// Bqx7Dev: identity, start-up, settings, parameters, status, bias and the
// board self-tests.
#include "strip/Bqx7Dev.h"

#include "codecs/Mpx2DacStream.h"
#include "strip/Bqx7Stream.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace HwKyz {

const char* const BQX7DEV_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
const char* const NOT_READY_TEXT = "Device not connected or no chip";
const u8 ECHO_PATTERN[5] = {0xAA, 0xFF, 0x55, 0xAA, 0xFF};

// Leading decimal integer of a text, 1 when it has none.
u32 leadingNumber(const std::string& text)
{
    size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n])))
        n++;
    if (n == 0)
        return 1;
    // Nine digits at most are converted, which fits u32 without overflow: "12345678901" gives
    // 123456789, "12A7" gives 12, and "A12" has already returned 1.
    return u32(std::strtoul(text.substr(0, std::min<size_t>(n, 9)).c_str(), nullptr, 10));
}
} // namespace

// The base is initialised before the members, so it gets its copy of deviceId before mDeviceId
// moves the text away. The information structures are filled here without chips or bias range, for
// a host that asks before start-up.
Bqx7Dev::Bqx7Dev(std::string serial, std::string deviceId, std::string logDir, std::string iniPath, ITarvo* host)
    : AHwDevBase<rv::IHwDevMpx2>(deviceId, host, std::move(logDir), std::move(iniPath), rv::CHIPTYPE_TPX),
      mDeviceId(std::move(deviceId)), mUsbSerial(std::move(serial))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFp && mFp->lastWriteTookNothing(); });
    mDebugLog = true;
    mLogRotate = false;
    mChipCount = 0;
    createParamMgrs();
    mScratch.reinit(BQX7_SCRATCH);
    mScratch.zero();
    fillInfoStructs();
}

// The order matters: the run and the board end first, then the dispatcher thread, and the
// parameters go before the CPU manager, because their callbacks hold its address.
Bqx7Dev::~Bqx7Dev()
{
    closeDevice();
    mDispatcher.stopThreadAndWait();
    releaseParamMgrs();
    delete mCpu;
    mCpu = nullptr;
}

// ---- Logging and helpers ------------------------------------------------------------------

const char* Bqx7Dev::lastError() const
{
    // a copy per calling thread: the acquisition thread may log meanwhile
    ThreadLock lk(&mLogLock);
    return mLastErrorCopies.copy(mLastError);
}

void Bqx7Dev::logFunction(const char* title) const
{
    ThreadLock lk(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, (std::string("\n") + title + "\n" + std::string(117, '-') + "\n").c_str());
}

void Bqx7Dev::logBlock(const char* title) const
{
    ThreadLock lk(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, (std::string("\n\n") + title + "\n" + std::string(117, '=') + " \n").c_str());
}

int Bqx7Dev::notReady() { return logError(1, "%s", NOT_READY_TEXT); }

rv::IParam* Bqx7Dev::param(const char* name) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (!params || !params->hasParam(name))
        return nullptr;
    return params->get(name);
}

// Runs from the constructor and again from initChips(), after the CPU manager has read its values,
// so that the limits setBias() checks against are the board's. Without a serial text serialNumber
// becomes 1.
void Bqx7Dev::fillInfoStructs()
{
    mDevInfo.ifaceName = "Brastel";
    mDevInfo.devKind = 17;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = leadingNumber(mDevSerial);
    mDevInfo.hostValue2 = 1;
    mMpxInfo.pixelCount = u32(mChipCount * CHIP_PIXELS);
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.biasMin = mCpu ? double(mCpu->biasMin()) : 0.0;
    mMpxInfo.biasMax = mCpu ? double(mCpu->biasMax()) : 0.0;
    mMpxInfo.acqTimeMin = 2e-08;
    mMpxInfo.acqTimeMax = MAX_TICKS / TICKS_PER_S; // a frame's time (TDI takes 256 times a row's)
    mMpxInfo.hostValue1 = 0;
    // Bits 0, 1 and 5, the ones setAcqMode() reads as start trigger, stop trigger and TDI.
    mMpxInfo.acqModes = 0x23;
    mMpxInfo.hostValue2 = 1;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
}

int Bqx7Dev::devMpx2Info(rv::_DevMpx2Info* info) const
{
    if (info)
        *info = rv::_DevMpx2Info{};
    return 0;
}

int Bqx7Dev::chipIDList(rv::IStrList* list) const
{
    if (!list)
        return refuseNull("chipIDList", "list");
    std::vector<std::string> ids;
    {
        ThreadLock lk(&mCtrlLock);
        ids = mChipIDs;
    }
    // the host's list is filled with no lock held
    for (const std::string& id : ids)
        list->add(id.c_str());
    return 0;
}

// ---- Settings and parameters ----------------------------------------------------------------

void Bqx7Dev::loadSettings()
{
    if (mIniPath.empty() || !fileExists(mIniPath))
        return;
    IniFile ini(mIniPath.c_str(), "=");
    if (ini.load() != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mLogRotate = ini.getBool("Settings", "LogRotate", mLogRotate);
    mFirmwareFile = ini.get("Settings", "FirmwareFileBqx7", mFirmwareFile);
}

void Bqx7Dev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    // A second start-up finds the parameters in place and keeps them. This has to run before the
    // CPU manager adds its own to the same parameter manager, or the count would no longer be zero
    // and none of these would be made.
    if (!pm || pm->count() != 0)
        return;
    const u32 INFO = rv::PARAM_FLAG_INFO, SET = rv::PARAM_FLAG_SETTABLE;
    long me = reinterpret_cast<long>(this);
    pm->createString("HwLibVer", "Library Version", BQX7DEV_LIB_VERSION, nullptr, 0, INFO);
    pm->createString("Firmware", "Fimware version", mFirmwareVersion.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mDeviceId.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceSerial", "DeviceSerial", mDevSerial.c_str(), nullptr, 0, INFO);
    pm->createString("USB3Serial", "USB3 Serial", mUsbSerial.c_str(), nullptr, 0, INFO);
    pm->createBOOL("DebugLog", "Debug log file", 0, &Bqx7Dev::paramReadSetFunc, me, SET);
    pm->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, SET);
    pm->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 5, nullptr, 0, SET);
    pm->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, SET);
    pm->createDouble("EncoderPulseCount", "Encoder per row pulse divider", 64.695, nullptr, 0, SET);
    pm->createBOOL("EncoderDirection", "Encoder direction clock-wise", 1, nullptr, 0, SET);
    pm->createU32("EncoderPulseCounter", "Encoder pulse counter", 0, nullptr, 0, INFO);
}

int Bqx7Dev::paramReadSetFunc(rv::IParam* param, bool read, long user)
{
    Bqx7Dev* self = reinterpret_cast<Bqx7Dev*>(user);
    if (self && param && !read)
        self->onWriteParam(param);
    return 0;
}

void Bqx7Dev::onWriteParam(rv::IParam* p)
{
    std::string name = p->name() ? p->name() : "";
    if (name != "DebugLog")
        return;
    // The setting from the file wins over the parameter: with DebugLog on in the file, writing 0
    // here leaves the level at DBG.
    bool on = p->getBOOL() || mDebugLog;
    ThreadLock lk(&mLogLock);
    if (mLog) {
        mLog->setLogLevel(on ? DBG : MSG);
        mLog->log(0, MSG, str::format("Debug log enabled: %d\n", on ? 1 : 0));
    }
}

// ---- Start-up and closing ----------------------------------------------------------------------

int Bqx7Dev::initDevice()
{
    // a board still held from an earlier start-up is let go first
    return startUp(false, [this] { return mFp || mCmd; }, [this] { return initBoard(); });
}

int Bqx7Dev::initBoard()
{
    // the other host calls wait until the board is open
    ThreadLock hw(&mDevLock);
    // The firmware's file name has to be known before initKyz() builds its path.
    loadSettings();
    int rc = initKyz();
    if (rc != 0)
        return rc;
    logBlock("CPU INIT");
    resetMedipix();
    // Needs the command manager made by initKyz(). initChips() follows because it takes the bias
    // limits from the CPU manager.
    initCpu();
    logBlock("TIMEPIX INIT");
    initChips();
    logBlock("INIT FINISHED");
    ThreadLock lk(&mLogLock);
    // Start-up is logged at DBG whatever the setting, and the level drops only now. The blank
    // lines are written at ERR so that they pass at either level.
    mLog->setLogLevel(mDebugLog ? DBG : ERR);
    mLog->logNoTime(ERR, "\n\n\n\n");
    return 0;
}

int Bqx7Dev::initKyz()
{
    // a close from a callback of the run leaves the board to the run's
    // thread: a start-up from the same callback lets go of it here
    releaseBoard();
    mConnected = false;
    // The serial is what follows ": " in the device name, less a trailing " A": "Board: 0123 A"
    // gives "0123". A name without the separator gives an empty serial.
    size_t p = mDeviceId.find(": ");
    mDevSerial = p == std::string::npos ? std::string() : mDeviceId.substr(p + 2);
    if (mDevSerial.size() > 2 && str::contains(mDevSerial, " A"))
        mDevSerial = mDevSerial.substr(0, mDevSerial.size() - 2);
    // the serial comes from the board: made safe before it names a file
    mLogPath = mLogDir + "/" + "kyzbqx7_" + devbase::fileNamePart(mDevSerial) + ".log";
    const char* appDir = mHost ? mHost->appDir() : nullptr;
    mFirmwarePath = std::string(appDir ? appDir : ".") + "/" + mFirmwareFile;
    {
        ThreadLock lk(&mLogLock);
        // The old log may go only because releaseBoard() has already deleted the command manager
        // and detached the CPU manager, which both hold its address.
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, mLogRotate, true);
        mLog->setLogLevel(DBG);
    }
    if (!fileExists(mFirmwarePath))
        return logError(-1, "Cannot find device firmware (%s)", mFirmwarePath.c_str());

    mFp = new FPDev();
    int rc = mFp->open(mUsbSerial.c_str(), mFirmwarePath.c_str());
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mUsbSerial.c_str(), rc, mFp->lastError().c_str());
        delete mFp;
        mFp = nullptr;
        ThreadLock lk(&mLogLock);
        delete mLog;
        mLog = nullptr;
        return rc;
    }
    // The command manager borrows the transport and the log, so it has to be deleted before either
    // of them.
    mCmd = new Bqx7CmdMgr(mFp, mLog);
    mFirmwareVersion = mCmd->getFirmwareVersion();
    logDbg("Serial      : %s", mFp->serial().c_str());
    logDbg("Device ID   : %s", mDeviceId.c_str());
    logDbg("USB3 Speed  : %s", mFp->isUSB3Speed() ? "yes" : "no");
    logDbg("FP Firmware : %s", mFp->fpFirmwareVersion().c_str());
    logDbg("Firmware    : %s", mFirmwareVersion.c_str());
    createParameters();
    mConnected = true;
    return 0;
}

void Bqx7Dev::initCpu()
{
    ThreadLock hw(&mDevLock);
    logFunction("Init Cpu");
    // the manager's parameters call it back: a second start-up keeps it
    if (mCpu)
        mCpu->attach(mCmd, mLog);
    else
        mCpu = new Bqx7CpuMgr(mCmd, mParams, mLog, &mDevLock);
    mCpu->init();
    // The tests write their findings to the log and do not stop the start-up. The LVDS tests need
    // the CPU manager, because they read their error flags through it.
    mCpu->cmosTest();
    lvdsInTest();
    lvdsOutTest();
}

int Bqx7Dev::initChips()
{
    // The device lock is taken before the control lock, as in the other methods here that take
    // both; the opposite order could deadlock with them.
    ThreadLock hw(&mDevLock);
    ThreadLock ctl(&mCtrlLock);
    switchChannel(-1);
    resetMedipix();
    readChipCount();
    // the echo test only serves the log: every channel is driven
    for (u32& c : mChan)
        c = 1;
    // Set to the number of channels and not to the echo count, which stays in mEchoChips.
    // readChipInfo() and the buffer sizes below depend on it.
    mChipCount = CHANNELS;
    mNoChip = false;
    readChipInfo();
    fillInfoStructs();
    {
        std::lock_guard<std::mutex> lk(mCopyLock);
        mPixelCfg.reinit(mChipCount * CHIP_PIXELS);
        mPixelCfg.zero();
    }
    mDacs.reinit(mChipCount * 14);
    mDacs.zero();
    mFillBuf.reinit(ACQ_BUFFER);
    mFillBuf.zero();
    mHostBuf.reinit(ACQ_BUFFER);
    mHostBuf.zero();
    double mhz = 10.0;
    setTimepixClock(&mhz);
    return 0;
}

// Lets go in order of use: the CPU manager drops its pointer before the command manager is
// deleted, and that goes before the transport it works on. The CPU manager itself stays, since the
// host's parameters call it. With nothing open this has no effect, so it can be called again.
void Bqx7Dev::releaseBoard()
{
    if (mCpu)
        mCpu->detach();
    if (mFp)
        mFp->close();
    delete mCmd;
    mCmd = nullptr;
    delete mFp;
    mFp = nullptr;
}

int Bqx7Dev::closeDevice()
{
    // an acquisition still running ends before the board goes; from a
    // callback of the run the board goes once the run's thread has ended
    return closeRun([this] {
        ThreadLock hw(&mDevLock);
        ThreadLock ctl(&mCtrlLock);
        releaseBoard();
    });
}

// ---- Status and bias -------------------------------------------------------------------------------

int Bqx7Dev::deviceStatus() const
{
    // During a run the bus belongs to the chips, so the word last read is used. A failed read
    // gives 0 and leaves that word as it was.
    if (!mRun.acquiring() && mCpu) {
        Bqx7Dev* self = const_cast<Bqx7Dev*>(this);
        ThreadLock hw(&self->mDevLock);
        if (!self->mCpu) // closed meanwhile
            return 0;
        int64_t w = self->mCpu->readStatus();
        if (w < 0)
            return 0;
        mCpuStatus = u32(w);
    }
    // The board reports its state as a character: the word 0x31 ('1') gives 1 and 0x32 gives 2.
    // The whole word is compared, so a further nonzero byte gives 0.
    switch (mCpuStatus.load()) {
    case '1':
        return 1;
    case '2':
        return 2;
    default:
        return 0;
    }
}

const char* Bqx7Dev::deviceStatusText() const
{
    if (!mRun.acquiring() && mCpu) {
        Bqx7Dev* self = const_cast<Bqx7Dev*>(this);
        ThreadLock hw(&self->mDevLock);
        std::string text = self->mCpu ? self->mCpu->readLastStatusEvent() : std::string(); // closed meanwhile
        // Taken only after the transfer, so calls that need just the control lock do not wait for
        // the bus. The text is kept because during a run it is returned without asking the board.
        ThreadLock lk(&mCtrlLock);
        mStatusEvent = text;
    }
    ThreadLock lk(&mCtrlLock);
    return mStatusTextCopies.copy(mStatusEvent);
}

int Bqx7Dev::setBias(double volts)
{
    if (!mCpu)
        return notReady();
    // the run holds the chips and keeps the sensor CPU offline until it
    // ends: refused on every thread while its thread runs, the run's
    // callbacks too, but for the end event's callback (the run has let go of
    // both by then: a host that sets the device up again from there)
    if (mRun.refuseDuringRun())
        return refuseBusy("set the bias");
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The limits themselves are allowed.
    if (!(volts >= mMpxInfo.biasMin && volts <= mMpxInfo.biasMax))
        return logError(rv::ERR_INVALID_ARG, "Bias %g V out of range (%g to %g V)", volts, mMpxInfo.biasMin,
                        mMpxInfo.biasMax);
    ThreadLock hw(&mDevLock);
    if (!mCpu) // closed meanwhile
        return notReady();
    return mCpu->setBias(volts);
}

int Bqx7Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    *volts = 0.0;
    return 0;
}

int Bqx7Dev::doSensorRefresh()
{
    if (!mCpu)
        return notReady();
    if (mRun.refuseDuringRun())
        return refuseBusy("refresh the sensor");
    ThreadLock hw(&mDevLock);
    if (!mCpu) // closed meanwhile
        return notReady();
    // The two readings reach the log through the CPU manager and are not handed on. The device
    // lock is held for the whole refresh, including the wait for the reply.
    float before = 0.0f, after = 0.0f;
    return mCpu->biasRefresh(&before, &after);
}

int Bqx7Dev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    ThreadLock ctl(&mCtrlLock);
    mAcqMode = mode;
    // Bit 5 selects TDI, bits 0 and 1 the triggers: 0x21 decodes to TDI with trigger mode 1, 0x02
    // to mode 2 and 0x03 to mode 3, both without TDI.
    mTdi = (mode & 0x20) != 0;
    bool start = (mode & 0x1) != 0, stop = (mode & 0x2) != 0;
    mTrigMode = start && stop ? 3 : start ? 1 : stop ? 2 : 0;
    return 0;
}

// ---- Channels, pins and chip identification ------------------------------------------------

int Bqx7Dev::switchChannel(int channel)
{
    {
        ThreadLock lk(&mLogLock);
        if (mLog) {
            mLog->logNoTime(DBG, "\n");
            mLog->logNoTime(DBG, str::format("Switch channel (%d)\n", channel).c_str());
        }
    }
    // Channel 3 gives 0x08, -1 gives 0xFF, and -2 gives the channels marked in mChan, so 0x05 for
    // channels 0 and 2. Another number leaves the mask 0 and selects none.
    u32 mask = 0;
    if (channel >= 0 && channel < CHANNELS)
        mask = 1u << channel;
    else if (channel == -1)
        mask = 0xFF;
    else if (channel == -2)
        mask = u32(activeChannelMask());
    if (!mCmd)
        return notReady();
    int rc = mCmd->writeRegister(Bqx7CmdMgr::PERIF_TPX, Bqx7CmdMgr::TPX_CHANS, mask);
    if (rc < 0)
        return logError(rc, "Cannot switch to channel #%d (%s)", channel, mCmd->lastError());
    return 0;
}

u64 Bqx7Dev::activeChannelMask() const
{
    u64 mask = 0;
    for (int k = 0; k < CHANNELS; k++)
        if (mChan[k])
            mask |= u64(1) << k;
    return mask;
}

int Bqx7Dev::resetMedipix()
{
    if (!mCmd)
        return notReady();
    // Tested before the locks are taken, so that a call during a run is refused at once instead of
    // waiting for it or cutting the chips' power.
    if (mRun.refuseDuringRun())
        return refuseBusy("reset the chips");
    ThreadLock hw(&mDevLock);
    ThreadLock ctl(&mCtrlLock);
    logFunction("Reset Chip (Power + Reset)");
    // Power goes off and on before the reset, which is then held for 10 ms.
    mCmd->setTpxPower(false);
    mCmd->setTpxPower(true);
    mCmd->setTpxReset(true);
    sleepThread(0.01);
    mCmd->setTpxReset(false);
    return 0;
}

// Counts the channels that echo a known pattern sent with the chips' enable off. The result goes
// to the log and mEchoChips and does not change mChipCount. The command manager has to exist.
int Bqx7Dev::readChipCount()
{
    logFunction("Read Chip Count");
    mCmd->switchDataPerif(Bqx7CmdMgr::PERIF_TPX, true);
    mCmd->setTpxEnableIn(false);
    switchChannel(-1);
    mCmd->enableSerialTpxOutput(true);
    // Each of the five bytes sent brings back one group of 8 bytes, 40 in all.
    mCmd->setOutputDataSize(40);
    mCmd->sendData(ECHO_PATTERN, sizeof ECHO_PATTERN, true);
    u8 buf[40] = {};
    int64_t rc = mCmd->receiveData(buf, sizeof buf);
    mCmd->enableSerialTpxOutput(false);
    int count = 0;
    for (int c = 0; c < CHANNELS && rc >= 0; c++) {
        bool active = true;
        // The echo is one group late, so group 0 is skipped and the other four are checked against
        // the first four pattern bytes. For channel 2 these are buf[11], buf[19], buf[27] and
        // buf[35], which have to hold AA FF 55 AA. A failed read skips the loop and counts no
        // channel.
        for (int k = 0; k < 4; k++)
            if (buf[8 * (k + 1) + c + 1] != ECHO_PATTERN[k])
                active = false;
        if (active) {
            logMsg("Channel %d active", c);
            count++;
        }
    }
    logMsg("ChipCount is: %d", count);
    if (count == 0) {
        ThreadLock lk(&mLogLock);
        if (mLog)
            mLog->log(1, ERR, std::string("No chip connected"));
    }
    mEchoChips = count;
    return count;
}

// Sends a DAC stream of ones to one channel at a time and takes the chip ID from what comes back.
// The caller holds the control lock, under which chipIDList() copies the list.
int Bqx7Dev::readChipInfo()
{
    logFunction("Read Chip Info");
    if (mChipCount == 0)
        return 0;
    mChipIDs.clear();
    mCmd->setTpxModeSetDacs();
    const size_t n = mpx2DacStreamSize(1);
    std::vector<u8> ff(n, 0xFF), echo(n, 0);
    for (int ch = 0; ch < CHANNELS; ch++) {
        switchChannel(ch);
        mCmd->enableSerialTpxOutput(true);
        mCmd->setTpxEnableIn(true);
        // The output is interleaved, so n bytes of one channel take 8n bytes of the stream.
        mCmd->setOutputDataSize(n * 8);
        mCmd->sendData(ff.data(), n, true);
        mCmd->setTpxEnableIn(false);
        mCmd->enableSerialTpxOutput(false);
        // Read for an unmarked channel too, so that its bytes do not wait in the pipe for the next
        // one.
        int64_t rc = mCmd->receiveChannelData(ch, echo.data(), n);
        if (mChan[ch]) {
            // The buffer is shared by the channels; without clearing it, a failed read could show
            // the ID of the chip before.
            if (rc < 0)
                std::fill(echo.begin(), echo.end(), 0);
            getChipIDsFromDACStreamMpx2(echo.data(), 1, nullptr, mChipIDs);
        }
    }
    for (size_t i = 0; i < mChipIDs.size(); i++)
        logMsg("ChipID #%d: %s", int(i), mChipIDs[i].c_str());
    return 0;
}

// ---- LVDS self-tests ---------------------------------------------------------------------------------

int Bqx7Dev::lvdsFlags()
{
    int64_t f = mCpu ? mCpu->readLvdsErrFlag() : -1;
    // a failed read counts as every check failing
    return f < 0 ? 0x7 : int(f);
}

// Tests the lines together first and one by one only when that fails. The log and the command
// manager have to exist, which initKyz() sees to before initCpu() calls this.
int Bqx7Dev::lvdsInTest()
{
    // Keeps the debug output of the many steps out of the log. DBG comes back at the end, and
    // initBoard() sets the final level.
    mLog->setLogLevel(MSG);
    logFunction("LVDS IN Test");
    mCmd->setTestEnableIns(127);
    mCmd->enableTesting(true);
    mCmd->setTestDataIns(127);
    mCmd->setTestClockIns(0);
    if (!(lvdsFlags() & 1)) {
        logMsg("Global LVDS Input Test OK ");
    } else {
        mLog->log(0, ERR, std::string("Global LVDS Input Test FAILED, testing each signal..."));
        // The clocks stay high while a single one walks through the data lines: channel 2 is
        // tested with 0x04.
        mCmd->setTestClockIns(127);
        bool dataOk[CHANNELS], clockOk[CHANNELS];
        for (int c = 0; c < CHANNELS; c++) {
            logMsg("LVDS Data In Test %d", c);
            mCmd->setTestDataIns(u8(1u << c));
            dataOk[c] = !(lvdsFlags() & 1);
        }
        // Now the reverse: the data lines stay low while a single zero walks through the clocks,
        // so channel 2 is tested with 0xFB.
        mCmd->setTestDataIns(0);
        for (int c = 0; c < CHANNELS; c++) {
            logMsg("LVDS Clock In Test %d", c);
            mCmd->setTestClockIns(u8(~(1u << c) & 0xFF));
            clockOk[c] = !(lvdsFlags() & 1);
        }
        for (int c = 0; c < CHANNELS; c++) {
            mLog->log(0, dataOk[c] ? MSG : ERR, str::format("DataIn[%d] = %s", c, dataOk[c] ? "OK" : "ERROR"));
            mLog->log(0, clockOk[c] ? MSG : ERR, str::format("ClockIn[%d] = %s", c, clockOk[c] ? "OK" : "ERROR"));
        }
    }
    mCmd->enableTesting(false);
    mLog->setLogLevel(DBG);
    return 0;
}

// Drives the outputs with zeros and then with ones and reads a different flag for each: bit 1
// after the zeros, bit 2 after the ones. Both have to be clear. The caller sets the pins, enables
// and clocks beforehand.
bool Bqx7Dev::lvdsOutGlobalTest()
{
    logFunction("LVDS Out: Global Test ");
    mCmd->setTestDataIns(0);
    mCmd->sendTestData();
    sleepThread(0.001);
    bool e1 = (lvdsFlags() & 2) != 0;
    mCmd->setTestDataIns(255);
    mCmd->sendTestData();
    sleepThread(0.001);
    bool e2 = (lvdsFlags() & 4) != 0;
    mCmd->enableTesting(false);
    return !e1 && !e2;
}

// Returns the lowest of the 128 patterns that leaves flag bit 1 clear, as the starting point for
// lvdsOutFindBadWire(). Flags of 0x6 count as an error here and 0x4 does not. 127 also comes back
// when no pattern passes.
int Bqx7Dev::lvdsOutFindNonErrorState()
{
    logFunction("LVDS OUT: Finding non error state");
    mCmd->setTestClockIns(0);
    for (int p = 0; p < 128; p++) {
        mCmd->setTestDataIns(u8(p));
        mCmd->sendTestData();
        sleepThread(0.001);
        int bit = (lvdsFlags() >> 1) & 1;
        logMsg("Combination %d => LvdsErrFlgP=%d", p, bit);
        if (!bit)
            return p;
    }
    return 127;
}

// Flips one line at a time in the given pattern, so that a new error points to that line: pattern
// 5 with channel 1 gives the probe 7. The probe is sent twice, once to read flag bit 1 and once to
// read bit 2.
void Bqx7Dev::lvdsOutFindBadWire(int pattern)
{
    logFunction("LVDS OUT: Finding bad wire");
    bool errP[CHANNELS], errN[CHANNELS];
    for (int c = 0; c < CHANNELS; c++) {
        u8 probe = u8(pattern ^ (1 << c));
        mCmd->setTestDataIns(probe);
        mCmd->sendTestData();
        sleepThread(0.001);
        errP[c] = (lvdsFlags() & 2) != 0;
        mCmd->setTestDataIns(probe);
        mCmd->sendTestData();
        sleepThread(0.001);
        errN[c] = (lvdsFlags() & 4) != 0;
    }
    for (int c = 0; c < CHANNELS; c++) {
        // a clear P check is a good line; a line failing both checks points
        // at its connector
        bool p = errP[c], n = errP[c] && errN[c], conn = errP[c] && errN[c];
        bool bad = p || n || conn;
        mLog->log(0, bad ? ERR : MSG,
                  str::format("DataOut[%d]:  P = %s, N = %s, Connector = %s", c, p ? "ERR" : "OK ", n ? "ERR" : "OK ",
                              conn ? "ERR" : "OK"));
    }
}

// Sets the test pins, enables and clocks before testing is switched on, then runs the global
// check; the search for a pattern and the test of single lines follow only when that fails. The
// outcome goes to the log, and the return value is 0 either way.
int Bqx7Dev::lvdsOutTest()
{
    mLog->setLogLevel(MSG);
    logFunction("LVDS OUT Test");
    mCmd->setTestPins(u8(39));
    mCmd->setTestEnableIns(255);
    mCmd->setTestClockIns(0);
    mCmd->enableTesting(true);
    if (lvdsOutGlobalTest()) {
        logMsg("Global LVDS Output Test OK ");
    } else {
        mLog->log(0, ERR, std::string("Global LVDS Output Test Failed !"));
        int p = lvdsOutFindNonErrorState();
        lvdsOutFindBadWire(p);
    }
    mCmd->enableTesting(false);
    mLog->setLogLevel(DBG);
    return 0;
}

} // namespace HwKyz
