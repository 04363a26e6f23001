// Matrix transfers shared by the Timepix3 board devices: loading one chip's
// pixel configuration in four column chunks, and decoding the packets of a
// sequential read-out into frame values.
#ifndef KYZ_TPX3MATRIX_H
#define KYZ_TPX3MATRIX_H

#include "codecs/Tpx3Luts.h"
#include "tpx3/Tpx3CmdMgr.h"
#include "tpx3/Tpx3Packet.h"

#include <cstddef>
#include <string>

namespace HwKyz {

constexpr size_t TPX3_MATRIX_PIXELS = 65536;

// What is wrong with a host's setDacs(values, count, chip) on a board of
// `chips` chips: no values, a chip other than -1 (all) or 0 .. chips - 1,
// none or more values than a chip has DACs or a value past its DAC's bits; empty
// when nothing is.
std::string tpx3DacsFault(const u16* values, size_t count, int chip, u32 chips);
// The largest value DAC index (its code less one) holds.
u16 tpx3DacMaxValue(u32 index);
// Empty when a device of `chips` chips can route DAC index of chip to its
// output; else the refusal's text.
std::string tpx3SenseFault(u32 chip, u32 index, u32 chips);

// What is wrong with a host pixel configuration of `size` bytes for
// `chips` chips (one byte a pixel): none given or another size; empty when
// nothing is.
std::string tpx3PixelCfgFault(const u8* cfg, size_t size, u32 chips);

// Packs the chip's 65536 host bytes and sends them to the selected chips in
// four chunks of 64 columns, each acknowledged; 0 or the first failure.
int tpx3SendPixelConfig(Tpx3CmdMgr* cm, const u8* host);

// Decodes the pixel packets (high nibble 0xA or 0xB) of a sequential
// read-out. store(packet, x, y, value) receives each pixel's frame value:
// field A in bits 0-13, B in 14-23, C in 24-28 (ToA less startLow, ToT and
// fine ToA, or integral ToT, event and hit counts in event mode).
template <class Store>
void tpx3DecodeFrame(const u8* data, size_t size, const Tpx3GenCfg& gen, const Tpx3PllCfg& pll, u32 startLow,
                     Store&& store)
{
    const bool eventMode = gen.opMode == 2;
    const u8* colShift = tpx3ColShiftTable(pll.phShiftNum);
    startLow &= 0xFFFF;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const u8* p = data + i;
        const u8 nib = p[0] >> 4;
        if (nib != 0xA && nib != 0xB)
            continue;
        unsigned x = 0, y = 0;
        tpx3PacketPixel(p, &x, &y);
        u32 a = static_cast<u32>((p[2] & 0x0F) << 10 | p[3] << 2 | p[4] >> 6);
        u32 b = static_cast<u32>((p[4] & 0x3F) << 4 | p[5] >> 4);
        u32 c = p[5] & 0x0F;
        if (eventMode) {
            a = (a >= 1 && a <= 0x3FFF) ? LUT_ITOT[a] : 0x3FFF;
            c = (c >= 1 && c <= 15) ? LUT_EVENT[c] : 15;
        } else {
            a = (LUT_TOA[a] - startLow) & 0xFFFF;
            c = (c + colShift[x & 0xFF]) & 0xFF;
        }
        if (pll.phShiftDiv != 0)
            b = (b >= 1 && b <= 0x3FF) ? LUT_TOT[b] : 0x3FF;
        store(p, x, y,
              (a & 0x3FFF) | ((static_cast<u64>(b) << 14) & 0xFFC000) | ((static_cast<u64>(c) << 24) & 0x1F000000));
    }
}

} // namespace HwKyz

#endif // KYZ_TPX3MATRIX_H
