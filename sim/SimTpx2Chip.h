// SimTpx2Chip: a simulated Timepix2 chip, shared by the boards that carry
// one: its registers (DACs, operation-mode register, trim and configuration
// bits, eFuses), its four pixel counters and what each command does to them.
// How the commands reach the chip and how its answers leave it (packet
// framing, read-out streams) belongs to each board (SimTpx2KyzChip for the
// QuorDAQ board, SimTandrelTpx2Board for the Tandrel camera).
//
// Commands: 0x80 OMR, 0x81 ToA divider, 0x82 DAC out, 0x83/0x84 test pulse
// count/width, 0x85 column-hit threshold, 0x86/0x87 probes, 0x88-0x8A,
// 0x90-0x9F, 0xFF DACs (1 byte, 2 big-endian for 0xFF, 0x97, 0x9F), 0xC0
// fuse address, 0xC2 preamp selection, 0xCD burn, 0xD0 configuration (4-bit
// planes, 2 bits kept), 0xD1 trim (10-bit planes, 5 bits kept), 0xF6-0xF9
// counter writes (codes), 0xFA-0xFD counter resets.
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

    // Whether the chip knows a command, and whether a DAC command's value is
    // two bytes wide.
    static bool isDacCommand(uint8_t cmd);
    static bool isWideDac(uint8_t cmd);

    // Reset line pulled low: registers to their reset state.
    void reset();
    // Carries out one whole command with its n payload bytes.
    void execute(uint8_t cmd, const uint8_t* payload, size_t n);

    // Bit-plane images the chip's read-out carries: a counter's codes (10 or
    // 4 bits), the trim's low four bits, and the configuration bits with
    // trim bit 4 as bit 3.
    std::vector<uint8_t> counterImage(unsigned counter) const;
    std::vector<uint8_t> trimImage() const;
    std::vector<uint8_t> confImage() const;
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
};

#endif // SIM_SIMTPX2CHIP_H
