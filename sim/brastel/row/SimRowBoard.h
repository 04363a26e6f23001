// A simulated Brastel Timepix row ("KP7"): an interface board of 9-byte
// packets (SimPacketBoard) with seven read-out channels, each holding at most
// one Timepix chip (SimMpx2Chain), and a board CPU (SimIbCpu) on SPI chip
// select 7. All channels shift at once; the board interleaves their bytes.
//
//  - INF INFO: 29 bytes of firmware text ("Firmware 1.2 KPA (11.10.2016)").
//  - TPX PINS (1, 1): the 13-bit pin word d2 << 8 | d3 (bit 0 PWR, 1 RST,
//    2 ENIN, 3 M0, 4 M1, 8 OUTEN, 10 ACQOVER). Chips answer only with PWR 1
//    and RST 1; bytes come back only with OUTEN 1.
//  - TPX MUX (1, 2): the channel mask in d3 (bit c: channel c).
//  - TPX DATA (1, 0) with a block:
//      all channels selected, 5 bytes: the detection answer of 35 bytes,
//      byte k of channel c at 7k + c; a chip echoes the pattern one byte
//      late, an empty channel gives zeros;
//      one channel, M0 1 M1 0, 33 bytes: a DAC pass answered with 33 bytes
//      (the chip's ID in bytes 6-8);
//      one channel, M0 0 M1 1: a matrix write of 114721 bytes, no reply.
//  - TPX 5 (1, 5): the TDI read-out bit count n x 3592 - 1 (n rows a block).
//  - TPX READOUT (1, 4), flags 2, with the bit count 917767 (114721 x 8 - 1
//    per channel): per selected chip a lead byte and its serial block
//    (114721 bytes), byte j of the k-th chip at chips x j + k, then a 9-byte
//    end packet; the read-out clears the counters. Another bit count or
//    flags starts no read-out: nothing comes back (readoutsRefused).
//  - ACQ (5): CNTLOW/CNTHIGH the 48-bit timer in 10 ns ticks (time-scale
//    knob). START (d0 bit 1 start by test trigger, bit 2 stop by one, d3 1):
//    one exposure, then an end packet whose bytes 2-7 hold the measured ticks
//    (48-bit big-endian). START with d0 bit 0: TDI of d1..d3 blocks; after
//    each n row exposures a block of chips x 449 x n + 18 bytes: 9 bytes,
//    the chips' lead bytes, n rows of chips x 448 interleaved bytes (row r of
//    each chip's serial block, r counted modulo 256), filler. A block's rows
//    hold the counts of its n row exposures (n x the counts per exposure). STOP: the
//    exposure ends at once (end packet); in TDI after the current block. A
//    TDI START while TPX 5 is not n x 3592 - 1 (n >= 1) starts nothing
//    (readoutsRefused).
//  - SPI: ADC on CS 1 (the channel's 12-bit code in bytes 4-5 of the 6),
//    bias DAC on CS 4, parameter flash on CS 3, CPU on CS 7.
//
// Knobs: chips per channel, firmware and silence (base), CPU (cpu()), no end
// packet at frame k, short read-out, a TDI block cut short (the board sends
// nothing after it), ADC codes, counts added per
// exposure, time scale, test trigger.
#ifndef SIM_BRASTEL_ROW_SIMROWBOARD_H
#define SIM_BRASTEL_ROW_SIMROWBOARD_H

#include "brastel/SimChainBoard.h"

#include <array>
#include <vector>

class SimRowBoard : public SimChainBoard {
public:
    static constexpr unsigned CHANNELS = 7;
    static constexpr double CLOCK_HZ = 1e8;
    static constexpr size_t CHIP_BYTES = 114721;
    static constexpr size_t ROW_BYTES = 448;

    explicit SimRowBoard(std::string firmware = "Firmware 1.2 KPA (11.10.2016)");

    // ---- knobs
    // Bit c set: a chip on channel c.
    void setChannels(uint8_t mask);
    void setShortBlockAt(long block, size_t bytesMissing);
    // The two bytes the ADC answers for a channel (code >> 8, code & 0xFF):
    // only the low 12 bits are the reading.
    void setAdcCode(unsigned channel, uint16_t code);
    // Counts each exposure (or row exposure in TDI) adds: base + pixel % 7
    // (distinct per row, so misplaced rows show).
    void setTestCounts(uint16_t base);

    // ---- what the device did
    SimMpx2Chain chain(unsigned channel) const;
    uint32_t bitCount() const;
    unsigned blocksSent() const;
    uint32_t tdiBlocksAsked() const;

protected:
    void onData(const SimPacket& p) override;
    void onReadout(const SimPacket& p) override;
    void onStart(const SimPacket& p) override;
    void onStop() override;
    void advance(double t) override;
    void endExposure() override;

private:
    std::vector<unsigned> selectedChips() const;
    void sendBlock();
    std::vector<uint16_t> pattern(uint16_t times) const;
    void expose();

    std::array<SimMpx2Chain, CHANNELS> mChains;
    uint8_t mPresent = 1;
    long mShortBlockAt = -1;
    size_t mShortBlockBy = 0;
    uint16_t mTestBase = 1;
    bool mTdi = false, mTdiStop = false;
    uint32_t mTdiBlocks = 0, mTdiAsked = 0;
    unsigned mTdiSent = 0;
    unsigned mTdiRow = 0;
    unsigned mRowsInBlock = 0;
    std::vector<uint8_t> mTdiSerial; // the serial block each TDI block's rows come from
};

#endif // SIM_BRASTEL_ROW_SIMROWBOARD_H
