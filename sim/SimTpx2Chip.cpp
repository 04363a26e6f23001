/*
 * Carries out Timepix2 commands on the chip's registers and pixel arrays, and renders those arrays
 * as bit-plane images. Counters are held as plain counts: a counter write passes through
 * unplanes() and countOf(), a read-out through codeOf() and planes(), and countShutter() can add
 * without touching shift-register codes. The constructor sizes the pixel vectors once, and the
 * loops rely on that, since they index up to PIXELS without a check.
 */
#include "SimTpx2Chip.h"

#include <algorithm>
#include <cstring>

namespace {

// count -> state of the shift register of a depth, and the reverse
struct Lfsr {
    std::vector<uint16_t> code, count;
    explicit Lfsr(unsigned bits)
    {
        const unsigned n = 1u << bits;
        const unsigned top = bits - 1, tap = bits == 10 ? 6 : 2;
        const unsigned low = (1u << top) - 1;
        code.resize(n);
        count.resize(n);
        unsigned s = 0;
        for (unsigned k = 0; k < n; k++) {
            code[k] = static_cast<uint16_t>(s);
            count[s] = static_cast<uint16_t>(k);
            // With 4 bits the walk runs 0, 1, 2, 4, 9, 3, so code[4] is 9 and count[9] is 4. State
            // 8 feeds back 0 and closes the cycle at 0.
            unsigned f = ((s >> top) ^ (s >> tap) ^ ((s & low) == 0 ? 1u : 0u)) & 1u;
            s = ((s << 1) & (n - 1)) | f;
        }
    }
};

const Lfsr& lfsr(unsigned bits)
{
    // Both tables are built at the first call and then kept; a width other than 10 gets the 4-bit
    // one.
    static const Lfsr l10(10), l4(4);
    return bits == 10 ? l10 : l4;
}

} // namespace

bool SimTpx2Chip::isDacCommand(uint8_t cmd)
{
    return (cmd >= 0x88 && cmd <= 0x8A) || (cmd >= 0x90 && cmd <= 0x9F) || cmd == 0xFF;
}

// DACs wider than 8 bits: TH (0xFF), VTHFINE (0x97), VTPFINE (0x9F)
bool SimTpx2Chip::isWideDac(uint8_t cmd) { return cmd == 0xFF || cmd == 0x97 || cmd == 0x9F; }

SimTpx2Chip::SimTpx2Chip()
{
    trim.assign(PIXELS, 0);
    conf.assign(PIXELS, 0);
    for (auto& c : counters)
        c.assign(PIXELS, 0);
    for (auto& c : shutterCounts)
        c.assign(PIXELS, 0);
    reset();
}

// The mask makes a count wrap instead of running past the table: at 10 bits, 1024 gives the code
// of 0.
uint16_t SimTpx2Chip::codeOf(uint16_t count, unsigned bits) { return lfsr(bits).code[count & ((1u << bits) - 1)]; }

uint16_t SimTpx2Chip::countOf(uint16_t code, unsigned bits) { return lfsr(bits).count[code & ((1u << bits) - 1)]; }

// Only the mode register and the fuse address go back; DACs, pixel bits, counters and burned fuses
// keep their values.
void SimTpx2Chip::reset()
{
    omr = {0x0F, 0x7C}; // aMask, aGain, pixProbe, matrixOcc, digPix, sShut, shutTime
    fuseAddress = 0;
}

// The length n matters only for DACs and the preamp selection. The other commands read as much
// payload as their format implies, so the caller must supply it whole: a trim write takes 10 *
// 8192 = 81920 bytes.
void SimTpx2Chip::execute(uint8_t cmd, const uint8_t* p, size_t n)
{
    commands.push_back(cmd);
    if (isDacCommand(cmd)) {
        // The payload length decides the width here, not isWideDac(): bytes 0x01 0x2C give 300,
        // while a length other than 2 takes the first byte alone.
        dacs[cmd] = n == 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : p[0];
        return;
    }
    switch (cmd) {
    case 0x80:
        omr = {p[0], p[1]};
        break;
    case 0x81:
        toaDivider = p[0];
        break;
    case 0x82:
        dacOut = p[0];
        break;
    case 0x83:
        tpCount = static_cast<uint16_t>(p[0] << 8 | p[1]);
        break;
    case 0x84:
        tpWidth = static_cast<uint16_t>(p[0] << 8 | p[1]);
        break;
    case 0x85:
        // Bit 0 of the first byte is the ninth bit, so 0x01 0x10 gives 272.
        colHitThl = static_cast<uint16_t>((p[0] & 1) << 8 | p[1]);
        break;
    case 0x86:
        probe0 = p[0];
        break;
    case 0x87:
        probe1 = p[0];
        break;
    case 0xC0:
        fuseAddress = p[0] & 31;
        break;
    case 0xC2:
        preampSel.assign(p, p + n);
        break;
    case 0xCD:
        burns++;
        // The attempt is logged even when failBurn leaves the fuse as it was. Command 0xC0 keeps
        // the address below 32, so the shift below stays within the 32-bit fuse word.
        burnedBits.push_back(fuseAddress);
        if (!failBurn)
            fuses |= 1u << fuseAddress;
        break;
    case 0xD0: {
        std::vector<uint16_t> v = unplanes(p, 4);
        for (size_t i = 0; i < PIXELS; i++)
            conf[i] = static_cast<uint8_t>(v[i] & 3);
        break;
    }
    case 0xD1: {
        std::vector<uint16_t> v = unplanes(p, 10);
        for (size_t i = 0; i < PIXELS; i++)
            trim[i] = static_cast<uint8_t>(v[i] & 31);
        break;
    }
    case 0xF6: case 0xF7: case 0xF8: case 0xF9: {
        unsigned c = cmd - 0xF6u, bits = counterBits(c);
        std::vector<uint16_t> v = unplanes(p, bits);
        for (size_t i = 0; i < PIXELS; i++)
            counters[c][i] = countOf(v[i], bits);
        break;
    }
    case 0xFA: case 0xFB: case 0xFC: case 0xFD:
        std::fill(counters[cmd - 0xFAu].begin(), counters[cmd - 0xFAu].end(), 0);
        break;
    default:
        break;
    }
}

std::vector<uint8_t> SimTpx2Chip::planes(const std::vector<uint16_t>& values, unsigned bits)
{
    std::vector<uint8_t> out(static_cast<size_t>(bits) * 8192, 0);
    for (size_t row = 0; row < 256; row++) {
        uint8_t* r = out.data() + row * bits * 32;
        for (size_t col = 0; col < 256; col++) {
            uint16_t v = values[row * 256 + col];
            if (!v)
                continue;
            // Column 0 has k = 255 and lands in byte 31 of its plane under mask 0x01; column 255
            // lands in byte 0 under 0x80. At 10 bits, bit 9 goes to the row's first 32 bytes and
            // bit 0 to those from offset 288.
            size_t k = 255 - col;
            for (unsigned b = 0; b < bits; b++)
                if (v >> b & 1)
                    r[(bits - 1 - b) * 32 + k / 8] |= static_cast<uint8_t>(0x80 >> (k & 7));
        }
    }
    return out;
}

// The image must hold bits * 8192 bytes; its size cannot be checked from the pointer.
std::vector<uint16_t> SimTpx2Chip::unplanes(const uint8_t* image, unsigned bits)
{
    std::vector<uint16_t> out(PIXELS, 0);
    for (size_t row = 0; row < 256; row++) {
        const uint8_t* r = image + row * bits * 32;
        for (size_t col = 0; col < 256; col++) {
            size_t k = 255 - col;
            uint16_t v = 0;
            for (unsigned b = 0; b < bits; b++)
                if (r[(bits - 1 - b) * 32 + k / 8] & (0x80 >> (k & 7)))
                    v = static_cast<uint16_t>(v | 1u << b);
            out[row * 256 + col] = v;
        }
    }
    return out;
}

std::vector<uint8_t> SimTpx2Chip::counterImage(unsigned counter) const
{
    const unsigned bits = counterBits(counter);
    std::vector<uint16_t> codes(PIXELS);
    for (size_t i = 0; i < PIXELS; i++)
        codes[i] = codeOf(counters[counter][i], bits);
    return planes(codes, bits);
}

std::vector<uint8_t> SimTpx2Chip::trimImage() const
{
    std::vector<uint16_t> v(PIXELS);
    for (size_t i = 0; i < PIXELS; i++)
        v[i] = static_cast<uint16_t>(trim[i] & 15);
    return planes(v, 4);
}

std::vector<uint8_t> SimTpx2Chip::confImage() const
{
    std::vector<uint16_t> v(PIXELS);
    // A trim of 0x15 with configuration 2 gives 2 | 8 = 10 here, while trimImage() carries the
    // remaining 5.
    for (size_t i = 0; i < PIXELS; i++)
        v[i] = static_cast<uint16_t>((conf[i] & 3) | ((trim[i] >> 4) & 1) << 3);
    return planes(v, 4);
}

void SimTpx2Chip::countShutter()
{
    for (unsigned c = 0; c < 4; c++) {
        const uint16_t mask = static_cast<uint16_t>((1u << counterBits(c)) - 1);
        // The sum is formed as an int and masked afterwards, so a counter wraps as its register
        // would: 1020 + 10 leaves 6 at 10 bits.
        for (size_t i = 0; i < PIXELS; i++)
            counters[c][i] = static_cast<uint16_t>((counters[c][i] + shutterCounts[c][i]) & mask);
    }
}
