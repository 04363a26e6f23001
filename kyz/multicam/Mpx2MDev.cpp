#include "multicam/Mpx2MDev.h"
#include "BiasVoltage.h"
#include "Mpx2DacSelection.h"
#include "TimepixClock.h"

#include "codecs/Mpx2DacStream.h"
#include "devices/ValueRange.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "runtime/TimeUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace HwKyz {

namespace {
const u32 INFO = 1, SET = 2;
const u64 RECORD = MPX2_RECORD_BYTES;
} // namespace

Mpx2MDev::Mpx2MDev(std::vector<std::string> serials, std::vector<std::string> deviceIDs, std::string logDir,
                   std::string iniPath, ITarvo* host)
    : AMpx2Dev("Quorlen KV5RJ", host, std::move(logDir), std::move(iniPath)), mSerials(std::move(serials)),
      mDeviceIDs(std::move(deviceIDs))
{
    // the frame queue is one of the run's: its thread is the run's own, and
    // after a close it passes only the end event
    mRun.addDispatcher(&mMultiDispatcher);
    // a stop that a module's board took none of is the run's failure (the
    // run's thread reads the module list as it is)
    setRunWritesRefused([this] {
        for (const std::shared_ptr<Module>& m : mModules)
            if (m->writesRefused())
                return true;
        return false;
    });
    mDeviceIDs.resize(mSerials.size());
    mDevInfo.ifaceName = "Quorlen";
    mDevInfo.devKind = 15;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    mDevInfo.hostValue2 = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.acqTimeMin = MIN_ACQ_TIME; // the modules' shortest shutter, the range a start takes
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 100.0;
    mMpxInfo.acqModes = 1;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpxInfo.dataFormats[1] = Mpx2MultiFrame::DataFormatId;
    mMpx2Info = rv::_DevMpx2Info{};
    mTimepix = true;
}

Mpx2MDev::~Mpx2MDev()
{
    waitForAcquisition();
    // the close's own sequence (a second close releases nothing)
    closeDevice();
    mMultiDispatcher.stopThreadAndWait(true);
    mRun.removeDispatcher(&mMultiDispatcher);
    ThreadLock lock(&mMultiLock);
    releaseMultiFrame();
}

void Mpx2MDev::waitForAcquisition()
{
    mRun.requestStop();
    mSync.wake();
    mRun.end();
}

void Mpx2MDev::moduleThread(bool started)
{
    if (started)
        mRun.addOwnThread(getCurThreadId());
    else
        mRun.removeOwnThread(getCurThreadId());
}

void Mpx2MDev::frameEvent(unsigned int event, long arg, void* device)
{
    auto* self = static_cast<Mpx2MDev*>(device);
    if (rv::HwEventFunc func = self->mEventFunc)
        func(event, arg, self->mEventUser);
}

void Mpx2MDev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    IniFile ini(mIniPath.c_str(), "=");
    if (!mIniPath.empty() && ini.load(mIniPath.c_str()) == 0)
        mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
}

void Mpx2MDev::setEventFunc(rv::HwEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    mMultiDispatcher.setFunc(func ? &Mpx2MDev::frameEvent : nullptr, this);
}

void Mpx2MDev::logFunction(const char* name)
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(name) + "\n" + std::string(117, '-') + "\n").c_str());
}

void Mpx2MDev::moduleError(unsigned index, const std::string& serial, const std::string& text)
{
    logError(1, "Module %d (%s): %s", static_cast<int>(index + 1), serial.c_str(), text.c_str());
}

template <typename T>
T Mpx2MDev::paramValue(const char* name) const
{
    rv::IParamMgr* params = mParams; // read once: a close beside the call clears it
    if (!params || !params->hasParam(name))
        return T(0);
    rv::IParam* p = params->get(name);
    if (!p)
        return T(0);
    switch (p->type()) {
    case DT_BYTE: return static_cast<T>(p->getByte());
    case DT_BOOL: return static_cast<T>(p->getBOOL());
    case DT_I32: return static_cast<T>(p->getI32());
    case DT_U32: return static_cast<T>(p->getU32());
    default: return T(0);
    }
}

// ---- Start-up ------------------------------------------------------------------------------

int Mpx2MDev::initDevice()
{
    // modules still open from an earlier start-up are let go first
    return startUp(false, [this] { return mConnected.load(); }, [this] { return initBoard(); });
}

int Mpx2MDev::initBoard()
{
    createParamMgrs();
    const char* appData = mHost ? mHost->appDataDir() : nullptr;
    std::string settings = std::string(appData ? appData : ".") + "/" + "kyz.ini";
    mLogPath = mLogDir + "/" + "kyzmtpx.log";
    loadSettings(settings.c_str());
    {
        ThreadLock lock(&mLogLock);
        delete mLog;
        mLog = new FileLog(mLogPath, true, false, false, true);
        mLog->setLogLevel(DBG);
    }
    mConnected = true;
    initDevices();
    mMpxInfo.chipCount = static_cast<u32>(mModules.size());
    mMpxInfo.pixelCount = static_cast<u64>(mModules.size()) * 65536;
    if (mModules.empty()) {
        logError(0, "No devices found.");
        return 0;
    }
    mNoChip = false;
    mSync.setLog(mLog);
    mSync.init(static_cast<u32>(mModules.size()));
    mDevInfo.serialNumber = mModules.front()->serialNumber();
    mMpxInfo.biasMin = mModules.front()->biasMin();
    mMpxInfo.biasMax = mModules.front()->biasMax();
    {
        ThreadLock lock(&mLogLock);
        mLog->setLogLevel(mDebugLog ? DBG : ERR);
        mLog->logNoTime(ERR, "\n\n\n\n");
    }
    createParameters();
    return 0;
}

int Mpx2MDev::initDevices()
{
    deleteDevices();
    mChipIDs.clear();
    mSerial.clear();
    for (size_t i = 0; i < mSerials.size(); i++) {
        logError(2, "Initializing device %s...", mSerials[i].c_str());
        // kept modules are numbered 0, 1, ...: the number is their chip index
        // and their place on the status board
        // the last holder of a module (the device, or a host call still in
        // it) closes its board
        std::shared_ptr<Module> m(new Module(this, mSerials[i], mDeviceIDs[i], static_cast<unsigned>(mModules.size()),
                                             mLogDir, mIniPath, mHost, mLog, &mSync),
                                  [](Module* gone) {
                                      gone->closeDevice();
                                      delete gone;
                                  });
        if (m->initDevice() != 0) {
            logError(1, "Could not initialize device (%s).", m->lastError().c_str());
            continue;
        }
        mChipIDs.push_back(m->chipID());
        std::lock_guard<std::mutex> modules(mModulesLock);
        mModules.push_back(m);
        mSerial += " " + m->devDescSerial();
    }
    mUsbSerial.clear();
    for (size_t i = 0; i < mSerials.size(); i++)
        mUsbSerial += (i ? " " : "") + mSerials[i];
    mChipCount = static_cast<u32>(mModules.size());
    mFirmware = mModules.empty() ? std::string() : mModules.front()->firmware();
    return 0;
}

void Mpx2MDev::deleteDevices()
{
    std::vector<std::shared_ptr<Module>> gone;
    {
        std::lock_guard<std::mutex> modules(mModulesLock);
        gone.swap(mModules);
    }
    for (const auto& m : gone) {
        m->abortFastAcquisition();
        m->joinFastAcquisition();
    }
    // each board closes here, or when the last host call in it returns
}

std::vector<std::shared_ptr<Module>> Mpx2MDev::hostModules() const
{
    std::lock_guard<std::mutex> modules(mModulesLock);
    if (!mConnected)
        return {};
    return mModules;
}

int Mpx2MDev::closeDevice()
{
    mRun.requestStop();
    // a fast series waiting for its modules notices the close at once
    mSync.wake();
    // host calls from now on find no module
    mConnected = false;
    // Any number of closers: the boards go once, after the run has let go
    // of them (from a callback of the run, once its body has returned).
    return closeRun([this] {
        deleteDevices();
        AMpx2Dev::closeDevice();
    });
}

void Mpx2MDev::createParameters()
{
    rv::IParamMgr* pm = mParams;
    if (!pm || pm->count() != 0)
        return;
    pm->createString("Firmware", "Fimware version", mFirmware.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceName", "Device Name", mName.c_str(), nullptr, 0, INFO);
    pm->createString("DeviceSerial", "DeviceSerial", mSerial.c_str(), nullptr, 0, INFO);
    pm->createString("USB3Serial", "USB3 Serial", mUsbSerial.c_str(), nullptr, 0, INFO);
    pm->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)", 0,
                   nullptr, 0, SET);
    pm->createByte("TriggerMaster", "Master device index", 0, nullptr, 0, SET);
    pm->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0, SET);
    pm->createByte("FastAcq", "Fast Acquisition (0 auto, 1 enabled, 2 disabled)", 0, nullptr, 0, SET);
    pm->createU32("FastAcqFrameCount", "Fast Acq. Frame Buffer Count", 10000, nullptr, 0, SET);
    pm->createU32("FastAcqBatchCount", "Fast Acq. Batch count", 300, nullptr, 0, SET);
    pm->createU32("FastAcqCombineFrameCount", "Fast Acq. Save Buffer Count", 300, nullptr, 0, SET);
    pm->createBOOL("FastAcqSaveAfter", "Fast Acq. Save After Acq Serie", 0, nullptr, 0, SET);
    pm->createI32("PreShutterClockCount", "Preshutter Clock Count", 100, nullptr, 0, SET);
    pm->createI32("PreShutterClockDivider", "Preshutter Clock Divier", 5, nullptr, 0, SET);
    pm->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", 100, nullptr, 0, SET);
}

bool Mpx2MDev::areAllDevOpened() const
{
    // a host's start asks too: a close beside it may take the list away
    for (const auto& m : hostModules())
        if (!m->isOpened())
            return false;
    return true;
}

// ---- Configuration ----------------------------------------------------------------------------

int Mpx2MDev::eraseMatrix()
{
    // the run clears the boards itself; a read now would take a frame away
    if (int rc = refuseWhileBusy(mRun.running(), "erase the matrix"))
        return rc;
    // the boards of a snapshot: a close on another thread empties the list
    // and lets go of its modules meanwhile
    const auto modules = hostModules();
    if (modules.empty())
        return logError(1, "Device not connected");
    return eraseBoards(modules);
}

int Mpx2MDev::eraseBoards()
{
    return eraseBoards(hostModules());
}

int Mpx2MDev::eraseBoards(const std::vector<std::shared_ptr<Module>>& modules)
{
    int sum = 0;
    for (const auto& m : modules)
        sum += m->eraseMatrix();
    return sum;
}

int Mpx2MDev::analogValue(u32 index, double* value)
{
    if (!value)
        return refuseNull("analogValue", "value");
    const auto modules = hostModules();
    if (modules.empty())
        return logError(1, "Device not connected or no chip");
    if (index >= modules.size())
        return logError(-1005, "Invalid chip index (%u).", index);
    u16 code = 0;
    if (modules[index]->getADC(0, &code) != 0)
        return logError(1, "Module %u (%s): %s", index + 1, modules[index]->devDescSerial().c_str(),
                        modules[index]->lastError().c_str());
    if (value)
        *value = code * 5.0 / 4096;
    return 0;
}

int Mpx2MDev::biasVoltageCurrentSense(double*, double*) const
{
    return logError(-1, "The multi-camera device has no bias sense");
}

int Mpx2MDev::setBias(double volts)
{
    const auto modules = hostModules();
    if (modules.empty())
        return logError(1, "Device not connected or no chip");
    bool calibrated = false;
    for (const auto& m : modules)
        calibrated = calibrated || m->biasMin() != 0.0 || m->biasMax() != 0.0;
    if (!calibrated)
        return logError(-1, "No bias calibration in the boards' flash");
    // each board takes a value outside its calibrated range as the range's nearest end
    if (int rc = refuseBiasVoltage(*this, volts))
        return rc;
    for (size_t i = 0; i < modules.size(); i++)
        if (modules[i]->setBias(volts) > 0)
            return logError(1, "Module %d (%s): %s", static_cast<int>(i + 1), modules[i]->devDescSerial().c_str(),
                            modules[i]->lastError().c_str());
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        AMpx2Dev::setBias(volts);
    }
    return 0;
}

int Mpx2MDev::setPolarity(int chip, bool positive)
{
    const auto modules = hostModules();
    if (modules.empty())
        return logError(1, "Device not connected or no chip");
    if (chip < 0 || static_cast<size_t>(chip) >= modules.size())
        return logError(-1005, "Invalid chip index (%d).", chip);
    modules[static_cast<size_t>(chip)]->setPolarity(0, positive);
    return 0;
}

int Mpx2MDev::checkDacs(const u16* dacs, size_t count, size_t modules) const
{
    if (!dacs)
        return logError(-1004, "DAC values missing");
    const size_t needed = Module::DAC_COUNT * modules;
    if (count < needed)
        return logError(-1, "Too few DAC values (%zu of %zu)", count, needed);
    if (count > needed)
        return logError(-1005, "Too many DAC values (%zu, the chips take %zu)", count, needed);
    return refuseMpx2DacValues(*this, dacs, needed, Module::DAC_COUNT, true);
}

int Mpx2MDev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac, u32 word)
{
    const auto modules = hostModules();
    if (modules.empty() || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (chip < -1 || chip >= static_cast<int>(modules.size()))
        return logError(-1005, "Invalid chip index (%d).", chip);
    if (int rc = checkDacs(dacs, count, modules.size()))
        return rc;
    if (int rc = refuseDacSelection(*this, senseChip, senseDac, extDac, static_cast<unsigned>(modules.size())))
        return rc;
    if (int rc = refuseWhileBusy(mRun.running(), "set the DACs"))
        return rc;
    std::vector<char> scratch(33, 0);
    int sum = 0;
    for (size_t i = 0; i < modules.size(); i++) {
        if (chip != -1 && static_cast<size_t>(chip) != i)
            continue;
        sum += modules[i]->setDACs(dacs + Module::DAC_COUNT * i, Module::DAC_COUNT, scratch.data(), 0, senseDac,
                                   extDac, word);
    }
    AMpx2Dev::setMpx2Dacs(dacs, count, chip, senseChip, senseDac, extDac, word);
    return sum;
}

int Mpx2MDev::readMatrix(u16* data, size_t size, bool flag)
{
    if (!data)
        return refuseNull("readMatrix", "matrix");
    const auto modules = hostModules();
    if (modules.empty() || mNoChip)
        return logError(1, "Device not connected or no chip");
    const size_t needed = modules.size() * 65536;
    if (data && size < needed)
        return logError(-1004, "Buffer too small (%zu < %zu)", size, needed);
    if (mRun.acquiring()) {
        std::lock_guard<std::mutex> frame(mFrameLock);
        if (data && mFrameBuffer.size() >= needed)
            std::memcpy(data, mFrameBuffer.data(), needed * sizeof(u16));
        return 0;
    }
    int sum = 0;
    for (size_t i = 0; i < modules.size(); i++)
        sum += modules[i]->readMatrix(data ? data + i * 65536 : nullptr, 65536, flag, true);
    return sum;
}

int Mpx2MDev::writeMatrix(const u16* data, size_t size, bool flag)
{
    const auto modules = hostModules();
    if (modules.empty() || mNoChip)
        return logError(1, "Device not connected or no chip");
    const size_t needed = modules.size() * 65536;
    if (int rc = refuseMatrixSize(*this, data, size, needed, -1004))
        return rc;
    if (int rc = refuseWhileBusy(mRun.running(), "write the matrix"))
        return rc;
    int sum = 0;
    for (size_t i = 0; i < modules.size(); i++)
        sum += modules[i]->writeMatrix(data + i * 65536, 65536, flag);
    return sum;
}

int Mpx2MDev::setPixelCfg(const u8* cfg, size_t size)
{
    // checked before the base keeps it for a recovery
    const size_t pixels = hostModules().size() * 65536;
    if (pixels > 0 && (!cfg || size != pixels))
        return logError(-1004, "Pixel configuration of %zu values, the chips take %zu", cfg ? size : size_t(0), pixels);
    return AMpx2Dev::setPixelCfg(cfg, size);
}

int Mpx2MDev::sendTestPulses(u32, double, double) { return logError(1, "Test pulses are not supported."); }

int Mpx2MDev::setTimepixClock(double* mhz)
{
    if (int rc = refuseTimepixClock(*this, mhz))
        return rc;
    if (int rc = refuseWhileBusy(mRun.running(), "set the Timepix clock"))
        return rc;
    const double f = *mhz;
    for (const auto& m : hostModules())
        m->setTimepixClock(f);
    *mhz = TIMEPIX_CLOCK_BASE_MHZ / timepixClockDivider(f);
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        AMpx2Dev::setTimepixClock(mhz);
    }
    return 0;
}

void Mpx2MDev::setupTriggerSettings()
{
    const u32 stg = paramValue<u8>("TriggerStg");
    const u32 master = paramValue<u8>("TriggerMaster");
    const bool outLevel = paramValue<u8>("TriggerOutLevel") != 0;
    const u16 masterWord = static_cast<u16>((stg << 2) + (outLevel ? 0x40 : 0) + 0x11);
    const u16 slaveWord = outLevel ? 0x55 : 0x11;
    const auto modules = hostModules(); // a host's start sets them up too
    for (size_t i = 0; i < modules.size(); i++) {
        const bool isMaster = i == master;
        const bool always = isMaster && (mAcqMode & 0x1) == 0;
        modules[i]->setTriggerStg(isMaster ? masterWord : slaveWord, always, isMaster, true,
                                  TRIGGER_TIMEOUT_SECONDS);
    }
}

void Mpx2MDev::setAcqClocks()
{
    const i32 delay = paramValue<i32>("PreShutterDelayClockCount");
    const i32 count = paramValue<i32>("PreShutterClockCount");
    const i32 divider = paramValue<i32>("PreShutterClockDivider");
    for (const auto& m : hostModules())
        m->setAcqClocks(delay, count, divider);
}

int Mpx2MDev::recoverDevices()
{
    int sum = 0;
    for (const auto& m : mModules)
        sum += m->recoverDevice();
    if (sum == 0) {
        setupTriggerSettings();
        setAcqClocks();
        eraseBoards();
        logError(3, "Device recovered.");
    } else {
        logError(1, "Cannot recover.");
    }
    return sum;
}

// ---- Acquisition ------------------------------------------------------------------------------

int Mpx2MDev::startAcquisition(u32 count, double seconds)
{
    // the shutter counters hold 48 bits of ticks: a longer time, or one that
    // is no time at all, would open shutters of another length
    if (int refused = refuseStart(seconds))
        return refused;
    logFunction("Start Acquisition");
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (!areAllDevOpened())
        return logError(1, "Cannot start acquisition, one or more device modules is disconnected.");
    // read once: the fast series sizes its buffers and the modules' ends by it
    const u32 frames = paramValue<u32>("FastAcqFrameCount");
    if (count > frames && (seconds < FAST_TIME_LIMIT || paramValue<u8>("FastAcq") == 1))
        return logError(1, "Number of frames cannot be larger than FastAcqFrameCount (%u > %u)", count, frames);
    ThreadLockManual lock(&mDevLock);
    // of two starts at once the second is refused (with no lock held: the
    // host's log callback may call back in)
    if (mRun.acquiring()) {
        lock.unlock();
        return refuseBusy("start an acquisition");
    }
    mFastFrames = frames;
    mLastAcqTime = mAcqTime = seconds;
    mFrameCount = count;
    setupTriggerSettings();
    setAcqClocks();
    eraseBoards();
    // claimed here, not in the thread: from now on a matrix read takes the
    // run's frame, never the boards' (a read there would take a frame of the
    // run); under the lock, so no other start claims it between check and claim
    if (!mRun.claim()) {
        lock.unlock();
        return refuseBusy("start an acquisition");
    }
    // the previous run's thread is joined first, with no device lock held:
    // its end-event callback may still be calling the device
    lock.unlock();
    // a start that fails gives the claim back
    if (!mRun.start([this] { acqFunc(); }))
        return logError(1, "Cannot start the acquisition thread.");
    return 0;
}

int Mpx2MDev::stopAcquisition()
{
    mRun.requestStop();
    // a fast series waiting for its modules notices the stop at once
    mSync.wake();
    return 0;
}

rv::IData* Mpx2MDev::lastData()
{
    // no reference per call: each series gives the host one reference
    // (fastAcquisition), which it releases once
    {
        ThreadLock lock(&mMultiLock);
        if (mMultiResult && mMultiFrame) {
            mHostRefPending = false;  // the host has its reference now
            return mMultiFrame;
        }
    }
    return AMpx2Dev::lastData();
}

void Mpx2MDev::acqFunc()
{
    setCurrentThreadName("kyzacq");
    mMultiResult = false;
    const u8 fast = paramValue<u8>("FastAcq");
    {
        ThreadLock lock(&mMultiLock);
        if (mAcqTime > FAST_TIME_LIMIT && mMultiFrame && mMultiFrame->refCount() == (mHostRefPending ? 2 : 1))
            releaseMultiFrame();
    }
    const bool fastSeries = fast == 1 || (fast == 0 && mAcqTime < FAST_TIME_LIMIT && mFrameCount >= 2);
    SeriesFailure failure;
    const unsigned end = fastSeries ? fastAcquisition(failure) : normalAcquisition(failure);
    // the last step: the run is not acquiring before its end event, so that
    // the host may start the next one from that event's callback (a close
    // from a callback releases the boards once this body has returned)
    if (!failure.text.empty())
        failRun(1, failure.text, failure.arg);
    else
        endRun(end == 6);
}

void Mpx2MDev::releaseMultiFrame()
{
    if (!mMultiFrame)
        return;
    // a reference added for the host that lastData never handed out is the device's to give back
    if (mHostRefPending)
        mMultiFrame->decRefCount();
    mHostRefPending = false;
    mMultiFrame->releaseHold();
    mMultiFrame = nullptr;
}

unsigned Mpx2MDev::normalAcquisition(SeriesFailure& failure)
{
    const size_t n = mModules.size();
    {
        std::lock_guard<std::mutex> frame(mFrameLock);
        mFrameBuffer.reinit(n * 65536, 0);
    }
    for (const auto& m : mModules)
        m->initNormalAcquisition(mAcqTime);
    // a board that has not delivered its frame by then is not going to: the
    // shutter, the trigger time-out and one transfer time-out
    const double frameWait = mAcqTime + TRIGGER_TIMEOUT_SECONDS + Module::TRANSFER_TIMEOUT_MS / 1000.0;
    std::vector<bool> done(n, false);
    for (u32 frame = 0; frame < mFrameCount && !mRun.stopRequested(); frame++) {
        setBusy(true);
        logFunction("Perform Acquisition");
        for (const auto& m : mModules)
            m->startNormalAcquisition();
        std::fill(done.begin(), done.end(), false);
        size_t finished = 0;
        bool failed = false;
        bool recovered = false;
        std::string why;
        double deadline = steadyTime() + frameWait;
        while (finished < n) {
            bool fault = false;
            for (size_t i = 0; i < n; i++) {
                if (done[i])
                    continue;
                const int status = mModules[i]->normalAcqStatus();
                if (status <= 0) {
                    if (status == 0 && steadyTime() <= deadline)
                        continue;
                    why = status < 0 ? str::format("Module %d (%s): %s", static_cast<int>(i + 1),
                                                   mModules[i]->devDescSerial().c_str(),
                                                   mModules[i]->lastError().c_str())
                                     : str::format("Module %d (%s): no frame %g s after the shutter",
                                                   static_cast<int>(i + 1), mModules[i]->devDescSerial().c_str(),
                                                   frameWait - mAcqTime);
                    fault = true;
                    break;
                }
                int read;
                {
                    std::lock_guard<std::mutex> frame(mFrameLock);
                    read = mModules[i]->readMatrix(mFrameBuffer.data() + i * 65536, 65536, true, false);
                }
                if (read == 0) {
                    done[i] = true;
                    finished++;
                    continue;
                }
                why = str::format("Module %d (%s): %s", static_cast<int>(i + 1),
                                  mModules[i]->devDescSerial().c_str(), mModules[i]->lastError().c_str());
                fault = true;
                break;
            }
            if (fault) {
                // one recovery per frame: a board that fails again is lost
                if (!recovered && !mRun.stopRequested() && recoverDevices() == 0) {
                    recovered = true;
                    std::fill(done.begin(), done.end(), false);
                    finished = 0;
                    for (const auto& m : mModules)
                        m->initNormalAcquisition(mAcqTime);
                    for (const auto& m : mModules)
                        m->startNormalAcquisition();
                    deadline = steadyTime() + frameWait;
                    continue;
                }
                failed = true;
                break;
            }
            if (mRun.stopRequested()) {
                for (const auto& m : mModules)
                    m->abortNormalAcquisitionAndReadRemainingData();
                // what a stopped board did not deliver is not the previous frame
                std::lock_guard<std::mutex> frame(mFrameLock);
                for (size_t i = 0; i < n; i++)
                    if (!done[i])
                        std::fill(mFrameBuffer.data() + i * 65536, mFrameBuffer.data() + (i + 1) * 65536, u16(0));
                break;
            }
            if (finished < n)
                sleepThread(0.001);
        }
        if (failed) {
            // nothing but event 4 and the end event follow the failure
            failure.text = str::format("Acquisition failed at frame %u: %s", frame, why.c_str());
            failure.arg = static_cast<long>(frame);
            break;
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(frame));
    }
    setBusy(false);
    for (const auto& m : mModules)
        m->finalizeNormalAcquisition();
    mDispatcher.stopThread();
    return mRun.stopRequested() ? 6 : 2;
}

void Mpx2MDev::initDevsFastAcq()
{
    const u32 batch = paramValue<u32>("FastAcqBatchCount");
    for (const auto& m : mModules)
        m->initFastAcquisition(mAcqTime, batch);
}

void Mpx2MDev::startDevsFastAcq(u32 startFrame)
{
    for (size_t i = 0; i < mModules.size(); i++)
        mModules[i]->startFastAcquisition(startFrame, mFrameCount, mMultiFrame->rawData(static_cast<u32>(i)),
                                          mMultiFrame->bufferSize(), mRun.stopFlag());
}

void Mpx2MDev::finalizeDevsFastAcq()
{
    for (const auto& m : mModules)
        m->finalizeFastAcquisition();
}

void Mpx2MDev::abortDevsFastAcq()
{
    for (const auto& m : mModules)
        m->abortFastAcquisition();
}

void Mpx2MDev::joinDevsFastAcq()
{
    for (const auto& m : mModules)
        m->joinFastAcquisition();
}

unsigned Mpx2MDev::fastAcquisition(SeriesFailure& failure)
{
    logFunction("Perform Fast Acquisition");
    mMultiResult = true;
    const u64 frames = mFastFrames;
    const u32 combine = paramValue<u32>("FastAcqCombineFrameCount");
    const bool saveAfter = paramValue<bool>("FastAcqSaveAfter");
    const u32 modules = static_cast<u32>(mModules.size());
    if (mMultiFrame && (mMultiFrame->bufferSize() != frames * RECORD || mMultiFrame->channels() != modules)) {
        ThreadLock lock(&mMultiLock);
        releaseMultiFrame();
    }
    if (!mMultiFrame) {
        auto* mf = new Mpx2MultiFrame(mHost);
        try {
            mf->init(frames * RECORD, combine, modules, 8, 8);
            // the device's own reference: a host that releases the series
            // more than once does not free it
            mf->hold();
            ThreadLock lock(&mMultiLock);
            mMultiFrame = mf;
        } catch (const std::bad_alloc&) {
            mf->destroy();
            mMultiResult = false;
            failure.text = "Cannot allocate memory for data buffer. Please decrease the size of buffer in kyz.ini "
                           "file (FrameBufferCount).";
            failure.arg = 0;
            // no module runs on missing buffers
            return mRun.stopRequested() ? 6 : 2;
        }
    }
    {
        // the host's reference to this series, unless it still holds one
        ThreadLock lock(&mMultiLock);
        if (mMultiFrame->refCount() == 1) {
            mMultiFrame->incRefCount();
            mHostRefPending = true;
        }
    }
    mMultiFrame->clear();
    mMultiFrame->setIgnoreSavingCall(saveAfter);

    const u32 n = mFrameCount;
    mSync.init(modules);
    if (n > 1)
        mMultiDispatcher.startThread();
    setBusy(true);
    initDevsFastAcq();
    startDevsFastAcq(0);

    u32 delivered = 0;
    bool failed = false;
    // one recovery per frame, as in the frame series: boards that fail again
    // before the series has moved on are not mended by another
    long recoveredAt = -1;
    while (delivered < n) {
        mSync.waitForAcqChange();
        // one reading of all three: counts read one after another could see
        // a module stopped and miss the last frames it placed as it stopped
        const ModuleAcqSync::Counts counts = mSync.counts();
        const u32 m = counts.frames;
        if (counts.ok < modules) {
            if (recoveredAt == static_cast<long>(delivered) || recoverFastAcqDeviceError(delivered) != 0) {
                failed = true;
                break;
            }
            recoveredAt = static_cast<long>(delivered);
            continue;
        }
        if (m < n && counts.running == 0) {
            abortDevsFastAcq();
            break;
        }
        // after a recovery the counts start again below what was announced
        for (u32 f = delivered; f < m && f < n; f++) {
            // the last frame goes out synchronously, after the queued ones
            if (f == n - 1 && n > 1)
                mMultiDispatcher.stopThreadAndWait(false);
            // complete in every channel: readable from its event on
            delivered = f + 1;
            mMultiFrame->setFrameCount(delivered);
            mMultiDispatcher.setEvent(1, static_cast<long>(f), f != n - 1);
        }
        // a stop reaches the modules through the run's flag: they report
        // their last frames and end, which ends this loop
    }
    abortDevsFastAcq();
    joinDevsFastAcq();
    if (n > 1)
        mMultiDispatcher.stopThreadAndWait(mRun.closed());
    if (saveAfter) {
        mMultiFrame->setIgnoreSavingCall(false);
        mMultiFrame->save(nullptr, Mpx2MultiFrame::FILE_TYPE.id(), 0);
    }
    setBusy(false);
    finalizeDevsFastAcq();
    if (failed && !mRun.stopRequested()) {
        failure.text = str::format("Acquisition failed at frame %u: %s", delivered, std::string(lastError()).c_str());
        failure.arg = 0;
    }
    return mRun.stopRequested() ? 6 : 2;
}

int Mpx2MDev::recoverFastAcqDeviceError(u32 startFrame)
{
    ThreadLock lock(&mDevLock);
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->log(ERR, "Recovering acquisition...");
    }
    abortDevsFastAcq();
    const double deadline = steadyTime() + RECOVER_WAIT_SECONDS;
    while (mSync.acqRunningCount() != 0 && steadyTime() < deadline)
        sleepThread(0.01);
    if (mRun.stopRequested())
        return -1;
    if (mSync.acqRunningCount() != 0)
        return logError(1, "Cannot recover from devices errors.");
    joinDevsFastAcq();
    finalizeDevsFastAcq();
    if (!areAllDevOpened() && recoverDevices() != 0)
        return logError(1, "Cannot recover from devices errors.");
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->log(ERR, "Reinitializing...");
    }
    setupTriggerSettings();
    setAcqClocks();
    eraseBoards();
    mSync.init(static_cast<u32>(mModules.size()));
    initDevsFastAcq();
    startDevsFastAcq(startFrame);
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->log(ERR, "Recovered.");
    }
    return 0;
}

} // namespace HwKyz
