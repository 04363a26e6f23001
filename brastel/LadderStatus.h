// The status a Brastel ladder shows for its members: the first member that
// reports something speaks for the ladder.
#ifndef BRASTEL_LADDERSTATUS_H
#define BRASTEL_LADDERSTATUS_H

#include <string>
#include <vector>

namespace HwBrastel {

// The first non-zero member status, 0 when every member is fine.
template <class Member>
int ladderStatus(const std::vector<Member*>& members)
{
    for (Member* m : members)
        if (int s = m->deviceStatus())
            return s;
    return 0;
}

// The first non-empty member status text, "" when there is none.
template <class Member>
std::string ladderStatusText(const std::vector<Member*>& members)
{
    for (Member* m : members) {
        const char* t = m->deviceStatusText();
        if (t && *t)
            return t;
    }
    return std::string();
}

} // namespace HwBrastel

#endif // BRASTEL_LADDERSTATUS_H
