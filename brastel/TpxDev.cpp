/*
 * Drives one Timepix board over an FTDI link: opening it, exposing, setting clocks and trigger,
 * reading ADCs and closing it again. Requests become numbered commands sent through mCmdMgr, which
 * is built on mFtdi, and mCmdLock keeps a command and its reply together when several threads
 * call. Pin levels are kept in mPins, changed there first and then sent as a whole by setPins. An
 * exposure is started under the command lock, waited for without it and finished under it again,
 * so a stop from another thread can reach the board during the wait. The close takes the device
 * lock before the command lock.
 */
#include "TpxDev.h"
#include "devices/ValueRange.h"
#include "SerialNumber.h"

#include "codecs/Mpx2DacStream.h"

#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>
#include <cstring>

namespace HwBrastel {

namespace {
// Bytes waitForPacket is asked for at the end of an exposure, whether it ran out or was stopped.
constexpr size_t END_PACKET = 9;
// One chip's start values, one for each of its 14 DACs; defaultDacs repeats them for each chip and
// cuts them to the DAC's width.
const u16 DEFAULT_DACS[14] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255};
} // namespace

// Caps the pause in resetDevice, which sleeps min(0.1, value) seconds: the 1.0 here gives 0.1, and
// a change shows only below 0.1.
std::atomic<double> TpxDev::sPowerSettle{1.0};
// Factor on the reply timeouts in receive(); the exposure wait does not use it.
std::atomic<double> TpxDev::sReplyTimeScale{1.0};
// Seconds an exposure's end packet may come after the acquisition time before exposeOnce calls it
// a timeout.
std::atomic<double> TpxDev::sLateLimit{2.0};

// Only prepares the object: mFtdi and mCmdMgr are created later, in openTransport. The callbacks
// registered here capture this, so they must not be called once the device is gone.
TpxDev::TpxDev(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType,
               double timerHz, FirmwareRule firmwareRule)
    : AMpx2Dev(std::move(name), host, std::move(logDir), std::move(settingsPath)), mTimerHz(timerHz),
      mFirmwareRule(std::move(firmwareRule)), mBiasType(biasType), mBiasParams(biasType, false)
{
    setRunWritesRefused([this] { return writesRefused(); });
    // the tile and the row report no Medipix2 record values
    mMpx2Info = rv::_DevMpx2Info{};
    mSerial = getDevSerNum(mName);
    mDevInfo.ifaceName = "Brastel";
    mDevInfo.devKind = 8;
    mDevInfo.hostValue1 = 2;
    // A name such as "Brastel: 0123 A" gives the serial text "0123" and the number 123; a serial
    // that is empty or not wholly decimal is reported as 1.
    mDevInfo.serialNumber = serialNumber(mSerial, 1);
    mDevInfo.hostValue2 = 1;
    mMpxInfo.chipType = 2;
    // every stop of the run, the close's too, reaches the board
    mRun.setStopHook([this] { stopBoard(); });
}

TpxDev::~TpxDev()
{
    // releaseLink keeps the flash object across a close and only detaches its command manager, so
    // it is freed here.
    delete mFlash;
    mFlash = nullptr;
}

std::string TpxDev::getDevSerNum(const std::string& name) { return serialText(name); }

bool TpxDev::loadSettingsFile(IniFile& ini, const char* path, const char* section)
{
    if (!path || !fileExists(path) || ini.load(path) != 0) {
        logError(0, "The settings file %s does not exists !", path ? path : "");
        return false;
    }
    // The present value is passed as the default, so a key absent from the file leaves the setting
    // as it was.
    mDebugLog = ini.getBool(section, "DebugLog", mDebugLog);
    mLogRotate = ini.getBool(section, "LogRotate", mLogRotate);
    return true;
}

// Common first part of a DAC write: checks the input, sets the mode pins and keeps a copy of the
// values. The pins change in mPins only and reach the board with the next setPins. count must
// cover dacCount() values for each chip; answer is only checked for null here.
int TpxDev::beginSetDacs(const u16* dacs, size_t count, const char* answer)
{
    if (!dacs || !answer || count < size_t(mChipCount) * dacCount())
        return -1;
    mPins[TpxPins::M0] = 1;
    mPins[TpxPins::M1] = 0;
    // When the kept copy itself is being written again, reinit would act on the very buffer being
    // read, so the copy is skipped.
    if (dacs != mDacBackup.data()) {
        mDacBackup.reinit(count);
        std::memcpy(mDacBackup.data(), dacs, count * sizeof(u16));
    }
    return 0;
}

// The values lie chip after chip: with two chips there are 28, and index 14 is DAC 0 of the second
// chip.
std::vector<u16> TpxDev::defaultDacs() const
{
    // each as its DAC holds it (the stream takes a value's low bits only):
    // the copy a recovery replays is then one the DAC write takes
    std::vector<u16> dacs(size_t(mChipCount) * 14);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>(DEFAULT_DACS[i % 14] & mpx2DacMaxValue(int(i % 14), true));
    return dacs;
}

// Reads the bias sense channels into mSenseVolts and mSenseAmps; the pointers only select what is
// read and are not written. Volts alone reads the voltage, amps alone the current, and both or
// neither reads the two. A failed read leaves the earlier value in place.
void TpxDev::senseBiasByAdc(const double* volts, const double* amps) const
{
    TpxDev* self = const_cast<TpxDev*>(this);
    u16 code = 0;
    if ((volts || !amps) && self->getADC(mBiasParams.voltSenseChannel(), &code, true) == 0)
        mSenseVolts = mBiasParams.adcToSenseVoltage(code);
    if ((amps || !volts) && self->getADC(mBiasParams.currentSenseChannel(), &code, true) == 0)
        mSenseAmps = mBiasParams.adcToSenseCurrent(code);
}

// Hands out what senseBiasByAdc stored last, without touching the board. Either pointer may be
// null. While both values are 0.0 the result is -1, though the zeros are still written.
int TpxDev::keptBiasSense(double* volts, double* amps) const
{
    if (volts)
        *volts = mSenseVolts;
    if (amps)
        *amps = mSenseAmps;
    return (mSenseVolts != 0.0 || mSenseAmps != 0.0) ? 0 : -1;
}

// Splits a value into command data bytes, highest first: 50 becomes 0, 0, 0, 50.
void TpxDev::be32(u32 v, u8 out[4])
{
    out[0] = static_cast<u8>(v >> 24);
    out[1] = static_cast<u8>(v >> 16);
    out[2] = static_cast<u8>(v >> 8);
    out[3] = static_cast<u8>(v);
}

void TpxDev::logFunction(const char* name) const
{
    // The close deletes mLog under this lock, so the pointer is tested and used inside it.
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(name) + "\n" + std::string(117, '-') + "\n").c_str());
}

// On entry *len is the room in buf, on return the bytes received. Callers hold mCmdLock from the
// request to this read, or another thread's command could come between them.
int TpxDev::receive(u8* buf, size_t* len, double timeout)
{
    return mCmdMgr ? mCmdMgr->receiveRaw(buf, len, timeout * sReplyTimeScale) : -1;
}

// ---- opening and closing ----------------------------------------------------------------------

int TpxDev::openTransport()
{
    // the serial comes from the board's description: made safe as a file name part
    openDeviceLog("brastel", true);
    const char* appData = mHost ? mHost->appDataDir() : nullptr;
    loadSettings((std::string(appData ? appData : ".") + "/" + "brastel.ini").c_str());

    mFtdi = new FtdiDev(mName, false);
    mCmdMgr = new CmdMgr(mFtdi, mLog);
    int rc = mFtdi->openDevice(true, 0);
    // If the open fails, the manager, the link and the log are all deleted and nulled, so the link
    // test in initDevice finds nothing left and a later start begins afresh.
    if (rc != 0) {
        logError(rc, "Cannot open device %s, error=%d (%s)", mName.c_str(), rc, mFtdi->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = nullptr;
        return rc;
    }

    logFunction("Init Device");
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    resetDevice();
    // Clears what is still buffered after the reset, so that the first reply read belongs to the
    // first command sent.
    mFtdi->clearBuffers();
    return 0;
}

// Reopens a lost link with up to five tries, resets the board and asks for its firmware text.
// Success is judged by that reply alone: it must begin with "Firmware". With stopOnAbort a stop of
// the run ends the tries early.
bool TpxDev::reconnect(bool stopOnAbort)
{
    if (!mFtdi->isConnected()) {
        for (int a = 0; a < 5 && !(stopOnAbort && stopped()); a++) {
            int rc = mFtdi->openDevice(true, 0);
            if (rc == 0)
                break;
            logError(rc, "Cannot reconnect device %s (%d, %s)", mName.c_str(), rc, mFtdi->getLastError());
        }
        mFtdi->clearBuffers();
    }
    resetDevice();
    std::string text;
    {
        ThreadLock lock(&mCmdLock);
        // Zero-filled and one byte longer than the most that is read, so the reply is a terminated
        // string even when it fills the buffer or nothing comes.
        char buf[FIRMWARE_SIZE + 1] = {};
        mCmdMgr->send(2, 1, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
        size_t n = FIRMWARE_SIZE;
        receive(reinterpret_cast<u8*>(buf), &n, 1.0);
        text = buf;
    }
    return text.rfind("Firmware", 0) == 0;
}

void TpxDev::closeTransport()
{
    if (mFtdi) {
        mFtdi->closeDevice();
        delete mFtdi;
        mFtdi = nullptr;
    }
}

int TpxDev::initDevice()
{
    return startUp(mAcquiring, [this] { return mFtdi || mCmdMgr; }, [this] { return initBoard(); });
}

int TpxDev::closeDevice()
{
    // the board, its link and managers go once, after the run no longer
    // uses them
    return closeRun([this] {
        // The dispatcher's thread is ended before the link and its managers are deleted.
        mDispatcher.stopThreadAndWait();
        releaseLink();
    });
}

// Takes the link apart from the top down. Each pointer is nulled once its object is deleted,
// because the calls that find no manager answer with an error instead of using it.
void TpxDev::releaseLink()
{
    // every call that reaches the link holds one of the two locks
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    if (mFtdi) {
        // Needs the link still open and the manager alive, so it comes before closeTransport.
        // setPower takes mCmdLock again on this thread, which therefore has to be a recursive
        // lock.
        setPower(false);
        closeTransport();
    }
    delete mCpu;
    mCpu = nullptr;
    // The flash object stays but must not keep a pointer to the manager deleted next;
    // readFlashParameters attaches the new one after a reopen.
    if (mFlash)
        mFlash->setCommandManager(nullptr);
    delete mCmdMgr;
    mCmdMgr = nullptr;
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = nullptr;
    }
    mNoChip = true;
    mConnected = false;
}

// Switches the FTDI chip to bit-bang and back to synchronous FIFO, then reads away whatever the
// board still sends. If data still comes after a second, the switch is made once more; after the
// second attempt it returns 0 either way.
int TpxDev::resetDevice()
{
    if (!mFtdi)
        return 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        mFtdi->setBitMode(FTDI_BITBANG);
        mFtdi->setBitMode(FTDI_SYNC_FIFO);
        sleepThread(std::min(0.1, sPowerSettle.load()));
        std::vector<char> scratch(DRAIN_CHUNK);
        // Bounds the drain: a board that keeps sending would otherwise hold the loop for good.
        const double until = steadyTime() + 1.0;
        bool stillComing = false;
        for (;;) {
            int n = mFtdi->receive(scratch.data(), scratch.size(), scratch.size(), 0.1, false);
            if (n <= 0)
                break;
            if (steadyTime() >= until) {
                stillComing = true;
                break;
            }
        }
        if (!stillComing)
            break;
    }
    return 0;
}

// Asks again until a text arrives or the rule's number of reads is used up. The return value is 0
// in both cases, so an empty text is the sign that the board did not answer. The lock is taken
// anew for each try.
int TpxDev::getFirmwareVersion(std::string& text, int* out)
{
    logFunction("Read Firmware");
    text.clear();
    for (int t = 0; t < mFirmwareRule.reads && text.empty() && mCmdMgr; t++) {
        ThreadLock lock(&mCmdLock);
        char buf[FIRMWARE_SIZE + 1] = {};
        mCmdMgr->send(2, 1, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
        size_t n = FIRMWARE_SIZE;
        receive(reinterpret_cast<u8*>(buf), &n, 1.0);
        text = buf;
    }
    if (out)
        *out = 0;
    return 0;
}

// Returns 1 for accepted firmware and 0 for refused, unlike the calls where 0 means success. An
// accepted entry is matched as a prefix, so "Firmware 1" would also accept "Firmware 1.2".
int TpxDev::checkFirmwareVersion()
{
    for (const char* ok : mFirmwareRule.accepted)
        if (mFirmware.rfind(ok, 0) == 0)
            return 1;
    const char* advised = mFirmwareRule.advised;
    logError(-1, "Incompatible firmware (%s). Correct firmware is: %s", mFirmware.c_str(), advised);
    if (mHost && mHost->gui()) {
        std::string msg = str::format("The Brastel device has incompatible firmware: %s.\nPlease use %s.",
                                      mFirmware.c_str(), advised);
        mHost->gui()->messageBox("Brastel Firmware", msg.c_str(), 3);
    }
    return 0;
}

void TpxDev::readFlashParameters(bool quietly)
{
    logFunction("Read Parameters in Flash");
    if (!mFlash)
        mFlash = new IBFlashOvq<CmdMgr>(mCmdMgr);
    // Set on each call, since a flash object kept from before a close has had its manager taken
    // away.
    mFlash->setCommandManager(mCmdMgr);
    if (quietly)
        mCmdMgr->enableLogging(false, false, true);
    {
        ThreadLock lock(&mCmdLock);
        mFlash->loadParameters(mInDevParams, false);
    }
    logParamList(mInDevParams);
    mBiasParams.readFlashParameters(mInDevParams);
    if (!mInDevParams || mInDevParams->count() == 0)
        logDbg("No parameters in IB Flash.");
    // Undoes the switch made above; a return added between the two would leave the command logging
    // changed.
    if (quietly)
        mCmdMgr->enableLogging(true, true, true);
}

void TpxDev::finishInit()
{
    {
        // Both stream buffers are sized from the chip count, so this must run after the chips have
        // been counted.
        ThreadLock lock(&mBufLock);
        mStream.reinit(size_t(mChipCount) * CHIP_STREAM + 100);
        mStream2.reinit(size_t(mChipCount) * CHIP_STREAM + 100);
    }
    if (mLog) {
        // From here on the log takes debug lines only with DebugLog set, otherwise errors alone.
        mLog->setLogLevel(mDebugLog ? DBG : ERR);
        mLog->logNoTime(DBG, "\n\n\n\n");
    }
}

// The clock and trigger names are looked up again as text in setAcqClocks and setTriggerSettings;
// a name changed only here would make those fall back to their defaults.
void TpxDev::createClockAndTriggerParams()
{
    mParams->createI32("PreShutterClockCount", "Preshutter Clock Count", mPreShutterClockCount, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("PreShutterClockDivider", "Preshutter Clock Divier", mPreShutterClockDivider, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", mPreShutterDelayClockCount,
                       nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)",
                        0, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerWaitForReady", "Wait for trigger ready", false, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerMaster", "Master device", false, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0,
                        rv::PARAM_FLAG_SETTABLE);
}

// Called for the debug log parameter, with the device's pointer passed in user. Reads are ignored.
// When DebugLog is set in the settings file the log stays at debug level even if the parameter is
// switched off.
int TpxDev::debugLogParamFunc(rv::IParam* param, bool isRead, long user)
{
    TpxDev* dev = reinterpret_cast<TpxDev*>(user);
    if (!dev || isRead || !param)
        return 0;
    bool on = param->getBOOL() || dev->mDebugLog;
    // a close lets the log go under this lock
    ThreadLock lock(&dev->mLogLock);
    if (dev->mLog) {
        dev->mLog->setLogLevel(on ? DBG : MSG);
        dev->mLog->log(0, MSG, str::format("Debug log enabled: %d\n", on ? 1 : 0));
    }
    return 0;
}

// ---- exposure ---------------------------------------------------------------------------------

int TpxDev::exposeOnce()
{
    logFunction("Start Acquisition");
    const bool start = (mRunAcqMode & 1) != 0;
    const bool stop = (mRunAcqMode & 2) != 0;
    int rc;
    {
        ThreadLock lock(&mCmdLock);
        // Bit 0 of the mode becomes 2 and bit 1 becomes 4 in the command byte, so mode 3 sends 6
        // and mode 0 sends 0.
        rc = startExposure(static_cast<u8>(2 * start + 4 * stop), 0, 0, 1);
        // Nothing was started, so there is no end packet to wait for and no pin to put back.
        if (rc == EXPOSURE_STOPPED)
            return 0;
        if (rc != 0)
            return rc;
    }
    // With either mode bit set the acquisition time does not bound the wait, so 1e100 seconds
    // stands for no limit. Otherwise 0.5 s of exposure with the default late limit waits 2.5 s.
    const double timeout = (start || stop) ? 1e100 : mAcqTime + sLateLimit;
    const bool pause = start || stop || mAcqTime > 1.0;
    char packet[END_PACKET];
    rc = mCmdMgr->waitForPacket(timeout, stopFlag(), packet, END_PACKET, false, pause);
    ThreadLock lock(&mCmdLock);
    // The value -2 marks a wait ended by the stop flag; finishExposure then still has to collect
    // the stop's own end packet.
    finishExposure(rc == -2);
    if (rc != 0 && !stopped())
        return logError(-4, "Acquisition timeout (%s)", mCmdMgr->getLastError());
    return 0;
}


int TpxDev::startRun(const std::function<int()>& prepare, bool* started)
{
    return mRunLink.startPrepared(mRun, mFtdi, started, prepare, [this] { acqFunc(); });
}

void TpxDev::stopBoard()
{
    // a close while no run goes has no exposure to end: the board is let be
    if (mRun.closed() && !mAcquiring)
        return;
    // Set before the lock is tried, so it is signalled even when the lock is not had within
    // STOP_LOCK_MS.
    mFrameRead.set();
    // a link held by the run's transfer is not waited for: the run sends
    // the stop when its exposure wait sees it
    ThreadLockTimeout lock(&mCmdLock, RunLink::STOP_LOCK_MS);
    if (lock.locked() && mCmdMgr)
        sendStopOnce();
}

// The caller holds the command lock. Returns EXPOSURE_STOPPED, with no pin or command sent, when a
// stop is already requested.
int TpxDev::startExposure(u8 d0, u8 d1, u8 d2, u8 d3)
{
    // a stop sets its flag before it takes the command lock for its stop
    // command: seen clear here, that command goes out after this one
    if (stopped())
        return EXPOSURE_STOPPED;
    mPins[TpxPins::ACQOVER] = 1;
    mPins[TpxPins::OUTEN] = 0;
    setPins(mPins);
    const int rc = mCmdMgr->send(5, 1, d0, d1, d2, d3, CmdMgr::FLAG_OUT);
    // Cleared before the command lock is let go: a stop waiting for that lock then finds the flag
    // false and sends its command for this exposure.
    mStopSent = false;
    return rc;
}

// stopBoard and finishExposure may both want to stop the same exposure; the exchange lets the
// first send the command and makes the second do nothing. Call it with the command lock held and a
// manager present.
void TpxDev::sendStopOnce()
{
    if (!mStopSent.exchange(true))
        mCmdMgr->send(5, 2, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
}

// Ends a run in a fixed order: last frame delivered, dispatcher stopped, busy state and link given
// up, and only then the end or failure reported. Reporting earlier could let the host start again
// while the device still counts as acquiring. An empty failure means a normal end or a stop.
void TpxDev::finishRun(std::string failure)
{
    // a frame read just before a stop or a failure is still handed over
    mRun.waitDelivered();
    mDispatcher.stopThreadAndWait();
    setBusy(false);
    const bool aborted = mRun.stopRequested();
    mAcquiring = false;
    if (mFtdi) // the link is still the run's: a close meanwhile leaves it
        mFtdi->setStopFlag(nullptr);
    mRunLink.end();
    // a failed series still ends: the host waiting for its end is released
    // and the device can start again; a stop the board took none of is
    // the run's failure too (the run's end tells)
    if (!failure.empty())
        failRun(-1, failure, -1);
    else
        endRun(aborted);
}

void TpxDev::finishExposure(bool cancelled)
{
    if (cancelled) { // the stop's end packet follows
        // Covers the case where stopBoard did not get the lock in time; if it did send the
        // command, this does nothing.
        sendStopOnce();
        char packet[END_PACKET];
        // No stop flag is passed because it is already set and would end this wait at once. The
        // result is not used: the packet is only taken off the link before the next command.
        mCmdMgr->waitForPacket(0.4, nullptr, packet, END_PACKET, true, false);
    }
    mPins[TpxPins::ACQOVER] = 0;
    mPins[TpxPins::OUTEN] = 0;
    setPins(mPins);
    mCmdMgr->send(1, 0, 0, 0, 0, 0, CmdMgr::FLAG_OUT);
}

// ---- pins and power ---------------------------------------------------------------------------

int TpxDev::setPins(const TpxPins& pins)
{
    // Kept before the link is checked, so mPins holds the wanted levels even when there is no
    // manager and -1 is returned.
    mPins = pins;
    if (!mCmdMgr)
        return -1;
    return mCmdMgr->send(1, 1, 0, 0, mPins.hi(), mPins.lo(), 0);
}

int TpxDev::resetMedipix()
{
    if (int rc = refuseInRun("reset the chips"))
        return rc;
    ThreadLock lock(&mCmdLock);
    logFunction("Reset Medipix");
    // The reset is a low pulse on RST that ends high. setPower leaves RST at 0, so after a power
    // change this call is what raises it.
    mPins[TpxPins::RST] = 0;
    setPins(mPins);
    mPins[TpxPins::RST] = 1;
    setPins(mPins);
    return 0;
}

int TpxDev::setPower(bool on)
{
    ThreadLock lock(&mCmdLock);
    logFunction("Set Medipix Power");
    mPins[TpxPins::PWR] = on ? 1 : 0;
    mPins[TpxPins::RST] = 0;
    setPins(mPins);
    if (mCpu)
        mCpu->setPowerOn(on);
    return 0;
}

int TpxDev::setDacs(const u16* dacs, size_t count, int chip) { return setMpx2Dacs(dacs, count, chip, 0, 0, 0, 0); }

// ---- matrix streams ---------------------------------------------------------------------------

int TpxDev::copyMatrixStreamToSecondBuffer()
{
    ThreadLock lock(&mBufLock);
    // Resized to the first buffer's present size, since the copy below writes that many bytes.
    mStream2.reinit(mStream.size());
    std::memcpy(mStream2.data(), mStream.data(), mStream.size());
    mSecondCopied = true;
    return 0;
}

// ---- timing and trigger -----------------------------------------------------------------------

int TpxDev::setTimepixClock(double* mhz)
{
    if (int rc = refuseTimepixClock(*this, mhz, TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ))
        return rc;
    if (int rc = refuseInRun("set the Timepix clock"))
        return rc;
    ThreadLock devLock(&mDevLock);
    ThreadLock cmdLock(&mCmdLock);
    // The board takes a whole divider of 50 MHz, so the request is rounded to the nearest one and
    // the clock really set is written back to *mhz. For 30 the sum is 2.17, the divider 2 and the
    // clock 25 MHz. The lower limit of 1 prevents a division by zero.
    u32 d = static_cast<u32>(50.0 / *mhz + 0.5);
    if (d == 0)
        d = 1;
    *mhz = 50.0 / d;
    mTimepixClock = *mhz;
    if (!mCmdMgr)
        return -1;
    u8 w[4];
    be32(d, w);
    return mCmdMgr->send(5, 19, w[0], w[1], w[2], w[3], 0);
}

int TpxDev::setTimer(double seconds)
{
    if (int r = refusal())
        return r;
    ThreadLock lock(&mCmdLock);
    logFunction("Set Timer");
    u8 t[6];
    // The time goes out as a 48-bit tick count: at 1,000,000 ticks a second, 0.5 s is 500,000. A
    // command carries four data bytes, so the count is split over two commands.
    doubleToInt48(seconds * mTimerHz, t);
    mCmdMgr->send(5, 3, t[3], t[2], t[1], t[0], 0);
    mCmdMgr->send(5, 4, 0, 0, t[5], t[4], 0);
    return 0;
}

int TpxDev::setAcqClocks()
{
    logFunction("Set Acq Clocks");
    // Each field takes the host's parameter, or keeps its value when there is none. This happens
    // before the link check, so the fields are updated even when -1 is returned.
    mPreShutterClockCount = paramValue<i32>("PreShutterClockCount", mPreShutterClockCount);
    mPreShutterClockDivider = paramValue<i32>("PreShutterClockDivider", mPreShutterClockDivider);
    mPreShutterDelayClockCount = paramValue<i32>("PreShutterDelayClockCount", mPreShutterDelayClockCount);
    if (!mCmdMgr)
        return -1;
    // The board gets 24 bits of the count, 32 of the divider and 16 of the delay; higher bits are
    // dropped, so a delay has to stay below 65536.
    const u32 cnt = static_cast<u32>(mPreShutterClockCount), delay = static_cast<u32>(mPreShutterDelayClockCount);
    u8 w[4];
    be32(static_cast<u32>(mPreShutterClockDivider), w);
    int sum = mCmdMgr->send(5, 16, 0, static_cast<u8>(cnt >> 16), static_cast<u8>(cnt >> 8), static_cast<u8>(cnt), 0);
    sum += mCmdMgr->send(5, 17, w[0], w[1], w[2], w[3], 0);
    sum += mCmdMgr->send(5, 7, 0, 0, static_cast<u8>(delay >> 8), static_cast<u8>(delay), 0);
    sum += mCmdMgr->send(5, 20, 0, 0, 0, 10, 0);
    sum += mCmdMgr->send(5, 21, 0, 0, 0, 100, 0);
    return sum;
}

int TpxDev::setTriggerSettings(u8 stg)
{
    logFunction("Set Trigger");
    // The parameters add their bits on top of stg: 4 to wait for ready, 8 for master, 16 for an
    // active-high output. A rising edge (2) with waiting and a high output gives 2 + 4 + 16 = 22.
    u8 value = stg;
    const rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (params && params->count() > 0) {
        if (paramValue<bool>("TriggerWaitForReady", false))
            value |= 4;
        if (paramValue<bool>("TriggerMaster", false))
            value |= 8;
        if (paramValue<u8>("TriggerOutLevel", 0) != 0)
            value |= 16;
    }
    return mCmdMgr ? mCmdMgr->send(5, 5, 0, 0, 0, value, 0) : -1;
}

// ---- ADC --------------------------------------------------------------------------------------

double TpxDev::adcValue(u32 channel) const
{
    u16 code = 0;
    if (const_cast<TpxDev*>(this)->getADC(static_cast<u8>(channel), &code, true) != 0)
        return 0.0;
    // Scales the 12-bit code to a range of 5: a code of 2048 gives 2.5. A failed read gives 0.0,
    // which cannot be told from a true zero.
    return code / 4096.0 * 5.0;
}

int TpxDev::analogValue(u32, double* out)
{
    if (!out)
        return refuseNull("analogValue", "place for the value");
    u16 code = 0;
    // Reads channel 0 whatever index is asked for; on failure *out is left untouched.
    int rc = getADC(0, &code, true);
    if (rc != 0)
        return rc;
    if (out)
        *out = code * 5.0 / 4096.0;
    return 0;
}

// ---- raw access -------------------------------------------------------------------------------

int TpxDev::sendRawData(u8* data, size_t size, size_t mode, size_t flags, size_t)
{
    if (!data)
        return refuseNull("sendRawData", "data");
    if (int rc = refuseInRun("send raw data"))
        return rc;
    // the close lets the link go under the command lock too
    ThreadLock lock(&mCmdLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    int rc;
    // Mode 0 takes two command bytes and four data bytes, mode 1 two command bytes and a payload
    // of the rest (10 bytes give 8 of payload), mode 2 sends the bytes as they are and ignores
    // flags.
    switch (mode) {
    case 0:
        if (size < 6)
            return logError(rv::ERR_INVALID_ARG, "Raw command: %u bytes given, 6 needed", static_cast<unsigned>(size));
        rc = mCmdMgr->send(data[0], data[1], data[2], data[3], data[4], data[5], static_cast<u8>(flags));
        break;
    case 1:
        if (size < 2)
            return logError(rv::ERR_INVALID_ARG, "Raw data command: %u bytes given, 2 needed", static_cast<unsigned>(size));
        rc = mCmdMgr->send(data[0], data[1], data + 2, size - 2, static_cast<u8>(flags));
        break;
    case 2:
        rc = mCmdMgr->sendRaw(reinterpret_cast<const char*>(data), size);
        break;
    default:
        return logError(rv::ERR_INVALID_ARG, "Invalid raw data mode (%u)", static_cast<unsigned>(mode));
    }
    if (rc != 0)
        return logError(rc, "Failed sending command (%s)", mCmdMgr->getLastError());
    return 0;
}

int TpxDev::receiveRawData(u8* data, size_t size, size_t mode, size_t, size_t)
{
    if (!data && size > 0)
        return refuseNull("receiveRawData", "buffer");
    if (mode != 0)
        return logError(rv::ERR_INVALID_ARG, "Invalid raw data mode (%u)", static_cast<unsigned>(mode));
    if (int rc = refuseInRun("receive raw data"))
        return rc;
    ThreadLock lock(&mCmdLock);
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    size_t n = size;
    int rc = receive(data, &n, 1.0);
    if (rc != 0)
        return logError(rc, "Failed receiving data (%s)", mCmdMgr->getLastError());
    // On success the result is the number of bytes received, which may be less than size.
    return static_cast<int>(n);
}

// Keeps the CPU's status and, if it is an error, logs it with a dump of the CPU's values. Excess
// temperature is reported to the host only the first time, as mOverTemperature stays set after it;
// other errors are reported on each call.
void TpxDev::readCpuStatus(IBCpuMgrTpx& cpu) const
{
    logFunction("Get Device Status");
    mDevStatusKept = cpu.getStatus();
    if (mDevStatusKept != IBCpuMgrTpx::STATUS_ERROR)
        return;
    if (cpu.getErrorType() == IBCpuMgrTpx::ERROR_OVER_TEMPERATURE) {
        if (!mOverTemperature)
            logError(-1037,
                     "Maximal allowed temperature exceeded ! Let the device cool down and then reconnect it in "
                     "SW or restart SW.\nDevice error: %s\n",
                     cpu.getStatusText().c_str());
        const_cast<TpxDev*>(this)->mOverTemperature = true;
    } else {
        logError(0, "Device error: %s\n", cpu.getStatusText().c_str());
    }
    if (mLog)
        mLog->log(0, ERR, "Device error. Dumping values:\n" + cpu.dumpValuesToString() + "\n");
}

} // namespace HwBrastel
