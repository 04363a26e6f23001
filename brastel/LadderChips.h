// The members of a Brastel ladder and the numbering of their chips: the
// ladder counts its chips from 0 member after member, and each ladder chip
// is a local chip of one member.
#ifndef BRASTEL_LADDERCHIPS_H
#define BRASTEL_LADDERCHIPS_H

#include <map>
#include <vector>

namespace HwBrastel {

template <class Member>
class LadderChips {
public:
    // Numbers `count` chips of member from ladder chip `first` on.
    void add(Member* member, int first, unsigned count)
    {
        for (unsigned k = 0; k < count; k++) {
            mMember[first + int(k)] = member;
            mLocal[first + int(k)] = int(k);
        }
    }

    // Member and local chip of a ladder chip; false when the ladder has no such chip.
    bool chipOf(int chip, Member** member, int* local) const
    {
        auto m = mMember.find(chip);
        auto l = mLocal.find(chip);
        if (m == mMember.end() || l == mLocal.end())
            return false;
        *member = m->second;
        *local = l->second;
        return true;
    }

    void clear()
    {
        mMember.clear();
        mLocal.clear();
    }

private:
    std::map<int, Member*> mMember;
    std::map<int, int> mLocal;
};

// Closes and deletes the ladder's members.
template <class Member>
void closeLadderMembers(std::vector<Member*>& members)
{
    for (Member* m : members) {
        m->closeDevice();
        delete m;
    }
    members.clear();
}

} // namespace HwBrastel

#endif // BRASTEL_LADDERCHIPS_H
