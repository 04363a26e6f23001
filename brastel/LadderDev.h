// What the two Brastel Timepix ladders share (the tile ladder, Mpx2LadDev,
// and the older protocol's, ULadDev): one host device "Brastel" made of
// member devices it creates and owns, whose chips it numbers from 0 member
// after member; the device identity, the chip numbering, the per-member
// ADC values (16 a member), the chips' reset across all members and the
// messages into the library log it is given (a ladder keeps no log of its
// own). How members are made, driven and reported, and how errors are
// logged, is each ladder's own.
#ifndef BRASTEL_LADDERDEV_H
#define BRASTEL_LADDERDEV_H

#include "LadderChips.h"
#include "LadderMembers.h"
#include "NoDataCompression.h"

#include "devices/AMpx2Dev.h"

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

namespace HwBrastel {

template <class Member>
class LadderDev : public AMpx2Dev, public NoDataCompression, protected LadderMembers<Member> {
public:
    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    u32 deviceType() const override { return 1; }
    const char* deviceName() const override { return "Brastel"; }
    // Calls that reach the members hold the device lock, under which a
    // close lets them go.
    int resetMedipix() override
    {
        if (int rc = refuseInRun("reset the chips"))
            return rc;
        ThreadLock lock(&mDevLock);
        if (int rc = refuseClosed())
            return rc;
        for (Member* m : this->mMembers)
            m->resetMedipix();
        return 0;
    }
    int setDacs(const u16* dacs, size_t count, int chip) override { return setMpx2Dacs(dacs, count, chip, 0, 0, 0, 0); }
    u32 adcCount() const override
    {
        ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock));
        return 16 * static_cast<u32>(this->mMembers.size());
    }
    double adcValue(u32 index) const override
    {
        ThreadLock lock(const_cast<ThreadSyncObject*>(&mDevLock));
        if (index >= adcCount())
            return logError(-1005, "Invalid ADC index.");
        return this->mMembers[index / 16]->adcValue(index % 16);
    }
    int doSoftwareTrigger(u32) override { return 0; }
    // Writes to the library log (MSG).
    void logMsg(const char* format, ...) const override RV_PRINTF_FMT(2, 3);

    // --- own ------------------------------------------------------------------
    const std::vector<Member*>& members() const { return this->mMembers; }
    u32 chipCount() const { return mChipCount; }

protected:
    LadderDev(ITarvo* host, std::string logDir, FileLog* libLog, std::string settingsPath,
              std::vector<std::string> memberNames)
        : AMpx2Dev("Brastel", host, std::move(logDir), std::move(settingsPath)), mLibLog(libLog),
          mMemberNames(std::move(memberNames))
    {
        mDevInfo.ifaceName = "Brastel";
        mDevInfo.devKind = 8;
        mDevInfo.hostValue1 = 2;
        mDevInfo.serialNumber = 1;
        mDevInfo.hostValue2 = 1;
        mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    }

    // A host call that would change the chips, or take the frame, under a
    // running acquisition is refused while it runs ("Cannot <what>: ..."); a
    // callback of the run may still read its frame. 0 when the call may go on.
    int refuseInRun(const char* what) const
    {
        return refuseWhileBusy(mAcquiring || mRun.acquiring(), what);
    }
    // Under the device lock, for a call that reaches the members: once a
    // close has begun the ladder answers as a closed device (its members
    // may be gone, or answer as closed ones). 0 when the call may go on.
    int refuseClosed() const { return mConnected ? 0 : logError(1, "Device not connected"); }
    // Member and local chip of a ladder chip; false when the ladder has no such chip.
    bool chipOf(int chip, Member** member, int* local) const { return mChips.chipOf(chip, member, local); }

    FileLog* mLibLog;
    std::vector<std::string> mMemberNames;
    LadderChips<Member> mChips;
    std::atomic<bool> mAcquiring{false};
};

template <class Member>
void LadderDev<Member>::logMsg(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string msg = devbase::formatMessage(format, args);
    va_end(args);
    ThreadLock lock(&mLogLock);
    if (mLibLog)
        mLibLog->log(0, MSG, msg);
}

} // namespace HwBrastel

#endif // BRASTEL_LADDERDEV_H
