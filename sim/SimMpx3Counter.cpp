/*
 * Steps the counter's shift register and, in one walk from state 0, fills the count-to-state table
 * and its inverse together.
 */
#include "SimMpx3Counter.h"

unsigned SimMpx3Counter::next(unsigned bits, unsigned s)
{
    if (bits == 6) {
        // State 0 feeds back 1 and state 0x20 feeds back 0, so the walk neither sticks at 0 nor
        // misses it.
        unsigned f = ((s & 0x1Fu) == 0 ? 1u : 0u) ^ (s & 1u) ^ (s >> 5 & 1u);
        return ((s << 1) & 0x3Fu) | f;
    }
    unsigned f = ((s & 0x7FFu) == 0 ? 1u : 0u) ^ (s & 1u) ^ (s >> 3 & 1u) ^ (s >> 5 & 1u) ^ (s >> 11 & 1u);
    return ((s << 1) + f) & 0xFFFu;
}

void SimMpx3Counter::tables(unsigned bits, uint16_t* countToState, uint16_t* stateToCount)
{
    const unsigned width = bits == 6 ? 6 : 12;
    unsigned s = 0;
    for (unsigned count = 0; count < (1u << width); count++) {
        countToState[count] = static_cast<uint16_t>(s);
        stateToCount[s] = static_cast<uint16_t>(count);
        s = next(width, s);
    }
}
