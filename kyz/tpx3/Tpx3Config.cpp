/*
 * Converts the chip's configuration structures to 16-bit words and back. word() packs the fields,
 * and fromBytes takes the same word split into high and low byte, the order in which the quad
 * manager sends it. Bits without a field are written as 0 and dropped on reading.
 */
#include "tpx3/Tpx3Config.h"

namespace HwKyz {

// The fields are not masked here, so each must already fit its width; an opMode of 4 would land on
// grayCnt's bit. Bit 8 stays 0.
u16 Tpx3GenCfg::word() const
{
    return static_cast<u16>(polarity | opMode << 1 | grayCnt << 3 | acqCmd << 4 | tpend << 5 | fastIo << 6 |
                            timeroverflw << 7 | seltpdig << 9 | seltpext << 10 | seltoaclk << 11);
}

// Works on a copy: polarity and acqCmd keep this object's values, the rest comes from the host.
Tpx3GenCfg Tpx3GenCfg::withHostFields(const rv::_Tpx3GeneralConfig& host) const
{
    Tpx3GenCfg cfg = *this;
    cfg.opMode = host.opMode;
    cfg.fastIo = host.fastIo;
    cfg.seltpdig = host.seltpdig;
    cfg.tpend = host.tpend;
    cfg.seltpext = host.seltpext;
    cfg.grayCnt = host.grayCnt;
    cfg.seltoaclk = host.seltoaclk;
    cfg.timeroverflw = host.timeroverflw;
    return cfg;
}

Tpx3GenCfg Tpx3GenCfg::fromBytes(u8 hi, u8 lo)
{
    Tpx3GenCfg c;
    c.polarity = lo & 1;
    c.opMode = (lo >> 1) & 3;
    c.grayCnt = (lo >> 3) & 1;
    c.acqCmd = (lo >> 4) & 1;
    c.tpend = (lo >> 5) & 1;
    c.fastIo = (lo >> 6) & 1;
    c.timeroverflw = lo >> 7;
    c.seltpdig = (hi >> 1) & 1;
    c.seltpext = (hi >> 2) & 1;
    c.seltoaclk = (hi >> 3) & 1;
    return c;
}

u16 Tpx3OutputCfg::word() const
{
    // With chanMask 1, clkSelA 4, optA 0, optB 1 and clkSelB 3 the word is 0x7401.
    return static_cast<u16>((chanMask & 0xFF) | (clkSelA & 7) << 8 | (optA & 1) << 11 | (optB & 1) << 12 |
                            (clkSelB & 7) << 13);
}

Tpx3OutputCfg Tpx3OutputCfg::fromBytes(u8 hi, u8 lo)
{
    Tpx3OutputCfg c;
    c.chanMask = lo;
    c.clkSelA = hi & 7;
    c.optA = (hi >> 3) & 1;
    c.optB = (hi >> 4) & 1;
    c.clkSelB = hi >> 5;
    return c;
}

u16 Tpx3PllCfg::word() const
{
    return static_cast<u16>((bypass & 1) | (reset & 1) << 1 | (selVcntrl & 1) << 2 | (dualEdge & 1) << 3 |
                            (phShiftDiv & 3) << 4 | (phShiftNum & 7) << 6 | (pllOut & 0x1F) << 9);
}

Tpx3PllCfg Tpx3PllCfg::fromBytes(u8 hi, u8 lo)
{
    Tpx3PllCfg c;
    c.bypass = lo & 1;
    c.reset = (lo >> 1) & 1;
    c.selVcntrl = (lo >> 2) & 1;
    c.dualEdge = (lo >> 3) & 1;
    c.phShiftDiv = (lo >> 4) & 3;
    // This field spans both bytes, with its top bit in bit 0 of hi: hi 0x01 and lo 0x40 give 5.
    c.phShiftNum = static_cast<u8>((lo >> 6) | ((hi & 1) << 2));
    c.pllOut = (hi >> 1) & 0x1F;
    return c;
}

u16 Tpx3PwrPulsing::word() const
{
    return static_cast<u16>((patA & 7) | (patB & 7) << 3 | (patC & 7) << 6 | (patD & 7) << 9 | (patFlag & 1) << 12);
}

Tpx3PwrPulsing Tpx3PwrPulsing::fromBytes(u8 hi, u8 lo)
{
    Tpx3PwrPulsing c;
    c.patA = lo & 7;
    c.patB = (lo >> 3) & 7;
    // patC straddles the byte border too: two bits from lo, the third from hi.
    c.patC = static_cast<u8>((lo >> 6) | ((hi & 1) << 2));
    c.patD = (hi >> 1) & 7;
    c.patFlag = (hi >> 4) & 1;
    return c;
}

// Mirrors the bit order, so 0x16 becomes 0x68; a second call restores the input.
u8 reverseBits(u8 b)
{
    u8 r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i))
            r = static_cast<u8>(r | (0x80u >> i));
    return r;
}

} // namespace HwKyz
