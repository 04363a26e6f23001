// The member devices a Brastel ladder creates and owns, as every ladder
// keeps them: the list, the lock a walk over it takes beside a start-up
// (which replaces it), and the two ways the members go: closed at the
// ladder's close, deleted at the next start-up or the ladder's end.
#ifndef BRASTEL_LADDERMEMBERS_H
#define BRASTEL_LADDERMEMBERS_H

#include "LadderChips.h"

#include "runtime/StrUtils.h"
#include "runtime/ThreadSyncObject.h"

#include <mutex>
#include <string>
#include <vector>

namespace HwBrastel {

template <class Member>
class LadderMembers {
protected:
    // A member's failure as the ladder reports it.
    static std::string failureOf(const Member* m)
    {
        return str::format("Device %s reported error: %s", m->deviceName(), m->lastError());
    }

    // Runs op on each member, under the members lock, up to the first one
    // that fails: that member's failure (failureOf), else empty. The caller
    // logs it once the lock is let go.
    template <class Op>
    std::string eachMember(Op op)
    {
        std::lock_guard<std::mutex> lk(mMembersLock);
        for (Member* m : mMembers)
            if (op(m) != 0)
                return failureOf(m);
        return std::string();
    }

    // f(the member list) under the members lock: a walk that cannot fail
    // (a stop, a status). f must not log to the host.
    template <class F>
    auto withMembers(F f) const
    {
        std::lock_guard<std::mutex> lk(mMembersLock);
        return f(mMembers);
    }

    // A member's board took none of the link's last writes: for the run's
    // end, which fails a stop that a member's board did not take.
    bool membersRefusedWrites() const
    {
        return withMembers([](const std::vector<Member*>& members) {
            for (Member* m : members)
                if (m && m->writesRefused())
                    return true;
            return false;
        });
    }

    // A software trigger for each member (each waits for its own before a
    // frame), under the members lock: the first refusal, else 0.
    int triggerMembers(u32 arg)
    {
        return withMembers([arg](const std::vector<Member*>& members) {
            int rc = 0;
            for (Member* m : members)
                if (int r = m->doSoftwareTrigger(arg); r != 0 && rc == 0)
                    rc = r;
            return rc;
        });
    }

    // The members' chips, under the members lock: a start-up of another
    // thread replaces the members and recounts the ladder's chips meanwhile.
    size_t memberChips() const
    {
        return withMembers([](const std::vector<Member*>& members) {
            size_t chips = 0;
            for (const Member* m : members)
                chips += m->chipCount();
            return chips;
        });
    }

    // A member opened by the start-up joins the list.
    void addMember(Member* m)
    {
        std::lock_guard<std::mutex> lk(mMembersLock);
        mMembers.push_back(m);
    }

    // The close's part: the members no longer open (a start-up asks it under
    // the device lock), then each one closed, not deleted: a host call beside
    // the close (a stop, a getter of another thread while a close from the
    // callback releases at the run's end) may still reach one, which then
    // answers as a closed device instead of being deleted under the call.
    // The closes run under the members lock: a walk of another thread waits
    // for them rather than reaching a member in the middle of its close.
    void closeMembers(ThreadSyncObject& devLock)
    {
        {
            ThreadLock lock(&devLock);
            mMembersOpen = false;
        }
        std::lock_guard<std::mutex> lk(mMembersLock);
        for (Member* m : mMembers)
            m->closeDevice();
    }

    // The members' end: the list taken out under the members lock and the
    // device lock (the readers take one or the other), forget() clearing
    // there what the ladder keeps about them; then each closed and deleted
    // with no lock held.
    template <class Forget>
    void deleteMembers(ThreadSyncObject& devLock, Forget forget)
    {
        std::vector<Member*> members;
        {
            std::lock_guard<std::mutex> lk(mMembersLock);
            ThreadLock lock(&devLock);
            members.swap(mMembers);
            forget();
        }
        closeLadderMembers(members);
    }

    std::vector<Member*> mMembers;
    // The member list while a walk reads it beside a start-up. Held for no
    // more than the walk; the run's device lock is not taken, as a stop
    // must reach members in an exposure. A member's own calls may log to
    // the member's log under it, never to the host.
    mutable std::mutex mMembersLock;
    bool mMembersOpen = false; // members opened and not yet released (under the device lock)
};

} // namespace HwBrastel

#endif // BRASTEL_LADDERMEMBERS_H
