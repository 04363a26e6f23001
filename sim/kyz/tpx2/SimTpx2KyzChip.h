// SimTpx2KyzChip: the simulated Timepix2 chip (SimTpx2Chip) as the QuorDAQ
// Timepix2 board frames it: the command packets it takes, the answers it
// gives and its read-out streams.
//
// Packet on the wire: [cmd, cmd, 0x00, payload (n bytes), zeros] of length
// L = 4 x floor((n + 12) / 4), n fixed per command. The answer is a block of
// the same length, the answer payload from byte 8; bytes 0-2 echo the
// request head, the rest is zero. Bytes of a packet may come in several
// pieces; answer bytes are produced for the positions received.
//
// Not thread-safe: the board serialises access.
#ifndef SIM_SIMTPX2KYZCHIP_H
#define SIM_SIMTPX2KYZCHIP_H

#include "SimTpx2Chip.h"

class SimTpx2KyzChip : public SimTpx2Chip {
public:
    // Payload length of a command; -1 for a command the chip does not know.
    static int payloadLength(uint8_t cmd);
    static size_t packetLength(size_t payload) { return 4 * ((payload + 12) / 4); }

    // Bytes of a packet stream (enable-in low). Appends to `answer` the answer
    // bytes for the positions received (nothing for unknown heads).
    void receive(const uint8_t* data, size_t length, std::vector<uint8_t>& answer);
    // Enable-in went high: an unfinished packet is dropped.
    void endPacket();
    // Reset line pulled low: registers to their reset state, packet dropped.
    void reset();

    // A read request (READDATA): command 0xD8, 0xD9, 0xE0-0xE3; the stream
    // of 9 head bytes, the image and 3 tail bytes, or empty for another code.
    std::vector<uint8_t> readData(uint8_t cmd) const;
    // Counter read-out stream of one counter (0-3): 9 + image + 3 bytes.
    void appendCounter(unsigned counter, std::vector<uint8_t>& out) const;

private:
    std::vector<uint8_t> answerFor(uint8_t cmd, size_t length) const;

    std::vector<uint8_t> m_packet;   // bytes of the packet in progress
    size_t m_expected = 0;           // its length L; 0 when none
    std::vector<uint8_t> m_answer;   // its answer
};

#endif // SIM_SIMTPX2KYZCHIP_H
