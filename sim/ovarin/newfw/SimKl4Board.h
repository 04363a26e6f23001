// A simulated parallel Timepix interface board of the newer firmware
// ("Brastel Kolvex KL4"): the KH2 board's pins, probe, SPI and ACQ registers
// with one chip read in parallel.
//
//  - TPX MUX (1, 2) with OUTEN 1: with DESER 1 the chip's 65536 values as
//    u16 little-endian (counts with DERAN 1, counter states otherwise) and 8
//    bytes; with DESER 0 a raw block of 114804 bytes. The read-out clears the
//    counters.
//  - End packets have 8 bytes, the 40-bit tick count in bytes 2-6.
//  - COMPRS 1 and START (frame count in d1-d3): per frame, after its
//    shutter, 55 05 t4..t0 AA, one (u16 LE value, u16 LE pixel index) record
//    per hit, then 55 01 00 00 x x x AA. Hits whose bytes would include 0x55
//    are left out, so the data never mimic a packet.
//
// Packets taken: those of the KH2 board, with TPX MUX (1, 2) flags 2 and
// TPX CLKTEST (1, 3) flags 0 in place of the CLK read-out commands (CLK is
// refused), and ACQ START's d1-d3 any frame count.
//
// Knobs (over the KH2 ones): hits per compressed frame; the stall after
// frame k sends half of the next frame and then nothing more of the run.
#ifndef SIM_SIMKL4BOARD_H
#define SIM_SIMKL4BOARD_H

#include "ovarin/newfw/SimKh2Board.h"

#include <utility>

class SimKl4Board : public SimKh2Board {
public:
    static constexpr size_t MATRIX_BYTES = 131072;
    static constexpr size_t RAW_BYTES = 114804;
    using Hit = std::pair<uint16_t, uint16_t>; // pixel index, value

    explicit SimKl4Board(std::string firmware = "Firmware 1.5 KLA (01.06.2016)");

    void setHitsPerFrame(unsigned n);
    // The hits of every compressed frame sent whole, in order.
    std::vector<std::vector<Hit>> compressedFrames() const;
    unsigned compressedRuns() const;

protected:
    bool accepts(const SimPacket& p) const override;
    bool acceptsTpx(const SimPacket& p) const override;
    bool acceptsStartCount(const SimPacket&) const override { return true; }
    void onTpxCommand(const SimPacket& p) override;
    void onStart(const SimPacket& p) override;
    void sendEndPacket(uint64_t ticks) override;
    void endShutter(uint64_t ticks) override;
    void advance(double t) override;
    void sendReadout() override;
    std::vector<Hit> frameHits(uint64_t frame) const;

    unsigned mHitsPerFrame = 100;
    bool mCompressed = false;
    uint32_t mFramesLeft = 0;
    std::vector<std::vector<Hit>> mSentFrames;
    unsigned mRuns = 0;
};

#endif // SIM_SIMKL4BOARD_H
