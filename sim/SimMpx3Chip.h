// SimMpx3Chip: a simulated Medipix3RX chip, independent of the board that
// carries its transfers: the operation-mode register, the 27 DACs, the
// test-pulse column register, two counters of pseudo-random codes, the
// e-fuses, and the counts an exposure adds.
//
// The register image's fields start at bit 7 of its first field byte, each
// field least significant bit first (21 fields, in register order). DACs
// come from DAC 26 down to DAC 0, each in its width, most significant bit
// first. A counter load takes 128 rows of 12 bit planes (bit 11 first) of
// 32 bytes, column 255 first, most significant bit first. A read-out of
// counter 0 (mode 0) or 1 (mode 4) gives per row read (1 << row block when
// selected, else 256) the depth's planes (12 for 24 bits) from the most
// significant, each the columns read (256 >> width code, from the column
// block) 8 per byte, the highest column first; it clears that counter.
//
// Not thread-safe: the board that holds it serialises the calls.
#ifndef SIM_SIMMPX3CHIP_H
#define SIM_SIMMPX3CHIP_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class SimMpx3Chip {
public:
    // The 21 fields of the operation-mode register, in register order.
    enum OmrField {
        OMR_MODE = 0,
        OMR_COLUMN_SHIFT = 3,
        OMR_TEST_PULSE = 5,
        OMR_DEPTH = 6,
        OMR_COLUMN_BLOCK = 7,
        OMR_COLUMN_BLOCK_ON = 8,
        OMR_ROW_BLOCK = 9,
        OMR_ROW_BLOCK_ON = 10,
        OMR_SENSE_DAC = 18,
        OMR_EXT_DAC = 19,
        OMR_FIELDS = 21
    };
    static constexpr size_t PIXELS = 65536;
    static constexpr size_t DACS = 27;
    static constexpr size_t HALF_BYTES = 128 * 12 * 32; // one counter load
    static constexpr size_t DAC_BITS = 226;

    SimMpx3Chip();

    std::array<unsigned, OMR_FIELDS>& omr() { return mOmr; }
    const std::array<unsigned, OMR_FIELDS>& omr() const { return mOmr; }
    std::array<uint8_t, 4>& fuses() { return mFuses; }
    std::array<uint16_t, DACS>& dacs() { return mDacs; }
    const std::array<uint16_t, DACS>& dacs() const { return mDacs; }
    std::array<uint8_t, 32>& ctpr() { return mCtpr; }
    const std::array<uint8_t, 32>& ctpr() const { return mCtpr; }
    std::vector<uint16_t>& counter(unsigned c) { return mCounter[c & 1]; }
    const std::vector<uint16_t>& counter(unsigned c) const { return mCounter[c & 1]; }
    // Sets the first codes of counter c (at most a counter's worth); the rest stay.
    void setCounterCodes(unsigned c, const std::vector<uint16_t>& codes)
    {
        std::vector<uint16_t>& to = counter(c);
        std::copy_n(codes.begin(), std::min(codes.size(), to.size()), to.begin());
    }
    std::vector<uint16_t>& exposure(unsigned c) { return mExposure[c & 1]; }
    // The counts an exposure adds to counter c: the first pixels', the rest 0.
    void setExposureCounts(unsigned c, const std::vector<uint16_t>& counts)
    {
        std::vector<uint16_t>& to = exposure(c);
        std::fill(to.begin(), to.end(), 0);
        std::copy_n(counts.begin(), std::min(counts.size(), to.size()), to.begin());
    }

    // Sets the register from its field bytes (6 bytes).
    void loadOmr(const uint8_t* fields);
    // Takes the DACs from bits (at least 29 bytes).
    void loadDacs(const uint8_t* bits);
    // ORs the DACs into out (zeroed, at least 29 bytes) in the same order.
    void storeDacs(uint8_t* out) const;
    // Loads rows firstRow .. firstRow + 127 of a counter (HALF_BYTES bytes).
    void loadCounterRows(unsigned counter, unsigned firstRow, const uint8_t* rows);
    // Writes the read-out of the counter of the current mode (0: counter 0,
    // 4: counter 1) into out from bit 7 of its first byte, at most size bytes,
    // and clears that counter; false in any other mode.
    bool readout(uint8_t* out, size_t size);
    // Adds the exposure counts to both counters (saturating).
    void expose();
    // Sets both counters to the code of a count of 0.
    void clearCounters();

    // Code of a count at a depth code (0 1 bit, 1 6 bits, else 12) and back
    // (codes no count reaches give 0).
    static uint16_t encode(unsigned depth, unsigned count);
    static unsigned decode(unsigned depth, uint16_t code);
    static uint8_t reversed(uint8_t b);
    static unsigned dacWidth(unsigned dac) { return dac < 8 || dac >= 25 ? 9 : 8; }

private:
    std::array<unsigned, OMR_FIELDS> mOmr{};
    std::array<uint8_t, 4> mFuses{{0x35, 0x7B, 0x00, 0x00}};
    std::array<uint16_t, DACS> mDacs{};
    std::array<uint8_t, 32> mCtpr{};
    std::vector<uint16_t> mCounter[2];
    std::vector<uint16_t> mExposure[2];
};

#endif // SIM_SIMMPX3CHIP_H
