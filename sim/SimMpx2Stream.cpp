#include "SimMpx2Stream.h"

#include <cstring>

namespace {

constexpr unsigned PLANES = 14;
constexpr unsigned PLANE_BYTES = 32;
constexpr uint16_t STATES = 16384;
constexpr uint16_t LAST_COUNT = 11810;

struct Tables {
    // final values of the conversions for the values 0 to 0x3FFF
    uint16_t toState[STATES];
    uint16_t toCount[STATES];

    Tables()
    {
        for (unsigned i = 0; i < STATES; i++)
            toState[i] = toCount[i] = SimMpx2Stream::INVALID;
        unsigned s = SimMpx2Stream::FIRST_STATE;
        for (unsigned count = 0; count <= LAST_COUNT; count++) {
            toState[count] = static_cast<uint16_t>(s);
            toCount[s] = static_cast<uint16_t>(count);
            s = ((s << 1) & 0x3FFEu) | (((s >> 13) ^ s) & 1u);
        }
        // the count 0x3FFF is taken for the first state's value
        toState[SimMpx2Stream::FIRST_STATE] = 0;
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// Transposes the 8 x 8 bit matrix in x: bit k of byte i goes to bit i of byte k.
inline uint64_t transpose8(uint64_t x)
{
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

// The 14 plane bytes of eight pixels (v[0], v[stride], ...): pixel k goes to
// bit k of each byte, plane q (at row + 32q) carries bit 13 - q.
inline void toPlanes(const uint16_t* v, size_t stride, uint8_t* row)
{
    uint64_t lo = 0, hi = 0;
    for (unsigned k = 0; k < 8; k++) {
        lo |= uint64_t(v[k * stride] & 0xFFu) << (8 * k);
        hi |= uint64_t(v[k * stride] >> 8) << (8 * k);
    }
    lo = transpose8(lo); // byte b: bit b of the eight pixels
    hi = transpose8(hi); // byte b: bit 8 + b
    for (unsigned q = 0; q < 6; q++)
        row[q * PLANE_BYTES] = static_cast<uint8_t>(hi >> (8 * (5 - q)));
    for (unsigned q = 6; q < PLANES; q++)
        row[q * PLANE_BYTES] = static_cast<uint8_t>(lo >> (8 * (13 - q)));
}

// The reverse of toPlanes for eight consecutive pixels.
inline void fromPlanes(const uint8_t* row, uint16_t* v)
{
    uint64_t lo = 0, hi = 0;
    for (unsigned q = 0; q < 6; q++)
        hi |= uint64_t(row[q * PLANE_BYTES]) << (8 * (5 - q));
    for (unsigned q = 6; q < PLANES; q++)
        lo |= uint64_t(row[q * PLANE_BYTES]) << (8 * (13 - q));
    lo = transpose8(lo); // byte k: bits 0-7 of pixel k
    hi = transpose8(hi); // byte k: bits 8-13 of pixel k
    for (unsigned k = 0; k < 8; k++)
        v[k] = static_cast<uint16_t>(((lo >> (8 * k)) & 0xFFu) | ((hi >> (8 * k)) & 0x3Fu) << 8);
}

size_t convert(uint16_t* values, size_t count, const uint16_t* table)
{
    size_t above = 0;
    for (size_t i = 0; i < count; i++) {
        if (values[i] >= STATES) {
            values[i] = SimMpx2Stream::INVALID;
            above++;
        } else {
            values[i] = table[values[i]];
        }
    }
    return above;
}

} // namespace

void SimMpx2Stream::writeSerial(const uint16_t* pixels, uint8_t* block)
{
    for (unsigned r = 0; r < 256; r++)
        for (unsigned j = 0; j < PLANE_BYTES; j++) // bit k of byte j: column 248 - 8j + k
            toPlanes(pixels + r * 256 + 248 - 8 * j, 1, block + r * ROW_BYTES + j);
    std::memset(block + 256 * ROW_BYTES, 0, SERIAL_BLOCK - 256 * ROW_BYTES);
}

void SimMpx2Stream::writeParallel(const uint16_t* pixels, uint8_t* block)
{
    for (unsigned r = 0; r < 256; r++)
        for (unsigned i = 0; i < PLANE_BYTES; i++) {
            // bit b of byte 4 (7 - c) + a: column 64a + 8b + c
            unsigned a = i % 4, c = 7 - i / 4;
            toPlanes(pixels + r * 256 + 64 * a + c, 8, block + r * ROW_BYTES + i);
        }
}

void SimMpx2Stream::writeSerialChain(const uint16_t* pixels, size_t chips, uint8_t* out)
{
    out[0] = 0xFF;
    for (size_t c = 0; c < chips; c++)
        writeSerial(pixels + c * PIXELS, out + 1 + c * SERIAL_BLOCK);
}

void SimMpx2Stream::readSerial(const uint8_t* block, uint16_t* pixels)
{
    for (unsigned r = 0; r < 256; r++)
        for (unsigned j = 0; j < PLANE_BYTES; j++)
            fromPlanes(block + r * ROW_BYTES + j, pixels + r * 256 + 248 - 8 * j);
}

size_t SimMpx2Stream::toStates(uint16_t* values, size_t count) { return convert(values, count, tables().toState); }

size_t SimMpx2Stream::toCounts(uint16_t* values, size_t count) { return convert(values, count, tables().toCount); }

uint8_t SimMpx2Stream::reversed(uint8_t byte)
{
    uint8_t r = 0;
    for (unsigned i = 0; i < 8; i++)
        if (byte >> i & 1u)
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}
