// Register records of the Timepix3 chip as the Ovarin board writes them:
// general, output, PLL and power-pulsing configuration, each with its
// 16-bit image (data1 = bits 8-15, data2 = bits 0-7) and the way back.
#ifndef OVARIN_TPX3_TPX3REGISTERS_H
#define OVARIN_TPX3_TPX3REGISTERS_H

#include "rv/rvtypes.h"

namespace HwOvarin {

// Plain records that pack chip configuration fields into 16-bit register words and unpack them
// again. A caller fills the fields, or takes them from a word with fromImage, changes what it
// needs and calls image for the word to write. Each pair must keep the same bit positions, since
// nothing else ties them together. Except for the link mask, which fills its byte, fields are
// masked to their width when packed, so an oversized value wraps instead of spilling into its
// neighbour.
struct Tpx3GenCfg {
    u8 polarity = 1;
    u8 grayCnt = 0;
    u8 acqCmd = 0;
    u8 tpend = 0;
    u8 fastIo = 0;
    u8 timeroverflw = 0;
    u8 seltpdig = 0;
    u8 seltpext = 0;
    u8 seltoaclk = 0;
    u8 opMode = 0; // 2 bits

    // Bits 8 and 12-15 have no field and stay 0. With the defaults and opMode 2 the word is 1 | 2
    // << 1 = 0x0005.
    u16 image() const
    {
        return static_cast<u16>((polarity & 1) | (opMode & 3) << 1 | (grayCnt & 1) << 3 | (acqCmd & 1) << 4 |
                                (tpend & 1) << 5 | (fastIo & 1) << 6 | (timeroverflw & 1) << 7 | (seltpdig & 1) << 9 |
                                (seltpext & 1) << 10 | (seltoaclk & 1) << 11);
    }
    // Unassigned bits are dropped, so packing the result again gives v & 0x0EFF.
    static Tpx3GenCfg fromImage(u16 v)
    {
        Tpx3GenCfg c;
        c.polarity = v & 1;
        c.opMode = (v >> 1) & 3;
        c.grayCnt = (v >> 3) & 1;
        c.acqCmd = (v >> 4) & 1;
        c.tpend = (v >> 5) & 1;
        c.fastIo = (v >> 6) & 1;
        c.timeroverflw = (v >> 7) & 1;
        c.seltpdig = (v >> 9) & 1;
        c.seltpext = (v >> 10) & 1;
        c.seltoaclk = (v >> 11) & 1;
        return c;
    }
};

struct Tpx3OutputCfg {
    u8 linkMask = 1;
    u8 cfgBits8to10 = 5; // 3 bits
    u8 cfgBit11 = 1;
    u8 cfgBit12 = 0;
    u8 cfgBits13to15 = 5; // 3 bits

    // The fields cover all 16 bits. The defaults give high byte 5 | 1 << 3 | 5 << 5 = 0xAD and low
    // byte 0x01, so 0xAD01.
    u16 image() const
    {
        return static_cast<u16>(linkMask | ((cfgBits8to10 & 7) | (cfgBit11 & 1) << 3 | (cfgBit12 & 1) << 4 |
                                            (cfgBits13to15 & 7) << 5) << 8);
    }
    static Tpx3OutputCfg fromImage(u16 v)
    {
        Tpx3OutputCfg c;
        c.linkMask = v & 0xFF;
        c.cfgBits8to10 = (v >> 8) & 7;
        c.cfgBit11 = (v >> 11) & 1;
        c.cfgBit12 = (v >> 12) & 1;
        c.cfgBits13to15 = (v >> 13) & 7;
        return c;
    }
};

struct Tpx3PllCfg {
    u8 bypass = 1;
    u8 reset = 0;
    u8 selVcntrl = 1;
    u8 dualEdge = 1;
    u8 phShiftDiv = 1; // 2 bits
    u8 phShiftNum = 0; // 3 bits
    u8 pllOut = 0;     // 5 bits

    // phShiftNum straddles the two bytes: its lower two bits go to bits 6-7 and its top bit to bit
    // 8, below pllOut in bits 9-13. A value of 5 adds 0x0040 and 0x0100.
    u16 image() const
    {
        u16 low = static_cast<u16>((bypass & 1) | (reset & 1) << 1 | (selVcntrl & 1) << 2 | (dualEdge & 1) << 3 |
                                   (phShiftDiv & 3) << 4 | (phShiftNum & 3) << 6);
        u16 high = static_cast<u16>(((phShiftNum & 7) >> 2) | (pllOut & 0x1F) << 1);
        return static_cast<u16>(high << 8 | low);
    }
    static Tpx3PllCfg fromImage(u16 v)
    {
        Tpx3PllCfg c;
        c.bypass = v & 1;
        c.reset = (v >> 1) & 1;
        c.selVcntrl = (v >> 2) & 1;
        c.dualEdge = (v >> 3) & 1;
        c.phShiftDiv = (v >> 4) & 3;
        // Joins the two parts again: 0x0140 gives 1 | 1 << 2 = 5.
        c.phShiftNum = static_cast<u8>(((v >> 6) & 3) | ((v >> 8) & 1) << 2);
        c.pllOut = (v >> 9) & 0x1F;
        return c;
    }
};

struct Tpx3PwrPulsing {
    u8 bitsA = 0;
    u8 bitsB = 0;
    u8 bitsC = 0;
    u8 bitsD = 0;
    u8 flagE = 0;

    // Four 3-bit fields lie end to end from bit 0, with the flag at bit 12; a bitsB of 7 gives
    // 0x0038.
    u16 image() const
    {
        return static_cast<u16>((bitsA & 7) | (bitsB & 7) << 3 | (bitsC & 7) << 6 | (bitsD & 7) << 9 |
                                (flagE & 1) << 12);
    }
    static Tpx3PwrPulsing fromImage(u16 v)
    {
        Tpx3PwrPulsing p;
        p.bitsA = v & 7;
        p.bitsB = (v >> 3) & 7;
        p.bitsC = (v >> 6) & 7;
        p.bitsD = (v >> 9) & 7;
        p.flagE = (v >> 12) & 1;
        return p;
    }
};

} // namespace HwOvarin

#endif // OVARIN_TPX3_TPX3REGISTERS_H
