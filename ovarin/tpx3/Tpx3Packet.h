// A 6-byte Timepix3 reply packet of the Ovarin board: byte 0 = peripheral
// (high nibble) and parameter (low nibble), bytes 1-5 the peripheral data.
// A command end is peripheral 0x70 with parameter 1; its byte 1 names the
// peripheral of the finished command.
#ifndef OVARIN_TPX3_TPX3PACKET_H
#define OVARIN_TPX3_TPX3PACKET_H

#include "rv/rvtypes.h"

namespace HwOvarin {

struct Tpx3Packet {
    u8 bytes[6] = {};

    u8 perif() const { return bytes[0] & 0xF0; }
    u8 param() const { return bytes[0] & 0x0F; }
    const u8* perifdata() const { return bytes + 1; }
    u8 controlPerif() const { return bytes[1] & 0xF0; }
    // Bytes 2-5 as a big-endian word.
    u32 word() const { return u32(bytes[2]) << 24 | u32(bytes[3]) << 16 | u32(bytes[4]) << 8 | bytes[5]; }
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3PACKET_H
