// Tpx3Dev: identity, initialisation, closing, settings and logging.
#include "tpx3/Tpx3Dev.h"
#include "tpx3/Tpx3BoardStart.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace HwKyz {

// The header declares this pointer extern, which gives it external linkage although it is const;
// without that declaration each source file would have its own scope for the name.
const char* const TPX3DEV_LIB_VERSION = "Version 3.0 (Nov 28 2024)";

namespace {
// Counts openings of the board within one start-up. Only a failed stream synchronisation leads to
// another attempt; a board that cannot be opened ends the start-up at once.
const int INIT_ATTEMPTS = 4;
} // namespace

// Opens no board: transport, command manager and log stay null until initDevice. The host may be
// null, and then both parameter lists stay null too.
Tpx3Dev::Tpx3Dev(const std::string& serial, const std::string& deviceID, const std::string& logDir,
                 const std::string& iniPath, ITarvo* host, unsigned model)
    : mSwTrigger(false, false), mHost(host), mBias(deviceID, true), mSerial(serial), mLogDir(logDir),
      mDeviceID(deviceID), mIniPath(iniPath), mModel(model)
{
    const QuorDevModel& m = quorDevModel(mModel);
    mDevInfo.ifaceName = m.typeName;
    mDevInfo.devKind = m.familyCode;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    mDevInfo.hostValue2 = 0;

    // refuseStart takes the shortest and longest acquisition time from this record, so it has to
    // be filled for the model's timer clock before a run can start.
    setTpx3StartMpxInfo(mMpxInfo, m.timerClock);

    mTpx3Info.value1 = 65535;
    mTpx3Info.value2 = 0.000408;
    mTpx3Info.value3 = 15;
    mTpx3Info.value4 = 900000;

    // Has to come before the channel mask is chosen, because it sets mModelF from the device ID.
    getQuorlenModelAdapter();
    // 0x1F enables links 0 to 4. This is only the default: ChanMask in the settings file replaces
    // it during initDevice.
    mChanMask = mModelF ? 0x1F : m.defaultChanMask;
    mExtClock = m.defaultExtClock;
    mAdcChannel = m.adcChannel;

    mFrameBuffer.reinit(MATRIX_PIXELS);
    mFrameBuffer.zero();
    mPixels = new Tpx3PixelsKyz(host, false);
    // a stopped run whose stop the board did not take fails at its end
    mRunSteps.setWritesRefused([this] { return mTransport && mTransport->lastWriteTookNothing(); });
    if (mHost) {
        mCfgParams = mHost->createParamMgr();
        mParams = mHost->createParamMgr();
    }
    // The dispatcher calls the static wrapper and not the host's function, so the block-event
    // bookkeeping also runs when the host has set no function.
    mDispatcher.setFunc(&Tpx3Dev::hwEventFuncWrapper, this);
}

// The order matters: first the run ends, then the event thread, then the board is released, and
// only then are the objects those threads could use deleted.
Tpx3Dev::~Tpx3Dev()
{
    mRun.requestStop();
    // Waits for the run and a release a close from a callback left to it
    // (destroyed from its own callback: the release runs here, and the run's
    // thread is let go).
    mRun.retire();
    // The event thread calls back with this object as its user pointer, so it has to be gone
    // before any member is freed.
    mDispatcher.stopThreadAndWait();
    // Runs before mFlash is deleted, since it detaches the flash reader from the command manager.
    // After an earlier closeDevice it finds null pointers and does nothing.
    releaseBoard();
    delete mPixels;
    mPixels = nullptr;
    if (mParams)
        mParams->destroy();
    if (mCfgParams)
        mCfgParams->destroy();
    mParams = mCfgParams = nullptr;
    delete mFlash;
    mFlash = nullptr;
    // Comes after releaseBoard, because the command manager was given this log when it was
    // created.
    delete mLog;
    mLog = nullptr;
}

// ---- Identity ------------------------------------------------------------------------

bool Tpx3Dev::parseDeviceNameParameters(const std::string& name, std::string* out0, std::string* out1,
                                        std::string* out2, std::string* out3, std::string* out4,
                                        std::string* out5)
{
    // Set before any check can fail, so a caller gets adapter A even for an ID that cannot be
    // parsed.
    if (out5)
        *out5 = "A";
    std::vector<std::string> pieces = str::split(name, " ", true, 0);
    if (pieces.size() < 4)
        return false;
    if (out0)
        *out0 = pieces[0];
    const std::string& p1 = pieces[1];
    // Outputs are filled as parsing proceeds: on this return out0 is already written, while out1
    // to out4 are untouched.
    if (p1.size() < 4)
        return false;
    if (out1)
        *out1 = p1.substr(0, 2);
    if (out2)
        *out2 = p1.substr(2, 1);
    if (out3)
        *out3 = p1.substr(3, 1);
    const std::string& p2 = pieces[2];
    // The model and adapter piece is optional, so it counts only with exactly two characters and
    // no "sn". For "Dev AB1C FB sn: 42" the second piece gives "AB", "1" and "C", and the third
    // gives model "F" and adapter "B".
    if (!str::contains(p2, "sn") && p2.size() == 2) {
        if (out4)
            *out4 = p2.substr(0, 1);
        if (out5)
            *out5 = p2.substr(1, 1);
    }
    return true;
}

// The parser's result is not needed: on failure the letter stays empty and the adapter is "A", so
// both flags end up false.
void Tpx3Dev::getQuorlenModelAdapter()
{
    mModelF = false;
    mAdapterB = false;
    std::string modelLetter, adapter;
    parseDeviceNameParameters(mDeviceID, nullptr, nullptr, nullptr, nullptr, &modelLetter, &adapter);
    mModelF = modelLetter == "F";
    mAdapterB = adapter == "B";
}

std::string Tpx3Dev::getDevSerNum() const
{
    // The serial number is whatever follows the first colon and space: "Dev AB1C FB sn: 0042"
    // gives "0042". An ID without that separator gives "001".
    size_t p = mDeviceID.find(": ");
    if (p == std::string::npos)
        return "001";
    return mDeviceID.substr(p + 2);
}

int Tpx3Dev::devInfo(rv::_DevInfo* info) const
{
    if (!info)
        return refuseNull("devInfo", "identity record");
    ThreadLock lk(&mDevLock);
    *info = mDevInfo;
    return 0;
}

int Tpx3Dev::devMpxInfo(rv::_DevMpxInfo* info) const
{
    if (!info)
        return refuseNull("devMpxInfo", "capability record");
    ThreadLock lk(&mDevLock);
    *info = mMpxInfo;
    return 0;
}

int Tpx3Dev::devTpx3Info(rv::_DevTpx3Info* info) const
{
    if (!info)
        return refuseNull("devTpx3Info", "Timepix3 record");
    *info = mTpx3Info;
    return 0;
}

int Tpx3Dev::chipIDList(rv::IStrList* list) const
{
    if (!list)
        return refuseNull("chipIDList", "list");
    // The IDs are copied first, so the host's list object is never called under mTextLock and may
    // itself ask this device for texts.
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> lk(mTextLock);
        ids = mChipIDs;
    }
    // the host's list is filled with no lock held
    for (const std::string& id : ids)
        list->add(id.c_str());
    return 0;
}

// Only stores the choice and sends nothing to the chip; the chip number is ignored.
int Tpx3Dev::setPolarity(int, bool positive)
{
    mPolarity = positive;
    return 0;
}

const char* Tpx3Dev::lastError() const
{
    // A copy per calling thread: the acquisition thread may log meanwhile.
    std::lock_guard<std::mutex> lk(mTextLock);
    return mLastErrorCopies.copy(mLastError);
}

const char* Tpx3Dev::deviceStatusText() const
{
    std::lock_guard<std::mutex> lk(mTextLock);
    return mStatusTextCopies.copy(mStatusText);
}

// ---- Events and logging --------------------------------------------------------------

void Tpx3Dev::setEventFunc(rv::HwEventFunc func, void* user)
{
    mEventFunc = func;
    mEventUser = user;
    mDispatcher.setFunc(&Tpx3Dev::hwEventFuncWrapper, this);
}

void Tpx3Dev::setLogMsgFunc(rv::HwLogMsgFunc func, void* user) { mHostLog.set(func, user); }

// Static so that it fits the dispatcher's plain function pointer; user carries the device. The
// host's function runs first, and mBlockEvents is told only after it has returned.
void Tpx3Dev::hwEventFuncWrapper(unsigned int event, long arg, void* user)
{
    Tpx3Dev* self = static_cast<Tpx3Dev*>(user);
    if (!self)
        return;
    if (self->mEventFunc)
        self->mEventFunc(event, arg, self->mEventUser);
    self->mBlockEvents.afterCallback();
}

void Tpx3Dev::raiseEvent(u32 event, long arg, bool queued) { mRun.raise(event, arg, queued); }

// Text and code are both stored before event 8, so a callback that asks for the status sees the
// new one. The text lock ends before the event, because deviceStatusText takes the same
// non-recursive mutex and would otherwise deadlock.
void Tpx3Dev::setDeviceStatus(u32 code, const char* text)
{
    {
        std::lock_guard<std::mutex> lk(mTextLock);
        mStatusText = text ? text : "";
    }
    mDevStatus = code;
    raiseEvent(8, static_cast<long>(code), false);
}

// Formats once, then serves the debug log, the last error and the host's log callback. It returns
// rc unchanged, so callers can log and return in one statement. The host is called after mTextLock
// is released and may therefore call lastError.
int Tpx3Dev::log(int rc, LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format ? format : "", args);
    va_end(args);
    if (mLog)
        mLog->log(rc, level, text);
    // only a failure is the last error: messages and debug lines (an ADC
    // reading) are the log's alone
    if (level <= ERR) {
        std::lock_guard<std::mutex> lk(mTextLock);
        mLastError = text;
    }
    mHostLog.deliverCode(rc, text, &mRun);
    return rc;
}

int Tpx3Dev::logError(int rc, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = str::formatv(format ? format : "", args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not taken for a conversion.
    return log(rc, ERR, "%s", text.c_str());
}

void Tpx3Dev::logFunction(const char* name) const
{
    if (!mLog)
        return;
    std::string text = "\n" + std::string(name ? name : "") + "\n" + std::string(117, '-') + "\n";
    mLog->logNoTime(DBG, text.c_str());
}

bool Tpx3Dev::refusedDuringStream(const char* what)
{
    // Both flags are needed: a frame acquisition does not refuse here, and mStreamRun describes
    // only a run that is still acquiring.
    if (!mRun.acquiring() || !mStreamRun)
        return false;
    refuseBusy(what);
    return true;
}

bool Tpx3Dev::checkReady()
{
    // Connected alone is not enough: after a start-up that found no chip the device is connected
    // but not ready.
    if (mConnected && !mNotReady && mCmdMgr)
        return true;
    log(-1, ERR, "Device not connected or no chip");
    return false;
}

// ---- Settings ------------------------------------------------------------------------

void Tpx3Dev::loadSettings(const std::string& path)
{
    // Without a readable file all settings keep their values. Each key below likewise passes the
    // current value as its default, so a missing key changes nothing.
    if (path.empty() || !fileExists(path))
        return;
    IniFile ini(path.c_str(), "=");
    if (ini.load() != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mLogRotate = ini.getBool("Settings", "LogRotate", mLogRotate);
    mFirmwarePath = ini.get("Settings", "FirmwareFileTpx3", mFirmwarePath);
    int speed = ini.getInt("Settings", "Speed", static_cast<int>(mSpeed));
    mSpeed = static_cast<u32>(speed);
    // This key is looked up in a section named after the serial number, so mSerialNum has to be
    // set before the settings are loaded.
    mExtClock = ini.getBool(mSerialNum.c_str(), "ExtClock", mExtClock);
    // Keeps the eight link bits: 0x1FF becomes 0xFF.
    mChanMask = static_cast<u32>(ini.getInt("Settings", "ChanMask", static_cast<int>(mChanMask))) & 0xFF;
    int shift = ini.getInt("Settings", "ClkPhaseShift", static_cast<int>(mClkPhaseShift));
    // Only the shifts of the column-shift table exist: a bad value is logged
    // and the nearest valid one used.
    if (shift < 0 || shift > static_cast<int>(TPX3_MAX_PHASE_SHIFT)) {
        // For example -1 becomes 0 and 7 becomes 4.
        int fixed = shift < 0 ? 0 : static_cast<int>(TPX3_MAX_PHASE_SHIFT);
        log(0, ERR, "ClkPhaseShift %d out of range, using %d", shift, fixed);
        shift = fixed;
    }
    mClkPhaseShift = static_cast<u32>(shift);
    mShowMessage = ini.getBool("Settings", "ShowMessage", mShowMessage);
}

// ---- Initialisation ------------------------------------------------------------------

void Tpx3Dev::releaseBoard()
{
    // The flash reader holds its own pointer to the command manager, which is cleared before the
    // manager is deleted.
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    // Deleted before the transport it was built on. Both pointers end up null, so a repeated call
    // does nothing.
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mTransport) {
        mTransport->close();
        delete mTransport;
        mTransport = nullptr;
    }
}

int Tpx3Dev::initDevice()
{
    // a start-up would end the run under the host's feet
    if (mRun.acquiring())
        return refuseBusy("initialise the device");
    // one start-up at a time: a second one beside it would open the board twice
    if (mInitRunning.exchange(true)) {
        // not into the device log: the start-up under way replaces it
        const std::string text = "Cannot initialise the device: it is being initialised";
        {
            std::lock_guard<std::mutex> lk(mTextLock);
            mLastError = text;
        }
        mHostLog.deliverCode(rv::ERR_LOCK, text, &mRun);
        return rv::ERR_LOCK;
    }
    // Kept apart from initDevice so that each of its early returns comes back here and the flag
    // below is cleared.
    const int rc = initBoard();
    mInitRunning = false;
    return rc;
}

int Tpx3Dev::initBoard()
{
    mRun.reopen(); // a new open: the next close releases again
    mRun.join();   // a run left by a close from its own callback
    // Until the start-up has finished, checkReady refuses calls that need the chip.
    mConnected = false;
    mNotReady = true;

    mSerialNum = getDevSerNum();
    // Base 10 is given explicitly, so leading zeros do not mean octal: "0042" gives 42. Text that
    // does not start with a number gives 0.
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerialNum.c_str(), nullptr, 10));

    const QuorDevModel& m = quorDevModel(mModel);
    // The model's default path is set anew at each start-up, before the settings, which may
    // replace it through FirmwareFileTpx3.
    mFirmwarePath = tpx3FirmwarePath(mHost, m.firmwareFile);
    // Has to follow the serial number, which names a section, and precede the log, which needs
    // mLogRotate.
    loadSettings(mIniPath);

    delete mLog;
    mLog = new FileLog(tpx3DebugLogPath(mLogDir, mSerialNum), true, false, mLogRotate, true);
    mLog->setLogLevel(DBG);

    logFunction("Init Device");

    if (!fileExists(mFirmwarePath))
        return log(0, ERR, "Cannot find firmware file %s", mFirmwarePath.c_str());

    // A stale board from an earlier initialisation is let go first.
    releaseBoard();

    bool setUp = false;
    for (int attempt = 1; attempt <= INIT_ATTEMPTS && !setUp; attempt++) {
        int rc = 0;
        std::string err;
        // Each attempt opens the board afresh with the firmware file. A failure here returns its
        // own code and is not retried.
        mTransport = openTpx3Board(mSerial, mFirmwarePath, &rc, &err);
        if (!mTransport)
            return log(rc, ERR, "Cannot open device (%s)", err.c_str());

        mConnected = true;
        mCmdMgr = new Tpx3CmdMgr(mTransport, mLog);
        // A flash reader left from an earlier start-up still has no manager, so it is pointed at
        // the new one on each attempt.
        if (mFlash)
            mFlash->setCommandManager(mCmdMgr);
        mFirmwareVersion = mCmdMgr->getFirmwareVersion();

        mMaster = mCmdMgr->isMasterDev();
        // Bit 0 marks the master device and bit 1 adapter B: a master with adapter B gives 3, a
        // non-master with adapter A gives 0.
        mTrgStage = (mMaster ? 1u : 0u) + (mAdapterB ? 2u : 0u);

        mCmdMgr->setPins(mCmdMgr->pins());
        mCmdMgr->setClockSettings(mExtClock ? 1 : 0);
        mCmdMgr->setTriggerStg(static_cast<u8>(mTrgStage));
        mCmdMgr->switchDataPerif(TPX3_PERIF_TPX3, true);

        i64 wireOut = mCmdMgr->readWireOut();
        log(0, DBG, "%s", "");
        log(0, DBG, "Lib Version : %s", TPX3DEV_LIB_VERSION);
        log(0, DBG, "Firmware    : %s", mFirmwarePath.c_str());
        log(0, DBG, "Serial      : %s", mTransport->serial().c_str());
        log(0, DBG, "Device ID   : %s", mDeviceID.c_str());
        log(0, DBG, "USB3 Speed  : %s", mTransport->isUSB3Speed() ? "yes" : "no");
        log(0, DBG, "FP Firmware : %s", mTransport->fpFirmwareVersion().c_str());
        log(0, DBG, "Firmware    : %s", mFirmwareVersion.c_str());
        log(0, DBG, "Readout Freq: %d MHz", static_cast<int>(tpx3ReadoutMHz(mSpeed)));
        log(0, DBG, "Clock40     : %s", mExtClock ? "External" : "Internal PLL");
        log(0, DBG, "ChanMask    : %02X", mChanMask);
        log(0, DBG, "ClkPhaseShift: %d", static_cast<int>(mClkPhaseShift));
        log(0, DBG, "MasterDev   : %s", mMaster ? "yes" : "no");
        log(0, DBG, "TrgStg      : %02X", mTrgStage);
        log(0, DBG, "AdapterVer  : %d", mAdapterB ? 1 : 0);
        log(0, DBG, "Model       : %d", mModelF ? 1 : 0);
        log(0, DBG, "WireOut     : %08X", static_cast<unsigned>(wireOut));

        if (!mTransport->isUSB3Speed() && mHost && mHost->gui() && mShowMessage)
            mHost->gui()->messageBox("Device",
                                     "Device has to be connected to USB 3.0 port. Otherwise it will not work "
                                     "properly.",
                                     3);

        readFlashParameters();
        mMpxInfo.biasMin = mBias.minBias();
        mMpxInfo.biasMax = mBias.maxBias();

        // Power and chip reset come before the output set-up, so the link settings are written to
        // a freshly reset chip.
        mCmdMgr->resetTpx3Power();
        mCmdMgr->resetTpx3();
        mCmdMgr->resetTimer(false);
        mCmdMgr->setTimerT0Sync(false);
        mCmdMgr->enableOutputChannels(1);
        mCmdMgr->setupHighSpeedOutput(mChanMask, static_cast<u8>(mSpeed), static_cast<u8>(mClkPhaseShift));

        // Decides whether the attempt succeeded, with 0 for success. It uses the same channel mask
        // as the output set-up above, so it waits on the links just enabled.
        if (mCmdMgr->synchronizeStream(mChanMask) == 0) {
            setUp = true;
            break;
        }
        mCmdMgr->enableOutputChannels(0);
        // After the last attempt the board is kept open with its outputs switched off, so the
        // device stays connected though not ready.
        if (attempt < INIT_ATTEMPTS) {
            releaseBoard();
            mConnected = false;
        }
    }

    if (!setUp) {
        mNotReady = true;
        log(-1, ERR, "Cannot setup device.");
    } else {
        mCmdMgr->resetMatrix(true);
        // Cleared so that only a chip ID read now can raise it to 1; a count from an earlier
        // start-up must not hide a missing chip.
        mChipCount = 0;
        mNotReady = false;
        readChipInfo();
        log(0, MSG, "ChipID : %s", mChipID.c_str());
    }
    if (mChipCount == 0) {
        mNotReady = true;
        log(-1, ERR, "No chip connected.");
    }
    // One chip gives 65536 pixels, none gives 0.
    mMpxInfo.pixelCount = mChipCount * static_cast<u32>(MATRIX_PIXELS);
    mMpxInfo.chipCount = mChipCount;
    // Set even when no chip was found: isConnected speaks of the board, while mNotReady keeps chip
    // calls refused.
    mConnected = true;
    mTempFailed = false;
    mHostSense = -1; // the chip starts with no line chosen

    createParameters();
    if (mLog)
        mLog->logNoTime(ERR, "\n\n\n\n");
    return 0;
}

// An empty ID is not an error here: it returns 0 and leaves mChipCount alone, and initBoard judges
// by that count.
int Tpx3Dev::readChipInfo()
{
    if (!mConnected || !mCmdMgr)
        return log(-1, ERR, "Device not connected");
    std::string id = mCmdMgr->readChipID();
    if (!id.empty())
        mChipCount = 1;
    {
        std::lock_guard<std::mutex> lk(mTextLock); // chipIDList reads them on other threads
        // The list has exactly one entry after a read, an empty string when no chip answered.
        mChipIDs.assign(1, id);
    }
    mChipID = id;
    return 0;
}

int Tpx3Dev::closeDevice()
{
    // Any number of closers, from any thread or callback: the run ends
    // first (a close from one of its own threads, an event or log callback,
    // only asks it), and the board is released once, after the run no
    // longer uses it.
    mConnected = false; // host calls from now on find no board
    // The release is handed over as a function, because the run decides when and on which thread
    // it is executed.
    mRun.closeRun([this] { releaseConnection(); });
    return 0;
}

// Called through the run's close, once the run no longer uses the board. The device lock keeps out
// other calls that hold it while the pointers go away.
void Tpx3Dev::releaseConnection()
{
    ThreadLock lk(&mDevLock);
    if (mTransport) {
        // Chip power is switched off first, since the command needs the manager and transport that
        // releaseBoard deletes.
        if (mCmdMgr)
            mCmdMgr->setPower(false);
    }
    releaseBoard();
    mConnected = false;
    mNotReady = true;
}


} // namespace HwKyz
