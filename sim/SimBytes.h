// Byte-range checks the simulated boards use to test a command's layout.
#ifndef SIM_SIMBYTES_H
#define SIM_SIMBYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Whether bytes [from, to) of data are all zero.
inline bool simZeroBytes(const uint8_t* data, size_t from, size_t to)
{
    return std::all_of(data + from, data + to, [](uint8_t b) { return b == 0; });
}

#endif // SIM_SIMBYTES_H
