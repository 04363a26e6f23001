// What the four device bases (AMpx2Dev, AMpx3Dev, ATpx2Dev, ATpx3Dev) share:
// the identity records, state flags, callbacks, device log and settings
// flags, the event dispatcher, the stored configuration copies, and the
// rv::IHwDev / rv::IHwDevMpx operations with their neutral answers.
//
// AHwDevBase<I> derives from the chip interface I; after the interface's
// slots come its own virtual operations (destructor, acqFunc, logError,
// logDbg, logMsg, setBusy, loadSettings, waitForSoftwareTrigger), then
// those of each base.
#ifndef RV_AHWDEVBASE_H
#define RV_AHWDEVBASE_H

#include "rv/IHwDev.h"
#include "rv/IParam.h"
#include "rv/ITarvo.h"

#include "runtime/AtomicPtr.h"
#include "runtime/Buffer.h"
#include "runtime/Event.h"
#include "runtime/FileLog.h"
#include "devices/HwEventDispatcher.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/ThreadSyncObject.h"
#include "runtime/ThreadTextCopy.h"
#include "runtime/UnlockedCalls.h"
#include "devices/HwAcqRun.h"
#include "devices/HwRunSteps.h"
#include "devices/HostLog.h"
#include "devices/ValueRange.h"
#include "devices/LogDelivery.h"

#include <atomic>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Writes floor(value) (value not negative) as six bytes, least significant
// first: the 48-bit timer words of the boards. Bits above 48 are dropped;
// negative, NaN and infinite values give 0.
void doubleToInt48(double value, unsigned char* out);

namespace devbase {

// A text made safe as one part of a file name (safeFileNamePart); an empty
// text stays empty. A serial reported by the hardware thereby cannot move a
// log out of its directory.
std::string fileNamePart(const std::string& text);

// Reads "DebugLog", "LogRotate" and "RawLog" of section "Settings" from the
// settings file at path, each with the current value as its default; a
// missing file changes nothing.
void loadDeviceSettings(const char* path, bool& debugLog, bool& logRotate, bool& rawLog);

// The message of a printf-style format and its arguments.
std::string formatMessage(const char* format, va_list args);

// A parameter's single value as text ("" for lists and unknown types); the
// typed getters run the parameter's read call-back first.
std::string paramValueText(rv::IParam* param);

} // namespace devbase

template <class I>
class AHwDevBase : public I
{
public:
    AHwDevBase(std::string name, ITarvo* host, std::string logDir, std::string iniPath, u32 chipType)
        : mHost(host), mName(std::move(name)), mLogDir(std::move(logDir)), mIniPath(std::move(iniPath))
    {
        mDevInfo.ifaceName = "device";
        mDevInfo.devKind = 3;
        mDevInfo.hostValue1 = 2;
        mDevInfo.serialNumber = 0;
        mDevInfo.hostValue2 = 1;
        mMpxInfo.pixelCount = 65536;
        mMpxInfo.chipCount = 1;
        mMpxInfo.chipType = chipType;
        mMpxInfo.biasMin = 0.0;
        mMpxInfo.biasMax = 100.0;
        mMpxInfo.acqTimeMin = 4e-8;
        mMpxInfo.acqTimeMax = 86400.0;
        mMpxInfo.hostValue1 = 0;
        mMpxInfo.acqModes = 0;
        mMpxInfo.hostValue2 = 0;
        for (u32& f : mMpxInfo.dataFormats)
            f = 0;
        mMpxInfo.dataFormats[0] = 1;
    }

    // Deletes the device log if it is still open and releases the parameter
    // managers a failed initialisation left behind (the library deletes such
    // a device without closeDevice).
    virtual ~AHwDevBase()
    {
        // A device class joins its acquisition thread in its own destructor;
        // this only collects one left over (or lets go the calling thread).
        joinAcqThread(); // destroyed from its own callback: HwAcqRun lets it go
        delete mLog;
        mLog = nullptr;
        releaseParamMgrs();
    }

    // --- rv::IHwDev -------------------------------------------------------
    int devInfo(rv::_DevInfo* info) const override
    {
        if (!info)
            return refuseNull("devInfo", "identity record");
        *info = mDevInfo;
        return 0;
    }
    bool isConnected() const override { return mConnected.load(); }
    bool isBusy() const override { return mBusy.load(); }
    void setEventFunc(rv::HwEventFunc func, void* user) override
    {
        mEventFunc = func;
        mEventUser = user;
        mDispatcher.setFunc(func, user);
    }
    rv::IParamMgr* parameters() const override { return mParams; }
    rv::IParamMgr* inDeviceConfigParameters() const override { return mInDevParams; }
    // A copy that stays valid in the calling thread until its next call:
    // the acquisition thread may store a new text while the host reads it.
    const char* lastError() const override
    {
        std::lock_guard<std::mutex> lk(mLastErrorLock);
        return mLastErrorCopies.copy(mLastError);
    }
    void setLogMsgFunc(rv::HwLogMsgFunc func, void* user) override { mHostLog.set(func, user); }
    const char* deviceName() const override { return mName.c_str(); }
    rv::IObject* privateInterface() override { return nullptr; }
    // The status text as the caller's thread last read it: the acquisition
    // thread may set a new one while the host reads it.
    const char* deviceStatusText() const override { return statusTextCopy(mStatusText); }
    int deviceStatus() const override { return mDevStatus; }
    void setIDevice(rv::IDev* dev) override { mHostDev = dev; }
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return rv::ERR_NOT_SUPPORTED; }
    // Waits for the run (and a release a close from a callback left to it)
    // before the device goes; see HwAcqRun::retire. From a callback on the
    // run's own threads (its thread, its dispatchers') the run's thread
    // deletes it once its body has returned (HwAcqRun::retireLater).
    void destroy() override
    {
        mRun.retireAndDelete([this] { delete this; });
    }

    // --- rv::IHwDevMpx ----------------------------------------------------
    int devMpxInfo(rv::_DevMpxInfo* info) const override
    {
        if (!info)
            return refuseNull("devMpxInfo", "capability record");
        *info = mMpxInfo;
        return 0;
    }
    int resetMedipix() override { return 0; }
    int eraseMatrix() override { return 0; }
    int startAcquisition(u32, double) override { return 0; }
    int stopAcquisition() override { return 0; }
    int setAcqMode(u32 mode) override
    {
        if (int rc = refuseUndeclaredMode(mode))
            return rc;
        mAcqMode = mode;
        mSwTrigger = (mode & rv::ACQMODE_SOFTWARE_TRIGGER) != 0;
        mModeBit8 = (mode & rv::ACQMODE_BIT8) != 0;
        mTrgStart = (mode & rv::ACQMODE_TRIGGER_START) != 0;
        mTrgStop = (mode & rv::ACQMODE_TRIGGER_STOP) != 0;
        return 0;
    }
    double lastAcqTime() const override { return mLastAcqTime.load(); }
    double lastAcqStartTime() const override { return 0.0; }
    int setDacs(const u16*, size_t, int) override { return 0; }
    int analogValue(u32, double*) override { return 0; }
    int setBias(double volts) override
    {
        mBias = volts;
        return 0;
    }
    int biasVoltageCurrentSense(double* voltage, double* current) const override
    {
        if (!voltage && !current)
            return refuseNull("biasVoltageCurrentSense", "voltage or current");
        if (voltage)
            *voltage = 0.0;
        if (current)
            *current = 0.0;
        return rv::ERR_NOT_SUPPORTED;
    }
    int doSensorRefresh() override { return rv::ERR_NOT_SUPPORTED; }
    int setPolarity(int, bool positive) override
    {
        mPolarity = positive;
        return 0;
    }
    int chipIDList(rv::IStrList* list) const override
    {
        if (!list)
            return refuseNull("chipIDList", "list");
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lk(mChipIDsLock); // a close may clear them meanwhile
            ids = mChipIDs;
        }
        for (const std::string& id : ids)
            list->add(id.c_str());
        return 0;
    }
    u32 adcCount() const override { return 0; }
    double adcValue(u32) const override { return 0.0; }
    int doSoftwareTrigger(u32) override
    {
        mTriggerEvent.set();
        return 0;
    }
    bool isConfigurationInDeviceSupported() const override { return false; }
    bool hasConfigurationInDevice() const override { return false; }
    int loadConfigurationFromDevice(rv::ISettingsBin*) override { return rv::ERR_NOT_SUPPORTED; }
    int saveConfigurationToDevice(rv::ISettingsBin*) override { return rv::ERR_NOT_SUPPORTED; }
    int chipsLayout(u32*, u32*, u32*, u32*) const override { return rv::ERR_NOT_SUPPORTED; }
    bool isTriggerMaster() const override { return true; }

    // --- own virtual operations ---------------------------------------------
    // Body of the device class's acquisition thread.
    virtual void acqFunc() {}
    // Formats the message, writes it to the device log (ERR), stores it as
    // the last error, then passes it to the host log callback (type 1 for 1
    // and negative codes, 2 and 3 for themselves, none otherwise) with no
    // lock held (devbase::deliverLog); returns code.
    // 0 when mode has only bits the capability record declares; else
    // refused with rv::ERR_NOT_SUPPORTED and a text (refuseAcqMode). Every
    // setAcqMode asks it before it stores or sends anything.
    int refuseUndeclaredMode(u32 mode) const { return refuseAcqMode(*this, mode, mMpxInfo.acqModes); }

    virtual int logError(int code, const char* format, ...) const RV_PRINTF_FMT(3, 4)
    {
        va_list args;
        va_start(args, format);
        int rc = logErrorV(code, format, args);
        va_end(args);
        return rc;
    }
    // A debug / message line to the device log only.
    virtual void logDbg(const char* format, ...) const RV_PRINTF_FMT(2, 3)
    {
        va_list args;
        va_start(args, format);
        logLineV(DBG, format, args);
        va_end(args);
    }
    virtual void logMsg(const char* format, ...) const RV_PRINTF_FMT(2, 3)
    {
        va_list args;
        va_start(args, format);
        logLineV(MSG, format, args);
        va_end(args);
    }
    // Changes the busy flag; on a change raises event 7 (argument 1 busy, 0
    // idle). See setBusyState.
    void setBusy(bool busy) { setBusyState(busy); }
    // Reads "DebugLog", "LogRotate" and "RawLog" of section "Settings"; a
    // device class's override calls this first, then reads its own keys.
    virtual void loadSettings(const char* path) { devbase::loadDeviceSettings(path, mDebugLog, mLogRotate, mRawLog); }
    // Raises event 9, then waits for doSoftwareTrigger in 100 ms slices; 0
    // when triggered, non-zero when *abort became true first. Without a
    // trigger and an abort the wait has no end.
    virtual int waitForSoftwareTrigger(const std::atomic<bool>* abort) { return waitForTrigger(abort); }

    // Starts acqFunc as the run's thread (an earlier one is joined first);
    // false when no thread could be started.
    bool startAcqThread() { return mRun.start([this] { acqFunc(); }); }
    // The same for a start that prepared the board first, from
    // mRun.stopMark() taken as it began: a stop asked meanwhile stops the run.
    bool startAcqThread(uint64_t stopMark) { return mRun.start([this] { acqFunc(); }, stopMark); }
    // A start's claim of the run (under the lock its claim takes, once no
    // other start can win): the acquisition mode it runs with.
    void latchRunMode() { mRunSwTrigger = mSwTrigger.load(); }
    // Waits until the acquisition thread has returned from acqFunc, so that
    // closeDevice and the destructor of a device class (which calls it before
    // its own members go) never leave it running. Called from one of the
    // run's own threads (a host callback closing or restarting the device) it
    // cannot wait: the next call from another thread joins it.
    void joinAcqThread() { mRun.join(); }

protected:
    // --- the run: stop, end, failure, close, refusal, events ----------------
    // How a device class uses them:
    //   startAcquisition: refuseStart(time) first; then setBusy(true),
    //     startAcqThread().
    //   acqFunc: poll mRun.stopRequested() (mRun.sleepUnlessStopped to
    //     wait); raise events with raiseEvent, never under the device lock;
    //     end with endRun(stopped) or failRun(code, text) as its last step
    //     (the end-event callback may start the next run or close the
    //     device: touch nothing after it).
    //   stopAcquisition: mRun.requestStop() (and join when it must wait).
    //   closeDevice: return closeRun([this] { release board, transport and
    //     managers; closeDeviceBase(...); });  with no device lock held.
    //   initDevice: openRun() first (the bases' initDevice do it).
    // Every one of these is called without the device lock held.

    // The run ended: idle (event 7 with 0 when the device was busy), then
    // the end event: 6 when stopped or a stop was requested, else 2.
    // acquiring() is false before the end event is delivered.
    void endRun(bool stopped) { mRunSteps.endRun(stopped); }
    // The end with the event the kind's own rule names (HwRunSteps::endRunWith).
    void endRunWith(unsigned int endEvent) { mRunSteps.endRunWith(endEvent); }
    // How endRun tells a stop the board did not take (HwRunSteps::setWritesRefused).
    void setRunWritesRefused(HwRunSteps::WritesRefused refused) { mRunSteps.setWritesRefused(std::move(refused)); }
    // The run failed: idle, the text logged as an error (lastError holds
    // it; an empty text is not logged), event 4 with arg, then the end event
    // (6 when a stop was requested, else 2). The two-argument form raises 4
    // with code. See HwRunSteps.
    void failRun(int code, const std::string& text, long arg) { mRunSteps.failRun(code, text, arg); }
    void failRun(int code, const std::string& text) { failRun(code, text, code); }
    void failRun(int code, const std::string& text, long arg, bool stopped, const std::function<void()>& beforeEnd)
    {
        mRunSteps.failRun(code, text, arg, stopped, beforeEnd);
    }
    // closeDevice's run part: marks the run closed, asks it to stop, waits
    // for it, then calls release once per open (a second closer waits for
    // the first one's release and returns 0); from a callback on the run's
    // own threads release runs once the run's body has returned. See
    // HwAcqRun::closeRun. Returns 0.
    int closeRun(std::function<void()> release)
    {
        mConnected = false; // from now on host calls find no board, even before the release
        mRun.closeRun(std::move(release));
        return 0;
    }
    // initDevice: the next closeRun releases again.
    void openRun() { mRun.reopen(); }
    // initDevice's start, before the board is opened: waits for a release
    // that a close from a callback still owes on the run's thread (nothing
    // the start-up touches is written beside it), lets go of a board still
    // held from an earlier start-up through the device's own close (held()
    // is asked under the device lock), then opens anew: the next close
    // releases again.
    void reopenRun(const std::function<bool()>& held)
    {
        openRun();
        bool holds;
        {
            ThreadLock lock(&mDevLock);
            holds = held();
        }
        if (!holds)
            return;
        this->closeDevice();
        openRun();
    }
    // initDevice whole: refused during a run (busy: a run flag of the
    // family's beside the run's own), one start-up at a time, a board still
    // held let go first (reopenRun), then open opens the board.
    int startUp(bool busy, const std::function<bool()>& held, const std::function<int()>& open)
    {
        // a start-up would end the run under the host's feet
        if (busy || mRun.acquiring())
            return refuseBusy("initialise the device");
        return initOnce([&] {
            reopenRun(held);
            return open();
        });
    }
    // The device lock as stopAcquisition takes it to wait for the frame step
    // it ends: once that step has let the lock go. run is mRun.starts() as
    // the stop began. False, without the lock, once that run has ended and
    // another has begun (from the end event's callback, say): the new run may
    // hold the lock for a whole frame, and neither its frame nor its board
    // is the stop's to wait for or to command.
    bool lockUnlessRestarted(uint64_t run) { return lockUnlessRestarted(run, mDevLock); }
    // The same for another lock a frame step holds (a family's transfer lock).
    bool lockUnlessRestarted(uint64_t run, ThreadSyncObject& lock)
    {
        for (;;) {
            if (lock.lock(20)) {
                if (mRun.starts() == run)
                    return true;
                lock.unlock();
                return false;
            }
            if (mRun.starts() != run)
                return false;
        }
    }
    // initDevice's start-up, one at a time: a second initDevice while one
    // runs is refused with a text instead of opening the board beside it.
    int initOnce(const std::function<int()>& startUp)
    {
        if (mInitRunning.exchange(true))
            return logError(rv::ERR_LOCK, "Cannot initialise the device: it is being initialised");
        const int rc = startUp();
        mInitRunning = false;
        return rc;
    }
    // An event to the host through the run (see HwAcqRun::raise): never with
    // the device lock held; after a close only the end event passes.
    bool raiseEvent(unsigned int event, long arg, bool async = false) { return mRun.raise(event, arg, async); }
    // The same from code that may hold the device lock or another lock of
    // the framework: raised (synchronously) once the calling thread holds
    // none, after the messages it logged before.
    void raiseUnlocked(unsigned int event, long arg)
    {
        unlockedcalls::callUnlocked([this, event, arg] { mRun.raise(event, arg); });
    }

public:
    // A refusal during a run: "Cannot <what>: an acquisition is running" as
    // a fresh lastError (logged as an error); returns BUSY_CODE.
    int refuseBusy(const char* what) const { return mRunSteps.refuseBusy(what); }
    // startAcquisition's first step, with no lock held: refused as above
    // while a run acquires, except a host thread's start after a stop, which
    // waits for the stopped run (HwAcqRun::startRefused); then a time
    // outside the device's range (its info's acqTimeMin to acqTimeMax), see
    // HwRunSteps::refuseStart. 0 when the start may go on.
    int refuseStart(double seconds) { return refuseStart(seconds, mMpxInfo.acqTimeMax); }
    // The same for a device whose timer holds less than its info's maximum:
    // maxSeconds is the longest time.
    int refuseStart(double seconds, double maxSeconds)
    {
        return mRunSteps.refuseStart(seconds, mMpxInfo.acqTimeMin, maxSeconds);
    }
    // The same for a run whose time is shared by `rows` shutters (TDI: a
    // frame's time is 256 rows', each timed on its own): the timer's maximum
    // times rows (a mode's own shortest row time is its own check).
    int refuseStartRows(double seconds, double rows)
    {
        return mRunSteps.refuseStart(seconds, mMpxInfo.acqTimeMin, rows * mMpxInfo.acqTimeMax);
    }
    // For what changes the chip's counters or configuration under a running
    // series: true (refused as above) for a host thread beside the run; the
    // run's own threads (its callbacks, between frames) may. Asked under the
    // device lock where the start takes it.
    bool refusedBesideRun(const char* what) const
    {
        if (!mRun.acquiring() || mRun.isOwnThread())
            return false;
        refuseBusy(what);
        return true;
    }
    // The same, and refused while the board streams (refuseWhileBusy).
    bool refusedBesideRun(const char* what, bool streaming) const
    {
        return refusedBesideRun(what) || refuseWhileBusy(streaming, what) != 0;
    }
    // For what talks to a board the run keeps busy (a stream on the link, a
    // series holding it): while busy, only the run's thread itself goes on;
    // every host thread, the event threads included, is refused as above (an
    // answer would land amid the run's data). BUSY_CODE or 0.
    int refuseWhileBusy(bool busy, const char* what) const
    {
        return busy && !mRun.isRunThread() ? refuseBusy(what) : 0;
    }
    // A null pointer where an operation needs the caller's values or a place
    // for its answer: rv::ERR_INVALID_ARG with "<operation>: no <what> given".
    int refuseNull(const char* operation, const char* what) const { return mRunSteps.refuseNull(operation, what); }

    // Thread entry of startAcqThread: runs acqFunc.
    static void acqFuncWrapper(void* device)
    {
        if (device)
            static_cast<AHwDevBase*>(device)->acqFunc();
    }

protected:
    // --- shared services for the bases -----------------------------------

    // Sets the status text under its lock.
    void setStatusText(const std::string& text)
    {
        std::lock_guard<std::mutex> lk(mStatusTextLock);
        mStatusText = text;
    }
    // A copy of `text` (guarded by mStatusTextLock) that stays valid in the
    // calling thread until its next call.
    const char* statusTextCopy(const std::string& text) const
    {
        std::lock_guard<std::mutex> lk(mStatusTextLock);
        return mStatusTextCopies.copy(text);
    }

    // Formats, logs (ERR), reports to the host log callback and stores an
    // error; returns code.
    int logErrorV(int code, const char* format, va_list args) const
    {
        return logErrorInto(mLog, code, devbase::formatMessage(format, args));
    }
    // Writes msg to `log` (ERR; the device log, or a library log a device
    // writes into), stores it as the last error and passes it to the host
    // log callback with no lock held; returns code. `log` is the member
    // itself, read under the log lock (a close replaces the device log).
    int logErrorInto(FileLog* const& log, int code, const std::string& msg) const
    {
        {
            ThreadLock lock(&mLogLock);
            if (log)
                log->log(code, ERR, msg);
            setLastError(msg);
        }
        mHostLog.deliverCode(code, msg, &mRun);
        return code;
    }

    // Stores the last-error text under its lock.
    void setLastError(const std::string& text) const
    {
        std::lock_guard<std::mutex> lk(mLastErrorLock);
        mLastError = text;
    }

    // Formats and writes a line of the given level to the device log only.
    void logLineV(LogLevel level, const char* format, va_list args) const
    {
        ThreadLock lock(&mLogLock);
        if (!mLog)
            return;
        mLog->log(0, level, devbase::formatMessage(format, args));
    }

    // Changes the busy flag; on a change raises event 7 (1 busy, 0 idle)
    // through the run, unless the device was closed: after a close the host
    // hears of the run only its end event. Under a lock of the framework the
    // event waits until the thread has let go of it.
    void setBusyState(bool busy)
    {
        if (mBusy.exchange(busy) == busy || mRun.closed())
            return;
        raiseUnlocked(7, busy ? 1 : 0);
    }

    // Raises event 9 synchronously, then waits for the trigger event in
    // 100 ms slices; 0 when triggered, 1 when abort became true first.
    int waitForTrigger(const std::atomic<bool>* abort)
    {
        mRun.raise(9, 0);
        for (;;) {
            if (mTriggerEvent.wait(100))
                return 0;
            if (abort && abort->load())
                return 1;
        }
    }

    // Logs each parameter of the list at DBG as "Param[%s] = %s", or as
    // "Param[%s] = <BIGDATA>" when its value takes more than 10 bytes.
    void logParamList(rv::IParamMgr* list) const
    {
        if (!list)
            return;
        for (rv::IParam* p : list->params()) {
            if (!p)
                continue;
            std::string text = devbase::paramValueText(p); // reads the value first
            if (p->byteSize() <= 10)
                logDbg("Param[%s] = %s", p->name(), text.c_str());
            else
                logDbg("Param[%s] = <BIGDATA>", p->name());
        }
    }

    // Name of the log and settings files: the prefix when usePrefix and it
    // is set, else the lower-cased interface name; made safe for a path.
    std::string deviceFileName(bool usePrefix) const;

    // Settings file of the Medipix2/Medipix3 bases: host appDataDir + "/" +
    // file name + ".ini".
    std::string hostSettingsPath(const std::string& fileName) const
    {
        const char* dir = mHost ? mHost->appDataDir() : nullptr;
        return std::string(dir && *dir ? dir : ".") + "/" + fileName + ".ini";
    }

    // Opens the device log logDir + "/" + fileName + "_" + serial + ".log"
    // (rotation per "LogRotate") at DBG when debug is true, else ERR.
    void openDeviceLog(const std::string& fileName, bool debug)
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        std::string path = mLogDir + "/" + fileName + "_" + devbase::fileNamePart(mSerial) + ".log";
        mLog = new FileLog(path, true, false, mLogRotate, true);
        mLog->setLogLevel(debug ? DBG : ERR);
    }

    // A reading of the device's own parameters made beside a close that may
    // release their manager: f(manager, null once released) runs under the
    // lock the release takes.
    template <class F>
    auto withParams(F&& f) const -> decltype(f(static_cast<rv::IParamMgr*>(nullptr)))
    {
        std::lock_guard<std::recursive_mutex> lk(mParamMgrsLock);
        return f(static_cast<rv::IParamMgr*>(mParams));
    }

    // Creates the two host parameter managers (parameters first).
    void createParamMgrs()
    {
        releaseParamMgrs();
        if (!mHost)
            return;
        mParams = mHost->createParamMgr();
        mInDevParams = mHost->createParamMgr();
    }

    // Each manager once, however many threads close at once; never under a
    // reading made with withParams. The managers a close retired go too.
    void releaseParamMgrs()
    {
        std::lock_guard<std::recursive_mutex> lk(mParamMgrsLock);
        if (rv::IParamMgr* params = mParams.exchange(nullptr))
            params->destroy();
        if (rv::IParamMgr* inDev = mInDevParams.exchange(nullptr))
            inDev->destroy();
        for (rv::IParamMgr* retired : mRetiredParamMgrs)
            retired->destroy();
        mRetiredParamMgrs.clear();
    }

    // The close's: the managers leave the host's reach (parameters() answers
    // null from now on), but are destroyed only at the next open or with the
    // device. A call running beside the close (a start that reads its trigger
    // settings, a setter) may have taken a manager just before: it reads a
    // manager that is still there.
    void retireParamMgrs()
    {
        std::lock_guard<std::recursive_mutex> lk(mParamMgrsLock);
        if (rv::IParamMgr* params = mParams.exchange(nullptr))
            mRetiredParamMgrs.push_back(params);
        if (rv::IParamMgr* inDev = mInDevParams.exchange(nullptr))
            mRetiredParamMgrs.push_back(inDev);
    }

    // closeDevice of the bases: log and managers released, not connected,
    // no chip; chip IDs cleared unless kept.
    int closeDeviceBase(bool keepChipIDs)
    {
        {
            ThreadLock lock(&mLogLock);
            delete mLog;
            mLog = nullptr;
        }
        retireParamMgrs();
        mConnected = false;
        mNoChip = true;
        if (!keepChipIDs) {
            std::lock_guard<std::mutex> lk(mChipIDsLock);
            mChipIDs.clear();
        }
        return 0;
    }

    // lastData of the bases: a host frame of chip count x 256 by 256 of
    // frameType whose pixel buffer (a view of T) read fills; null when the
    // host gives no frame or read fails (the frame is released then).
    template <typename T, typename Read>
    rv::IData* lastDataFrame(u8 frameType, Read read)
    {
        rv::IDataMgr* mgr = mHost ? mHost->dataMgr() : nullptr;
        if (!mgr) {
            logErrorText(rv::ERR_BUFFER, "Cannot create frame: the host has no data manager");
            return nullptr;
        }
        u32 width = mChipCount * 256, height = 256;
        rv::IMpxFrame* frame = mgr->createMpxFrame(width, height, frameType);
        if (!frame) {
            logErrorText(rv::ERR_BUFFER,
                         "Cannot create frame " + std::to_string(width) + " x " + std::to_string(height));
            return nullptr;
        }
        rv::RefDataBuff<T> view;
        frame->pixelBuffer(&view, 0.0);
        size_t needed = static_cast<size_t>(width) * height;
        if (needed > 0 && (!view.data() || view.size() < needed)) {
            frame->destroy();
            logErrorText(rv::ERR_BUFFER, "Frame buffer too small (" + std::to_string(view.size()) + " < " +
                                             std::to_string(needed) + ")");
            return nullptr;
        }
        if (read(view.data(), view.size()) != 0) {
            frame->destroy();
            return nullptr;
        }
        return frame;
    }

    // The "DebugLog" parameter was written: the device log records DBG lines
    // when on, else lines up to MSG; the change is logged.
    void setDebugLogLevel(bool on)
    {
        {
            ThreadLock lock(&mLogLock);
            if (mLog)
                mLog->setLogLevel(on ? DBG : MSG);
        }
        logMsg("Debug log enabled: %d\n", on ? 1 : 0);
    }

    // logError with a finished text (never used as a format).
    int logErrorText(int code, const std::string& text) const { return logError(code, "%s", text.c_str()); }

    // --- fields -----------------------------------------------------------
    ThreadSyncObject mDevLock{ThreadSyncObject::DEVICE_LOCK}; // guards the device classes' hardware operations
    mutable ThreadSyncObject mLogLock;  // held by logError, logDbg, logMsg
    Event mTriggerEvent{false, false};  // software trigger (automatic reset)
    rv::_DevInfo mDevInfo{};
    rv::_DevMpxInfo mMpxInfo{};
    ITarvo* mHost = nullptr;
    rv::IDev* mHostDev = nullptr;
    AtomicPtr<rv::IParamMgr> mParams;
    mutable std::recursive_mutex mParamMgrsLock; // releaseParamMgrs and withParams
    std::vector<rv::IParamMgr*> mRetiredParamMgrs; // closed, kept until the next open
    AtomicPtr<rv::IParamMgr> mInDevParams;
    FileLog* mLog = nullptr;
    std::string mName;
    std::string mLogDir;
    std::string mFileNamePrefix;        // ATpx2Dev/ATpx3Dev: replaces the interface name in file names
    std::string mIniPath;
    std::string mSerial;                // serial text, set by the device class before initDevice
    std::string mStatusText;            // set through setStatusText (under mStatusTextLock)
    mutable std::mutex mStatusTextLock;
    mutable std::string mLastError;     // set through setLastError (under mLastErrorLock)
    mutable std::mutex mLastErrorLock;
    ThreadTextCopy mLastErrorCopies;    // lastError's copies, one per calling thread
    ThreadTextCopy mStatusTextCopies;   // deviceStatusText's copies
    std::vector<std::string> mChipIDs;
    mutable std::mutex mChipIDsLock; // between chipIDList and the close's clearing
    Buffer<u8> mPixelCfg;               // last pixel configuration given to setPixelCfg
    Buffer<u16> mDacs;                  // DAC copy replayed by the recovery
    mutable std::mutex mCopyLock;       // the two copies above, between threads setting them at once
    HwEventDispatcher mDispatcher;
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mNoChip{true};
    std::atomic<bool> mBusy{false};
    std::atomic<bool> mPolarity{true};
    // the mode's flags: set by the host's thread, read by the run's
    std::atomic<bool> mSwTrigger{false}; // mode bit 4
    // The software trigger of the running acquisition (latchRunMode): a
    // mode set beside a run is the next run's.
    std::atomic<bool> mRunSwTrigger{false};
    std::atomic<bool> mModeBit8{false};  // mode bit 8
    std::atomic<bool> mTrgStart{false};  // mode bit 1
    std::atomic<bool> mTrgStop{false};   // mode bit 2
    u32 mChipCount = 0;
    u32 mFrameCount = 0;
    std::atomic<u32> mAcqMode{0};
    int mDevStatus = 0;
    std::atomic<double> mLastAcqTime{0.0}; // set by the run's thread, read by the host's
    double mAcqTime = 0.0;
    double mBias = 0.0;
    std::atomic<bool> mInitRunning{false}; // initOnce
    bool mDebugLog = false;             // "DebugLog"
    bool mRawLog = false;               // "RawLog"
    bool mLogRotate = true;             // "LogRotate"
    rv::HwEventFunc mEventFunc = nullptr;
    void* mEventUser = nullptr;
    HostLog mHostLog; // the host's log callback
    HwAcqRun mRun{mDispatcher, mDevLock}; // the acquisition thread, its stop and its events
    // the run's closing steps and refusals, logged through the device's logError
    HwRunSteps mRunSteps{mRun, [this](int code, const std::string& text) { return logErrorText(code, text); },
                      [this] { setBusyState(false); }};
};

template <class I>
std::string AHwDevBase<I>::deviceFileName(bool usePrefix) const
{
    std::string base;
    if (usePrefix && !mFileNamePrefix.empty())
        base = mFileNamePrefix;
    else {
        base = str::lower(mDevInfo.ifaceName ? mDevInfo.ifaceName : "device");
    }
    return devbase::fileNamePart(base);
}

#endif // RV_AHWDEVBASE_H
