// OMR: the value of the Medipix3 operation-mode register.
//
// A plain value (no virtual operations). OMR::bytes writes the 10-byte
// register image: 0x30, 0x00, the 48 register bits in bytes 2 to 7 (from
// bit 7 of byte 2 on, fields in declaration order, each least significant
// bit first; a flag counts as 1 when its byte is not zero), 0x00, 0x00.
//
// Five fields answer to a second name as well, the one the device code of
// the Medipix3 boards uses: columnShift (columnWidth), testPulseOn
// (testPulseEnable), columnBlockOn (columnBlockSelect), rowBlockOn
// (rowBlockSelect) and senseDac (senseDacSelect). Each pair is one byte.
#ifndef RV_OMR_H
#define RV_OMR_H

#include "rv/rvtypes.h"

struct OMR {
    u8 mode;                // 3 bits, operation mode
    u8 continuousReadWrite; // flag
    u8 polarity;            // flag
    union {                 // 2 bits: columns read per row 256 >> value
        u8 columnWidth;
        u8 columnShift;
    };
    u8 discCsmSpm;          // flag
    union {                 // flag
        u8 testPulseEnable;
        u8 testPulseOn;
    };
    u8 counterDepth;        // 2 bits: 0 1 bit, 1 6 bits, 2 12 bits, 3 24 bits
    u8 columnBlock;         // 3 bits: first 32-column block read
    union {                 // flag: read only the column block
        u8 columnBlockSelect;
        u8 columnBlockOn;
    };
    u8 rowBlock;            // 3 bits: rows read when selected, 1 << value
    union {                 // flag: read only the first 1 << rowBlock rows
        u8 rowBlockSelect;
        u8 rowBlockOn;
    };
    u8 equalization;        // flag
    u8 colourMode;          // flag
    u8 chargeSumming;       // flag
    u8 infoHeader;          // flag
    u8 fuseSelect;          // 5 bits
    u32 fusePulseWidth;     // 7 bits
    u8 gain;                // 2 bits
    union {                 // 5 bits: sense code (MPX3RX_DACS_SENSE)
        u8 senseDacSelect;
        u8 senseDac;
    };
    u8 extDacSelect;        // 5 bits
    u8 extBandGapSelect;    // flag

    static constexpr unsigned IMAGE_BYTES = 10;

    OMR() { clear(); }
    // The defaults: mode 7, polarity 1, counter depth 2 (12 bits), gain 1.
    void clear();
    // Writes the 10-byte register image.
    void bytes(u8* out) const;
    // True when both register images are equal byte for byte.
    bool equals(const OMR& other) const;
    void setMode(u8 m) { mode = m; }
    // Rows read: 1 << rowBlock when rowBlockSelect is set, else 256.
    unsigned rowNumber() const { return rowBlockSelect ? 1u << (rowBlock & 7) : 256u; }
    // Columns read per row: 256 >> columnWidth.
    unsigned colNumber() const { return 256u >> (columnWidth & 3); }
    // Counter depth in bits: code 0 gives 1, 1 gives 6, 3 gives 24, else 12.
    unsigned bitsCount() const;
};

#endif
