// A chain of 0 to 10 Medipix2 or Timepix chips as the readout boards see
// them, without any transport: per chip its ID fuses and kind, the DAC record
// it holds, the pixel words last loaded and its counters.
//
//  - DAC pass (33 x n bytes in, n chips): each chip c loads the 32 bytes at
//    1 + 32c; the answer (as long as the pass) holds a byte, n lead bytes and
//    the records the chips held before, chip 0 first, with the ID fuses in
//    record bytes 5-7 (each bit-reversed: y << 4 | x, wafer bits 0-7, wafer
//    bits 8-10 with bit 3 the Timepix flag); the last byte falls off.
//  - Probe (other lengths): one non-zero byte per chip from byte 1 on (the
//    kyz board's chain from byte 0: setProbeOffset).
//  - Matrix write: exactly 114721 bytes per chip: the lead byte 0xFF, one
//    114720-byte serial block per chip, then a spare byte per further chip;
//    each block sets the chip's pixel words and, as the shift register holds
//    them, its counters (the words read as counter states). Another length or
//    lead byte would leave the registers shifted: such a write loads nothing.
//  - Read-out: a byte, a lead byte per chip, then per chip a serial block of
//    the counter states; the read-out clears the counters.
//
// The microcontroller boards hand the chain's answers on from their second
// byte (dacPassOnWire, readOutOnWire).
//
// Not thread-safe: the owning board guards it.
#ifndef SIM_SIMMPX2CHAIN_H
#define SIM_SIMMPX2CHAIN_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct SimMpx2ChipId {
    unsigned x = 0; // 1 gives the letter A
    unsigned y = 0;
    unsigned wafer = 0; // 11 bits
    bool timepix = true;
};

class SimMpx2Chain {
public:
    static constexpr unsigned MAX_CHIPS = 10;
    static constexpr size_t SERIAL_BLOCK = 114720;
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t CHIP_STREAM = SERIAL_BLOCK + 1; // matrix stream bytes per chip
    static constexpr uint8_t LEAD_BYTE = 0xFF;

    SimMpx2Chain() { setChips(1, true); }

    // n chips (at most 10) of one kind, IDs x = chip + 1, y = 3, wafer = 100 + chip.
    void setChips(unsigned n, bool timepix);
    void setChipId(unsigned chip, SimMpx2ChipId id);
    unsigned chips() const { return static_cast<unsigned>(mChips.size()); }
    // Probe answers with this many non-zero bytes instead of one per chip (0: off).
    void setProbeAnswer(unsigned nonZero) { mProbeAnswer = nonZero; }
    // Byte of the probe answer that the first chip's byte takes (default 1).
    void setProbeOffset(unsigned offset) { mProbeOffset = offset; }

    // The answer to `len` bytes shifted in during the DAC mode; loads the
    // records when `load` (the chips are enabled).
    std::vector<uint8_t> dacPass(const uint8_t* data, size_t len, bool load);
    // The pass as a microcontroller hands it on: from its second byte, with
    // a zero byte closing it (as long as the pass; empty for no bytes).
    std::vector<uint8_t> dacPassOnWire(const uint8_t* data, size_t len, bool load);
    // Loads a matrix stream; false, loading nothing, when its length is not
    // chips x CHIP_STREAM or its lead byte not LEAD_BYTE (or there is no chip).
    bool writeMatrix(const uint8_t* data, size_t len);
    // Appends the read-out stream to out and clears the counters.
    void readOut(std::vector<uint8_t>& out);
    // The read-out from its second byte: the lead bytes and the blocks.
    std::vector<uint8_t> readOutOnWire();
    // Adds to every counter of every chip (saturating at 11810).
    void addCounts(const std::vector<uint16_t>& perPixel, unsigned chip);
    void addCountsAll(uint16_t value);
    void clearCounts();

    std::vector<uint8_t> dacRecord(unsigned chip) const;
    const std::vector<uint16_t>& pixelWords(unsigned chip) const { return mChips.at(chip).words; }
    const std::vector<uint16_t>& counts(unsigned chip) const { return mChips.at(chip).counts; }
    unsigned matrixWrites() const { return mMatrixWrites; }

private:
    struct Chip {
        SimMpx2ChipId id;
        std::array<uint8_t, 32> record{};
        std::vector<uint16_t> words = std::vector<uint16_t>(PIXELS, 0);
        std::vector<uint16_t> counts = std::vector<uint16_t>(PIXELS, 0);
    };
    std::array<uint8_t, 32> fusedRecord(const Chip& chip) const;
    // The lead bytes and the blocks from out[at] on (out holds them).
    void readOutBlocks(std::vector<uint8_t>& out, size_t at);

    std::vector<Chip> mChips;
    unsigned mProbeAnswer = 0;
    unsigned mProbeOffset = 1;
    unsigned mMatrixWrites = 0;
};

#endif // SIM_SIMMPX2CHAIN_H
