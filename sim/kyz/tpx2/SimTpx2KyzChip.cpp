/*
 * Frames packets and read-out streams on top of SimTpx2Chip's registers and pixel state. receive()
 * collects a packet, answers each position from a block prepared at its head and calls execute()
 * once the last byte is in. The packet buffer here is separate from the base class's members of
 * the same names. The methods hide the base versions and are not virtual, so a call through a
 * SimTpx2Chip reference reaches the base versions and their buffer.
 */
#include "kyz/tpx2/SimTpx2KyzChip.h"

#include <algorithm>

// Fixes the packet length in receive(); a negative result makes receive() ignore the head.
int SimTpx2KyzChip::payloadLength(uint8_t cmd)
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
        return 32768;
    case 0xD1: case 0xF6: case 0xF7:
        return 81920;
    case 0xFA: case 0xFB: case 0xFC: case 0xFD:
        return 30;
    default:
        return -1;
    }
}

void SimTpx2KyzChip::reset()
{
    SimTpx2Chip::reset();
    // The base reset() ends only the base class's packet, so this class's own must be dropped as
    // well.
    endPacket();
}

void SimTpx2KyzChip::endPacket()
{
    m_packet.clear();
    // Zero makes the next receive() look for a new head.
    m_expected = 0;
    m_answer.clear();
}

std::vector<uint8_t> SimTpx2KyzChip::answerFor(uint8_t cmd, size_t length) const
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
        // Only the answer is altered; a burn still uses the true fuseAddress.
        p[0] = static_cast<uint8_t>(wrongFuseAddress ? (fuseAddress + 1) & 31 : fuseAddress);
        break;
    default:
        break;
    }
    return a;
}

// A 64-byte transfer holding a 0xC4 packet (n = 1, L = 12) yields 12 answer bytes; the other 52
// are skipped. An unfinished packet stays buffered until a later call completes it or endPacket()
// drops it.
void SimTpx2KyzChip::receive(const uint8_t* data, size_t length, std::vector<uint8_t>& answer)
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
        answer.insert(answer.end(), m_answer.begin() + static_cast<long>(m_packet.size()),
                      m_answer.begin() + static_cast<long>(m_packet.size() + take));
        m_packet.insert(m_packet.end(), data + pos, data + pos + take);
        pos += take;
        if (m_packet.size() == m_expected) {
            uint8_t cmd = m_packet[0];
            // The payload starts after the three head bytes; the zeros behind it are not passed
            // on.
            execute(cmd, m_packet.data() + 3, static_cast<size_t>(payloadLength(cmd)));
            endPacket();
            // the rest of a padded transfer is filler
            return;
        }
    }
}

void SimTpx2KyzChip::appendCounter(unsigned counter, std::vector<uint8_t>& out) const
{
    static const uint8_t head[9] = {0xE0, 0xE0, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A, 0xA5, 0x5A};
    out.insert(out.end(), head, head + 9);
    // Patches the head just appended, so earlier content of out is untouched.
    out.back() = static_cast<uint8_t>(0xE0 + counter);
    std::vector<uint8_t> img = counterImage(counter);
    out.insert(out.end(), img.begin(), img.end());
    static const uint8_t tail[3] = {0xA5, 0x5A, 0xA5};
    out.insert(out.end(), tail, tail + 3);
}

std::vector<uint8_t> SimTpx2KyzChip::readData(uint8_t cmd) const
{
    std::vector<uint8_t> out;
    if (cmd >= 0xE0 && cmd <= 0xE3) {
        appendCounter(cmd - 0xE0u, out);
        return out;
    }
    if (cmd != 0xD8 && cmd != 0xD9)
        return out;
    // Trim and conf streams use constant head and tail bytes, so unlike a counter stream they do
    // not name their content.
    out.assign(9, 0x3C);
    std::vector<uint8_t> img = cmd == 0xD9 ? trimImage() : confImage();
    out.insert(out.end(), img.begin(), img.end());
    out.insert(out.end(), 3, 0xC3);
    return out;
}
