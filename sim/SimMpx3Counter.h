// SimMpx3Counter: the Medipix3RX chip's counter shift registers, for the
// simulated boards. A counter starts at state 0 and steps once per count:
//  - 6 bits: s -> (2s AND 63) OR f, f = (bits 0-4 all 0) XOR bit 0 XOR bit 5;
//  - 12 bits: s -> (2s + f) AND 0xFFF, f = (bits 0-10 all 0) XOR bit 0
//    XOR bit 3 XOR bit 5 XOR bit 11.
// Both pass every state of their width before they return to 0.
#ifndef SIM_SIMMPX3COUNTER_H
#define SIM_SIMMPX3COUNTER_H

#include <cstdint>

class SimMpx3Counter {
public:
    // Fills the state after each count and the count of each state, 1 << bits
    // entries each; bits is 6 or 12 (any other width: 12).
    static void tables(unsigned bits, uint16_t* countToState, uint16_t* stateToCount);
    // The state that follows s.
    static unsigned next(unsigned bits, unsigned s);
};

#endif // SIM_SIMMPX3COUNTER_H
