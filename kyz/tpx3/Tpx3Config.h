// Timepix3 chip configuration records and their 16-bit command payloads:
// general configuration, output block, PLL and power pulsing. Plain values
// of one-byte fields; the constructors set the chip defaults.
#ifndef KYZ_TPX3CONFIG_H
#define KYZ_TPX3CONFIG_H

#include "rv/rvtypes.h"

#include "devices/AHwDevBase.h" // doubleToInt48, the timer words of the boards
#include "rv/IHwDevTpx3.h"

namespace HwKyz {

// General configuration (GENCFG periphery). Flags are 0 or 1, opMode 0-3;
// word() shifts them into place without masking.
struct Tpx3GenCfg {
    u8 polarity = 1;     // bit 0
    u8 opMode = 0;       // bits 1-2
    u8 grayCnt = 0;      // bit 3
    u8 acqCmd = 0;       // bit 4
    u8 tpend = 0;        // bit 5
    u8 fastIo = 0;       // bit 6
    u8 timeroverflw = 0; // bit 7
    u8 seltpdig = 0;     // bit 9
    u8 seltpext = 0;     // bit 10
    u8 seltoaclk = 0;    // bit 11

    u16 word() const;
    // Decodes the two payload bytes of a read-back (hi = data byte 3, lo = data byte 4).
    static Tpx3GenCfg fromBytes(u8 hi, u8 lo);
    // The host's general configuration (all but the polarity and acqCmd,
    // which the caller sets) on top of these values.
    Tpx3GenCfg withHostFields(const rv::_Tpx3GeneralConfig& host) const;
};

// Output-block configuration (OUTPUT periphery); fields masked to their widths.
struct Tpx3OutputCfg {
    u8 chanMask = 1; // bits 0-7: enabled output links
    u8 clkSelA = 5;  // bits 8-10: link clock selection
    u8 optA = 1;     // bit 11
    u8 optB = 0;     // bit 12
    u8 clkSelB = 5;  // bits 13-15

    u16 word() const;
    static Tpx3OutputCfg fromBytes(u8 hi, u8 lo);
};

// PLL configuration (PLL periphery); fields masked to their widths.
struct Tpx3PllCfg {
    u8 bypass = 1;     // bit 0
    u8 reset = 0;      // bit 1
    u8 selVcntrl = 1;  // bit 2
    u8 dualEdge = 1;   // bit 3
    u8 phShiftDiv = 1; // bits 4-5
    u8 phShiftNum = 0; // bits 6-8
    u8 pllOut = 0;     // bits 9-13

    u16 word() const;
    static Tpx3PllCfg fromBytes(u8 hi, u8 lo);
};

// Power-pulsing configuration (GENCFG PWR_PLS_PAT); fields masked to their widths.
struct Tpx3PwrPulsing {
    u8 patA = 0;    // bits 0-2
    u8 patB = 0;    // bits 3-5
    u8 patC = 0;    // bits 6-8
    u8 patD = 0;    // bits 9-11
    u8 patFlag = 0; // bit 12

    u16 word() const;
    static Tpx3PwrPulsing fromBytes(u8 hi, u8 lo);
};

// Largest PLL phase-shift number (and fine-ToA column-shift index) the
// read-out decoding has a column table for: 0 none, 1-4 for 2, 4, 8 and 16
// phases.
constexpr u8 TPX3_MAX_PHASE_SHIFT = 4;

// The byte with its bit order reversed (bit 0 becomes bit 7).
u8 reverseBits(u8 b);

} // namespace HwKyz

#endif // KYZ_TPX3CONFIG_H
