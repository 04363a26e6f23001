/*
 * Makes several Mpx2Dev tiles work as one device. Start-up opens a member for each name and lines
 * up their chips in one running numbering, which mChips maps back to a member and its local chip.
 * The setters check the host's values for the whole ladder, then give each member its share in the
 * order of the list. They hold mDevLock while walking that list, so that no member goes away under
 * them, and a member's failure is reported as the ladder's own error.
 */
#include "tile/Mpx2LadDev.h"
#include "devices/ValueRange.h"
#include "LadderStatus.h"
#include "SerialNumber.h"

#include "devices/LogDelivery.h"
#include "devices/ParamValue.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"

#include <cstdarg>

namespace HwBrastel {

namespace {
std::vector<std::string> words(const std::string& name)
{
    std::vector<std::string> out;
    std::string w;
    // The added blank flushes the last word, and runs of blanks give no empty words.
    for (char c : name + " ") {
        if (c == ' ') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    return out;
}
} // namespace

// Takes the fourth character of the third word, provided the name has at least five words: "x y
// 123B z 7" gives "B". A shorter name or third word gives an empty string, which leaves the
// constructor's bias limit as it is.
std::string Mpx2LadDev::biasLetter(const std::string& name)
{
    std::vector<std::string> w = words(name);
    if (w.size() >= 5 && w[2].size() >= 4)
        return w[2].substr(3, 1);
    return "";
}

Mpx2LadDev::Mpx2LadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
                       std::vector<std::string> memberNames)
    : LadderDev(host, std::move(logDir), libLog, std::move(settingsPath), std::move(memberNames))
{
    // a stop that a member's board took none of is the run's failure
    setRunWritesRefused([this] { return membersRefusedWrites(); });
    mMpx2Info = rv::_DevMpx2Info{};
    mMpxInfo.acqModes = 0;
    // B raises the limit to 200 and an A after it does not lower it again: members with B and then
    // A give 200, with A alone 100.
    double maxBias = 100;
    for (const std::string& name : mMemberNames) {
        const std::string b = biasLetter(name);
        if (b == "B")
            maxBias = 200;
        else if (b == "A" && maxBias != 200)
            maxBias = 100;
        else if (b == "C")
            maxBias = 0;
    }
    mMpxInfo.biasMin = 0;
    mMpxInfo.biasMax = maxBias;
    createParamMgrs();
    initParameters();
    // every stop of the run, the close's too, reaches the members
    mRun.setStopHook([this] { stopMembers(); });
}

Mpx2LadDev::~Mpx2LadDev()
{
    closeDevice();
    deleteMembers();
}

int Mpx2LadDev::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string msg = devbase::formatMessage(format, args);
    va_end(args);
    return logErrorInto(mLibLog, code, msg);
}

// The ladder's code is 1 whatever the member returned; what went wrong is in the text taken from
// the member.
int Mpx2LadDev::reported(Mpx2Dev* member) const
{
    return logErrorText(1, failureOf(member));
}

void Mpx2LadDev::initParameters()
{
    // A second call finds the parameters in place and adds none twice.
    if (!mParams || mParams->count() > 0)
        return;
    mParams->createString("HwLibVer", "Library Version", LIB_VERSION, nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("Firmware", "Firmware", "", nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createString("DeviceSerials", "Device Serials", "", nullptr, 0, rv::PARAM_FLAG_INFO);
    mParams->createI32("PreShutterClockCount", "Preshutter Clock Count", mPreShutterClockCount, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("PreShutterClockDivider", "Preshutter Clock Divier", mPreShutterClockDivider, nullptr, 0,
                       rv::PARAM_FLAG_SETTABLE);
    mParams->createI32("PreShutterDelayClockCount", "Preshutter Delay Clock Count", mPreShutterDelayClockCount,
                       nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mParams->createBOOL("ParallelReadout", "Parallel Readout (Fast Readout, Experimental)", mParallelReadout,
                        nullptr, 0, rv::PARAM_FLAG_SETTABLE);
}

void Mpx2LadDev::loadLadderSettings()
{
    if (mIniPath.empty() || !fileExists(mIniPath))
        return;
    IniFile ini(mIniPath.c_str(), "=");
    // The present value is also the default, so a file without this key, like one that does not
    // load, changes nothing.
    if (ini.load() == 0)
        mRecoverAttempts = ini.getInt("Settings", "RecoverAttemptCount", mRecoverAttempts);
}

int Mpx2LadDev::initDevice()
{
    // members still held from an earlier start-up go first: their boards
    // are opened anew, not beside themselves
    return startUp(mAcquiring, [this] { return mMembersOpen; }, [this] { return initMembers(); });
}

// Opens the members by name and adds up their chips. A member that does not start is logged and
// dropped, and the ladder goes on with the others. Without a single chip the result is -1 and
// mConnected is not set.
int Mpx2LadDev::initMembers()
{
    loadLadderSettings();
    deleteMembers(); // those of an earlier start-up, closed
    mChipIDs.clear();
    mChipCount = 0;
    std::string serials;
    for (const std::string& name : mMemberNames) {
        Mpx2Dev* member = new Mpx2Dev(name, mHost, mLogDir, mIniPath, biasLetter(name), true);
        if (member->initDevice() != 0) {
            // The error text is asked from the member, so it has to be logged before the delete.
            logMsg("Initialization of Brastel device %s failed: %s", name.c_str(), member->lastError());
            delete member;
            continue;
        }
        logMsg("Initialized Brastel device %s", name.c_str());
        member->setLadderStop(mRun.stopFlag());
        addMember(member);
        mChipIDs.insert(mChipIDs.end(), member->chipIDs().begin(), member->chipIDs().end());
        // mChipCount still holds the chips before this member, which is the number of its first
        // ladder chip. Members of 4 and 6 chips start at 0 and 4, so ladder chip 5 is chip 1 of
        // the second member. The count may grow only after this call.
        mChips.add(member, int(mChipCount), member->chipCount());
        mChipCount += member->chipCount();
        // Each member overwrites the text, so with several members the firmware of the last one
        // opened is shown.
        if (rv::IParam* p = mParams ? mParams->get("Firmware") : nullptr)
            p->setString(member->firmware().c_str());
        serials += member->serial() + " ";
    }
    if (rv::IParam* p = mParams ? mParams->get("DeviceSerials") : nullptr)
        p->setString(serials.c_str());
    if (mMembers.size() == 1)
        mDevInfo.serialNumber = serialNumber(mMembers[0]->serial(), 1);
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.pixelCount = mChipCount * Mpx2Dev::PIXELS;
    {
        ThreadLock lock(&mDevLock);
        mMembersOpen = !mMembers.empty();
    }
    if (mChipCount == 0) {
        mChipIDs.clear();
        return -1;
    }
    mConnected = true;
    return 0;
}

int Mpx2LadDev::closeDevice()
{
    // the members go once, after the run no longer uses them
    return closeRun([this] {
        // The dispatcher's thread has to end before the members are let go, so that nothing it
        // still delivers meets a closed member.
        mDispatcher.stopThreadAndWait();
        releaseMembers();
    });
}

void Mpx2LadDev::releaseMembers()
{
    mConnected = false;
    closeMembers(mDevLock);
}

void Mpx2LadDev::deleteMembers()
{
    // mChips refers to the members, so it is emptied as part of their deletion and keeps no entry
    // for a deleted one.
    LadderMembers::deleteMembers(mDevLock, [this] { mChips.clear(); });
}


// ---- across the members ---------------------------------------------------------------------

int Mpx2LadDev::deviceStatus() const
{
    return withMembers([](const std::vector<Mpx2Dev*>& members) { return ladderStatus(members); });
}

const char* Mpx2LadDev::deviceStatusText() const
{
    const_cast<Mpx2LadDev*>(this)->setStatusText(
        withMembers([](const std::vector<Mpx2Dev*>& members) { return ladderStatusText(members); }));
    return statusTextCopy(mStatusText);
}

// The calls that change the chips are refused during a run, as each
// member refuses them beside its own: the run holds the members between
// their exposures and read-outs, and a change there would go into the
// frames under way.
int Mpx2LadDev::eraseMatrix()
{
    if (int rc = refuseInRun("erase the matrix"))
        return rc;
    // An empty text means that no member failed; otherwise it becomes the ladder's error.
    const std::string failure = eachMember([](Mpx2Dev* m) { return m->eraseMatrix(); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

int Mpx2LadDev::setBias(double volts)
{
    if (int rc = refuseInRun("set the bias"))
        return rc;
    if (int rc = refuseBias(*this, volts))
        return rc;
    // Every member gets the same voltage and checks it once more against its own limits.
    const std::string failure = eachMember([volts](Mpx2Dev* m) { return m->setBias(volts); });
    return failure.empty() ? 0 : logErrorText(1, failure);
}

// Hands the pre-shutter parameters to the members along with the clock, so a change the host made
// to them on the ladder is passed on with this call. The first member that fails ends it, and
// those before it keep the new clock.
int Mpx2LadDev::setTimepixClock(double* mhz)
{
    if (int rc = refuseInRun("set the Timepix clock"))
        return rc;
    // a clock every member takes, refused before any member is reached
    if (int rc = refuseTimepixClock(*this, mhz, Mpx2Dev::TIMEPIX_CLOCK_MIN_MHZ, TIMEPIX_CLOCK_MAX_MHZ))
        return rc;
    // between host threads setting it at once, as the other calls that reach the members
    ThreadLock devLock(&mDevLock);
    mPreShutterClockCount = devbase::paramValue<i32>(mParams, "PreShutterClockCount", mPreShutterClockCount);
    mPreShutterClockDivider = devbase::paramValue<i32>(mParams, "PreShutterClockDivider", mPreShutterClockDivider);
    mPreShutterDelayClockCount = devbase::paramValue<i32>(mParams, "PreShutterDelayClockCount", mPreShutterDelayClockCount);
    for (Mpx2Dev* m : mMembers) {
        // the members send their own parameters with each acquisition: the
        // ladder's values go there
        rv::IParamMgr* p = m->parameters();
        if (p) {
            if (rv::IParam* q = p->get("PreShutterClockCount"))
                q->setI32(mPreShutterClockCount);
            if (rv::IParam* q = p->get("PreShutterClockDivider"))
                q->setI32(mPreShutterClockDivider);
            if (rv::IParam* q = p->get("PreShutterDelayClockCount"))
                q->setI32(mPreShutterDelayClockCount);
        }
        if (m->setTimepixClock(mhz) != 0)
            return reported(m);
    }
    return 0;
}

int Mpx2LadDev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                            u32 word)
{
    if (int rc = refuseInRun("set the DACs"))
        return rc;
    // count has to cover the DACs of the whole ladder even when a single chip is set, because each
    // member's slice is found by its position.
    size_t need = 0;
    unsigned chips = 0;
    {
        ThreadLock devLock(&mDevLock);
        for (Mpx2Dev* m : mMembers) {
            need += size_t(m->chipCount()) * m->dacCount();
            chips += m->chipCount();
        }
    }
    // each member takes its slice of the host's values (refused with no lock held: the text goes to the host)
    if (!dacs || count != need)
        return logError(-1005, "Invalid DAC count (%lu given, %lu needed)", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(need));
    if (int rc = refuseDacChip(*this, chip, chips))
        return rc;
    if (int rc = refuseLadderDacSense(*this, senseChip, senseDac, extDac, chips))
        return rc;
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    ThreadLock devLock(&mDevLock);
    Mpx2Dev* target = nullptr;
    int localChip = -1;
    if (chip != -1 && !chipOf(chip, &target, &localChip)) // the members went meanwhile
        return logError(rv::ERR_INVALID_ARG, "Set DACs: chip %d out of range (the ladder has no chip %d)", chip, chip);
    Mpx2Dev* senseMember = nullptr;
    int localSense = 0;
    // Ladder chip 0 needs no lookup, as localSense is 0 already; a chip that is not found falls
    // back to 0 too.
    if (senseChip != 0 && !chipOf(senseChip, &senseMember, &localSense))
        localSense = 0;
    size_t before = 0;
    for (Mpx2Dev* m : mMembers) {
        if (chip == -1 || m == target) {
            const size_t n = size_t(m->chipCount()) * m->dacCount();
            // before counts the chips of the members passed so far, skipped ones included. With
            // members of 4 and 6 chips and chip 5, the second member gets the values from 4 *
            // dacCount() on, 6 * dacCount() of them, and local chip 1. The offset uses this
            // member's own dacCount(), so it relies on all members having the same number of DACs
            // per chip.
            int rc = m->setMpx2Dacs(dacs + m->dacCount() * before, n, chip == -1 ? -1 : localChip, localSense,
                                    senseDac, extDac, word);
            if (rc != 0)
                return reported(m);
            if (chip != -1)
                return 0;
        }
        before += m->chipCount();
    }
    return 0;
}

int Mpx2LadDev::analogValue(u32 chip, double* out)
{
    if (!out)
        return refuseNull("analogValue", "place for the value");
    // Held through the member's own call, so the member found by chipOf() cannot be deleted before
    // it answers.
    ThreadLock devLock(&mDevLock);
    Mpx2Dev* m = nullptr;
    int local = 0;
    if (!chipOf(int(chip), &m, &local))
        return logError(1, "Invalid chip index: %u", chip);
    return m->analogValue(static_cast<u32>(local), out);
}

int Mpx2LadDev::setPixelCfg(const u8* cfg, size_t n)
{
    if (int rc = refuseInRun("set the pixel configuration"))
        return rc;
    const size_t need = size_t(mChipCount) * Mpx2Dev::PIXELS;
    if (!cfg || n != need)
        return logError(-1005, "Invalid size of pixel configuration (%lu given, %lu needed)",
                        static_cast<unsigned long>(cfg ? n : 0), static_cast<unsigned long>(need));
    std::vector<u16> words(n);
    // The words are built in the Timepix form for all chips here, while a single tile chooses the
    // form by mTimepix.
    for (size_t i = 0; i < n; i++)
        words[i] = pixelCfgWord(cfg[i], true);
    return writeMatrix(words.data(), n, false);
}

// Cuts the host's matrix into one slice per member, as long as that member's chips need. The
// slices add up to n because mChipCount is the sum of the members' chips, and the size was checked
// against it. If a member fails, those before it are already written and those after it are not
// reached.
int Mpx2LadDev::writeMatrix(const u16* values, size_t n, bool convert)
{
    if (int rc = refuseInRun("write the matrix"))
        return rc;
    if (int rc = refuseMatrixSize(*this, values, n, size_t(mChipCount) * Mpx2Dev::PIXELS, rv::ERR_INVALID_ARG))
        return rc;
    ThreadLock devLock(&mDevLock);
    size_t offset = 0;
    for (Mpx2Dev* m : mMembers) {
        const size_t size = size_t(m->chipCount()) * Mpx2Dev::PIXELS;
        if (m->writeMatrix(values + offset, size, convert) != 0)
            return reported(m);
        offset += size;
    }
    return 0;
}

} // namespace HwBrastel
