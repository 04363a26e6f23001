// Medipix3 operation-mode register image and derived readout sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codecs/OMR.h"

namespace {

// A default OMR already has bits set in its image, so the position tests start from here to see
// just the bit they set.
OMR zeroed()
{
    OMR o;
    o.mode = o.continuousReadWrite = o.polarity = o.columnWidth = o.discCsmSpm = o.testPulseEnable = 0;
    o.counterDepth = o.columnBlock = o.columnBlockSelect = o.rowBlock = o.rowBlockSelect = 0;
    o.equalization = o.colourMode = o.chargeSumming = o.infoHeader = o.fuseSelect = 0;
    o.fusePulseWidth = 0;
    o.gain = o.senseDacSelect = o.extDacSelect = o.extBandGapSelect = 0;
    return o;
}

// Register bit b (0 = bit 7 of image byte 2) of an image.
bool imageBit(const u8* img, unsigned b) { return (img[2 + b / 8] >> (7 - b % 8)) & 1; }

} // namespace

TEST(OMR, DefaultImage)
{
    OMR o;
    u8 img[OMR::IMAGE_BYTES];
    o.bytes(img);
    // Fields are stored lowest bit first. 0xE8 is mode 7 with polarity set, 0x20 is bit 10, so
    // counterDepth 2, and 0x10 in byte 6 is bit 35, so gain 1.
    const u8 want[OMR::IMAGE_BYTES] = {0x30, 0x00, 0xE8, 0x20, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(img, want, sizeof(want)), 0);

    OMR wide;
    // 6 is binary 110. Its low two bits are 2, the default, so both objects count as equal
    // although the members differ.
    wide.counterDepth = 6;  // bits above the field's width are ignored
    EXPECT_TRUE(wide.equals(o));
    wide.clear();
    wide.mode = 3;
    EXPECT_FALSE(wide.equals(o));
    wide.clear();
    EXPECT_TRUE(wide.equals(o));
}

TEST(OMR, FieldPositions)
{
    // first is the register bit that takes the lowest bit of the field; the higher bits follow at
    // first + 1 and on.
    struct Field {
        const char* name;
        u8 OMR::*member;
        unsigned first;
        unsigned width;
    };
    // Bits 28-34 belong to fusePulseWidth. It is wider than a u8 and does not fit the member
    // pointer, so it is checked on its own below.
    const Field fields[] = {
        {"mode", &OMR::mode, 0, 3},
        {"continuousReadWrite", &OMR::continuousReadWrite, 3, 1},
        {"polarity", &OMR::polarity, 4, 1},
        {"columnWidth", &OMR::columnWidth, 5, 2},
        {"discCsmSpm", &OMR::discCsmSpm, 7, 1},
        {"testPulseEnable", &OMR::testPulseEnable, 8, 1},
        {"counterDepth", &OMR::counterDepth, 9, 2},
        {"columnBlock", &OMR::columnBlock, 11, 3},
        {"columnBlockSelect", &OMR::columnBlockSelect, 14, 1},
        {"rowBlock", &OMR::rowBlock, 15, 3},
        {"rowBlockSelect", &OMR::rowBlockSelect, 18, 1},
        {"equalization", &OMR::equalization, 19, 1},
        {"colourMode", &OMR::colourMode, 20, 1},
        {"chargeSumming", &OMR::chargeSumming, 21, 1},
        {"infoHeader", &OMR::infoHeader, 22, 1},
        {"fuseSelect", &OMR::fuseSelect, 23, 5},
        {"gain", &OMR::gain, 35, 2},
        {"senseDacSelect", &OMR::senseDacSelect, 37, 5},
        {"extDacSelect", &OMR::extDacSelect, 42, 5},
        {"extBandGapSelect", &OMR::extBandGapSelect, 47, 1},
        // the second names of five fields
        {"columnShift", &OMR::columnShift, 5, 2},
        {"testPulseOn", &OMR::testPulseOn, 8, 1},
        {"columnBlockOn", &OMR::columnBlockOn, 14, 1},
        {"rowBlockOn", &OMR::rowBlockOn, 18, 1},
        {"senseDac", &OMR::senseDac, 37, 5},
    };
    for (const Field& f : fields) {
        for (unsigned lsb = 0; lsb < f.width; ++lsb) {
            OMR o = zeroed();
            // a flag counts as set for any non-zero byte
            o.*f.member = f.width == 1 ? 0x40 : static_cast<u8>(1u << lsb);
            u8 img[OMR::IMAGE_BYTES];
            o.bytes(img);
            EXPECT_EQ(img[0], 0x30);
            // The 48 register bits fill bytes 2 to 7, and the bytes around them must not change
            // with any field.
            EXPECT_EQ(img[1] | img[8] | img[9], 0);
            // Looks at all 48 bits, so a field that spills into its neighbour fails as well as one
            // in the wrong place.
            for (unsigned b = 0; b < 48; ++b)
                EXPECT_EQ(imageBit(img, b), b == f.first + lsb) << f.name << " bit " << lsb << " at " << b;
        }
    }
    OMR o = zeroed();
    o.fusePulseWidth = 0xFFFFFF81;  // 7 bits wide: of the set bits only bit 0 is in the field
    u8 img[OMR::IMAGE_BYTES];
    o.bytes(img);
    for (unsigned b = 0; b < 48; ++b)
        EXPECT_EQ(imageBit(img, b), b == 28) << b;
}

TEST(OMR, ReadoutSizes)
{
    OMR o;
    EXPECT_EQ(o.rowNumber(), 256u);
    EXPECT_EQ(o.colNumber(), 256u);
    EXPECT_EQ(o.bitsCount(), 12u);
    o.rowBlockSelect = 1;
    o.rowBlock = 3;
    o.columnWidth = 2;
    // Row block 3 gives 2^3 = 8 rows, and column width 2 gives 256 >> 2 = 64 columns.
    EXPECT_EQ(o.rowNumber(), 8u);
    EXPECT_EQ(o.colNumber(), 64u);
    // The last entry is for counterDepth 4, outside the field's two bits. It reads as 12 bits here
    // and is not cut to 0, which would mean 1 bit.
    const unsigned depth[] = {1, 6, 12, 24, 12};
    for (u8 d = 0; d < 5; ++d) {
        o.counterDepth = d;
        EXPECT_EQ(o.bitsCount(), depth[d]) << int(d);
    }
    o.setMode(2);
    EXPECT_EQ(o.mode, 2);
}
