// The sense selection as the Timepix chips of a brastel device hold it. The
// DAC stream puts sense code bits 0-1 in bits 37-38 and bits 2-3 in bits
// 40-41 of the sensing chip's 256-bit value, bit 42 for external DAC mode 1
// and bit 43 for mode 2; the value goes out most significant byte first
// (bit b in record byte 31 - b / 8) and, on a Timepix chip, one bit towards
// byte 0. A load of all-zero DACs with a selection then differs from one
// without in exactly those bits of the sensing chip's record.
#ifndef TESTS_BRASTEL_SENSERECORDCHECK_H
#define TESTS_BRASTEL_SENSERECORDCHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The record bits a sense code and external DAC mode set, as written out
// above: code bits 0-1 at bits 38-39, bits 2-3 at 41-42, mode 1 at 43, mode
// 2 at 44.
inline std::vector<uint8_t> timepixSenseBits(unsigned code, unsigned mode)
{
    std::vector<uint8_t> bits(32, 0);
    bits[27] = static_cast<uint8_t>((code & 3u) << 6);
    bits[26] = static_cast<uint8_t>(((code >> 2) & 3u) << 1 | (mode == 1 ? 0x08 : mode == 2 ? 0x10 : 0));
    return bits;
}

struct SenseCase {
    int senseChip, code, mode;
    int sensing; // the chip whose record carries the selection; -1 for none
};

// For each case: load(senseChip, code, mode) of all-zero DACs answers 0 and
// every chip's record (record(c), chips 0 to chips - 1) differs from a load
// without a selection in the sensing chip's bits only.
inline void expectSenseRecords(const std::function<int(int, int, int)>& load,
                               const std::function<std::vector<uint8_t>(unsigned)>& record, unsigned chips,
                               const std::vector<SenseCase>& cases)
{
    ASSERT_EQ(0, load(0, 0, 0));
    std::vector<std::vector<uint8_t>> plain;
    for (unsigned c = 0; c < chips; c++)
        plain.push_back(record(c));
    for (const SenseCase& s : cases) {
        SCOPED_TRACE("sense chip " + std::to_string(s.senseChip) + ", code " + std::to_string(s.code) + ", mode " +
                     std::to_string(s.mode));
        ASSERT_EQ(0, load(s.senseChip, s.code, s.mode));
        for (unsigned c = 0; c < chips; c++) {
            std::vector<uint8_t> changed = record(c);
            ASSERT_EQ(plain[c].size(), changed.size());
            for (size_t i = 0; i < changed.size(); i++)
                changed[i] ^= plain[c][i];
            const std::vector<uint8_t> want =
                int(c) == s.sensing ? timepixSenseBits(unsigned(s.code), unsigned(s.mode)) : std::vector<uint8_t>(32, 0);
            EXPECT_EQ(want, changed) << "chip " << c;
        }
    }
}

#endif // TESTS_BRASTEL_SENSERECORDCHECK_H
