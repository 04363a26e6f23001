// Medipix3 chip transfers written out byte by byte for the simulated board
// tests: the operation-mode register frame and commands of given bytes.
#ifndef TESTS_SIM_KYZ_SIMMPX3COMMANDS_H
#define TESTS_SIM_KYZ_SIMMPX3COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

// An operation-mode register transfer of `length` bytes setting `mode`, the
// other fields at their defaults (polarity 1, 12-bit counters, gain 1):
// 0x00, the image 30 00 xx 20 00 00 10 00 00 00, zeros.
inline std::vector<uint8_t> mpx3OmrFrame(uint8_t mode, size_t length)
{
    std::vector<uint8_t> f(length, 0);
    f[1] = 0x30;
    f[3] = static_cast<uint8_t>((mode & 1) << 7 | (mode >> 1 & 1) << 6 | (mode >> 2 & 1) << 5 | 0x08);
    f[4] = 0x20;
    f[7] = 0x10;
    return f;
}

// n zero bytes with the given bytes set.
inline std::vector<uint8_t> commandBytes(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set)
{
    std::vector<uint8_t> f(n, 0);
    for (const auto& [i, v] : set)
        f[i] = v;
    return f;
}

#endif // TESTS_SIM_KYZ_SIMMPX3COMMANDS_H
