// Mpx3LadDev: members, chip numbering, configuration across members and the
// acquisition gathered from the members' events.
#include "mpx3/Mpx3LadDev.h"
#include "devices/ValueRange.h"
#include "LadderStatus.h"
#include "tile/Mpx2Dev.h" // the library version

#include "devices/LogDelivery.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace HwBrastel {

namespace {
constexpr size_t PIXELS = 65536;
constexpr size_t DACS_PER_CHIP = 27;
constexpr size_t CFG_BYTES_PER_CHIP = 131072;
} // namespace

Mpx3LadDev::Mpx3LadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
                       std::vector<std::string> names)
    : AMpx3Dev("Brastel", host, std::move(logDir), std::string()), mLibLog(libLog),
      mSettingsPath(std::move(settingsPath)), mNames(std::move(names))
{
    // a stop that a member's board took none of is the run's failure
    setRunWritesRefused([this] { return membersRefusedWrites(); });
    mDevInfo.ifaceName = "Brastel";
    mDevInfo.devKind = 8;
    mDevInfo.hostValue1 = 2;
    mDevInfo.serialNumber = 1;
    mDevInfo.hostValue2 = 1;
    mChipCount = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_MPX3;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = getMaxBias(mNames);
    mMpxInfo.acqTimeMin = 4e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 0;
    // the modes it hands its members: triggers, TDI and the software
    // trigger it passes on to them
    mMpxInfo.acqModes = 0x27;
    mMpxInfo.hostValue2 = 0;
    mMpx3Info.value1 = 1000;
    mMpx3Info.value2 = 10000.0;
    mMpx3Info.value3 = 10000.0;
    mMpx3Info.value4 = 0.000236;
    createParamMgrs();
    initParameters();
    // every stop of the run, the close's too, reaches the members
    mRun.setStopHook([this] { stopMembers(); });
}

Mpx3LadDev::~Mpx3LadDev()
{
    closeDevice();
    deleteMembers();
    releaseParamMgrs();
}

// ---- logs ----------------------------------------------------------------------------------------

int Mpx3LadDev::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string msg = devbase::formatMessage(format, args);
    va_end(args);
    return logErrorInto(mLibLog, code, msg);
}

void Mpx3LadDev::logDbg(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string msg = devbase::formatMessage(format, args);
    va_end(args);
    ThreadLock lock(&mLogLock);
    if (mLibLog)
        mLibLog->log(0, DBG, msg);
}

void Mpx3LadDev::logFunction(const char* text, bool dash) const
{
    ThreadLock lock(&mLogLock);
    if (mLibLog)
        mLibLog->logNoTime(DBG, ("\n" + std::string(text) + (dash ? "\n" + std::string(117, '-') + "\n" : "\n")).c_str());
}

int Mpx3LadDev::reported(const Mpx3Dev* m) const
{
    return logErrorText(1, failureOf(m));
}

// ---- names and settings ----------------------------------------------------------------------------

bool Mpx3LadDev::parseBiasType(const std::string& name, std::string* out)
{
    std::vector<std::string> words = str::split(name, " ", true);
    if (words.size() < 5 || words[2].size() < 4)
        return false;
    if (out)
        *out = words[2].substr(3, 1);
    return true;
}

double Mpx3LadDev::getMaxBias(const std::vector<std::string>& names)
{
    double max = 100.0;
    for (const std::string& n : names) {
        std::string letter;
        if (!parseBiasType(n, &letter))
            continue;
        if (letter == "B")
            max = 200.0;
        else if (letter == "A" && max != 200.0)
            max = 100.0;
        else if (letter == "C")
            max = 0.0;
    }
    return max;
}

void Mpx3LadDev::loadSettings(const char* path)
{
    if (!path || !fileExists(path))
        return;
    IniFile ini(path, "=");
    if (ini.load() != 0)
        return;
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
}

void Mpx3LadDev::initParameters()
{
    if (!mParams)
        return;
    mParams->createString("HwLibVer", "Library Version", LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("Firmware", "Firmware", "", nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("DeviceSerials", "Device Serials", "", nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createBOOL("DebugLog", "Debug log file", false, &Mpx3LadDev::debugLogParamFunc,
                        reinterpret_cast<long>(this), rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("Synced", "Internally synchronized acquisition", false, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerStg", "Settings of trigger (0=log 0, 1 = log 1, 2 - rising edge, 3 - falling edge)",
                        0, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("TriggerTdiSeries", "Single Trigger in TDI mode for whole acq. series", false, nullptr, 0,
                        rv::PARAM_FLAG_SETTABLE);
    mParams->createByte("TriggerOutLevel", "Trigger out active level (0=log 0, 1 = log 1)", 0, nullptr, 0,
                        rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("TdiRowCount", "Number of rows to read in TDI mode (1 is default)", 1, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
}

int Mpx3LadDev::debugLogParamFunc(rv::IParam* param, bool read, long user)
{
    Mpx3LadDev* lad = reinterpret_cast<Mpx3LadDev*>(user);
    if (!lad || read || !param)
        return 0;
    bool on = param->getBOOL() || lad->mDebugLog;
    if (lad->mLibLog) {
        lad->mLibLog->setLogLevel(on ? DBG : MSG);
        lad->mLibLog->log(0, MSG, str::format("Debug log enabled: %d\n", on ? 1 : 0));
    }
    lad->withMembers([on](const std::vector<Mpx3Dev*>& members) {
        for (Mpx3Dev* m : members)
            m->setDebugLog(on);
        return 0;
    });
    return 0;
}

// ---- start-up and closing --------------------------------------------------------------------

int Mpx3LadDev::initDevice()
{
    // members still held from an earlier start-up go first: their boards
    // are opened anew, not beside themselves
    return startUp(mAcquiring, [this] { return mMembersOpen; }, [this] { return initMembers(); });
}

int Mpx3LadDev::initMembers()
{
    logFunction("Init Device");
    loadSettings(mSettingsPath.c_str());
    deleteMembers(); // those of an earlier start-up, closed
    mChipIDs.clear();
    int chips = 0;
    std::string serials;
    double biasMin = 1000.0, biasMax = 0.0;
    for (const std::string& name : mNames) {
        std::string bias;
        parseBiasType(name, &bias);
        Mpx3Dev* m = new Mpx3Dev(name, mHost, mLogDir, mSettingsPath, bias, true);
        if (m->initDevice() != 0 || m->chipCount() == 0) {
            ThreadLock lock(&mLogLock);
            if (mLibLog)
                mLibLog->log(0, MSG, str::format("Initialization of Brastel device %s failed: %s", name.c_str(),
                                                  m->lastError()));
            delete m;
            continue;
        }
        {
            ThreadLock lock(&mLogLock);
            if (mLibLog)
                mLibLog->log(0, MSG, str::format("Initialized Brastel device %s", name.c_str()));
        }
        DevEventInfo* record = new DevEventInfo(this, m, mMembers.size());
        m->setEventFunc(&Mpx3LadDev::memberEvent, record);
        // the member's handlers run on its thread: a close from there must not wait for it
        m->setOwnerRun(&mRun);
        {
            // the member, its event record and its chips join together: a
            // walk of another thread sees all of them or none
            std::lock_guard<std::mutex> lk(mMembersLock);
            mMembers.push_back(m);
            mRecords.push_back(record);
            for (u32 k = 0; k < m->chipCount(); k++) {
                mChipMember[chips + static_cast<int>(k)] = m;
                mChipLocal[chips + static_cast<int>(k)] = static_cast<int>(k);
            }
        }
        const std::vector<std::string>& ids = m->chipIDs();
        mChipIDs.insert(mChipIDs.end(), ids.begin(), ids.end());
        chips += static_cast<int>(m->chipCount());
        serials += m->serialNum() + " ";
        rv::_DevMpxInfo info{};
        m->devMpxInfo(&info);
        if (std::fabs(info.biasMin) < std::fabs(biasMin))
            biasMin = info.biasMin;
        if (std::fabs(info.biasMax) > std::fabs(biasMax))
            biasMax = info.biasMax;
        if (rv::IParam* p = mParams ? mParams->get("Firmware") : nullptr)
            p->setString(m->firmware().c_str());
    }
    if (mMembers.size() == 1)
        mDevInfo.serialNumber = static_cast<u32>(str::toNumDef<long>(mMembers[0]->serialNum(), 1));
    mChipCount = static_cast<u32>(chips);
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.pixelCount = mChipCount * static_cast<u32>(PIXELS);
    mMpxInfo.biasMin = biasMin;
    mMpxInfo.biasMax = biasMax;
    mFrame.reinit(size_t(mChipCount) * PIXELS);
    if (rv::IParam* p = mParams ? mParams->get("DeviceSerials") : nullptr)
        p->setString(serials.c_str());
    {
        ThreadLock lock(&mDevLock);
        mMembersOpen = !mMembers.empty();
    }
    if (chips == 0) {
        mChipIDs.clear();
        return -1;
    }
    mConnected = true;
    mNoChip = false;
    ThreadLock lock(&mLogLock);
    if (mLibLog) {
        mLibLog->setLogLevel(mDebugLog ? DBG : ERR);
        mLibLog->logNoTime(ERR, "\n\n\n\n");
    }
    return 0;
}

int Mpx3LadDev::closeDevice()
{
    logFunction("Close Device");
    // the members go once, after the run no longer uses them
    return closeRun([this] {
        mDispatcher.stopThreadAndWait();
        releaseMembers();
    });
}

void Mpx3LadDev::releaseMembers()
{
    releaseHandlers();
    mConnected = false;
    closeMembers(mDevLock);
}

void Mpx3LadDev::deleteMembers()
{
    // the records go after the members: a member's events reach its record
    std::vector<DevEventInfo*> records;
    LadderMembers::deleteMembers(mDevLock, [&] {
        records.swap(mRecords);
        mChipMember.clear();
        mChipLocal.clear();
    });
    for (DevEventInfo* r : records)
        delete r;
}


// ---- operations across members ---------------------------------------------------------------

size_t Mpx3LadDev::chipsBefore(size_t index) const
{
    size_t c = 0;
    for (size_t i = 0; i < index && i < mMembers.size(); i++)
        c += mMembers[i]->chipCount();
    return c;
}

int Mpx3LadDev::resetMedipix()
{
    if (int rc = mRunLink.refuse(*this, "reset the chips"))
        return rc;
    logFunction("Reset Medipix");
    eachMember([](Mpx3Dev* m) {
        m->resetMedipix(); // each member is reset, whatever the others answer
        return 0;
    });
    return 0;
}

int Mpx3LadDev::eraseMatrix()
{
    if (int rc = mRunLink.refuse(*this, "erase the matrix"))
        return rc;
    logFunction("Erase Medipix");
    const std::string failure = eachMember([](Mpx3Dev* m) { return m->eraseMatrix(); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

int Mpx3LadDev::setBias(double volts)
{
    if (int rc = mRunLink.refuse(*this, "set the bias"))
        return rc;
    if (int rc = refuseBias(*this, volts))
        return rc;
    logFunction("Set Bias");
    logDbg("Set Bias: %f", volts);
    const std::string failure = eachMember([volts](Mpx3Dev* m) { return m->setBias(volts); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

int Mpx3LadDev::biasVoltageCurrentSense(double* volts, double* amps) const
{
    if (!volts && !amps)
        return refuseNull("biasVoltageCurrentSense", "voltage or current");
    double v = 0, a = 0;
    bool sensed = false;
    std::string failure; // the first member's, logged once the members lock is let go
    if (!mAcquiring) {
        // a start-up beside it replaces the members
        std::lock_guard<std::mutex> lk(mMembersLock);
        if (!mMembers.empty()) {
            sensed = true;
            if (mMembers[0]->biasVoltageCurrentSense(&v, &a) != 0)
                failure = failureOf(mMembers[0]);
        }
    }
    {
        std::lock_guard<std::mutex> lk(mBiasLock);
        if (sensed) {
            mBiasVolts = v;
            mBiasAmps = a;
        } else {
            v = mBiasVolts;
            a = mBiasAmps;
        }
    }
    if (volts)
        *volts = v;
    if (amps)
        *amps = a;
    if (v != 0.0 || a != 0.0)
        return 0;
    if (failure.empty())
        failure = std::string("No bias voltage and current sensed: ") +
                  (sensed     ? "the reading gave 0 V and 0 A"
                   : mAcquiring ? "no reading was taken before the acquisition"
                                : "the ladder has no member");
    return logErrorText(-1, failure);
}

int Mpx3LadDev::setDacs(const u16* dacs, size_t count, int chip)
{
    logFunction("Set Dacs");
    // refused with no lock held: the text goes to the host
    if (!dacs || count != size_t(mChipCount) * DACS_PER_CHIP)
        return logError(rv::ERR_BUFFER, "Set DACs: %zu DAC values given, out of range (%u needed)", count,
                        static_cast<unsigned>(mChipCount * DACS_PER_CHIP));
    if (int rc = refuseDacChip(*this, chip, mChipCount))
        return rc;
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    // during a series each member loads its DACs between two of its frames
    ThreadLock lock(&mDevLock);
    Mpx3Dev* target = nullptr;
    int local = -1;
    if (chip != -1) {
        auto m = mChipMember.find(chip);
        if (m == mChipMember.end()) // the members went meanwhile
            return logError(rv::ERR_INVALID_ARG, "Set DACs: chip %d out of range (the ladder has no chip)", chip);
        target = m->second;
        local = mChipLocal.find(chip)->second;
    }
    size_t before = 0;
    for (Mpx3Dev* m : mMembers) {
        if (!target || target == m) {
            const int rc = m->setDacs(dacs + DACS_PER_CHIP * before, m->chipCount() * DACS_PER_CHIP, local);
            if (rc == HwAcqRun::BUSY_CODE) // a member's TDI series runs
                return refuseBusy("set DACs");
            if (rc != 0)
                return reported(m);
            if (target)
                return 0;
        }
        before += m->chipCount();
    }
    return 0;
}

int Mpx3LadDev::analogValue(u32 chip, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    // the members refuse their readings beside their runs: the ladder's
    // refusal carries its own text
    if (int rc = mRunLink.refuse(*this, "read the analog value"))
        return rc;
    ThreadLock lock(&mDevLock);
    auto m = mChipMember.find(static_cast<int>(chip));
    if (m == mChipMember.end())
        return logError(1, "Invalid chip index: %u", chip);
    return m->second->analogValue(static_cast<u32>(mChipLocal.find(static_cast<int>(chip))->second), volts);
}

int Mpx3LadDev::senseDac(u32 chip, u32 dac)
{
    if (int rc = mRunLink.refuse(*this, "sense a DAC"))
        return rc;
    if (int rc = refuseSenseDac(chip, dac, mChipCount))
        return rc;
    ThreadLock lock(&mDevLock);
    auto m = mChipMember.find(static_cast<int>(chip));
    if (m == mChipMember.end()) // the members went meanwhile
        return logError(rv::ERR_INVALID_ARG, "Sense DAC: chip %u out of range (the ladder has no chip)", chip);
    return m->second->senseDac(static_cast<u32>(mChipLocal.find(static_cast<int>(chip))->second), dac);
}

int Mpx3LadDev::setPixelCfg(const u8* cfg, size_t size)
{
    logFunction("Set Pixel Cfg");
    if (int rc = mRunLink.refuse(*this, "set the pixel configuration"))
        return rc;
    if (!cfg || size != size_t(mChipCount) * CFG_BYTES_PER_CHIP)
        return logError(rv::ERR_BUFFER, "Pixel configuration: %u bytes given, %u needed",
                        static_cast<unsigned>(cfg ? size : 0), static_cast<unsigned>(mChipCount * CFG_BYTES_PER_CHIP));
    ThreadLock lock(&mDevLock);
    size_t before = 0;
    for (Mpx3Dev* m : mMembers) {
        if (m->setPixelCfg(cfg + before * CFG_BYTES_PER_CHIP, m->chipCount() * CFG_BYTES_PER_CHIP) != 0)
            return reported(m);
        before += m->chipCount();
    }
    return 0;
}

int Mpx3LadDev::sendTestPulses(u32 count, double period, const u8* ctpr)
{
    const std::string failure =
        eachMember([&](Mpx3Dev* m) { return m->sendTestPulses(count, period, ctpr); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

int Mpx3LadDev::setConfig(rv::_Mpx3Config config)
{
    if (int rc = mRunLink.refuse(*this, "set the configuration"))
        return rc;
    {
        // between host threads setting it at once
        ThreadLock lock(&mDevLock);
        AMpx3Dev::setConfig(config);
    }
    const std::string failure = eachMember([&](Mpx3Dev* m) { return m->setConfig(config); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

int Mpx3LadDev::writeMatrix(const u32* data, size_t count, bool convert)
{
    if (int rc = mRunLink.refuse(*this, "write the matrix"))
        return rc;
    if (int rc = refuseMatrixSize(*this, data, count, size_t(mChipCount) * PIXELS, rv::ERR_BUFFER))
        return rc;
    ThreadLock lock(&mDevLock);
    logFunction("Write matrix");
    size_t offset = 0;
    for (Mpx3Dev* m : mMembers) {
        if (m->writeMatrix(data + offset, m->chipCount() * PIXELS, convert) != 0)
            return reported(m);
        offset += m->chipCount() * PIXELS;
    }
    return 0;
}

double Mpx3LadDev::adcValue(u32 index) const
{
    if (index >= adcCount())
        return logError(rv::ERR_INVALID_ARG, "Invalid ADC index.");
    if (int rc = mRunLink.refuse(*this, "read the ADC")) // as analogValue
        return rc;
    return withMembers([index](const std::vector<Mpx3Dev*>& members) {
        // a start-up that replaces the members meanwhile may find fewer
        return index / 16 < members.size() ? members[index / 16]->adcValue(index % 16) : 0.0;
    });
}

int Mpx3LadDev::deviceStatus() const
{
    return withMembers([](const std::vector<Mpx3Dev*>& members) { return ladderStatus(members); });
}

const char* Mpx3LadDev::deviceStatusText() const
{
    const_cast<Mpx3LadDev*>(this)->setStatusText(
        withMembers([](const std::vector<Mpx3Dev*>& members) { return ladderStatusText(members); }));
    return statusTextCopy(mStatusText);
}

// ---- acquisition -----------------------------------------------------------------------------

int Mpx3LadDev::setAcqMode(u32 mode)
{
    if (int rc = refuseUndeclaredMode(mode))
        return rc;
    if (int rc = mRunLink.refuse(*this, "set the acquisition mode"))
        return rc;
    mAcqMode = mode;
    return 0;
}

int Mpx3LadDev::prepareAcq()
{
    logFunction("Prepare acq");
    auto value = [this](const char* name) -> rv::IParam* { return mParams ? mParams->get(name) : nullptr; };
    const bool synced = value("Synced") && value("Synced")->getBOOL();
    const u8 trigger = value("TriggerStg") ? value("TriggerStg")->getByte() : 0;
    const bool series = value("TriggerTdiSeries") && value("TriggerTdiSeries")->getBOOL();
    const u8 level = value("TriggerOutLevel") ? value("TriggerOutLevel")->getByte() : 0;
    const i32 rows = value("TdiRowCount") ? value("TdiRowCount")->getI32() : 1;
    for (size_t i = 0; i < mMembers.size(); i++) {
        Mpx3Dev* m = mMembers[i];
        m->setAcqMode(synced ? 1u : mAcqMode.load());
        if (rv::IParamMgr* p = m->parameters()) {
            if (rv::IParam* q = p->get("TriggerWaitForReady"))
                q->setBOOL(true);
            if (rv::IParam* q = p->get("TriggerMaster"))
                q->setBOOL(i == 0);
            if (rv::IParam* q = p->get("TriggerOutLevel"))
                q->setByte(level);
            if (rv::IParam* q = p->get("TdiRowCount"))
                q->setI32(rows);
            if (rv::IParam* q = p->get("TriggerTdiSeries"))
                q->setBOOL(series);
            if (rv::IParam* q = p->get("TriggerStg"))
                q->setByte(i == 0 ? trigger : (level != 0 ? 1 : 0));
        }
        if (m->prepareAcquisition(mFrameCount, mAcqTime, false) != 0)
            return reported(m);
    }
    return 0;
}

int Mpx3LadDev::startAcquisition(u32 count, double seconds)
{
    // in TDI the members' timers take the time of one of the 256 rows
    if (int refused = refuseStartRows(seconds, (mAcqMode & 0x20) ? 256.0 : 1.0))
        return refused;
    logFunction("Start acquisition");
    bool idle = false;
    if (!mAcquiring.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    joinAcqThread();
    mAcqTime = seconds;
    mLastAcqTime = seconds; // read by the host's getters beside a start
    mFrameCount = count;
    mReleased = false;
    for (DevEventInfo* r : mRecords) {
        r->done.reset();
        r->readAllowed.reset();
        r->result = 0;
        r->readFailed = false;
    }
    // the members are prepared on the run's thread, which the start waits
    // for: a stop meanwhile ends the run
    bool started = false;
    const int rc = mRunLink.startPrepared(mRun, nullptr, &started, [this] { return prepareAcq(); },
                                          [this] { acqFunc(); });
    if (!started) {
        mAcquiring = false;
        return logError(-1, "%s", mRun.startFailure());
    }
    if (rc != 0)
        mAcquiring = false;
    return rc;
}

int Mpx3LadDev::stopAcquisition()
{
    logFunction("Stop acquisition");
    mRun.requestStop();
    return 0;
}

void Mpx3LadDev::stopMembers()
{
    // a close while no run goes has no acquisition to end: the members are let be
    if (mRun.closed() && !mAcquiring)
        return;
    withMembers([](const std::vector<Mpx3Dev*>& members) {
        for (Mpx3Dev* m : members)
            m->stopAcquisition();
        return 0;
    });
}

void Mpx3LadDev::abortAcqAllDevs()
{
    for (Mpx3Dev* m : mMembers) {
        m->stopAcquisition();
        m->eraseMatrix();
    }
}

void Mpx3LadDev::releaseHandlers()
{
    // members' handlers still waiting for the host return now; their
    // threads end before another acquisition starts
    mReleased = true;
    for (DevEventInfo* r : mRecords)
        r->readAllowed.set();
    // the list taken under the members lock, the members joined outside
    // it: a member's thread may be in a host callback (a frame read that
    // logs) that walks the members. The close this is part of keeps a
    // start-up from deleting them meanwhile.
    const std::vector<Mpx3Dev*> members = withMembers([](const std::vector<Mpx3Dev*>& list) { return list; });
    for (Mpx3Dev* m : members) {
        m->stopAcquisition();
        m->joinAcqThread();
    }
}

void Mpx3LadDev::acqFunc()
{
    logFunction("Acquisition");
    setCurrentThreadName("mpx3ladacq");
    setBusy(true);
    mDispatcher.startThread();
    mFrameOut = false;
    for (DevEventInfo* r : mRecords) {
        r->done.reset();
        r->readAllowed.set();
    }
    for (Mpx3Dev* m : mMembers)
        m->startAcquisitionFromLad();
    logDbg("Acquisitions started.");
    const unsigned slice = mAcqTime < 0.5 ? 10 : 100;
    long failedAt = -1;
    std::string failure; // names the member that failed
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        logFunction("Acquisition");
        logDbg("Acq: Waiting for acq finish %u/%u", i, mFrameCount);
        bool failed = false, cut = false;
        for (size_t j = 0; j < mRecords.size(); j++) {
            DevEventInfo* r = mRecords[j];
            bool got = false;
            while (!mRun.stopRequested() && !(got = r->done.wait(slice))) {
            }
            if (!got) {
                cut = true; // a stop before this member delivered
                break;
            }
            logDbg("Acq[%d]: Acq %d finished with result %d", static_cast<int>(j), static_cast<int>(i),
                   r->result.load());
            // a member's failure is the ladder's: its text goes with event 4
            if (failure.empty() && r->result == 4)
                failure = failureOf(r->member);
            else if (failure.empty() && r->readFailed)
                failure = str::format("Cannot read the frame of device %s", r->member->deviceName());
            failed = failed || r->result == 4 || r->readFailed;
            cut = cut || r->result == 6;
        }
        if (failed) {
            abortAcqAllDevs();
            failedAt = static_cast<long>(i);
            break;
        }
        if (cut || mRun.stopRequested())
            break; // a frame cut by a stop is no frame
        logDbg("Acq: Single acq finished %d", static_cast<int>(i));
        // a slow host's last frame event is handled before the next is raised,
        // so the single slot replaces none
        while (!mRun.stopRequested() && !mRun.waitDelivered(300)) {
        }
        mFrameOut = true;
        mRun.raise(1, static_cast<long>(i), i + 1 < mFrameCount);
    }
    logDbg("Acq: All acq finished.");
    // the last frame's event is handed over before the failure and the end
    mRun.waitDelivered(); // not after a close
    mDispatcher.stopThreadAndWait();
    releaseHandlers();
    setBusy(false);
    mAcquiring = false;
    mRunLink.end();
    logDbg("Acq: Thread finished.");
    // the failure comes just before the end: no busy event between them
    // (the end event's callback may start the next run or close the ladder:
    // nothing is touched after it)
    if (failedAt >= 0)
        failRun(1, failure, failedAt);
    else
        endRun(mRun.stopRequested());
}

void Mpx3LadDev::memberEvent(u32 event, long arg, void* user)
{
    DevEventInfo* r = static_cast<DevEventInfo*>(user);
    if (r && r->ladder)
        r->ladder->devEventFunc(event, arg, r);
}

void Mpx3LadDev::devEventFunc(u32 event, long arg, DevEventInfo* record)
{
    const int index = static_cast<int>(record->index);
    logDbg("DevAcqEvent[%d]: type=%d, data=%d", index, static_cast<int>(event), static_cast<int>(arg));
    // only a frame and a run's end take the member's turn: its busy
    // changes and its wait for the software trigger (9) do not
    if (event != 1 && event != 4 && event != 6)
        return;
    logDbg("DevAcqEvent[%d]: before read", index);
    while (!mRun.stopRequested() && !mReleased && !record->readAllowed.wait(100)) {
    }
    logDbg("DevAcqEvent[%d]: after read", index);
    if (mRun.stopRequested() || mReleased)
        return;
    record->result = static_cast<int>(event);
    if (event == 1) {
        record->readFailed = readMatrixFromDevice(record->index) != 0;
        record->done.set();
        logDbg("DevAcqEvent[%d]: Acq event single finished.", index);
    } else if (event == 4 || event == 6) {
        record->done.set();
        logDbg("DevAcqEvent[%d]: Acq event failed/aborted.", index);
    }
}

int Mpx3LadDev::readMatrixFromDevice(size_t index)
{
    logDbg("Read Matrix From Device [%d]", static_cast<int>(index));
    Mpx3Dev* m = mMembers[index];
    std::vector<u32> slice(m->chipCount() * PIXELS);
    if (m->readMatrix(slice.data(), slice.size(), true) != 0) {
        reported(m);
        logError(1, "Reconnecting device %s ...", m->deviceName());
        return -1; // the frame fails: the slice would hold the previous frame
    }
    ThreadLock lock(&mBufLock);
    std::copy(slice.begin(), slice.end(), mFrame.data() + chipsBefore(index) * PIXELS);
    return 0;
}

void Mpx3LadDev::setMatrixRead()
{
    // only the read of a frame the host was given lets the members go on: a
    // read beside the run before it (or a second read of it) would let a
    // member deliver a frame more than the ladder has gathered, which then
    // overwrites its slice unseen, and the ladder waits to the end for the
    // member's last frame
    if (!mFrameOut.exchange(false))
        return;
    for (DevEventInfo* r : mRecords)
        r->readAllowed.set();
}

int Mpx3LadDev::readMatrix(u32* data, size_t count, bool convert)
{
    const bool acquiring = mAcquiring.load();
    if (!acquiring)
        logFunction("Read matrix");
    // outside a run a start-up of another thread may recount the chips
    const size_t need = (acquiring ? size_t(mChipCount) : memberChips()) * PIXELS;
    if (!data || count < need) {
        setMatrixRead();
        return logError(1, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(need));
    }
    if (acquiring) {
        ThreadLock lock(&mBufLock);
        std::copy(mFrame.data(), mFrame.data() + need, data);
    } else {
        size_t offset = 0;
        const std::string failure = eachMember([&](Mpx3Dev* m) {
            const size_t size = m->chipCount() * PIXELS;
            if (offset + size > count) // members of more chips than counted above
                return 0;
            const int rc = m->readMatrix(data + offset, size, convert);
            offset += size;
            return rc;
        });
        if (!failure.empty())
            return logErrorText(1, failure);
    }
    setMatrixRead();
    return 0;
}

rv::IData* Mpx3LadDev::lastData()
{
    return lastDataFrame<u32>(5, [this](u32* data, size_t count) { return readMatrix(data, count, true); });
}

} // namespace HwBrastel
