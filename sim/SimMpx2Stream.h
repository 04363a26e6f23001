// SimMpx2Stream: the Medipix2/Timepix chip's own side of its matrix stream,
// its pseudo-random counter and its ID fuses, for the simulated boards.
//
//  - Matrix stream of one chip: rows 0 to 255, 448 bytes each; in a row 14
//    bit planes of 32 bytes, plane q carrying bit 13 - q of every pixel.
//    Serial form: plane byte j, bit 7 - m holds column 255 - (8j + m); the
//    block ends with 32 bytes of zero (114720 bytes). Parallel form: column
//    64a + 8b + c is bit b of plane byte 4 (7 - c) + a (114688 bytes).
//  - A chain's serial stream: one byte 0xFF, then a block per chip.
//  - Counter: a 14-bit shift register from 0x3FFF, s -> (2s AND 0x3FFE) OR
//    ((s >> 13) XOR s) AND 1, through 11811 states (counts 0 to 11810);
//    11811 marks a pixel that holds no valid state or count.
//  - ID fuses: record bytes 5 to 7 of a chip's DAC register, each bit-reversed:
//    y << 4 | x, wafer bits 0-7, wafer bits 8-10 with bit 3 the Timepix flag.
//
// Stateless apart from the counter tables, built once on first use.
#ifndef SIM_SIMMPX2STREAM_H
#define SIM_SIMMPX2STREAM_H

#include <cstddef>
#include <cstdint>

class SimMpx2Stream {
public:
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t ROW_BYTES = 448;
    static constexpr size_t SERIAL_BLOCK = 114720;
    static constexpr size_t PARALLEL_BLOCK = 114688;
    static constexpr uint16_t FIRST_STATE = 0x3FFF;
    static constexpr uint16_t INVALID = 11811;

    // One chip's matrix (PIXELS values, 14 bits used) into a whole block.
    static void writeSerial(const uint16_t* pixels, uint8_t* block);
    static void writeParallel(const uint16_t* pixels, uint8_t* block);
    // A chain's serial stream: 0xFF, then chips blocks of chips matrices.
    static void writeSerialChain(const uint16_t* pixels, size_t chips, uint8_t* out);
    // One serial block into one chip's matrix (every pixel set, 14 bits).
    static void readSerial(const uint8_t* block, uint16_t* pixels);

    // Counter conversion in place: counts to states and states to counts.
    // A value above 0x3FFF becomes INVALID and is counted in the result; a
    // count past the last state (up to 0x3FFE), or a state the counter never
    // passes, becomes INVALID; the value 0x3FFF maps to 0 either way.
    static size_t toStates(uint16_t* values, size_t count);
    static size_t toCounts(uint16_t* values, size_t count);

    // The bit order of a byte reversed (the ID fuse bytes).
    static uint8_t reversed(uint8_t byte);
};

#endif // SIM_SIMMPX2STREAM_H
