/*
 * Fills an 8-byte packet from raw bytes and reads 32-bit words out of its payload.
 */
#include "tpx3/Tpx3Packet.h"

#include <cstring>

namespace HwKyz {

Tpx3Packet::Tpx3Packet() { std::memset(mData, 0, sizeof(mData)); }

Tpx3Packet::Tpx3Packet(const u8* bytes) { assign(bytes); }

void Tpx3Packet::assign(const u8* bytes)
{
    if (bytes)
        std::memcpy(mData, bytes, sizeof(mData));
    else
        std::memset(mData, 0, sizeof(mData));
}

u32 Tpx3Packet::perifWord(size_t first) const
{
    if (first > 1)
        first = 1; // bytes first .. first + 3 must stay inside the 5 payload bytes
    // With first = 1 the word is packet bytes 2 to 5, with 0 bytes 1 to 4.
    const u8* p = perifdata() + first;
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}

} // namespace HwKyz
