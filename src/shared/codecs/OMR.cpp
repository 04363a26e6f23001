/*
 * Turns the register fields into the 10-byte image and compares two values by it. The buffer is
 * cleared first because BitWriter only ORs bits in, and its position carries over from field to
 * field, so changing one width or the order of the calls moves the fields after it.
 */
#include "codecs/OMR.h"

#include <cstring>

void OMR::clear()
{
    mode = 7;
    continuousReadWrite = 0;
    polarity = 1;
    columnWidth = 0;
    discCsmSpm = 0;
    testPulseEnable = 0;
    counterDepth = 2;
    columnBlock = 0;
    columnBlockSelect = 0;
    rowBlock = 0;
    rowBlockSelect = 0;
    equalization = 0;
    colourMode = 0;
    chargeSumming = 0;
    infoHeader = 0;
    fuseSelect = 0;
    fusePulseWidth = 0;
    gain = 1;
    senseDacSelect = 0;
    extDacSelect = 0;
    extBandGapSelect = 0;
}

namespace {

// Appends register bits from bit 7 of byte 2 onwards.
struct BitWriter {
    u8* out;
    unsigned pos = 0;
    // Value bits go out lowest first but fill each byte from bit 7 down: the defaults start 111,
    // 0, 1, 00, 0, giving byte 2 = 0xE8. Bits beyond width are dropped.
    void put(u32 value, unsigned width)
    {
        for (unsigned i = 0; i < width; ++i, ++pos)
            if ((value >> i) & 1)
                out[2 + pos / 8] = static_cast<u8>(out[2 + pos / 8] | (0x80 >> (pos % 8)));
    }
    void flag(u8 value) { put(value ? 1 : 0, 1); }
};

} // namespace

void OMR::bytes(u8* out) const
{
    std::memset(out, 0, IMAGE_BYTES);
    out[0] = 0x30;
    BitWriter w{out};
    w.put(mode, 3);
    w.flag(continuousReadWrite);
    w.flag(polarity);
    w.put(columnWidth, 2);
    w.flag(discCsmSpm);
    w.flag(testPulseEnable);
    w.put(counterDepth, 2);
    w.put(columnBlock, 3);
    w.flag(columnBlockSelect);
    w.put(rowBlock, 3);
    w.flag(rowBlockSelect);
    w.flag(equalization);
    w.flag(colourMode);
    w.flag(chargeSumming);
    w.flag(infoHeader);
    w.put(fuseSelect, 5);
    w.put(fusePulseWidth, 7);
    w.put(gain, 2);
    w.put(senseDacSelect, 5);
    w.put(extDacSelect, 5);
    w.flag(extBandGapSelect);
}

// Comparing images ignores what never reaches the register: flag values 1 and 2 count as equal.
bool OMR::equals(const OMR& other) const
{
    u8 a[IMAGE_BYTES], b[IMAGE_BYTES];
    bytes(a);
    other.bytes(b);
    return std::memcmp(a, b, IMAGE_BYTES) == 0;
}

unsigned OMR::bitsCount() const
{
    switch (counterDepth) {
    case 0: return 1;
    case 1: return 6;
    case 3: return 24;
    default: return 12;
    }
}
