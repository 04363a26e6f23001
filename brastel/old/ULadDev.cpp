/*
 * Joins several module chains into one Timepix device by cutting the host's arrays at the chains'
 * chip counts and handing each chain its slice. Start-up opens the chains and publishes them under
 * mDevLock. Later operations first refuse a running acquisition or bad arguments, then take that
 * lock, check for a closed device and walk the chains in order. A walk ends at the first chain
 * that fails, so the chains before it keep the change. Frames come from mFrame once the run has
 * filled it, otherwise straight from the chains.
 */
#include "old/ULadDev.h"
#include "devices/ValueRange.h"

#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"

#include <algorithm>
#include <cstdarg>
#include <functional>

namespace HwBrastel {

ULadDev::ULadDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
                 std::vector<std::string> memberNames)
    : LadderDev(host, std::move(logDir), libLog, std::move(settingsPath), std::move(memberNames))
{
    // Before a start-up has counted the chips, the size checks work with one chip.
    mChipCount = 1;
    // Must come before initParameters, which returns silently while mParams is null.
    createParamMgrs();
    initParameters();
    // every stop of the run, the close's too, breaks the chains' measurement
    mRun.setStopHook([this] { breakChains(); });
    // a stop that a chain's board took none of is the run's failure
    setRunWritesRefused([this] { return membersRefusedWrites(); });
}

// Closing here, not in the base destructor, keeps breakChains and mFrame alive while the run is
// stopped and the chains are released.
ULadDev::~ULadDev() { closeDevice(); }

int ULadDev::logError(int code, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string msg = devbase::formatMessage(format, args);
    va_end(args);
    return logErrorInto(mLibLog, code, msg);
}

int ULadDev::reported(const UMpx2Dev* member, int code) const
{
    // Takes the chain's last error text, so call it directly after the failing operation, before
    // another one can replace that text.
    return logError(code, "Device %s reported error: %s", member->name().c_str(), member->lastError().c_str());
}

void ULadDev::initParameters()
{
    // A repeated call must not create the parameters twice.
    if (!mParams || mParams->count() > 0)
        return;
    mParams->createString("Version", "Version", "Version 1.0", nullptr, 0, rv::PARAM_FLAG_INFO);
}

void ULadDev::loadLadderSettings()
{
    // the file is parsed; the ladder has no key of its own
    if (mIniPath.empty() || !fileExists(mIniPath))
        return;
    IniFile ini(mIniPath.c_str(), "=");
    ini.load();
}

int ULadDev::initDevice()
{
    // chains still held from an earlier start-up go first: their interfaces
    // are opened anew, not beside themselves
    return startUp(mAcquiring, [this] { return !mMembers.empty(); }, [this] { return initMembers(); });
}

int ULadDev::initMembers()
{
    loadLadderSettings();
    // the chains are made aside, then handed to the calls under the device lock
    std::vector<UMpx2Dev*> members;
    std::vector<std::string> ids;
    LadderChips<UMpx2Dev> chips;
    u32 chipCount = 0;
    for (const std::string& name : mMemberNames) {
        // The ladder owns the chain from here: each path through the loop body either deletes it
        // or puts it in the list.
        UMpx2Dev* member = new UMpx2Dev(name, mHost, mLogDir, mIniPath);
        if (member->initDevice() != 0) {
            logMsg("Initialization of Brastel device %s failed: %s", name.c_str(), member->lastError().c_str());
            delete member;
            continue;
        }
        // a chain without chips would refuse every operation of the ladder
        if (member->chipCount() == 0) {
            logMsg("Brastel device %s has no chip: left out", name.c_str());
            member->closeDevice();
            delete member;
            continue;
        }
        logMsg("Initialized Brastel device %s", name.c_str());
        member->setLadderStop(mRun.stopFlag());
        members.push_back(member);
        const std::vector<std::string> memberIds = member->chipIDs();
        ids.insert(ids.end(), memberIds.begin(), memberIds.end());
        // chipCount does not include this chain yet, so it is the ladder number of its first chip:
        // with chains of 4 and 2 chips the second starts at 4. A chain left out above takes no
        // numbers, and the following ones move up.
        chips.add(member, int(chipCount), member->chipCount());
        chipCount += member->chipCount();
    }
    {
        // One lock spans the whole exchange, so a call holding it finds chains, numbering and
        // counts that belong together.
        ThreadLock lock(&mDevLock);
        // The old list ends up in the local vector, which deletes no chains when it goes; mMembers
        // therefore has to be empty by now.
        mMembers.swap(members);
        // A frame kept from an earlier start-up may have another chip count, and lastData would
        // still hand it out.
        mFrame.clear();
        mChips = chips;
        mChipCount = chipCount;
        mMpxInfo.chipCount = chipCount;
        mMpxInfo.pixelCount = chipCount * 65536;
        std::lock_guard<std::mutex> lk(mChipIDsLock);
        mChipIDs = chipCount ? ids : std::vector<std::string>();
    }
    if (chipCount == 0)
        return logError(-1, "No chip connected");
    mConnected = true;
    return 0;
}

int ULadDev::closeDevice()
{
    // the chains go once, after the run no longer uses them, and under the
    // device lock, which every call that reaches a chain holds
    return closeRun([this] {
        mConnected = false;
        ThreadLock lock(&mDevLock);
        closeLadderMembers(mMembers);
        // The numbering refers to the chains by pointer and must not outlive them.
        mChips.clear();
    });
}

int ULadDev::eraseMatrix()
{
    if (int rc = refuseInRun("erase the matrix"))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    for (UMpx2Dev* m : mMembers)
        if (int rc = m->eraseMatrix())
            return reported(m, rc);
    return 0;
}

int ULadDev::setBias(double volts)
{
    if (int rc = refuseInRun("set the bias"))
        return rc;
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    for (UMpx2Dev* m : mMembers)
        if (int rc = m->setBias(volts))
            return reported(m, rc);
    // Kept only when every chain took the voltage; after a failure partway, mBias still holds the
    // earlier value although some chains have changed.
    mBias = volts;
    return 0;
}

int ULadDev::setTimepixClock(double* mhz)
{
    if (int rc = refuseInRun("set the Timepix clock"))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    // The chains share one pointer, so a value that one of them writes back becomes the request to
    // the next.
    for (UMpx2Dev* m : mMembers)
        if (int rc = m->setTimepixClock(mhz))
            return reported(m, rc);
    return 0;
}

int ULadDev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac, u32 word)
{
    if (int rc = refuseInRun("set the DACs"))
        return rc;
    // every chain takes its slice: the array must hold all chips
    const size_t need = size_t(mChipCount) * UMpx2Dev::DACS;
    if (!dacs || count != need)
        return logError(-1005, "Invalid DAC count (%lu given, %lu needed)", static_cast<unsigned long>(count),
                        static_cast<unsigned long>(need));
    if (int rc = refuseDacChip(*this, chip, mChipCount))
        return rc;
    if (int rc = refuseLadderDacSense(*this, senseChip, senseDac, extDac, mChipCount))
        return rc;
    if (int rc = refuseDacValues(dacs, count))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    UMpx2Dev* target = nullptr;
    // Stays -1 when no single chip is chosen, and is passed on like that with each chain's whole
    // slice.
    int localChip = -1;
    if (chip != -1 && !chipOf(chip, &target, &localChip))
        return logError(-1005, "Invalid chip index: %d", chip);
    UMpx2Dev* senseMember = nullptr;
    int localSense = 0;
    if (senseChip != 0 && !chipOf(senseChip, &senseMember, &localSense))
        localSense = 0;
    size_t before = 0;
    for (UMpx2Dev* m : mMembers) {
        if (chip == -1 || m == target) {
            const size_t n = size_t(m->chipCount()) * m->dacCount();
            // The offset counts chips, then scales by the DACs per chip. With chains of 4 and 2
            // chips, chip 5 is local chip 1 of the second chain, whose slice starts at 4 x
            // dacCount(). The target gets its full slice, not just that chip's values.
            if (int rc = m->setMpx2Dacs(dacs + m->dacCount() * before, n, localChip, localSense, senseDac, extDac, word))
                return reported(m, rc);
            if (chip != -1)
                return 0;
        }
        // Skipped chains count too, or the target's slice would start too early.
        before += m->chipCount();
    }
    return 0;
}

int ULadDev::analogValue(u32 chip, double* out)
{
    if (!out)
        return refuseNull("analogValue", "place for the value");
    // a chain's answer would come between the status frames the run waits
    // for, and one of them would be taken as no answer of its
    if (int rc = refuseInRun("read the analog value"))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    UMpx2Dev* m = nullptr;
    int local = 0;
    if (!chipOf(int(chip), &m, &local))
        return logError(-1005, "Invalid chip index: %u", chip);
    return m->analogValue(static_cast<u32>(local), out);
}

double ULadDev::adcValue(u32 index) const
{
    // The result has no separate status: a refusal returns its error code as a double, which a
    // caller must not take for a reading.
    if (int rc = refuseInRun("read the ADC")) // as analogValue
        return rc;
    return LadderDev::adcValue(index);
}

int ULadDev::setPixelCfg(const u8* cfg, size_t n)
{
    if (int rc = refuseInRun("set the pixel configuration"))
        return rc;
    const size_t need = size_t(mChipCount) * 65536;
    if (!cfg || n != need)
        return logError(-1005, "Invalid size of pixel configuration (%lu given, %lu needed)",
                        static_cast<unsigned long>(cfg ? n : 0), static_cast<unsigned long>(need));
    std::vector<u16> words(n);
    for (size_t i = 0; i < n; i++)
        words[i] = pixelCfgWord(cfg[i], true);
    // The words are already built, so no conversion is asked for. The device lock is not held
    // here, as eachSlice takes it.
    return writeMatrix(words.data(), n, false);
}

// The lock is held across the whole walk, so no chain can be released between two slices. A larger
// array is accepted and its tail left untouched; callers needing an exact size check it first.
int ULadDev::eachSlice(const void* values, size_t n, const std::function<int(UMpx2Dev*, size_t, size_t)>& op)
{
    const size_t need = size_t(mChipCount) * UMpx2Dev::PIXELS;
    if (!values || n < need)
        return logError(-1005, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(n),
                        static_cast<unsigned long>(need));
    ThreadLock lock(&mDevLock);
    if (int rc = refuseClosed())
        return rc;
    size_t offset = 0;
    for (UMpx2Dev* m : mMembers) {
        const size_t size = size_t(m->chipCount()) * UMpx2Dev::PIXELS;
        if (int rc = op(m, offset, size))
            return reported(m, rc);
        offset += size;
    }
    return 0;
}

int ULadDev::writeMatrix(const u16* values, size_t n, bool convert)
{
    if (int rc = refuseInRun("write the matrix"))
        return rc;
    // values past the chips' would be lost
    if (int rc = refuseMatrixSize(*this, values, n, size_t(mChipCount) * UMpx2Dev::PIXELS, rv::ERR_INVALID_ARG))
        return rc;
    return eachSlice(values, n, [&](UMpx2Dev* m, size_t offset, size_t size) {
        return m->writeMatrix(values + offset, size, convert);
    });
}

int ULadDev::readMatrix(u16* out, size_t n, bool convert)
{
    // the chains' matrix is the running acquisition's frame: read by lastData
    if (int rc = refuseInRun("read the matrix"))
        return rc;
    return readChains(out, n, convert);
}

// Makes no run check, which readMatrix and lastData do before calling. If a chain fails, the
// slices before it are already filled.
int ULadDev::readChains(u16* out, size_t n, bool convert)
{
    return eachSlice(out, n, [&](UMpx2Dev* m, size_t offset, size_t size) {
        return m->readMatrix(out + offset, size, convert);
    });
}

rv::IData* ULadDev::lastData()
{
    return lastDataFrame<u16>(2, [this](u16* buf, size_t size) {
        {
            // the frame the acquisition read, when there is one
            ThreadLock lock(&mDevLock);
            if (!mFrame.empty()) {
                // A short buffer is refused whole; no partial frame is copied.
                if (size < mFrame.size())
                    return logError(-1005, "Invalid size for matrix (%lu < %lu)", static_cast<unsigned long>(size),
                                    static_cast<unsigned long>(mFrame.size()));
                std::copy(mFrame.begin(), mFrame.end(), buf);
                return 0;
            }
        }
        // the chains hold the exposure the acquisition has yet to read
        if (int rc = refuseInRun("read a frame before the first one is taken"))
            return rc;
        // The lock was released with the block above, and eachSlice takes it anew. This read
        // clears the chains and does not fill mFrame, so a second call would not get the same
        // exposure again.
        return readChains(buf, size, true);
    });
}

} // namespace HwBrastel
