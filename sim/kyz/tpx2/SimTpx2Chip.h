// SimTpx2Chip: a simulated Timepix2 chip as the QuorDAQ Timepix2 board sees
// it: the command packets it takes, the answers it gives, its registers
// (DACs, operation-mode register, trim and configuration bits, eFuses) and
// its four pixel counters.
//
// Packet on the wire: [cmd, cmd, 0x00, payload (n bytes), zeros] of length
// L = 4 x floor((n + 12) / 4), n fixed per command. The answer is a block of
// the same length, the answer payload from byte 8; bytes 0-2 echo the
// request head, the rest is zero. Bytes of a packet may come in several
// pieces; answer bytes are produced for the positions received.
//
// Counters: A and B count modulo 1024, C and D modulo 16; the chip hands out
// the shift-register state of a count (10-bit or 4-bit register, stepping
// s -> (s << 1 | f) with f = bit 9 XOR bit 6, or bit 3 XOR bit 2, XOR 1
// when all bits below the top are 0). Counter images (read and write) are bit
// planes: per row, plane q holds bit (depth - 1 - q), byte j bit 7 - m
// holds column 255 - (8j + m).
//
// Not thread-safe: the board serialises access.
#ifndef SIM_SIMTPX2CHIP_H
#define SIM_SIMTPX2CHIP_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class SimTpx2Chip {
public:
    static constexpr size_t PIXELS = 65536;

    SimTpx2Chip();

    // Payload length of a command; -1 for a command the chip does not know.
    static int payloadLength(uint8_t cmd);
    static size_t packetLength(size_t payload) { return 4 * ((payload + 12) / 4); }

    // Bytes of a packet stream (enable-in low). Appends to `answer` the answer
    // bytes for the positions received (nothing for unknown heads).
    void receive(const uint8_t* data, size_t length, std::vector<uint8_t>& answer);
    // Enable-in went high: an unfinished packet is dropped.
    void endPacket();
    // Reset line pulled low: registers to their reset state.
    void reset();

    // A read request (READDATA): command 0xD8, 0xD9, 0xE0-0xE3; the stream
    // of 9 head bytes, the image and 3 tail bytes, or empty for another code.
    std::vector<uint8_t> readData(uint8_t cmd) const;
    // Counter read-out stream of one counter (0-3): 9 + image + 3 bytes.
    void appendCounter(unsigned counter, std::vector<uint8_t>& out) const;
    // One shutter: every counter advances by the counts set for it.
    void countShutter();

    // ---- state (test side) -----------------------------------------------
    std::map<uint8_t, uint16_t> dacs;       // by DAC command code
    std::array<uint8_t, 2> omr{};
    uint8_t toaDivider = 0;
    uint8_t dacOut = 0;
    uint16_t tpCount = 0, tpWidth = 0, colHitThl = 0;
    uint8_t probe0 = 0, probe1 = 0;
    std::vector<uint8_t> preampSel;
    std::vector<uint8_t> trim;              // 5 bits per pixel
    std::vector<uint8_t> conf;              // 2 bits per pixel, as written
    std::array<std::vector<uint16_t>, 4> counters; // counts
    std::array<std::vector<uint16_t>, 4> shutterCounts; // added per shutter
    uint32_t fuses = 0;
    uint8_t fuseAddress = 0;
    unsigned burns = 0;
    std::vector<uint8_t> burnedBits;         // in burn order
    std::vector<uint8_t> commands;           // codes of the finished packets
    bool wrongFuseAddress = false;           // knob: the address reads back wrong
    bool failBurn = false;                   // knob: a burn leaves the fuse intact

    // shift-register state of a count and back (depth 10 or 4)
    static uint16_t codeOf(uint16_t count, unsigned bits);
    static uint16_t countOf(uint16_t code, unsigned bits);
    static unsigned counterBits(unsigned counter) { return counter < 2 ? 10 : 4; }

    // bit planes of 65536 values of `bits` bits, and back
    static std::vector<uint8_t> planes(const std::vector<uint16_t>& values, unsigned bits);
    static std::vector<uint16_t> unplanes(const uint8_t* image, unsigned bits);

private:
    std::vector<uint8_t> answerFor(uint8_t cmd, size_t length) const;
    void execute(uint8_t cmd, const uint8_t* payload, size_t n);

    std::vector<uint8_t> m_packet;   // bytes of the packet in progress
    size_t m_expected = 0;           // its length L; 0 when none
    std::vector<uint8_t> m_answer;   // its answer
};

#endif // SIM_SIMTPX2CHIP_H
