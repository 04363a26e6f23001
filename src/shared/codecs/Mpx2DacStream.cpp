/*
 * Packs per-chip DAC settings into 256-bit records, unpacks Timepix records again, and reads chip
 * IDs out of a returned stream. Two field tables say which record bits each DAC takes. The
 * builders, the Timepix reader and the maximum-value lookup all work from them, so a changed table
 * entry moves writing, reading and limits together. Timepix records are shifted as a last step
 * when built and shifted back before any field is read. The ID functions use neither table; they
 * take fixed bytes of each record.
 */
#include "codecs/Mpx2DacStream.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A DAC field: bits [lo, lo + width) of the 256-bit value take bits
// [from, from + width) of the DAC.
struct DacField {
    int dac;
    int lo;
    int width;
    int from;
};

// Entries must not overlap each other or the value, code and mode bits below. A DAC may have
// several entries: DAC 3 at 0xA5 puts 5 in bits 45-48 and 0xA in bits 55-58.
const DacField MXR_FIELDS[] = {
    {0, 3, 8, 0},     // IKrum
    {1, 11, 8, 0},    // Disc
    {2, 19, 8, 0},    // Preamp
    {3, 45, 4, 0},    // BuffAnalogA, bits 0-3
    {3, 55, 4, 4},    // BuffAnalogA, bits 4-7
    {4, 59, 8, 0},    // BuffAnalogB
    {5, 85, 8, 0},    // DelayN
    {6, 99, 10, 0},   // THL
    {7, 109, 4, 0},   // THLCoarse
    {8, 113, 10, 0},  // THH
    {9, 123, 4, 0},   // THHCoarse
    {10, 127, 8, 0},  // FBK
    {11, 135, 8, 0},  // GND
    {12, 180, 8, 0},  // THS
    {13, 226, 8, 0},  // BiasLVDS
    {14, 234, 8, 0},  // RefLVDS
};

const DacField TPX_FIELDS[] = {
    {0, 3, 8, 0},     // IKrum
    {1, 11, 8, 0},    // Disc
    {2, 19, 8, 0},    // Preamp
    {3, 45, 4, 0},    // BuffAnalogA, bits 0-3
    {3, 55, 4, 4},    // BuffAnalogA, bits 4-7
    {4, 59, 8, 0},    // BuffAnalogB
    {5, 85, 8, 0},    // Hist
    {6, 99, 10, 0},   // THL
    {7, 109, 4, 0},   // THLCoarse
    {8, 119, 8, 0},   // Vcas
    {9, 127, 8, 0},   // FBK
    {10, 135, 8, 0},  // GND
    {11, 180, 8, 0},  // THS
    {12, 226, 8, 0},  // BiasLVDS
    {13, 234, 8, 0},  // RefLVDS
};

const int VALUE_BIT = 143;   // 32-bit value: bits 143-174
// The four code bits are not adjacent: bit 39 lies between the two pairs and stays 0.
const int CODE_LOW_BIT = 37; // code bits 0-1
const int CODE_HIGH_BIT = 40; // code bits 2-3
const int MODE1_BIT = 42;
const int MODE2_BIT = 43;

// The 256-bit value laid out as a record: byte 0 holds bits 255-248.
inline void setBit(u8* rec, int pos, bool on)
{
    u8 mask = static_cast<u8>(1u << (pos & 7));
    // Bit 143, for example, is bit 7 of byte 31 - 17 = 14.
    u8& b = rec[31 - pos / 8];
    b = on ? static_cast<u8>(b | mask) : static_cast<u8>(b & ~mask);
}

inline bool getBit(const u8* rec, int pos) { return (rec[31 - pos / 8] >> (pos & 7)) & 1; }

inline void putBits(u8* rec, int lo, int width, u32 value)
{
    for (int i = 0; i < width; ++i)
        setBit(rec, lo + i, (value >> i) & 1);
}

inline u32 takeBits(const u8* rec, int lo, int width)
{
    u32 v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<u32>(getBit(rec, lo + i)) << i;
    return v;
}

template <size_t N>
u32 dacMaxValue(const DacField (&fields)[N], int dac)
{
    u32 max = 0;
    // The parts of a split DAC are merged: DAC 3 gives 0x0F | 0xF0 = 255, while a single 10-bit
    // field gives 1023.
    for (const DacField& f : fields)
        if (f.dac == dac)
            max |= ((1u << f.width) - 1) << f.from;
    return max;
}

template <size_t N>
void buildStream(const DacField (&fields)[N], int dacsPerChip, bool timepix, const u16* dacs, u8* out, int chips,
                 int chip, int code, int mode, u32 value)
{
    out[0] = 0xFF;
    // Without chips the stream is just the lead byte, and dacs is not read.
    if (chips <= 0)
        return;
    // Clears the bits no field covers, and the code and mode bits that only one chip's record
    // gets.
    std::memset(out + 1, 0, static_cast<size_t>(chips) * MPX2_DAC_RECORD);
    for (int c = 0; c < chips; ++c) {
        u8* rec = out + 1 + static_cast<size_t>(c) * MPX2_DAC_RECORD;
        const u16* d = dacs + static_cast<size_t>(c) * dacsPerChip;
        // Bits above a field's width are dropped, not clamped: 1024 in a 10-bit DAC is written as
        // 0.
        for (const DacField& f : fields)
            putBits(rec, f.lo, f.width, static_cast<u32>(d[f.dac]) >> f.from);
        putBits(rec, VALUE_BIT, 32, value);
        // A chip number outside the chain, such as -1, leaves code and mode zero in every record.
        if (c == chip) {
            putBits(rec, CODE_LOW_BIT, 2, static_cast<u32>(code) & 3);
            putBits(rec, CODE_HIGH_BIT, 2, (static_cast<u32>(code) >> 2) & 3);
            if (mode == 1)
                setBit(rec, MODE1_BIT, true);
            if (mode == 2)
                setBit(rec, MODE2_BIT, true);
        }
        // Must come after all fields are placed, as they use unshifted positions. Bit 255 drops
        // out, but the highest field ends at bit 241.
        if (timepix)
            shiftBits(rec, MPX2_DAC_RECORD, -1);
    }
}

} // namespace

u32 mpx2DacMaxValue(int dac, bool timepix)
{
    return timepix ? dacMaxValue(TPX_FIELDS, dac) : dacMaxValue(MXR_FIELDS, dac);
}

void dacsToStreamMXR(const u16* dacs, u8* out, int chips, int chip, int code, int mode, u32 value)
{
    buildStream(MXR_FIELDS, MPX2_DAC_COUNT, false, dacs, out, chips, chip, code, mode, value);
}

void dacsToStreamTPX(const u16* dacs, u8* out, int chips, int chip, int code, int mode, u32 value)
{
    buildStream(TPX_FIELDS, TPX_DAC_COUNT, true, dacs, out, chips, chip, code, mode, value);
}

void dacsToStreamMPX2(const u16* dacs, u8* out, int chips, bool timepix, int chip, int code, int mode, u32 value)
{
    if (timepix)
        dacsToStreamTPX(dacs, out, chips, chip, code, mode, value);
    else
        dacsToStreamMXR(dacs, out, chips, chip, code, mode, value);
}

int streamTPXToDacs(u8* stream, int chips, int chip, int& code, int& mode, u32& value, u16* dacs)
{
    for (int c = 0; c < chips; ++c) {
        u8* rec = stream + 1 + static_cast<size_t>(c) * MPX2_DAC_RECORD;
        // Undoes the builder's shift in the caller's buffer, so decoding the same stream a second
        // time would read every field one bit off.
        shiftBits(rec, MPX2_DAC_RECORD, 1);
        u16* d = dacs + static_cast<size_t>(c) * TPX_DAC_COUNT;
        // The fields are ORed in below, so that DAC 3 can collect its two halves; old contents
        // would mix in.
        for (int k = 0; k < TPX_DAC_COUNT; ++k)
            d[k] = 0;
        for (const DacField& f : TPX_FIELDS)
            d[f.dac] = static_cast<u16>(d[f.dac] | (takeBits(rec, f.lo, f.width) << f.from));
        value = takeBits(rec, VALUE_BIT, 32);
        if (c == chip) {
            // Code 11, for example, is stored as 3 in the low pair and 2 in the high pair: 3 + 4 x
            // 2.
            code = static_cast<int>(takeBits(rec, CODE_LOW_BIT, 2) + 4 * takeBits(rec, CODE_HIGH_BIT, 2));
            // Mode 2 wins if both bits are set.
            if (getBit(rec, MODE2_BIT))
                mode = 2;
            else if (getBit(rec, MODE1_BIT))
                mode = 1;
        }
    }
    return chips;
}

void shiftBits(u8* bytes, u32 n, int shift)
{
    if (shift == 0 || n == 0)
        return;
    if (shift < 0) {
        unsigned s = static_cast<unsigned>(-shift) & 7;
        // Runs upwards because each byte needs its right neighbour still unshifted: 01 80 shifted
        // by -1 becomes 03 00.
        for (u32 i = 0; i < n; ++i) {
            unsigned next = i + 1 < n ? bytes[i + 1] : 0;
            bytes[i] = static_cast<u8>((bytes[i] << s) | (next >> (8 - s)));
        }
    } else {
        unsigned s = static_cast<unsigned>(shift) & 7;
        // Runs downwards for the same reason, each byte taking bits from its left neighbour.
        for (u32 i = n; i-- > 0;) {
            unsigned prev = i > 0 ? bytes[i - 1] : 0;
            bytes[i] = static_cast<u8>((bytes[i] >> s) | (prev << (8 - s)));
        }
    }
}

u8 reverseBitsInByte(u8 v)
{
    // Swaps nibbles, then bit pairs, then single bits: 0x01 becomes 0x10, 0x40, 0x80.
    v = static_cast<u8>(((v & 0xF0) >> 4) | ((v & 0x0F) << 4));
    v = static_cast<u8>(((v & 0xCC) >> 2) | ((v & 0x33) << 2));
    v = static_cast<u8>(((v & 0xAA) >> 1) | ((v & 0x55) << 1));
    return v;
}

void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, char* ids, bool* timepix)
{
    if (timepix)
        *timepix = false;
    if (!stream || !ids)
        return;
    std::memset(ids, 0, static_cast<size_t>(chips) * 9);
    for (u32 c = 0; c < chips; ++c) {
        const u8* rec = stream + static_cast<size_t>(c) * MPX2_DAC_RECORD + chips;
        u8 b5 = reverseBitsInByte(rec[5]);
        u8 b6 = reverseBitsInByte(rec[6]);
        u8 b7 = reverseBitsInByte(rec[7]);
        unsigned x = b5 & 0x0F;
        unsigned y = b5 >> 4;
        unsigned wafer = (b7 & 7u) * 256 + b6;
        char* id = ids + static_cast<size_t>(c) * 9;
        if (x == 0 && y == 0 && wafer == 0) {
            // Ten bytes include the terminator, which the next chip's ID overwrites; the chips
            // must therefore be written in ascending order.
            std::memcpy(id, "000-W0000", 10);
            continue;
        }
        // Reversed bytes 0x53, 0x2A, 0x09 give x = 3, y = 5 and wafer 256 + 42 = 298, so
        // "C07-W0298". The wafer has 11 bits, at most 2047, which fits four digits.
        std::snprintf(id, 10, "%c%02d-W%04u", static_cast<char>(64 + x), 12 - static_cast<int>(y), wafer);
        // The last chip that has an ID decides the flag.
        if (timepix)
            *timepix = (b7 >> 3) & 1;
    }
}

void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, bool* timepix, std::vector<std::string>& ids)
{
    std::vector<char> text(static_cast<size_t>(chips) * 10 + 1, 0);
    getChipIDsFromDACStreamMpx2(stream, chips, text.data(), timepix);
    // Checked after the call, so that the flag is cleared even for a null stream.
    if (!stream)
        return;
    for (u32 c = 0; c < chips; ++c)
        ids.push_back(std::string(text.data() + static_cast<size_t>(c) * 9, 9));
}

void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, bool* timepix, std::vector<std::string>* ids)
{
    if (ids) {
        getChipIDsFromDACStreamMpx2(stream, chips, timepix, *ids);
        return;
    }
    std::vector<std::string> scratch;
    getChipIDsFromDACStreamMpx2(stream, chips, timepix, scratch);
}
