/*
 * Emulates a pixel chip at byte level. receive() gathers packet bytes across calls, returns an
 * answer byte for each position and passes a finished packet to execute(), which changes
 * registers, pixel arrays or fuses. Pixel images travel as bit planes through planes() and
 * unplanes(); counter images also carry shift-register states on the wire, while the counters
 * arrays hold plain counts. countShutter() advances those counts, and readData() and
 * appendCounter() turn the stored state into streams. The packet in progress lives in m_packet,
 * m_expected and m_answer, which are only valid together.
 */
#include "kyz/tpx2/SimTpx2Chip.h"

#include <algorithm>
#include <cstring>

namespace {

// count -> state of the shift register of a depth, and the reverse
struct Lfsr {
    // Inverse tables: code[count[s]] == s for each state s. With 4 bits the states run 0, 1, 2, 4,
    // 9, 3, 6, 13 and so on, so code[4] is 9 and count[9] is 4.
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
            // The last term splices state 0 into the cycle. In the 4-bit register, 8 steps to 0
            // and 0 to 1; without the term, 0 would step to itself, the other states would never
            // be reached and both tables would stay incomplete.
            unsigned f = ((s >> top) ^ (s >> tap) ^ ((s & low) == 0 ? 1u : 0u)) & 1u;
            s = ((s << 1) & (n - 1)) | f;
        }
    }
};

// Both tables are built once, on the first call. Any width other than 10 gets the 4-bit table.
const Lfsr& lfsr(unsigned bits)
{
    static const Lfsr l10(10), l4(4);
    return bits == 10 ? l10 : l4;
}

bool isDacCommand(uint8_t cmd) { return (cmd >= 0x88 && cmd <= 0x8A) || (cmd >= 0x90 && cmd <= 0x9F) || cmd == 0xFF; }

// DACs wider than 8 bits: TH (0xFF), VTHFINE (0x97), VTPFINE (0x9F)
bool isWideDac(uint8_t cmd) { return cmd == 0xFF || cmd == 0x97 || cmd == 0x9F; }

} // namespace

SimTpx2Chip::SimTpx2Chip()
{
    // The loops below index these arrays up to PIXELS without a check, so they must keep this
    // size.
    trim.assign(PIXELS, 0);
    conf.assign(PIXELS, 0);
    for (auto& c : counters)
        c.assign(PIXELS, 0);
    for (auto& c : shutterCounts)
        c.assign(PIXELS, 0);
    reset();
}

// The mask wraps the count to the register's depth: with 10 bits, 1024 gives the state of 0.
uint16_t SimTpx2Chip::codeOf(uint16_t count, unsigned bits) { return lfsr(bits).code[count & ((1u << bits) - 1)]; }

uint16_t SimTpx2Chip::countOf(uint16_t code, unsigned bits) { return lfsr(bits).count[code & ((1u << bits) - 1)]; }

int SimTpx2Chip::payloadLength(uint8_t cmd)
{
    if (isDacCommand(cmd))
        return isWideDac(cmd) ? 2 : 1;
    switch (cmd) {
    case 0x80: case 0x83: case 0x84: case 0x85: case 0xA0:
        return 2;
    case 0x81: case 0x82: case 0x86: case 0x87: case 0xC0: case 0xC4:
        return 1;
    case 0xC2:
        return 32;
    case 0xC3:
        return 5;
    case 0xCD:
        return 256;
    case 0xD0: case 0xF8: case 0xF9:
        // 65536 pixels x 4 bits / 8.
        return 32768;
    case 0xD1: case 0xF6: case 0xF7:
        // 65536 pixels x 10 bits / 8.
        return 81920;
    case 0xFA: case 0xFB: case 0xFC: case 0xFD:
        return 30;
    default:
        return -1;
    }
}

// Restores omr and fuseAddress and drops the packet in progress. DACs, pixel bits, counts and
// fuses keep their values.
void SimTpx2Chip::reset()
{
    omr = {0x0F, 0x7C}; // aMask, aGain, pixProbe, matrixOcc, digPix, sShut, shutTime
    fuseAddress = 0;
    endPacket();
}

void SimTpx2Chip::endPacket()
{
    m_packet.clear();
    m_expected = 0;
    m_answer.clear();
}

// Built when the head arrives, before execute() runs, so it shows the state from before the
// packet. The shortest packet has 12 bytes, which leaves room for the four bytes written from
// offset 8.
std::vector<uint8_t> SimTpx2Chip::answerFor(uint8_t cmd, size_t length) const
{
    std::vector<uint8_t> a(length, 0);
    a[0] = a[1] = cmd;
    uint8_t* p = a.data() + 8;
    switch (cmd) {
    case 0xA0:
        p[0] = omr[0];
        p[1] = omr[1];
        break;
    case 0xC3:
        p[0] = static_cast<uint8_t>(fuses >> 24);
        p[1] = static_cast<uint8_t>(fuses >> 16);
        p[2] = static_cast<uint8_t>(fuses >> 8);
        p[3] = static_cast<uint8_t>(fuses);
        break;
    case 0xC4:
        p[0] = static_cast<uint8_t>(wrongFuseAddress ? (fuseAddress + 1) & 31 : fuseAddress);
        // The wrong address is the next one, wrapping from 31 to 0.
        break;
    default:
        break;
    }
    return a;
}

// The three head bytes must arrive in one call, since a shorter remainder is ignored and not kept.
// After that the packet may be split: one with 1 payload byte has L = 12, and pieces of 5 and 7
// bytes yield 5 and 7 answer bytes. At most one packet is finished per call.
void SimTpx2Chip::receive(const uint8_t* data, size_t length, std::vector<uint8_t>& answer)
{
    size_t pos = 0;
    while (pos < length) {
        if (m_expected == 0) {
            // a packet starts with its command twice and a zero byte
            if (length - pos < 3 || data[pos] != data[pos + 1] || data[pos + 2] != 0 ||
                payloadLength(data[pos]) < 0)
                return;
            m_expected = packetLength(static_cast<size_t>(payloadLength(data[pos])));
            m_answer = answerFor(data[pos], m_expected);
            m_packet.clear();
            m_packet.reserve(m_expected);
        }
        size_t take = std::min(length - pos, m_expected - m_packet.size());
        // Uses the packet size as the position in the answer, so this must run before the received
        // bytes are appended.
        answer.insert(answer.end(), m_answer.begin() + static_cast<long>(m_packet.size()),
                      m_answer.begin() + static_cast<long>(m_packet.size() + take));
        m_packet.insert(m_packet.end(), data + pos, data + pos + take);
        pos += take;
        if (m_packet.size() == m_expected) {
            uint8_t cmd = m_packet[0];
            execute(cmd, m_packet.data() + 3, static_cast<size_t>(payloadLength(cmd)));
            endPacket();
            // the rest of a padded transfer is filler
            return;
        }
    }
}

void SimTpx2Chip::execute(uint8_t cmd, const uint8_t* p, size_t n)
{
    commands.push_back(cmd);
    if (isDacCommand(cmd)) {
        // Two-byte values arrive high byte first: 0x01, 0x2C is 300.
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
        colHitThl = static_cast<uint16_t>((p[0] & 1) << 8 | p[1]);
        break;
    case 0x86:
        probe0 = p[0];
        break;
    case 0x87:
        probe1 = p[0];
        break;
    case 0xC0:
        // Five bits keep the shift by fuseAddress within the 32-bit fuse word.
        fuseAddress = p[0] & 31;
        break;
    case 0xC2:
        preampSel.assign(p, p + n);
        break;
    case 0xCD:
        // The attempt is recorded even when failBurn leaves the fuse unchanged. Fuse bits are only
        // ever set here.
        burns++;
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
        // Trim values arrive in ten planes, of which the lowest five bits are kept.
        std::vector<uint16_t> v = unplanes(p, 10);
        for (size_t i = 0; i < PIXELS; i++)
            trim[i] = static_cast<uint8_t>(v[i] & 31);
        break;
    }
    case 0xF6: case 0xF7: case 0xF8: case 0xF9: {
        // 0xF6 to 0xF9 map to counters 0 to 3. The image holds register states, so each is turned
        // back into a count before it is stored.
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

// Expects 65536 values. Value 1 in row 0, column 250 with 4 bits has k = 5 and lands in the last
// plane: byte 96, mask 0x04.
std::vector<uint8_t> SimTpx2Chip::planes(const std::vector<uint16_t>& values, unsigned bits)
{
    std::vector<uint8_t> out(static_cast<size_t>(bits) * 8192, 0);
    for (size_t row = 0; row < 256; row++) {
        uint8_t* r = out.data() + row * bits * 32;
        for (size_t col = 0; col < 256; col++) {
            uint16_t v = values[row * 256 + col];
            if (!v)
                continue;
            size_t k = 255 - col;
            for (unsigned b = 0; b < bits; b++)
                if (v >> b & 1)
                    r[(bits - 1 - b) * 32 + k / 8] |= static_cast<uint8_t>(0x80 >> (k & 7));
        }
    }
    return out;
}

// Exact inverse of planes(); reads bits x 8192 bytes from image.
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

void SimTpx2Chip::appendCounter(unsigned counter, std::vector<uint8_t>& out) const
{
    unsigned bits = counterBits(counter);
    std::vector<uint16_t> codes(PIXELS);
    for (size_t i = 0; i < PIXELS; i++)
        codes[i] = codeOf(counters[counter][i], bits);
    static const uint8_t head[9] = {0xE0, 0xE0, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A};
    out.insert(out.end(), head, head + 9);
    // The last head byte names the counter, for example 0xE2 for counter 2.
    out.back() = static_cast<uint8_t>(0xE0 + counter);
    std::vector<uint8_t> img = planes(codes, bits);
    out.insert(out.end(), img.begin(), img.end());
    static const uint8_t tail[3] = {0xA5, 0x5A, 0xA5};
    out.insert(out.end(), tail, tail + 3);
}

std::vector<uint8_t> SimTpx2Chip::readData(uint8_t cmd) const
{
    std::vector<uint8_t> out;
    if (cmd >= 0xE0 && cmd <= 0xE3) {
        appendCounter(cmd - 0xE0u, out);
        return out;
    }
    if (cmd != 0xD8 && cmd != 0xD9)
        return out;
    std::vector<uint16_t> v(PIXELS);
    // Trim is split over two images: 0xD9 carries its low four bits, 0xD8 its fifth bit in bit 3
    // beside the two conf bits. Trim 0x13 with conf 2 reads as 3 and 10.
    for (size_t i = 0; i < PIXELS; i++)
        v[i] = cmd == 0xD9 ? static_cast<uint16_t>(trim[i] & 15)
                           : static_cast<uint16_t>((conf[i] & 3) | ((trim[i] >> 4) & 1) << 3);
    out.assign(9, 0x3C);
    std::vector<uint8_t> img = planes(v, 4);
    out.insert(out.end(), img.begin(), img.end());
    out.insert(out.end(), 3, 0xC3);
    return out;
}

void SimTpx2Chip::countShutter()
{
    for (unsigned c = 0; c < 4; c++) {
        const uint16_t mask = static_cast<uint16_t>((1u << counterBits(c)) - 1);
        // Wraps at the counter's depth: 1020 + 7 becomes 3 in a 10-bit counter.
        for (size_t i = 0; i < PIXELS; i++)
            counters[c][i] = static_cast<uint16_t>((counters[c][i] + shutterCounts[c][i]) & mask);
    }
}
