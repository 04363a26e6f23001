// One 8-byte packet of the Timepix3 chip's output stream as the board
// delivers it: byte 0 the packet header (a data reply carries the code of
// the command it answers, an acknowledge 0x71), bytes 1-5 the 40-bit
// payload, most significant byte first; bytes 6-7 are not used here.
#ifndef KYZ_TPX3PACKET_H
#define KYZ_TPX3PACKET_H

#include "rv/rvtypes.h"

namespace HwKyz {

class Tpx3Packet {
public:
    static constexpr size_t SIZE = 8;

    Tpx3Packet();
    explicit Tpx3Packet(const u8* bytes);

    // Copies 8 bytes (a null pointer clears the packet).
    void assign(const u8* bytes);

    // The 5 payload bytes; index 0 is byte 1 of the packet.
    const u8* perifdata() const { return mData + 1; }
    u8* perifdata() { return mData + 1; }

    u8 header() const { return mData[0]; }
    const u8* data() const { return mData; }
    u8 operator[](size_t i) const { return mData[i]; }

    // Payload bytes `first` .. first + 3 as a 32-bit number, most significant first.
    u32 perifWord(size_t first = 1) const;

private:
    u8 mData[SIZE];
};

// Matrix position of a pixel packet: the 16-bit pixel address in bits
// 44-59 (double column, super pixel, pixel) gives x 0-255 and y 0-255.
inline void tpx3PacketPixel(const u8* p, unsigned* x, unsigned* y)
{
    u16 address = static_cast<u16>(p[0] << 12 | p[1] << 4 | p[2] >> 4);
    unsigned dcol = address >> 9;
    unsigned spix = (address >> 3) & 0x3F;
    unsigned pix = address & 7;
    *x = dcol * 2 + (pix >> 2);
    *y = spix * 4 + (pix & 3);
}

} // namespace HwKyz

#endif // KYZ_TPX3PACKET_H
